#include "quenvor/system_stats.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "quenvor/process.h"
#include "testkit/testkit.h"

namespace quenvor {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;
using testkit::write_file;

constexpr const char* kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

std::string tcp_row(int sl, const char* state) {
  return "   " + std::to_string(sl) + ": 0100007F:1F90 00000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000  1000        0 12345 1 0000000000000000 100 0 0 "
         "10 0\n";
}

std::string stat_line(int pid, const std::string& comm, std::uint64_t start) {
  // Fields 3..21, then 22 = start time, then a few more.
  std::string line = std::to_string(pid) + " (" + comm + ") S";
  for (int field = 4; field <= 21; ++field) line += " 0";
  return line + " " + std::to_string(start) + " 1000 200\n";
}

TEST(SystemStats, ParsesStartTimeEvenWithAwkwardCommandNames) {
  EXPECT_EQ(parse_process_start_ticks(stat_line(7, "bash", 4242)), 4242u);
  EXPECT_EQ(parse_process_start_ticks(stat_line(7, "a) (b c", 99)), 99u);
  EXPECT_EQ(parse_process_start_ticks("7 (short) S 1 2"), std::nullopt);
  EXPECT_EQ(parse_process_start_ticks("no parenthesis"), std::nullopt);
}

TEST(SystemStats, CountsEstablishedRowsOnly) {
  std::string table = std::string(kTcpHeader) + tcp_row(0, "0A") + tcp_row(1, "01") +
                      tcp_row(2, "06") + tcp_row(3, "01");
  EXPECT_EQ(count_established_rows(table), 2u);
  EXPECT_EQ(count_established_rows(kTcpHeader), 0u);
  EXPECT_EQ(count_established_rows("garbage\n"), std::nullopt);
}

TEST(SystemStats, ParsesNetDev) {
  const char* text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n"
      "    lo:  1000      10    0    0    0     0          0         0     1000      10    0    0  "
      "  0     0       0          0\n"
      "  eth0: 5000      50    0    0    0     0          0         0     7000      70    0    0   "
      " 0     0       0          0\n";
  auto parsed = parse_net_dev(text);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ(parsed->at("eth0").received, 5000u);
  EXPECT_EQ(parsed->at("eth0").transmitted, 7000u);
  EXPECT_FALSE(parse_net_dev("nonsense"));
}

// A fixture /proc and /sys/class/net: processes, interfaces and TCP tables.
struct FakeTables {
  TempDir dir;
  SystemTables tables{dir.path() / "proc", dir.path() / "net"};

  void add_process(int pid, std::uint64_t start, const std::optional<fs::path>& exe) {
    fs::path base = tables.proc / std::to_string(pid);
    fs::create_directories(base);
    write_file(base / "stat", stat_line(pid, "prog", start));
    fs::remove(base / "exe");
    if (exe) fs::create_symlink(*exe, base / "exe");
  }
  void remove_process(int pid) { fs::remove_all(tables.proc / std::to_string(pid)); }
  // The files the kernel writes for one interface: the configured flags (never the running
  // bit), the link state and the hardware address length.
  void add_interface(const std::string& name, const std::string& flags,
                     const std::string& operstate, int addr_len = 6) {
    fs::create_directories(tables.sys_class_net / name);
    write_file(tables.sys_class_net / name / "flags", flags + "\n");
    write_file(tables.sys_class_net / name / "operstate", operstate + "\n");
    write_file(tables.sys_class_net / name / "addr_len", std::to_string(addr_len) + "\n");
  }
};

// Every sample reads again what each process runs, and tells from the file system (not from the
// link's text alone) whether that file is still where the program was started from.
TEST(SystemStats, TellsWhatEachProcessRunsAndWhetherItsFileIsStillThere) {
  FakeTables fake;
  const fs::path files = fake.dir.path() / "files";
  const fs::path images = files / ".images";  // what the processes run, under other names
  fs::create_directories(images);
  // A link text that the fake /proc shows for a file that is gone from its name: the link at
  // that text leads to the image, as the kernel's executable link does.
  auto gone = [&](const std::string& name) {
    write_file(images / name, "the program " + name);
    fs::create_symlink(images / name, files / (name + " (deleted)"));
    return files / (name + " (deleted)");
  };
  write_file(files / "tool", "the program tool");
  const fs::path removed = gone("removed");
  const fs::path replaced = gone("replaced");
  write_file(files / "replaced", "another file");
  write_file(files / "named (deleted)", "a program with an odd name");
  const fs::path relinked = gone("relinked");
  fs::create_hard_link(images / "relinked", files / "relinked");

  struct Case {
    const char* what;
    int pid;
    std::optional<fs::path> exe;           // the executable link's text; none: it cannot be read
    std::optional<fs::path> started_from;  // none: not listed
    bool deleted;
    fs::path image;  // the file it runs
  };
  const std::vector<Case> cases{
      {"runs the file where it was started", 10, files / "tool", files / "tool", false,
       files / "tool"},
      {"its file removed", 11, removed, files / "removed", true, images / "removed"},
      {"another file put in its place", 12, replaced, files / "replaced", true,
       images / "replaced"},
      {"a file that is named so", 13, files / "named (deleted)", files / "named (deleted)", false,
       files / "named (deleted)"},
      {"its name made again for the same file", 14, relinked, files / "relinked", false,
       images / "relinked"},
      {"an executable that cannot be looked at", 15, std::nullopt, std::nullopt, false, {}},
      {"an executable link that leads nowhere", 16, files / "missing", std::nullopt, false, {}},
  };
  for (const Case& c : cases) fake.add_process(c.pid, 100 + c.pid, c.exe);
  SystemSampler sampler(fake.tables);
  sampler.refresh_processes();
  EXPECT_EQ(sampler.process_count(), cases.size());
  const auto& programs = sampler.running_programs();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto found = std::find_if(programs.begin(), programs.end(),
                              [&](const RunningProgram& p) { return p.pid == c.pid; });
    if (!c.started_from) {
      EXPECT_EQ(found, programs.end());
      continue;
    }
    ASSERT_NE(found, programs.end());
    EXPECT_EQ(found->started_from, *c.started_from);
    EXPECT_EQ(found->deleted, c.deleted);
    EXPECT_EQ(found->start_ticks, static_cast<std::uint64_t>(100 + c.pid));
    EXPECT_EQ(found->image, version_following_links(c.image).value());
    EXPECT_EQ(found->image_link, fake.tables.proc / std::to_string(c.pid) / "exe");
  }

  // The same process (same pid and start) runs another program (exec): seen at once.
  fake.add_process(10, 110, files / "named (deleted)");
  sampler.refresh_processes();
  auto again = std::find_if(sampler.running_programs().begin(), sampler.running_programs().end(),
                            [](const RunningProgram& p) { return p.pid == 10; });
  ASSERT_NE(again, sampler.running_programs().end());
  EXPECT_EQ(again->started_from, files / "named (deleted)");
  EXPECT_EQ(again->image, version_following_links(files / "named (deleted)").value());
}

// The running image is read through the process, and only while it is the sampled file: the same
// file (device and inode), whatever its times say by now.
TEST(SystemStats, ARunningImageOpensOnlyWhileItIsTheSampledFile) {
  FakeTables fake;
  const fs::path images = fake.dir.path() / "images";
  fs::create_directories(images);
  write_file(images / "prog", "the running content");
  fs::create_directories(fake.dir.path() / "bin");
  fs::create_symlink(images / "prog", fake.dir.path() / "bin" / "prog (deleted)");
  fake.add_process(20, 1, fake.dir.path() / "bin" / "prog (deleted)");
  SystemSampler sampler(fake.tables);
  sampler.refresh_processes();
  ASSERT_EQ(sampler.running_programs().size(), 1u);
  const RunningProgram program = sampler.running_programs().front();
  ASSERT_TRUE(program.deleted);

  auto opened = open_running_image(program);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->version, program.image);
  EXPECT_EQ(opened->file.read_up_to(1024).value(), "the running content");
  opened->file.close();

  // The program changes its own file's mode and times after the sample: still its file, opened,
  // with the version the open found.
  fs::permissions(images / "prog", fs::perms::owner_read | fs::perms::owner_exec);
  fs::last_write_time(images / "prog", fs::file_time_type::clock::now() - std::chrono::hours(1));
  const FileVersion now = version_following_links(images / "prog").value();
  ASSERT_NE(now, program.image);
  auto touched = open_running_image(program);
  ASSERT_TRUE(touched) << touched.error().message();
  EXPECT_EQ(touched->version, now);
  EXPECT_EQ(touched->file.read_up_to(1024).value(), "the running content");
  touched->file.close();

  // Another file behind the link.
  write_file(images / "other", "another program");
  fs::rename(images / "other", images / "prog");
  auto changed = open_running_image(program);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), kRunningImageChanged);

  fake.remove_process(20);  // ended
  auto ended = open_running_image(program);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().os_error(), ENOENT);
}

// A real program whose file is replaced right after its start: listed as deleted, where it was
// started from, and its own content is still read through its process.
TEST(SystemStats, ARealProgramWhoseFileIsRemovedIsReadThroughItsProcess) {
  TempDir dir;
  const fs::path program = fs::canonical(dir.path()) / "copy of sleep";
  fs::copy_file("/bin/sleep", program);
  std::ifstream in(program, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto child = spawn_process(program, {program.string(), "600"});
  ASSERT_TRUE(child) << child.error().message();
  fs::remove(program);

  // Something else takes the name meanwhile.
  write_file(program, "another file");

  SystemSampler sampler;
  sampler.refresh_processes();
  std::optional<RunningProgram> seen;
  for (const auto& p : sampler.running_programs())
    if (p.pid == child->pid()) seen = p;
  std::optional<std::string> read;
  if (seen) {
    auto opened = open_running_image(*seen);
    if (opened) {
      if (auto bytes = opened->file.read_up_to(content.size() + 1)) read = *bytes;
    }
  }
  (void)child->terminate();
  (void)child->wait();
  ASSERT_TRUE(seen) << "its executable could not be looked at";
  EXPECT_EQ(seen->started_from, program);
  EXPECT_TRUE(seen->deleted);
  EXPECT_EQ(read, content);
}

TEST(SystemStats, SumsUpConnectedNonLoopbackInterfacesWithAnAddress) {
  FakeTables fake;
  fs::create_directories(fake.tables.proc / "net");
  write_file(fake.tables.proc / "net" / "dev",
             "Inter-|   Receive |  Transmit\n face |bytes ...\n"
             "    lo: 1000 1 0 0 0 0 0 0 1000 1 0 0 0 0 0 0\n"
             "  eth0: 5000 1 0 0 0 0 0 0 7000 1 0 0 0 0 0 0\n"
             " wlan0:  300 1 0 0 0 0 0 0  400 1 0 0 0 0 0 0\n"
             "dummy0:   40 1 0 0 0 0 0 0   50 1 0 0 0 0 0 0\n"
             "  eth1:   20 1 0 0 0 0 0 0   30 1 0 0 0 0 0 0\n"
             "  eth2:    1 1 0 0 0 0 0 0    1 1 0 0 0 0 0 0\n"
             " wlan1:    2 1 0 0 0 0 0 0    2 1 0 0 0 0 0 0\n"
             "  tun0:    4 1 0 0 0 0 0 0    4 1 0 0 0 0 0 0\n"
             " dummy1:   8 1 0 0 0 0 0 0    8 1 0 0 0 0 0 0\n"
             "  gone:   16 1 0 0 0 0 0 0   16 1 0 0 0 0 0 0\n");
  // Flags as /sys shows them on a live machine: IFF_RUNNING is never among them.
  fake.add_interface("lo", "0x9", "unknown");          // up, loopback
  fake.add_interface("eth0", "0x1003", "up");          // up, link up
  fake.add_interface("wlan0", "0x1003", "up");         // up, link up
  fake.add_interface("dummy0", "0x83", "unknown");     // up, driver reports no link state
  fake.add_interface("eth1", "0x1003", "down");        // up, no carrier
  fake.add_interface("eth2", "0x1002", "down");        // down
  fake.add_interface("wlan1", "0x1003", "dormant");    // up, not yet associated
  fake.add_interface("tun0", "0x1091", "unknown", 0);  // up, no hardware address
  fake.add_interface("dummy1", "0x82", "unknown");     // down, driver reports no link state
  SystemSampler sampler(fake.tables);
  EXPECT_EQ(sampler.received_total(), 5340u);
  EXPECT_EQ(sampler.transmitted_total(), 7450u);

  fs::remove(fake.tables.proc / "net" / "dev");  // unreadable later: last values stay
  sampler.refresh_interfaces();
  EXPECT_EQ(sampler.received_total(), 5340u);
}

// The machine's own interfaces: when one that is up, has a hardware address and is not the
// loopback has received bytes, the total cannot be 0. A machine whose only traffic is on the
// loopback (a container without a network) cannot show this, also under CI: it skips, saying
// why.
TEST(SystemStats, RealInterfacesWithTrafficGiveANonZeroTotal) {
  std::string witness;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/class/net", ec)) {
    auto read = [&](const char* name) {
      // bonding_masters is a file, not an interface: its reads fail and give "".
      std::ifstream in(entry.path() / name);
      std::string text;
      std::getline(in, text);
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      return text;
    };
    if (read("type") == "772" || read("operstate") != "up" || read("addr_len") == "0") continue;
    const std::string rx = read("statistics/rx_bytes");
    if (!rx.empty() && rx != "0") {
      witness = entry.path().filename().string() + " (" + rx + " bytes received)";
      break;
    }
  }
  if (witness.empty()) GTEST_SKIP() << "no interface here is up with traffic besides the loopback";
  SystemSampler sampler;
  EXPECT_GT(sampler.received_total(), 0u) << witness;
}

TEST(SystemStats, ConnectionCountIsNullWhenATableIsUnreadable) {
  FakeTables fake;
  fs::create_directories(fake.tables.proc / "net");
  SystemSampler sampler(fake.tables);
  EXPECT_EQ(sampler.established_connections(), std::nullopt);  // no tcp table at all

  write_file(fake.tables.proc / "net" / "tcp", std::string(kTcpHeader) + tcp_row(0, "01"));
  EXPECT_EQ(sampler.established_connections(), 1u);  // no IPv6 on this kernel
  write_file(fake.tables.proc / "net" / "tcp6",
             std::string(kTcpHeader) + tcp_row(0, "01") + tcp_row(1, "01"));
  EXPECT_EQ(sampler.established_connections(), 3u);
  write_file(fake.tables.proc / "net" / "tcp6", "not a table\n");
  EXPECT_EQ(sampler.established_connections(), std::nullopt);
}

TEST(SystemStats, ReadsTheRealProc) {
  SystemSampler sampler;
  sampler.refresh_processes();
  EXPECT_GT(sampler.process_count(), 0u);
  EXPECT_GE(sampler.process_count(), sampler.running_programs().size());
  // This very process, running its own file.
  const auto& programs = sampler.running_programs();
  auto self = std::find_if(programs.begin(), programs.end(),
                           [](const RunningProgram& p) { return p.pid == ::getpid(); });
  ASSERT_NE(self, programs.end());
  EXPECT_EQ(self->started_from, fs::read_symlink("/proc/self/exe"));
  EXPECT_FALSE(self->deleted);
  EXPECT_EQ(self->image, version_following_links("/proc/self/exe").value());
  EXPECT_TRUE(sampler.established_connections().has_value());
}

}  // namespace
}  // namespace quenvor
