/*
 * Creates or opens a private hold folder and checks it through descriptors. make_hold_folder and
 * open_hold_folder each open the containing folder once and pass it to adopt, which opens the
 * named folder relative to that descriptor. adopt requires a folder owned by the effective user,
 * resets its mode to 0700, and confirms with a fresh stat that the name still leads to the opened
 * folder. The resulting HoldFolder keeps both descriptors and the folder's stat as its identity,
 * and in_place and remove repeat the name check against that identity. read_and_verify_fd and
 * read_and_verify_at read a staged file up to one byte past a limit and compare its SHA-256 hex
 * with the expected digest.
 */
#include "hold_folder.h"

#include <sodium.h>

#include <array>
#include <cerrno>
#include <limits>

#include "quenvor/hex.h"

namespace quenvor {
namespace {

// Owner read, write and search only. adopt compares this against all twelve permission bits (mask
// 07777), so a folder at 2700 or 1700 is also reset.
constexpr unsigned kPrivateMode = 0700;

// Error for a folder owned by another user. The text carries the numeric value of EPERM, not its
// symbolic name.
Error not_ours() { return Error("Private state ACL failed: " + std::to_string(EPERM)); }

// The opened folder must be a folder of ours, and the name must still lead to it.
Result<HoldFolder> adopt(platform::UniqueFd parent, const std::string& name) {
  // Opened relative to the parent descriptor, so changes to the parent's path after
  // open_dir_handle do not change which folder is searched.
  auto dir = platform::open_dir_at(parent.get(), name);
  if (!dir) return std::unexpected(dir.error());
  // The stat comes from the open descriptor, so the checks below concern the folder actually held,
  // wherever the name leads now.
  auto held = platform::stat_fd(dir->get());
  if (!held) return std::unexpected(held.error());
  if (!held->is_dir()) return fail_errno(ENOTDIR);
  if (held->owner != platform::effective_uid()) return fail(not_ours());
  // Only the permission bits are compared. chmod acts on the descriptor, never on the name, and
  // runs only when the bits differ.
  if ((held->mode & 07777) != kPrivateMode) {
    if (auto ok = platform::chmod_fd(dir->get(), kPrivateMode); !ok)
      return std::unexpected(ok.error());
  }
  // The stat taken before any chmod becomes the identity used by every later in_place check.
  HoldFolder hold{std::move(parent), std::move(*dir), *held, name};
  // A name renamed away or swapped after open_dir_at makes in_place false, and the descriptors are
  // released with hold.
  if (!hold.in_place()) return fail(std::string(kHoldFolderReplaced));
  return hold;
}

}  // namespace

std::string content_sha256(std::span<const unsigned char> bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  // Hashes the whole span in one call. The 32-byte digest then becomes 64 hex characters through
  // encode_hex.
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return encode_hex(digest);
}

bool HoldFolder::in_place() const {
  // A fresh stat of the name through the parent descriptor. A failed stat, such as for a name that
  // no longer exists, counts as not in place.
  auto now = platform::stat_at(parent.get(), name);
  return now && now->same_entry(identity);
}

void HoldFolder::remove(VaultFileOps& ops) const {
  // The name is checked against the identity first, so a different folder placed under the same
  // name is not removed. The result of remove_dir_at is discarded.
  if (in_place()) (void)ops.remove_dir_at(parent.get(), name);
}

Result<HoldFolder> make_hold_folder(VaultFileOps& ops, const std::filesystem::path& parent_dir,
                                    const std::string& name) {
  auto parent = platform::open_dir_handle(parent_dir);
  if (!parent) return std::unexpected(parent.error());
  // A folder left by an interrupted run is taken over if it is ours; RENAME_NOREPLACE keeps
  // whatever it still holds.
  if (auto made = ops.make_dir_at(parent->get(), name); !made && made.error().os_error() != EEXIST)
    return std::unexpected(made.error());
  // A newly made folder and one left over from before both pass through the same ownership, mode
  // and identity checks.
  return adopt(std::move(*parent), name);
}

Result<HoldFolder> open_hold_folder(const std::filesystem::path& parent_dir,
                                    const std::string& name) {
  auto parent = platform::open_dir_handle(parent_dir);
  if (!parent) return std::unexpected(parent.error());
  // Nothing is created here, so an absent name fails with the error from open_dir_at.
  return adopt(std::move(*parent), name);
}

Result<SecretBuffer> read_and_verify_fd(int fd, std::uint64_t limit,
                                        std::string_view expected_sha256) {
  // fstat on the open descriptor, so the type check applies to the file that is actually read.
  auto info = platform::stat_fd(fd);
  if (!info) return std::unexpected(info.error());
  if (!info->is_regular()) return fail("Not a regular file");
  // One byte past the limit is requested so that an oversized file can be told apart from one of
  // exactly limit bytes. For example, limit 1024 reads up to 1025 bytes, and a 1025-byte result is
  // refused. The maximum limit is kept as is because limit + 1 would wrap to 0.
  const std::uint64_t most = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  auto content = platform::read_secret_up_to(fd, most, info->size);
  if (!content) return std::unexpected(content.error());
  if (content->size() > limit) return fail(std::string(kExceedsQuarantineLimit));
  // Compared as text, so the expected digest must be lowercase hex like the output of
  // content_sha256. An uppercase digest never matches.
  if (content_sha256(content->bytes()) != expected_sha256)
    return fail(std::string(kChangedSinceDetection));
  return content;
}

Result<SecretBuffer> read_and_verify_at(int dir_fd, const std::string& name, std::uint64_t limit,
                                        std::string_view expected_sha256) {
  auto file = platform::open_file_at(dir_fd, name);
  if (!file) return std::unexpected(file.error());
  return read_and_verify_fd(file->get(), limit, expected_sha256);
}

}  // namespace quenvor
