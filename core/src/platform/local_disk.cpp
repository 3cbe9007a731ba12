#include "platform/local_disk.h"

#include <sys/vfs.h>

namespace quenvor::platform {
namespace {

// Names as the mount table writes them, with the statfs magic number of each.
struct LocalDiskType {
  std::string_view name;
  unsigned long magic;
};

constexpr LocalDiskType kLocalDiskTypes[] = {
    {"ext2", 0xEF53},      {"ext3", 0xEF53},      {"ext4", 0xEF53},    {"xfs", 0x58465342},
    {"btrfs", 0x9123683E}, {"f2fs", 0xF2F52010},  {"vfat", 0x4d44},    {"exfat", 0x2011BAB0},
    {"ntfs", 0x5346544e},  {"ntfs3", 0x7366746e}, {"zfs", 0x2fc12fc1},
};

}  // namespace

bool is_local_disk_mount(std::string_view fs_type, std::string_view source) {
  for (const LocalDiskType& type : kLocalDiskTypes) {
    if (type.name != fs_type) continue;
    // zfs datasets are named by pool, not by device.
    return fs_type == "zfs" || source.starts_with("/dev/");
  }
  return false;
}

bool is_local_disk_fd(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  for (const LocalDiskType& type : kLocalDiskTypes) {
    if (static_cast<unsigned long>(fs.f_type) == type.magic) return true;
  }
  return false;
}

}  // namespace quenvor::platform
