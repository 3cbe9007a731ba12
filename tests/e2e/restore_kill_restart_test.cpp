// A restore cut short by SIGKILL, the way a crash, a logout or a power cut ends the worker:
// the destination holds nothing or the whole file, never a prefix; the next start of the real
// worker removes the temporary file beside it (with one activity entry) and the restore can
// be done again, or, when the whole file had reached its place, records the restore as the
// restore itself would have. And the restore's other edges with the real worker: another
// program at its temporary name (while the restore writes it, and after it has gone), a record
// it cannot write, and a journal that the start cannot read now.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quenvor/datetime.h"
#include "quenvor/json.h"
#include "quenvor/quarantine.h"
#include "quenvor/records.h"
#include "quenvor/safe_file.h"
#include "quenvor/vault.h"
#include "support/proc_watch.h"
#include "support/process.h"
#include "support/service.h"
#include "testkit/signed_feed.h"
#include "testkit/testkit.h"
#include "testkit/vault_faults.h"

namespace quenvor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::FaultMode;
using testkit::VaultOp;

constexpr std::string_view kUndone =
    "An interrupted restore was undone; the file is still in quarantine: ";
constexpr std::string_view kNeverOverwrites = "Restore never overwrites an existing file";
constexpr std::string_view kRestored =
    "Quarantined file restored at your request. It may be detected again.";

// Bytes that differ all along, so a prefix never passes for the whole.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return bytes;
}

// Puts `content` into the vault of `data` as the quarantined detection of `file` and saves
// state.json with that threat, as a worker that quarantined it would have left them.
std::optional<Threat> seed_quarantined(const fs::path& data, const fs::path& file,
                                       const std::string& content) {
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  testkit::write_file(file, content);
  Threat threat;
  threat.id = Uuid::new_v4();
  threat.path = file;
  threat.sha256 = testkit::sha256_hex(content);
  threat.size = content.size();
  threat.detected_at = DateTime::now();
  threat.findings = {{"Test.Restore", "sha256", Severity::High, "A file of the test's own."}};
  threat.status = "pending";
  auto vault = open_vault(data);
  if (!vault) {
    ADD_FAILURE() << vault.error().chain();
    return std::nullopt;
  }
  auto entry = quarantine_threat(*vault, threat, kMaxRestoreBytes);
  if (!entry) {
    ADD_FAILURE() << entry.error().chain();
    return std::nullopt;
  }
  threat.status = "quarantined";
  Saved saved;
  saved.threats = {threat};
  if (auto written = write_json_file(data / "state.json", saved); !written) {
    ADD_FAILURE() << written.error().chain();
    return std::nullopt;
  }
  return threat;
}

std::vector<std::string> restore_temps_in(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (name.starts_with(".quenvor-restore-")) found.push_back(name);
  }
  return found;
}

std::vector<std::string> vault_leftovers(const fs::path& data) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(data / "quarantine")) {
    const std::string name = e.path().filename();
    if (name.starts_with("restore-") || name.ends_with(".tmp")) found.push_back(name);
  }
  return found;
}

long count_activity(const ServiceStatus& s, std::string_view level, const std::string& message) {
  return std::count_if(s.activity.begin(), s.activity.end(),
                       [&](const Activity& a) { return a.level == level && a.message == message; });
}

long count_undone(const ServiceStatus& s, const fs::path& destination) {
  return count_activity(s, "warning", std::string(kUndone) + destination.string());
}

long count_restored(const ServiceStatus& s) {
  return count_activity(s, "warning", std::string(kRestored));
}

// The threat's status as state.json holds it.
std::string saved_status(const fs::path& data, const Threat& threat) {
  auto saved = read_json_file<Saved>(data / "state.json");
  if (!saved) return "(state.json: " + saved.error().message() + ")";
  for (const Threat& t : saved->threats)
    if (t.id == threat.id) return t.status;
  return "(not in state.json)";
}

// What the destination holds: nothing, the whole content, or (the fault) a part of it.
::testing::AssertionResult nothing_or_whole(const fs::path& destination,
                                            const std::string& content) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(destination, ec)))
    return ::testing::AssertionSuccess() << "nothing";
  const std::string held = testkit::read_file(destination);
  if (held == content) return ::testing::AssertionSuccess() << "the whole file";
  return ::testing::AssertionFailure()
         << "the destination holds " << held.size() << " of " << content.size() << " bytes";
}

// The destination holds the whole content (sizes only in the message: the content is large).
::testing::AssertionResult holds_whole(const fs::path& destination, const std::string& content) {
  const std::string held = testkit::read_file(destination);
  if (held == content) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the destination holds " << held.size()
                                       << " bytes, not the " << content.size() << " of the file";
}

std::string restore_body(const Threat& threat, const fs::path& destination) {
  return to_json_compact(Action{actions::Restore{threat.id, destination}}).value();
}

void stop(ServiceProcess& service) {
  EXPECT_EQ(service.shutdown().status, 202);
  auto exit = service.process().wait_for_exit(60s);
  ASSERT_TRUE(exit && exit->exited_with(0)) << service.stderr_text();
}

// A restore in a child process that VaultFaults ends with SIGKILL at the first call of `op`.
void restore_killed_at(const fs::path& data, const Threat& threat, const fs::path& destination,
                       VaultOp op, FaultMode mode) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto vault = open_vault(data);
    if (!vault) ::_exit(3);
    testkit::VaultFaults ops(op, 1, mode);
    (void)restore_backup(*vault, threat.id, destination, ops);
    ::_exit(0);
  }
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL)
      << "the kill point was never reached";
}

// A quarantined 64 KiB "report.pdf" in the folder `folder_name` below `root`, whose restore
// was killed with its temporary file written: the leftover is beside the destination and the
// journal in the vault.
struct KilledRestore {
  fs::path data;
  fs::path folder;
  fs::path destination;
  std::string content;
  Threat threat;
};

void restore_killed_with_leftover(const fs::path& root, const std::string& folder_name,
                                  KilledRestore& killed) {
  killed.data = root / "data";
  fs::create_directories(root / folder_name);
  killed.folder = fs::canonical(root / folder_name);
  killed.destination = killed.folder / "report.pdf";
  killed.content = pattern(64 * 1024);
  const auto threat = seed_quarantined(killed.data, killed.destination, killed.content);
  ASSERT_TRUE(threat);
  killed.threat = *threat;
  ASSERT_NO_FATAL_FAILURE(restore_killed_at(killed.data, killed.threat, killed.destination,
                                            VaultOp::WriteContent, FaultMode::KillAfter));
}

// Who was killed: the vault's own restore in a child, which never records anything in the
// worker's state, or the worker itself, which may have recorded all of it before it died.
enum class Killed { VaultStep, Worker };

// After a kill: the destination holds nothing or the whole file; the next worker removes any
// leftover beside it and in the vault, says so once, keeps the backup, and the restore can be
// done again. When the whole file is in place the restore is recorded as a restore records
// itself (the record's restored_at, the threat "restored" in the status and state.json, the
// activity entry), and a second restore is refused only because the name is taken.
void expect_settled_at_next_start(const fs::path& data, const fs::path& log_dir,
                                  const Threat& threat, const fs::path& destination,
                                  const std::string& content, Killed killed = Killed::VaultStep) {
  const fs::path folder = destination.parent_path();
  EXPECT_TRUE(nothing_or_whole(destination, content));
  const bool whole = fs::exists(destination);
  // A temporary name that is a second name of the destination (killed once linked into place)
  // is no leftover: that restore had reached its end.
  bool leftover = false;
  for (const std::string& name : restore_temps_in(folder))
    leftover = leftover || !whole || !fs::equivalent(folder / name, destination);
  const std::string status_before = saved_status(data, threat);

  ServiceProcess service = ServiceProcess::start(data, log_dir);
  ASSERT_TRUE(service.wait_ready()) << service.stderr_text();
  const ServiceStatus s = service.status();
  EXPECT_TRUE(restore_temps_in(folder).empty()) << "a temporary file was left beside it";
  EXPECT_TRUE(vault_leftovers(data).empty());
  EXPECT_EQ(count_undone(s, destination), leftover ? 1 : 0);
  ASSERT_EQ(s.quarantine.size(), 1u) << "the backup stays in the vault";
  EXPECT_TRUE(nothing_or_whole(destination, content));
  ASSERT_EQ(s.threats.size(), 1u);
  if (whole) {
    EXPECT_EQ(s.threats.front().status, "restored");
    EXPECT_EQ(saved_status(data, threat), "restored");
    EXPECT_TRUE(s.quarantine.front().restored_at);
    if (killed == Killed::VaultStep) {
      EXPECT_EQ(count_restored(s), 1);
    } else {
      EXPECT_LE(count_restored(s), 1);
    }
  } else {
    EXPECT_EQ(s.threats.front().status, status_before);
    EXPECT_EQ(count_restored(s), 0);
  }

  auto again = service.action(restore_body(threat, destination));
  if (whole) {
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, kNeverOverwrites);
  } else {
    EXPECT_EQ(again.status, 200) << again.body;
  }
  EXPECT_TRUE(holds_whole(destination, content));
  stop(service);
}

// Watches one folder for names that appear in it (created or moved in).
class FolderWatch {
 public:
  explicit FolderWatch(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
      throw std::runtime_error("inotify: " + std::string(std::strerror(errno)));
  }
  ~FolderWatch() { ::close(fd_); }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Waits for a name for which `wanted` holds; false when the deadline passes first.
  template <class F>
  bool wait_for(F wanted, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; n > 0 && at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && wanted(std::string(event->name))) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
};

// The issue's own scene: a large quarantined file, a restore asked of the real worker over
// HTTP, and the worker killed the moment a new name shows in the destination folder (any
// name; in every other round the destination's own name). Before the fix the destination
// kept a prefix of the file and a second restore was refused.
TEST(RestoreKillRestart, AWorkerKilledAsTheFileAppearsLeavesNothingOrTheWholeFile) {
  testkit::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  fs::create_directories(tmp.path() / "home");
  const fs::path folder = fs::canonical(tmp.path() / "home");
  const fs::path destination = folder / "large video.mp4";
  const std::string content = pattern(64u << 20);
  const auto threat = seed_quarantined(data, destination, content);
  ASSERT_TRUE(threat);
  ASSERT_FALSE(fs::exists(destination));

  for (int round = 0; round < 4; ++round) {
    const bool on_destination_name = round % 2 == 1;
    SCOPED_TRACE("round " + std::to_string(round) +
                 (on_destination_name ? ", killed when the destination's name appears"
                                      : ", killed when any name appears"));
    {
      ServiceProcess service = ServiceProcess::start(data, tmp.path());
      ASSERT_TRUE(service.wait_ready()) << service.stderr_text();
      FolderWatch watch(folder);
      std::thread asking([&] {
        try {
          (void)service.action(restore_body(*threat, destination));
        } catch (const std::exception&) {
          // The worker died before it answered: that is the point.
        }
      });
      const bool appeared = watch.wait_for(
          [&](const std::string& name) {
            return !on_destination_name || name == destination.filename().string();
          },
          120s);
      service.process().signal(SIGKILL);
      asking.join();
      ASSERT_TRUE(appeared) << "no name appeared in the destination folder";
      auto exit = service.process().wait_for_exit(30s);
      ASSERT_TRUE(exit && exit->signal == SIGKILL) << "the worker ended otherwise";
    }
    // The name shows only once the file is in place, whole.
    if (on_destination_name) {
      EXPECT_TRUE(fs::exists(destination));
    }
    expect_settled_at_next_start(data, tmp.path(), *threat, destination, content, Killed::Worker);
    fs::remove(destination);
  }
}

// The restore killed (SIGKILL) just before, after or halfway through each of its steps, then
// the real worker started on the same state directory. From "put in place" on, the file is
// back and the start records the restore: before that, a kill between the rename and the
// record left the item shown quarantined, and a retry was refused.
TEST(RestoreKillRestart, AKillAtAnyRestoreStepIsUndoneAtTheNextStart) {
  struct Point {
    const char* step;
    VaultOp op;
    FaultMode mode;
  } points[] = {
      {"journal, halfway", VaultOp::WriteJournal, FaultMode::KillMidWrite},
      {"journal written", VaultOp::WriteJournal, FaultMode::KillAfter},
      {"content, halfway", VaultOp::WriteContent, FaultMode::KillMidWrite},
      {"content written and flushed", VaultOp::WriteContent, FaultMode::KillAfter},
      {"linked into place", VaultOp::LinkOpenFile, FaultMode::KillAfter},
      {"temporary name removed", VaultOp::Unlink, FaultMode::KillAfter},
      {"folder flushed", VaultOp::SyncDir, FaultMode::KillAfter},
      {"before the record", VaultOp::WriteRecord, FaultMode::KillBefore},
      {"record written", VaultOp::WriteRecord, FaultMode::KillAfter},
      {"journal removed", VaultOp::RemoveJournal, FaultMode::KillAfter},
  };
  const std::string content = pattern(256 * 1024);
  for (const auto& p : points) {
    SCOPED_TRACE(p.step);
    testkit::TempDir tmp;
    const fs::path data = tmp.path() / "data";
    fs::create_directories(tmp.path() / "home");
    const fs::path folder = fs::canonical(tmp.path() / "home");
    const fs::path destination = folder / "report.pdf";
    const auto threat = seed_quarantined(data, destination, content);
    ASSERT_TRUE(threat);

    ASSERT_NO_FATAL_FAILURE(restore_killed_at(data, *threat, destination, p.op, p.mode));
    expect_settled_at_next_start(data, tmp.path(), *threat, destination, content);
  }
}

// A restore killed with its temporary file written, on a folder that is then out of reach (a
// removable disk taken away): the start says so once, keeps looking at later starts, and
// removes the leftover once the folder is back.
TEST(RestoreKillRestart, ALeftoverOutOfReachIsReportedOnceAndRemovedWhenBack) {
  testkit::TempDir tmp;
  KilledRestore killed;
  ASSERT_NO_FATAL_FAILURE(restore_killed_with_leftover(tmp.path(), "stick", killed));
  const auto& [data, folder, destination, content, threat] = killed;
  const fs::path away = tmp.path() / "stick-away";
  const std::vector<std::string> leftover = restore_temps_in(folder);
  ASSERT_EQ(leftover.size(), 1u);
  fs::rename(folder, away);

  const std::string out_of_reach =
      "An interrupted restore may have left a temporary file in a folder that cannot be reached "
      "now; it will be removed at a later start once the folder is back: " +
      (folder / leftover.front()).string();
  const auto reports = [&](const ServiceStatus& s) {
    return std::count_if(s.activity.begin(), s.activity.end(), [&](const Activity& a) {
      return a.level == "warning" && a.message == out_of_reach;
    });
  };
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "second start");
    ServiceProcess service = ServiceProcess::start(data, tmp.path());
    ASSERT_TRUE(service.wait_ready()) << service.stderr_text();
    const ServiceStatus s = service.status();
    EXPECT_EQ(reports(s), start == 0 ? 1 : 0);
    EXPECT_EQ(count_undone(s, destination), 0);
    EXPECT_EQ(restore_temps_in(away), leftover);
    stop(service);
  }

  fs::rename(away, folder);
  ServiceProcess service = ServiceProcess::start(data, tmp.path());
  ASSERT_TRUE(service.wait_ready()) << service.stderr_text();
  const ServiceStatus s = service.status();
  EXPECT_EQ(reports(s), 0);
  EXPECT_EQ(count_undone(s, destination), 1);
  EXPECT_TRUE(restore_temps_in(folder).empty());
  EXPECT_TRUE(vault_leftovers(data).empty());
  auto again = service.action(restore_body(threat, destination));
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_TRUE(holds_whole(destination, content));
  stop(service);
}

// The journal a killed restore left in the vault (exactly one).
fs::path the_journal(const fs::path& data) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(data / "quarantine"))
    if (e.path().filename().string().starts_with("restore-")) found.push_back(e.path());
  if (found.size() != 1) throw std::runtime_error("expected one restore journal");
  return found.front();
}

// A restore killed with its temporary file written, on a disk that then comes back as another
// device (a USB stick, a loop, FUSE or network mount made again). The test cannot mount, so the
// journal's recorded device number is edited to another one, which is what such a remount
// looks like from the journal's side. The leftover under its exact name goes at the next
// start, whatever the device; before, it was "unreachable" at every start and stayed.
TEST(RestoreKillRestart, ALeftoverOnADiskThatCameBackAsAnotherDeviceIsRemoved) {
  testkit::TempDir tmp;
  KilledRestore killed;
  ASSERT_NO_FATAL_FAILURE(restore_killed_with_leftover(tmp.path(), "stick", killed));
  const auto& [data, folder, destination, content, threat] = killed;
  ASSERT_EQ(restore_temps_in(folder).size(), 1u);

  // Fields separated by NUL: temporary path, destination, device, and what follows.
  const fs::path journal = the_journal(data);
  std::string text = testkit::read_file(journal);
  const std::size_t device_at = text.find('\0', text.find('\0') + 1) + 1;
  const std::size_t device_end = std::min(text.find('\0', device_at), text.size());
  const std::uint64_t device = std::stoull(text.substr(device_at, device_end - device_at));
  text.replace(device_at, device_end - device_at, std::to_string(device + 1));
  testkit::write_file(journal, text);

  ServiceProcess service = ServiceProcess::start(data, tmp.path());
  ASSERT_TRUE(service.wait_ready()) << service.stderr_text();
  const ServiceStatus s = service.status();
  EXPECT_TRUE(restore_temps_in(folder).empty()) << "the leftover stayed";
  EXPECT_TRUE(vault_leftovers(data).empty()) << "the journal stayed";
  EXPECT_EQ(count_undone(s, destination), 1);
  for (const Activity& a : s.activity)
    EXPECT_EQ(a.message.find("cannot be reached"), std::string::npos) << a.message;
  auto again = service.action(restore_body(threat, destination));
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_TRUE(holds_whole(destination, content));
  stop(service);
}

// The temporary name that a journal's file name tells: restore-<uuid>.pending names
// .quenvor-restore-<uuid>.tmp.
std::string temp_name_of(const fs::path& journal) {
  const std::string name = journal.filename();
  return ".quenvor-restore-" + name.substr(std::string("restore-").size(), 36) + ".tmp";
}

// A restore whose file had reached its place, killed before its record, whose freed temporary
// name another program then took: the next start records the restore and leaves what stands
// at that name alone. Before, a folder or a link there ended the start's look before the
// destination: the restore was never recorded, and its journal went.
TEST(RestoreKillRestart, AFinishedRestoreIsRecordedWhateverTookItsFreedTemporaryName) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& at)> take;
  } cases[] = {
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }},
      {"a link",
       [](const fs::path& at) {
         testkit::write_file(at.parent_path() / "precious", "precious");
         fs::create_symlink(at.parent_path() / "precious", at);
       }},
  };
  const std::string content = pattern(256 * 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir tmp;
    const fs::path data = tmp.path() / "data";
    fs::create_directories(tmp.path() / "home");
    const fs::path folder = fs::canonical(tmp.path() / "home");
    const fs::path destination = folder / "report.pdf";
    const auto threat = seed_quarantined(data, destination, content);
    ASSERT_TRUE(threat);
    ASSERT_NO_FATAL_FAILURE(
        restore_killed_at(data, *threat, destination, VaultOp::SyncDir, FaultMode::KillBefore));
    ASSERT_TRUE(holds_whole(destination, content));
    const fs::path taken = folder / temp_name_of(the_journal(data));
    c.take(taken);

    ServiceProcess service = ServiceProcess::start(data, tmp.path());
    ASSERT_TRUE(service.wait_ready()) << service.stderr_text();
    const ServiceStatus s = service.status();
    ASSERT_EQ(s.threats.size(), 1u);
    EXPECT_EQ(s.threats.front().status, "restored");
    EXPECT_EQ(saved_status(data, *threat), "restored");
    EXPECT_EQ(count_restored(s), 1);
    ASSERT_EQ(s.quarantine.size(), 1u);
    EXPECT_TRUE(s.quarantine.front().restored_at);
    EXPECT_TRUE(vault_leftovers(data).empty());
    std::error_code ec;
    EXPECT_TRUE(fs::exists(fs::symlink_status(taken, ec))) << "what another program made stays";
    EXPECT_TRUE(holds_whole(destination, content));
    stop(service);
  }
}

// Another program renames a file of its own over the restore's temporary file while the real
// worker writes it (the worker held still for that moment, as a busy machine holds it): the
// worker puts nothing in place, says why and where, and leaves the other program's file alone;
// the restore can be done again. Before, the other program's file was put in place as the
// restored file, and the restore answered ok.
TEST(RestoreKillRestart, AFileRenamedOverTheTemporaryFileIsNeverPutInPlace) {
  testkit::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  fs::create_directories(tmp.path() / "home");
  const fs::path folder = fs::canonical(tmp.path() / "home");
  const std::string content = pattern(64u << 20);
  const auto threat = seed_quarantined(data, folder / "large video.mp4", content);
  ASSERT_TRUE(threat);

  ServiceProcess service = ServiceProcess::start(data, tmp.path());
  ASSERT_TRUE(service.wait_ready()) << service.stderr_text();
  // The test must stop the worker after its temporary file appears and before the file is in
  // place. On a busy machine the test may wake too late; then that restore simply succeeded,
  // and the scene is played again under another name.
  fs::path destination;
  std::string temp_name;
  std::optional<HttpReply> reply;
  bool before_the_placement = false;
  long restored_before = 0;
  for (int attempt = 1; attempt <= 5 && !before_the_placement; ++attempt) {
    destination = folder / ("large video " + std::to_string(attempt) + ".mp4");
    restored_before = count_restored(service.status());
    FolderWatch watch(folder);
    reply.reset();
    std::thread asking([&] { reply = service.action(restore_body(*threat, destination)); });
    const bool appeared = watch.wait_for(
        [&](const std::string& name) {
          if (!name.starts_with(".quenvor-restore-")) return false;
          temp_name = name;
          return true;
        },
        120s);
    if (appeared) {
      service.process().signal(SIGSTOP);
      const bool stopped =
          wait_until([&] { return process_stopped(service.process().pid()); }, 30s);
      before_the_placement = stopped && !fs::exists(destination);
      if (before_the_placement) {
        testkit::write_file(folder / "theirs.part", "another program's");
        fs::rename(folder / "theirs.part", folder / temp_name);
      }
      service.process().signal(SIGCONT);
    }
    asking.join();
    ASSERT_TRUE(appeared) << "the temporary file never appeared";
  }
  ASSERT_TRUE(before_the_placement)
      << "the file was in place before the other program acted, five times; the test proved "
         "nothing";
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body, "Could not restore to " + destination.string() +
                             ": The restore's temporary file was replaced by another program");
  std::error_code ec;
  EXPECT_FALSE(fs::exists(fs::symlink_status(destination, ec))) << "something was put in place";
  EXPECT_EQ(testkit::read_file(folder / temp_name), "another program's");
  EXPECT_TRUE(vault_leftovers(data).empty());
  ServiceStatus s = service.status();
  ASSERT_EQ(s.threats.size(), 1u);
  EXPECT_EQ(s.threats.front().status, restored_before == 0 ? "quarantined" : "restored");
  EXPECT_EQ(count_restored(s), restored_before);

  auto again = service.action(restore_body(*threat, destination));
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_TRUE(holds_whole(destination, content));
  EXPECT_EQ(testkit::read_file(folder / temp_name), "another program's");
  stop(service);
}

// Lowers (or puts back) the soft limit on the size of files that process `pid` writes.
void limit_file_size(pid_t pid, rlim_t bytes) {
  struct rlimit now {};
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, nullptr, &now), 0) << std::strerror(errno);
  now.rlim_cur = bytes;
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &now, nullptr), 0) << std::strerror(errno);
}

// The real worker's write of the item's record fails once the file is in place, as it does on
// a full disk. The test user cannot fill a disk, so the worker's file-size limit is lowered
// below the record's size (and above the journal's) for the restore: the record's write then
// fails for real, with "File too large" where a full disk says "No space left on device". The
// answer says the file was restored and why its record was not; the journal stays, so a retry
// of the same restore, or the next start, records it as a finished restore. Before, the answer
// was the bare error, the journal went, the item stayed quarantined, and a retry was refused
// as "Restore never overwrites an existing file".
TEST(RestoreKillRestart, ARestoreWhoseRecordCannotBeWrittenIsRecordedByARetryOrTheNextStart) {
  // A shell that ignores the signal a process gets when it writes past its limit (an ignored
  // signal stays ignored across exec), so the write fails with its error instead.
  const std::vector<std::string> ignoring_xfsz = {"/bin/sh", "-c", "trap '' XFSZ; exec \"$@\"",
                                                  "sh"};
  const std::string content = pattern(64);
  for (bool retry : {true, false}) {
    SCOPED_TRACE(retry ? "then a retry" : "then the next start");
    testkit::TempDir tmp;
    const fs::path data = tmp.path() / "data";
    fs::create_directories(tmp.path() / "home");
    const fs::path folder = fs::canonical(tmp.path() / "home");
    const fs::path destination = folder / "report.pdf";
    const auto threat = seed_quarantined(data, destination, content);
    ASSERT_TRUE(threat);
    // The record grows when it takes restored_at; the journal holds two paths of this folder,
    // a device number, an id and a time.
    const auto record_bytes =
        fs::file_size(data / "quarantine" / (threat->id.to_string() + ".json"));
    ASSERT_LT(2 * destination.string().size() + 200, record_bytes) << "the journal would not fit";

    ServiceProcess service = ServiceProcess::start_through(ignoring_xfsz, data, tmp.path());
    ASSERT_TRUE(service.wait_ready()) << service.stderr_text();
    ASSERT_NO_FATAL_FAILURE(limit_file_size(service.process().pid(), record_bytes));
    auto reply = service.action(restore_body(*threat, destination));
    ASSERT_NO_FATAL_FAILURE(limit_file_size(service.process().pid(), RLIM_INFINITY));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "Restored to " + destination.string() +
                              ", but its quarantine record could not be updated: File too large "
                              "(os error 27)");
    EXPECT_TRUE(holds_whole(destination, content));
    EXPECT_EQ(vault_leftovers(data).size(), 1u) << "the journal goes only with the record";
    ServiceStatus s = service.status();
    ASSERT_EQ(s.threats.size(), 1u);
    EXPECT_EQ(s.threats.front().status, "quarantined");
    EXPECT_EQ(count_restored(s), 0);

    std::optional<ServiceProcess> next;
    if (retry) {
      auto again = service.action(restore_body(*threat, destination));
      EXPECT_EQ(again.status, 200) << again.body;
    } else {
      stop(service);
      next.emplace(ServiceProcess::start(data, tmp.path()));
      ASSERT_TRUE(next->wait_ready()) << next->stderr_text();
    }
    ServiceProcess& now = next ? *next : service;
    s = now.status();
    ASSERT_EQ(s.threats.size(), 1u);
    EXPECT_EQ(s.threats.front().status, "restored");
    EXPECT_EQ(saved_status(data, *threat), "restored");
    EXPECT_EQ(count_restored(s), 1);
    ASSERT_EQ(s.quarantine.size(), 1u);
    EXPECT_TRUE(s.quarantine.front().restored_at);
    EXPECT_TRUE(vault_leftovers(data).empty());
    EXPECT_TRUE(holds_whole(destination, content));
    auto once_more = now.action(restore_body(*threat, destination));
    EXPECT_EQ(once_more.status, 400);
    EXPECT_EQ(once_more.body, kNeverOverwrites);
    stop(now);
  }
}

// A journal that the start cannot read for a reason that may pass (here its permissions,
// taken away and then given back): the start says so, keeps it as it is and touches nothing
// it names; the next start that can read it removes the leftover as usual. Before, such a
// journal was set aside for good as unreadable, and the leftover left to the user.
TEST(RestoreKillRestart, AJournalThatCannotBeReadNowIsReadAgainAtTheNextStart) {
  testkit::TempDir tmp;
  KilledRestore killed;
  ASSERT_NO_FATAL_FAILURE(restore_killed_with_leftover(tmp.path(), "home", killed));
  const auto& [data, folder, destination, content, threat] = killed;
  const std::vector<std::string> leftover = restore_temps_in(folder);
  ASSERT_EQ(leftover.size(), 1u);
  const fs::path journal = the_journal(data);
  fs::permissions(journal, fs::perms::none);
  const std::string warning =
      "An interrupted restore left a journal that cannot be read now; it will be read again at "
      "the next start: " +
      journal.string() + " (Permission denied (os error 13))";
  {
    ServiceProcess service = ServiceProcess::start(data, tmp.path());
    ASSERT_TRUE(service.wait_ready()) << service.stderr_text();
    const ServiceStatus s = service.status();
    EXPECT_EQ(count_activity(s, "warning", warning), 1);
    EXPECT_EQ(count_undone(s, destination), 0);
    EXPECT_EQ(vault_leftovers(data), std::vector<std::string>{journal.filename()});
    EXPECT_EQ(restore_temps_in(folder), leftover);
    stop(service);
  }
  fs::permissions(journal, fs::perms::owner_read | fs::perms::owner_write);
  ServiceProcess service = ServiceProcess::start(data, tmp.path());
  ASSERT_TRUE(service.wait_ready()) << service.stderr_text();
  const ServiceStatus s = service.status();
  EXPECT_EQ(count_activity(s, "warning", warning), 0);
  EXPECT_EQ(count_undone(s, destination), 1);
  EXPECT_TRUE(restore_temps_in(folder).empty());
  EXPECT_TRUE(vault_leftovers(data).empty());
  auto again = service.action(restore_body(threat, destination));
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_TRUE(holds_whole(destination, content));
  stop(service);
}

// A journal that cannot be read once the worker is killed (here cut after its first field):
// the start keeps it aside, says once where the leftover it named may be, and leaves that
// file for the user; later starts say nothing more. Before, the journal went without a word
// and the leftover was forgotten.
TEST(RestoreKillRestart, AJournalThatCannotBeReadIsKeptAsideAndNamedOnce) {
  testkit::TempDir tmp;
  KilledRestore killed;
  ASSERT_NO_FATAL_FAILURE(restore_killed_with_leftover(tmp.path(), "home", killed));
  const auto& [data, folder, destination, content, threat] = killed;
  const std::vector<std::string> leftover = restore_temps_in(folder);
  ASSERT_EQ(leftover.size(), 1u);
  const fs::path journal = the_journal(data);
  const std::string text = testkit::read_file(journal);
  testkit::write_file(journal, text.substr(0, text.find('\0')));

  fs::path aside = journal;
  aside.replace_extension(".unreadable");
  const std::string warning =
      "An interrupted restore left a journal that cannot be read, kept as " + aside.string() +
      "; a temporary file it wrote may remain, delete it by hand if it is there: " +
      (folder / leftover.front()).string();
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "second start");
    ServiceProcess service = ServiceProcess::start(data, tmp.path());
    ASSERT_TRUE(service.wait_ready()) << service.stderr_text();
    const ServiceStatus s = service.status();
    EXPECT_EQ(count_activity(s, "warning", warning), start == 0 ? 1 : 0);
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_TRUE(fs::exists(aside));
    EXPECT_EQ(restore_temps_in(folder), leftover) << "the leftover is the user's to remove";
    EXPECT_EQ(s.threats.front().status, "quarantined");
    stop(service);
  }
}

}  // namespace
}  // namespace quenvor::e2e
