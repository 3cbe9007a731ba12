#include "quenvor/system_stats.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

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

TEST(SystemStats, ReportsNewProcessesOnlyAfterAFirstSampleAndByStartTime) {
  FakeTables fake;
  fake.add_process(10, 100, fs::path("/usr/bin/old"));
  fake.add_process(11, 100, std::nullopt);  // executable unreadable: counted, never reported
  SystemSampler sampler(fake.tables);
  sampler.refresh_processes();
  EXPECT_EQ(sampler.process_count(), 2u);
  EXPECT_TRUE(sampler.take_new_processes(true).empty());  // first sample: no earlier set

  fake.add_process(12, 300, fs::path("/usr/bin/new"));
  fake.add_process(13, 300, std::nullopt);
  sampler.refresh_processes();
  EXPECT_EQ(sampler.take_new_processes(true), std::vector<fs::path>{"/usr/bin/new"});
  sampler.refresh_processes();
  EXPECT_TRUE(sampler.take_new_processes(true).empty());  // reported once

  // The id 10 reused by a later process is new again.
  fake.add_process(10, 500, fs::path("/usr/bin/reused"));
  sampler.refresh_processes();
  EXPECT_EQ(sampler.take_new_processes(true), std::vector<fs::path>{"/usr/bin/reused"});

  // Started while protection was off: forgotten, never reported later.
  fake.add_process(14, 600, fs::path("/usr/bin/while-off"));
  sampler.refresh_processes();
  EXPECT_TRUE(sampler.take_new_processes(false).empty());
  fake.remove_process(12);
  sampler.refresh_processes();
  EXPECT_TRUE(sampler.take_new_processes(true).empty());
  EXPECT_EQ(sampler.process_count(), 4u);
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
  EXPECT_TRUE(sampler.take_new_processes(true).empty());
  EXPECT_TRUE(sampler.established_connections().has_value());
}

}  // namespace
}  // namespace quenvor
