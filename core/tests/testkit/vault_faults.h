// A VaultFileOps that makes the nth call of one quarantine or restore step fail (with EIO,
// or the error number a test sets), or
// ends the process with SIGKILL just before it, just after it, or (for the atomic writes and
// the restored content) halfway through, leaving what a killed write leaves: the partial
// temporary file of an atomic write, half of the restored content. Used by the core's
// quarantine tests and by the process tests that restart the worker after such a kill.
#pragma once

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "quenvor/quarantine.h"

namespace quenvor::testkit {

enum class VaultOp {
  WriteBlob,
  MakeHoldDir,
  WriteRecord,
  Rename,
  Link,
  LinkOpenFile,
  Unlink,
  RemoveDir,
  WriteJournal,
  WriteContent,
  SyncDir,
  RemoveJournal,
  ReadJournal,
};
enum class FaultMode { Fail, KillBefore, KillAfter, KillMidWrite };
// When a look (VaultFaults::look_at_each_step) is taken: just before a step, or just after it.
enum class StepMoment { Before, After };

class VaultFaults : public VaultFileOps {
 public:
  // `staged`, when not empty, is appended "!" right after the file has been moved there, as
  // a program still writing to the file would.
  VaultFaults(std::optional<VaultOp> op, int nth, FaultMode mode, std::filesystem::path staged = {})
      : op_(op), nth_(nth), mode_(mode), staged_(std::move(staged)) {}

  Status write_blob(const std::filesystem::path& target,
                    std::span<const unsigned char> blob) override;
  Status make_dir_at(int dir_fd, const std::string& name) override;
  Status write_record(const std::filesystem::path& target, const QuarantineEntry& entry) override;
  Status rename_at(int from_dir, const std::string& from, int to_dir,
                   const std::string& to) override;
  Status link_at(int from_dir, const std::string& from, int to_dir, const std::string& to) override;
  Status link_open_file(int fd, int to_dir, const std::string& to) override;
  Status unlink_at(int dir_fd, const std::string& name) override;
  Status remove_dir_at(int dir_fd, const std::string& name) override;
  Status write_journal(const std::filesystem::path& target, std::string_view bytes) override;
  Status write_content(int fd, std::span<const unsigned char> content) override;
  Status sync_dir(int dir_fd) override;
  Status remove_journal(const std::filesystem::path& target) override;
  Result<std::string> read_journal(const std::filesystem::path& target) override;
  // The error number of a Fail (EIO unless set).
  void fail_with(int os_error) { os_error_ = os_error; }
  // Calls `look` just before every step and just after every step that ran (faults apply as
  // set), so a test can see what holds at that moment.
  void look_at_each_step(std::function<void(VaultOp, StepMoment)> look) { look_ = std::move(look); }
  // How many times an op has been called so far.
  int calls(VaultOp op) const {
    auto it = counts_.find(op);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  Status around(VaultOp op, const std::filesystem::path& written,
                const std::function<Status()>& real);

  std::optional<VaultOp> op_;
  int nth_;
  FaultMode mode_;
  int os_error_ = EIO;
  std::filesystem::path staged_;
  std::map<VaultOp, int> counts_;
  std::function<void(VaultOp, StepMoment)> look_;
};

}  // namespace quenvor::testkit
