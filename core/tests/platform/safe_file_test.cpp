/*
 * Tests the private-file helpers on real temporary folders: private folder creation, atomic
 * replacement through a temporary file and a rename, size limits on JSON state, opening regular
 * files without following links, advisory lock files, and the elevation checks. Crashes and
 * cross-process behaviour are checked with fork. A child writer is frozen inside the rename by a
 * FileOps that reports its temporary path over a pipe, and lock probes run in a child whose exit
 * code carries the outcome. wait_child turns each child's end into one number.
 */
#include "quenvor/safe_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/elevation.h"
#include "platform/file_ops.h"
#include "quenvor/elevation.h"
#include "quenvor/state_dir.h"
#include "testkit/testkit.h"

namespace quenvor {
namespace {

namespace fs = std::filesystem;
using testkit::mode_of;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

// Lists a single level only; used to show that no temporary file is left beside the target.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

// Waits for a forked child and gives its exit code (or 128 + signal).
int wait_child(pid_t pid) {
  int status = 0;
  // Retries when a signal interrupts waitpid, so the status is read only once the child has really
  // been reaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // For example, a child killed by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---- private folders ----

TEST(PrivateDir, CreatesMissingParentsPrivateAndIsRepeatable) {
  TempDir tmp;
  mode_t old_mask = ::umask(022);  // show the mode does not depend on the caller's umask
  const fs::path dir = tmp / "a" / "b" / "c";
  ASSERT_TRUE(ensure_private_dir(dir));
  ::umask(old_mask);
  // Each parent created on the way gets 0700 as well, not only the last component.
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  EXPECT_EQ(mode_of(tmp / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  // A second call on a folder that is already private succeeds.
  EXPECT_TRUE(ensure_private_dir(dir));
}

TEST(PrivateDir, TightensAWiderFolder) {
  TempDir tmp;
  const fs::path dir = tmp / "open";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // chmod after mkdir because the umask reduces mkdir's mode; the folder must really be 0755
  // before the call.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(ensure_private_dir(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST(PrivateDir, RefusesSymlinkFileInTheWayAndForeignOwner) {
  TempDir tmp;
  const fs::path real = tmp / "real";
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(real.c_str(), 0755), 0);
  fs::create_directory_symlink(real, tmp / "link");
  // A symlink to a folder is refused rather than followed, even with a trailing slash, which would
  // otherwise make the system resolve the link.
  auto linked = ensure_private_dir(tmp / "link");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "State directory must not be a symlink");
  auto slashed = ensure_private_dir((tmp / "link").string() + "/");
  ASSERT_FALSE(slashed);
  EXPECT_EQ(slashed.error().message(), "State directory must not be a symlink");
  EXPECT_EQ(mode_of(real), 0755u) << "the link's target must be left alone";

  write_file(tmp / "file", "x");
  auto file = ensure_private_dir(tmp / "file");
  ASSERT_FALSE(file);
  // A regular file standing at the path gives ENOTDIR.
  EXPECT_EQ(file.error().os_error(), ENOTDIR);

  struct stat st {};
  // Runs only for a non-root user when /tmp belongs to someone else.
  if (::geteuid() == 0 || ::stat("/tmp", &st) != 0 || st.st_uid == ::geteuid())
    GTEST_SKIP() << "needs a folder owned by another user";
  auto foreign = ensure_private_dir("/tmp");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "Private state ACL failed: 1");
}

// ---- atomic replace ----

TEST(AtomicReplace, ReplacesPrivatelyAndLeavesNoTemporaryFile) {
  TempDir tmp;
  const fs::path target = tmp / "config.json";
  write_file(target, "old content");
  // The old file is 0644, so the test shows the replacement gets 0600 instead of keeping the old
  // mode.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_TRUE(write_atomic(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  // Only the target remains: the temporary file was renamed into its place.
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"config.json"});

  // Empty content gives an empty file, and a target that did not exist is created.
  ASSERT_TRUE(write_atomic(tmp / "fresh", ""));
  EXPECT_EQ(read_file(tmp / "fresh"), "");
}

TEST(AtomicReplace, FailuresLeaveTargetAndFolderAsTheyWere) {
  TempDir tmp;
  // A missing parent gives ENOENT, and the parent is not created.
  auto missing = write_atomic(tmp / "absent" / "x.json", "data");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error(), ENOENT);
  EXPECT_FALSE(fs::exists(tmp / "absent"));

  auto root = write_atomic("/", "data");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "Missing parent directory");

  // A folder in the target's place makes the rename fail; the temporary file goes away.
  fs::create_directory(tmp / "busy");
  write_file(tmp / "busy" / "inside", "keep");
  auto busy = write_atomic(tmp / "busy", "data");
  ASSERT_FALSE(busy);
  // The message wraps the system's text for EISDIR, and os_error keeps the number.
  EXPECT_EQ(busy.error().message(),
            "Atomic replace failed: " + Error::from_errno(EISDIR).message());
  EXPECT_EQ(busy.error().os_error(), EISDIR);
  // Only the folder remains, with its contents untouched, so the temporary file was removed after
  // the failed rename.
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"busy"});
  EXPECT_EQ(read_file(tmp / "busy" / "inside"), "keep");
}

// ".", a lowercase hyphenated UUID version 4, ".tmp".
bool is_temp_name(const std::string& name) {
  // 'x' is any lowercase hex digit, '4' is a literal, and 'V' must be 8, 9, a or b; every other
  // character must match exactly.
  const std::string pattern = ".xxxxxxxx-xxxx-4xxx-Vxxx-xxxxxxxxxxxx.tmp";
  // The length is checked first, so the index loop stays inside both strings.
  if (name.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char p = pattern[i], c = name[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (p == 'x' ? !hex : p == 'V' ? std::string("89ab").find(c) == std::string::npos : c != p)
      return false;
  }
  return true;
}

// Stops inside the rename: reports the temporary path to the parent, then waits to be killed.
class StopBeforeRename : public platform::FileOps {
 public:
  explicit StopBeforeRename(int report_fd) : report_fd_(report_fd) {}
  // Only rename is overridden, so every earlier step of write_atomic runs for real; the parent
  // inspects the temporary file while this process waits here.
  Status rename(const fs::path& from, const fs::path&) override {
    std::string text = from.string() + "\n";
    (void)!::write(report_fd_, text.data(), text.size());
    // Never returns, so the rename never happens and the process waits here until it is killed.
    for (;;) ::pause();
  }

 private:
  int report_fd_;
};

TEST(AtomicReplace, WriterKilledBeforeRenameLeavesOldContent) {
  TempDir tmp;
  const fs::path target = tmp / "state.json";
  write_file(target, "old");
  // A long content makes a partly written temporary file easy to tell from a complete one.
  const std::string fresh(100000, 'n');
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // _exit(3) is reached only if write_atomic returns, and that would show up as exit code 3
    // instead of 128 + SIGKILL.
    StopBeforeRename ops(pipe_fds[1]);
    (void)write_atomic(target, fresh, ops);
    ::_exit(3);
  }
  ::close(pipe_fds[1]);
  std::string reported;
  // The parent closed its write end first, so if the child exits early the read sees end of file
  // instead of hanging.
  char c;
  while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') reported += c;
  ::close(pipe_fds[0]);

  const fs::path temp = reported;
  // The temporary file sits in the target's own folder, so the rename stays within one filesystem.
  EXPECT_EQ(temp.parent_path(), tmp.path());
  EXPECT_TRUE(is_temp_name(temp.filename().string())) << temp;
  EXPECT_EQ(read_file(temp), fresh) << "written and flushed before the rename";
  EXPECT_EQ(mode_of(temp), 0600u);
  // While the writer is frozen, the target still holds its old content.
  EXPECT_EQ(read_file(target), "old");
  ::kill(pid, SIGKILL);
  EXPECT_EQ(wait_child(pid), 128 + SIGKILL);
  // Killing the writer before the rename leaves the old content in place.
  EXPECT_EQ(read_file(target), "old");
}

// ---- JSON size limits ----

TEST(JsonFileLimits, WriteAllowsExactlyTheLimit) {
  TempDir tmp;
  const fs::path target = tmp / "state.json";
  // Exactly kMaxJsonFileBytes bytes, which is the largest size allowed.
  std::string text(kMaxJsonFileBytes, ' ');
  ASSERT_TRUE(write_json_text(target, text));
  EXPECT_EQ(fs::file_size(target), kMaxJsonFileBytes);

  // Resets the target to a small known value, so a refused write can be seen leaving it as it was.
  write_file(target, "{}");
  // One byte over the limit.
  text.push_back(' ');
  auto over = write_json_text(target, text);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "JSON state exceeds limit");
  EXPECT_EQ(read_file(target), "{}");
  // Only the target remains, so the refusal left no temporary file behind.
  EXPECT_EQ(names_in(tmp.path()).size(), 1u);
}

TEST(JsonFileLimits, ReadStopsOneByteAfterTheLimit) {
  TempDir tmp;
  const fs::path path = tmp / "state.json";
  write_file(path, std::string(kMaxJsonFileBytes, ' '));
  auto exact = read_json_text(path);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), kMaxJsonFileBytes);

  // A sparse file of 8 GiB: read only up to the limit, never taken whole into memory.
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // off_t{8} << 30 is 8589934592 bytes; ftruncate extends the file without writing any data.
    ASSERT_EQ(::ftruncate(fd, off_t{8} << 30), 0);
    ::close(fd);
  }
  auto huge = read_json_text(path);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "JSON file exceeds limit");

  auto missing = read_json_text(tmp / "absent.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error(), ENOENT);
}

// ---- safe open ----

TEST(SafeOpen, OpensARegularFileWithItsIdentity) {
  TempDir tmp;
  const fs::path path = tmp / "sample.bin";
  write_file(path, "hello world");
  auto file = open_regular_file(path);
  ASSERT_TRUE(file) << file.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The device and inode taken from the open descriptor match a stat of the path.
  EXPECT_EQ(file->identity().device, static_cast<std::uint64_t>(st.st_dev));
  EXPECT_EQ(file->identity().inode, static_cast<std::uint64_t>(st.st_ino));
  EXPECT_EQ(file->size(), 11u);
  // mtime keeps the nanoseconds, not only whole seconds.
  EXPECT_EQ(file->mtime().time_since_epoch(),
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  // The descriptor is opened with close-on-exec.
  EXPECT_EQ(::fcntl(file->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  auto head = file->read_up_to(5);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, "hello");
  // Reads continue where the last one stopped: 5 bytes first, then the remaining 6 even though 100
  // were asked for.
  auto rest = file->read_up_to(100);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, " world");
  // stat_now reads the metadata again; the file is unchanged, so it equals the info taken at open.
  auto now = file->stat_now();
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, file->info());
}

TEST(SafeOpen, RefusesEverythingThatIsNotARegularFile) {
  TempDir tmp;
  write_file(tmp / "target", "x");
  fs::create_symlink(tmp / "target", tmp / "link");
  fs::create_symlink(tmp / "nowhere", tmp / "dangling");
  fs::create_directory(tmp / "folder");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  // Binding this socket to a path creates a socket entry in the folder.
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (tmp / "sock").string();
  // sun_path has a fixed size, and the check leaves room for the terminating NUL that strcpy
  // writes next.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    fs::path path;
    std::string message;  // empty: the system's error below
    int os_error;
  };
  // The dangling link gets the same message as the working one, so the refusal does not depend on
  // the link's target.
  const Case cases[] = {
      {tmp / "link", "Symlink skipped", 0},
      {tmp / "dangling", "Symlink skipped", 0},
      {tmp / "folder", "", EISDIR},
      // A FIFO is refused without being opened, so this returns at once.
      {tmp / "fifo", "Not a regular file", 0},
      {tmp / "sock", "Not a regular file", 0},
      {"/dev/null", "Not a regular file", 0},
      {tmp / "absent", "", ENOENT},
  };
  for (const Case& c : cases) {
    auto file = open_regular_file(c.path);
    ASSERT_FALSE(file) << c.path;
    // An empty message means the error must be the system's own text for os_error.
    if (c.message.empty()) {
      EXPECT_EQ(file.error().os_error(), c.os_error) << c.path;
      EXPECT_EQ(file.error().message(), Error::from_errno(c.os_error).message()) << c.path;
    } else {
      EXPECT_EQ(file.error().message(), c.message) << c.path;
    }
  }
  ::close(sock);
}

// ---- lock files ----

TEST(LockFile, CreatesEmptyAndASecondOpenFailsAtOnce) {
  TempDir tmp;
  const fs::path path = tmp / "service.lock";
  // Opening creates an empty 0600 file but takes no lock until try_lock is called.
  auto first = open_lock_file(path);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(first->locked());
  ASSERT_TRUE(first->try_lock());

  auto second = open_lock_file(path);
  ASSERT_TRUE(second);
  auto busy = second->try_lock();
  ASSERT_FALSE(busy);
  // A second handle in the same process is refused at once with EWOULDBLOCK, so the lock belongs
  // to the open handle, not to the process.
  EXPECT_EQ(busy.error().os_error(), EWOULDBLOCK);

  *first = std::move(*second);  // closes the first handle, which frees the lock
  EXPECT_TRUE(first->try_lock());

  write_file(tmp / "kept.lock", "content");
  // An existing file with content opens as a lock file without being truncated.
  ASSERT_TRUE(open_lock_file(tmp / "kept.lock"));
  EXPECT_EQ(read_file(tmp / "kept.lock"), "content") << "never truncated";
}

TEST(LockFile, AnotherProcessFailsAtOnceWhileHeld) {
  TempDir tmp;
  const fs::path path = tmp / "supervisor.lock";
  // Forks a child that tries the lock: exit 0 means it got the lock, 1 means busy, 2 means the
  // open failed, and 3 means any other error.
  auto probe_in_child = [&] {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto lock = open_lock_file(path);
      if (!lock) ::_exit(2);
      auto ok = lock->try_lock();
      ::_exit(ok ? 0 : (ok.error().os_error() == EWOULDBLOCK ? 1 : 3));
    }
    return wait_child(pid);
  };
  {
    auto held = open_lock_file(path);
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->try_lock());
    // While the parent holds the lock, the child sees it as busy.
    EXPECT_EQ(probe_in_child(), 1);
  }
  // When held goes out of scope its handle closes, and the lock becomes free for another process.
  EXPECT_EQ(probe_in_child(), 0);
}

TEST(LockFile, AStartedProgramDoesNotInheritTheLock) {
  TempDir tmp;
  const fs::path path = tmp / "service.lock";
  auto held = open_lock_file(path);
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->try_lock());
  // The close-on-exec pipe reads end of file once the child has executed the program.
  int exec_pipe[2];
  ASSERT_EQ(::pipe2(exec_pipe, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child execs sleep without closing anything, so a lock descriptor that were inherited would
  // survive the exec.
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(exec_pipe[1]);
  char byte;
  // read returns 0 only after every write end is closed: the parent's copy above and the child's
  // copy at exec.
  EXPECT_EQ(::read(exec_pipe[0], &byte, 1), 0);
  ::close(exec_pipe[0]);
  // The lock is free again once this process lets go, although the program still runs.
  held = open_lock_file(tmp / "other.lock");
  // Reassigning held closed the original handle. If sleep still held a copy of the lock
  // descriptor, this try_lock would fail.
  auto again = open_lock_file(path);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->try_lock());
  ::kill(pid, SIGKILL);
  // Reaps the killed sleep so no zombie is left.
  wait_child(pid);
}

TEST(LockFile, RefusesLinksAndNonRegularFiles) {
  TempDir tmp;
  write_file(tmp / "target", "");
  fs::create_symlink(tmp / "target", tmp / "link.lock");
  fs::create_symlink(tmp / "nowhere", tmp / "dangling.lock");
  fs::create_directory(tmp / "dir.lock");
  ASSERT_EQ(::mkfifo((tmp / "fifo.lock").c_str(), 0600), 0);

  // Links, working or dangling, and the FIFO all get the same message.
  for (const char* name : {"link.lock", "dangling.lock", "fifo.lock"}) {
    auto lock = open_lock_file(tmp / name);
    ASSERT_FALSE(lock) << name;
    EXPECT_EQ(lock.error().message(), "Lock must be a regular file") << name;
  }
  EXPECT_FALSE(fs::exists(tmp / "nowhere")) << "a dangling link's target is never created";
  // A folder gets the system's EISDIR instead.
  auto dir = open_lock_file(tmp / "dir.lock");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().os_error(), EISDIR);
}

// ---- elevation ----

TEST(Elevation, DecisionOverIdsAndCapabilities) {
  struct Case {
    platform::ProcessPrivileges privileges;
    bool elevated;
  };
  // The cases expect elevation when either uid is 0, when the two uids differ, or when any
  // capability bit is set; only equal non-zero uids with an empty mask count as a plain user.
  const Case cases[] = {
      {{1000, 1000, 0}, false},
      {{0, 0, 0}, true},                 // root
      {{1000, 0, 0}, true},              // set-uid root
      {{0, 1000, 0}, true},              // real and effective differ
      {{1000, 1001, 0}, true},           // set-uid to another user
      {{1000, 1000, 1ull << 21}, true},  // CAP_SYS_ADMIN
      {{1000, 1000, 1ull << 40}, true},  // any capability, known or not
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::is_elevated(c.privileges), c.elevated)
        << c.privileges.real_uid << " " << c.privileges.effective_uid << " "
        << c.privileges.effective_capabilities;
}

TEST(Elevation, ReadsCapEffFromProcStatus) {
  // Only the CapEff line counts. It is read as hex, so 000001ffffffffff gives 0x1ffffffffff, which
  // has 41 bits set.
  auto caps = platform::parse_effective_capabilities(
      "Name:\tx\nCapInh:\t0000000000000000\nCapPrm:\t000001ffffffffff\n"
      "CapEff:\t000001ffffffffff\nCapBnd:\t0\n");
  ASSERT_TRUE(caps);
  EXPECT_EQ(*caps, 0x1ffffffffffull);
  // A missing line, an empty value and non-hex digits all give the same error.
  for (const char* bad : {"Name:\tx\n", "CapEff:\t\n", "CapEff:\tzz\n"}) {
    auto r = platform::parse_effective_capabilities(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "Cannot inspect token elevation");
  }
}

TEST(Elevation, RefusesRootAndAcceptsAPlainUser) {
  auto result = refuse_elevated_token();
  // The result depends on who runs the test, so each case is checked only where it applies.
  if (::geteuid() == 0) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "Run Quenvor as your normal user, not from an elevated terminal");
  } else {
    EXPECT_TRUE(result) << result.error().message();
  }
}

}  // namespace
}  // namespace quenvor
