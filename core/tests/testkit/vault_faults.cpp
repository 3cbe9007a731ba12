/*
 * Injects faults into vault file operations for tests. Each wrapper passes its real VaultFileOps
 * call to around(), which counts calls per operation and applies mode_ on the nth_ call of op_.
 * The fault is either an error returned in place of the call, or SIGKILL before the call, partway
 * through a write, or after the call. An optional look_ callback sees every operation before and
 * after it runs.
 */
#include "testkit/vault_faults.h"

#include <signal.h>

#include <cerrno>

#include "quenvor/uuid.h"
#include "testkit/testkit.h"

namespace quenvor::testkit {

Status VaultFaults::around(VaultOp op, const std::filesystem::path& written,
                           const std::function<Status()>& real) {
  // The count rises on every call of every operation, so nth_ counts calls of op_ only. With op_
  // Rename and nth_ 2, the second rename is hit whatever ran between.
  const bool hit = ++counts_[op] == nth_ && op_ == op;
  if (look_) look_(op, StepMoment::Before);
  // The real operation never runs, so nothing on disk changes.
  if (hit && mode_ == FaultMode::Fail) return fail_errno(os_error_);
  // SIGKILL cannot be caught, so the process ends with no cleanup, as in a crash.
  if (hit && mode_ == FaultMode::KillBefore) ::raise(SIGKILL);
  // Only operations given a target path have a mid-write form here; for the others this mode runs
  // the call normally.
  if (hit && mode_ == FaultMode::KillMidWrite && !written.empty()) {
    // What write_atomic leaves when it dies before its rename: a partial temporary file.
    write_file(written.parent_path() / ("." + Uuid::new_v4().to_string() + ".tmp"), "partial");
    ::raise(SIGKILL);
  }
  Status result = real();
  if (look_) look_(op, StepMoment::After);
  // The operation has completed on disk, but its caller never sees the result.
  if (hit && mode_ == FaultMode::KillAfter) ::raise(SIGKILL);
  return result;
}

Status VaultFaults::write_blob(const std::filesystem::path& target,
                               std::span<const unsigned char> blob) {
  return around(VaultOp::WriteBlob, target, [&] { return VaultFileOps::write_blob(target, blob); });
}

Status VaultFaults::make_dir_at(int dir_fd, const std::string& name) {
  return around(VaultOp::MakeHoldDir, {}, [&] { return VaultFileOps::make_dir_at(dir_fd, name); });
}

Status VaultFaults::write_record(const std::filesystem::path& target,
                                 const QuarantineEntry& entry) {
  return around(VaultOp::WriteRecord, target,
                [&] { return VaultFileOps::write_record(target, entry); });
}

Status VaultFaults::rename_at(int from_dir, const std::string& from, int to_dir,
                              const std::string& to) {
  return around(VaultOp::Rename, {}, [&] {
    auto moved = VaultFileOps::rename_at(from_dir, from, to_dir, to);
    // When staged_ is set, each successful rename appends one byte to that file.
    if (moved && !staged_.empty()) write_file(staged_, read_file(staged_) + "!");
    return moved;
  });
}

Status VaultFaults::link_at(int from_dir, const std::string& from, int to_dir,
                            const std::string& to) {
  return around(VaultOp::Link, {},
                [&] { return VaultFileOps::link_at(from_dir, from, to_dir, to); });
}

Status VaultFaults::link_open_file(int fd, int to_dir, const std::string& to) {
  return around(VaultOp::LinkOpenFile, {},
                [&] { return VaultFileOps::link_open_file(fd, to_dir, to); });
}

Status VaultFaults::unlink_at(int dir_fd, const std::string& name) {
  return around(VaultOp::Unlink, {}, [&] { return VaultFileOps::unlink_at(dir_fd, name); });
}

Status VaultFaults::remove_dir_at(int dir_fd, const std::string& name) {
  return around(VaultOp::RemoveDir, {}, [&] { return VaultFileOps::remove_dir_at(dir_fd, name); });
}

Status VaultFaults::write_journal(const std::filesystem::path& target, std::string_view bytes) {
  return around(VaultOp::WriteJournal, target,
                [&] { return VaultFileOps::write_journal(target, bytes); });
}

Status VaultFaults::write_content(int fd, std::span<const unsigned char> content) {
  // around has not counted this call yet, hence the + 1. For 10 bytes, 5 are written, and the
  // write's result is ignored.
  if (op_ == VaultOp::WriteContent && mode_ == FaultMode::KillMidWrite &&
      counts_[VaultOp::WriteContent] + 1 == nth_) {
    // What a process killed while writing leaves: the first half, not flushed.
    (void)VaultFileOps::write_content(fd, content.first(content.size() / 2));
    ::raise(SIGKILL);
  }
  return around(VaultOp::WriteContent, {},
                [&] { return VaultFileOps::write_content(fd, content); });
}

Status VaultFaults::sync_dir(int dir_fd) {
  return around(VaultOp::SyncDir, {}, [&] { return VaultFileOps::sync_dir(dir_fd); });
}

Status VaultFaults::remove_journal(const std::filesystem::path& target) {
  return around(VaultOp::RemoveJournal, {}, [&] { return VaultFileOps::remove_journal(target); });
}

Result<std::string> VaultFaults::read_journal(const std::filesystem::path& target) {
  Result<std::string> text = std::string();
  Status read = around(VaultOp::ReadJournal, {}, [&]() -> Status {
    text = VaultFileOps::read_journal(target);
    // around works on Status, so a failed read is carried across as its error.
    if (!text) return std::unexpected(text.error());
    return {};
  });
  // A failure, injected or from the read itself, is returned as an error; text holds the journal
  // only on success.
  if (!read) return std::unexpected(read.error());
  return text;
}

}  // namespace quenvor::testkit
