// Which file systems are local disks: the one list behind both the full scan's roots (read
// from the mount table) and the folder walk that does not leave them (asked of an open
// folder).
#pragma once

#include <string_view>

namespace quenvor::platform {

// A mount table entry on a local disk: a block device ("/dev/...") with a local disk file
// system (ext2/3/4, xfs, btrfs, f2fs, vfat, exfat, ntfs, ntfs3), or zfs by its type alone
// (datasets are named by pool, not by device). Pseudo, network, optical and RAM file
// systems are not.
bool is_local_disk_mount(std::string_view fs_type, std::string_view source);

// The open folder lies on one of those file systems (fstatfs). False when it cannot be told.
bool is_local_disk_fd(int fd);

}  // namespace quenvor::platform
