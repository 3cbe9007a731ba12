// The private folder beside a detected file into which quarantine moves it
// (".quenvor-hold-<id>"), held by descriptors: the folder that contains the file is opened
// once, the hold folder is made and opened inside it without following links and checked to
// be ours, and every later step names files relative to these two descriptors. Someone who
// can write the containing folder may rename or replace the hold folder's name at any
// moment; the file still only ever moves into the folder we made and checked.
//
// Thread safety: one HoldFolder is used by one thread. Errors: the system's, and the texts
// below.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"
#include "platform/vault_fs.h"
#include "quenvor/error.h"
#include "quenvor/quarantine.h"
#include "quenvor/secret_buffer.h"

namespace quenvor {

// The cause under a refused move when the hold folder's name no longer leads to the folder
// that was made.
inline constexpr std::string_view kHoldFolderReplaced = "The hold folder was replaced";

struct HoldFolder {
  platform::UniqueFd parent;  // the folder that contains the detected file (O_PATH)
  platform::UniqueFd dir;     // the hold folder itself
  platform::EntryStat identity;
  std::string name;  // ".quenvor-hold-<id>"

  // The hold folder's name still leads to the folder held open.
  bool in_place() const;
  // Removes the hold folder by its name when it still leads to the folder held open and is
  // empty; errors are not reported (a replaced or non-empty folder stays).
  void remove(VaultFileOps& ops) const;
};

// Makes (or, left from an earlier run, takes) the hold folder `name` inside `parent_dir`,
// opened without following links; refuses a folder that is not ours ("Private state ACL
// failed: 1") or whose name stopped leading to it (kHoldFolderReplaced); sets mode 0700.
Result<HoldFolder> make_hold_folder(VaultFileOps& ops, const std::filesystem::path& parent_dir,
                                    const std::string& name);
// Opens an existing hold folder with the same checks, making nothing; ENOENT when absent.
Result<HoldFolder> open_hold_folder(const std::filesystem::path& parent_dir,
                                    const std::string& name);

// The refusals of read_and_verify_fd when the content is not what was detected.
inline constexpr std::string_view kExceedsQuarantineLimit = "File exceeds quarantine limit";
inline constexpr std::string_view kChangedSinceDetection = "File changed since detection";

// SHA-256 of the bytes as 64 lowercase hex digits.
std::string content_sha256(std::span<const unsigned char> bytes);

// Reads at most limit + 1 bytes from an open regular file and checks them against the
// expected lowercase hex SHA-256 ("File exceeds quarantine limit", "File changed since
// detection"); "Not a regular file" for anything else. Bytes read are wiped on failure.
Result<SecretBuffer> read_and_verify_fd(int fd, std::uint64_t limit,
                                        std::string_view expected_sha256);
// The staged file of a hold folder opened without following a link, then read and checked.
Result<SecretBuffer> read_and_verify_at(int dir_fd, const std::string& name, std::uint64_t limit,
                                        std::string_view expected_sha256);

}  // namespace quenvor
