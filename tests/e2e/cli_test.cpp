// The real quenvor-cli: `scan PATH` over fixture trees (report lines, error lines, exit code),
// the command line's help, version and usage errors, and `status` against a running worker,
// against no service and against a small fake server.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quenvor/json.h"
#include "quenvor/records.h"
#include "quenvor/safe_file.h"
#include "quenvor/state_dir.h"
#include "support/process.h"
#include "support/service.h"
#include "testkit/http_peer.h"
#include "testkit/testkit.h"

namespace quenvor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::TempDir;
using testkit::write_file;
using Env = std::map<std::string, std::optional<std::string>>;

// One finished quenvor-cli run with its whole stdout and stderr.
struct CliRun {
  ExitInfo exit;
  std::string out;
  std::string err;
};

// Runs quenvor-cli with the arguments; its output goes to files in `work`.
CliRun run_cli(const fs::path& work, const std::vector<std::string>& args, const Env& env = {}) {
  // A counter gives each run its own output files, since several runs can share one `work` folder.
  static int runs = 0;
  const std::string n = std::to_string(++runs);
  SpawnOptions options;
  options.env = env;
  options.stdout_file = work / ("cli-" + n + ".out");
  options.stderr_file = work / ("cli-" + n + ".err");
  std::vector<std::string> argv{cli_program().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  Process process = Process::start(argv, options);
  // After a timeout a default ExitInfo is used, so the test goes on and its exit checks report the
  // failure.
  auto exit = process.wait_for_exit(60s);
  EXPECT_TRUE(exit.has_value()) << "quenvor-cli did not end";
  return CliRun{exit.value_or(ExitInfo{}), read_text(options.stdout_file),
                read_text(options.stderr_file)};
}

// Splits text into lines without their line feeds: "a\nb\n" gives {"a","b"} and empty text gives
// none. A last line with no line feed is reported as a failure but still returned.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "output does not end with a line feed: " << text;
      end = text.size();
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Requires 36 characters: lowercase hex, with hyphens at 8, 13, 18 and 23, the version digit '4'
// at 14, and one of 8, 9, a, b at 19.
bool is_uuid_v4(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

// "YYYY-MM-DDTHH:MM:SS" in UTC, then no fraction or one of 3, 6 or 9 digits, then "Z".
bool is_rfc3339_utc(std::string_view text) {
  // The fixed 19-character part. The text needs at least one more character, the final 'Z'.
  const std::string_view shape = "dddd-dd-ddTdd:dd:dd";
  if (text.size() < shape.size() + 1 || text.back() != 'Z') return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !digit(text[i]) : text[i] != shape[i]) return false;
  }
  // Everything between the seconds and the 'Z'. For a 24-character text that is characters 19 to
  // 22, for example ".123".
  std::string_view fraction = text.substr(shape.size(), text.size() - shape.size() - 1);
  if (fraction.empty()) return true;
  if (fraction[0] != '.') return false;
  fraction.remove_prefix(1);
  if (fraction.size() != 3 && fraction.size() != 6 && fraction.size() != 9) return false;
  return std::all_of(fraction.begin(), fraction.end(), digit);
}

// Replaces the string value of every `"key":"..."` whose value passes `check` by
// `replacement`; a value that fails the check is left as it is (and so fails the comparison).
void replace_values(std::string& line, const std::string& key, bool (*check)(std::string_view),
                    const std::string& replacement) {
  // Matches only the compact form with no space after the colon, which is the form the CLI prints.
  const std::string prefix = "\"" + key + "\":\"";
  for (std::size_t at = line.find(prefix); at != std::string::npos;
       at = line.find(prefix, at + 1)) {
    const std::size_t begin = at + prefix.size();
    const std::size_t end = line.find('"', begin);
    // A value with no closing quote ends the search and leaves the rest of the line alone.
    if (end == std::string::npos) return;
    if (check(std::string_view(line).substr(begin, end - begin)))
      line.replace(begin, end - begin, replacement);
  }
}

// Report lines with the two values that change from run to run replaced, after checking
// their form: the threat id (UUID v4) and detected_at (RFC 3339, UTC).
std::vector<std::string> stable_lines(const std::string& text) {
  std::vector<std::string> lines = lines_of(text);
  for (std::string& line : lines) {
    replace_values(line, "id", is_uuid_v4, "ID");
    replace_values(line, "detected_at", is_rfc3339_utc, "T");
  }
  return lines;
}

// Takes a copy and sorts it, so line sets can be compared where the walk order is not fixed.
std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The exact compact line the CLI prints for a clean file, with keys in sorted order.
std::string clean_line(const std::string& path, const std::string& sha256, int size) {
  return R"({"path":")" + path + R"(","result":{"outcome":"clean","sha256":")" + sha256 +
         R"(","size":)" + std::to_string(size) + "}}";
}

std::string skipped_line(const std::string& path, const std::string& reason) {
  return R"({"path":")" + path + R"(","result":{"outcome":"skipped","reason":")" + reason +
         R"("}})";
}

// Uses "T" and "ID", the placeholders stable_lines puts in place of detected_at and id.
std::string detected_line(const std::string& path, const std::string& finding,
                          const std::string& sha256, int size) {
  return R"({"path":")" + path +
         R"(","result":{"outcome":"detected","threat":{"detected_at":"T",)"
         R"("findings":[)" +
         finding + R"(],"id":"ID","path":")" + path + R"(","sha256":")" + sha256 + R"(","size":)" +
         std::to_string(size) + R"(,"status":"pending"}}})";
}

// Findings are compared as text, so key order and wording must match the CLI's output exactly.
const std::string kAvFinding =
    R"({"explanation":"Industry standard harmless antivirus test file, not real malware.","method":"sha256","name":"EICAR-Test-File","severity":"high"})";
const std::string kAvSha256 = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";
const std::string kAvStringFinding =
    R"({"explanation":"Harmless antivirus test string; not real malware.","method":"test_signature","name":"EICAR-Test-File","severity":"high"})";
const std::string kMarkerFinding =
    R"({"explanation":"Harmless Quenvor integration-test marker","method":"yara","name":"Quenvor_Test_Marker","severity":"low"})";
const std::string kCleanSha256 =
    "2e22da2ab13713309ac75219e525b8e06ed02f3f1963b8feef203fa25827f93d";  // "clean\n"

// 64 MiB, treated by these tests as the default size limit: a file one byte larger is skipped and
// a file of exactly this size is scanned.
constexpr std::uint64_t kDefaultLimit = 64ull * 1024 * 1024;

// resize_file extends an empty file without writing any data, so files of the size limit are cheap
// to make.
void make_sparse(const fs::path& path, std::uint64_t size) {
  write_file(path, "");
  fs::resize_file(path, size);
}

TEST(CliScan, ReportsEveryFileOfATreeAndErrorsWin) {
  TempDir tmp;
  const fs::path root = tmp / "tree";
  fs::create_directories(root / "sub");
  fs::create_directories(tmp / "outside");
  write_file(root / "av.com", testkit::antivirus_test_file());
  write_file(root / "av-inside.txt", "header\n" + testkit::antivirus_test_file() + "\nfooter\n");
  write_file(root / "marker.txt", testkit::test_marker() + "\n");
  write_file(root / "clean.txt", "clean\n");
  write_file(root / "sub" / "one.txt", "one\n");
  write_file(root / "sub" / "two.txt", "two\n");
  // One byte over the limit, so it yields a skipped line rather than an error.
  make_sparse(root / "big.bin", kDefaultLimit + 1);
  // A FIFO has to produce the "Not a regular file" error line checked below.
  ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
  write_file(tmp / "outside" / "av.com", testkit::antivirus_test_file());
  // Neither link inside the tree appears in stdout or stderr, so the outside copy of the test file
  // is never reported.
  fs::create_directory_symlink(tmp / "outside", root / "link-out");
  fs::create_symlink(tmp / "outside" / "av.com", root / "link-file");
  write_file(root / "locked", "secret\n");
  // With no permissions, opening the file fails with os error 13.
  fs::permissions(root / "locked", fs::perms::none);
  fs::create_directories(root / "closed");
  write_file(root / "closed" / "hidden.txt", "hidden\n");
  // A folder that cannot be listed gives the "IO error for operation on" form instead of a plain
  // path prefix.
  fs::permissions(root / "closed", fs::perms::none);
  // The name has a byte that is not valid UTF-8. Its error line shows U+FFFD in its place, and the
  // file gets no stdout line.
  write_file(root / "bad\xff.txt", "clean\n");

  // PATH exactly as given: "/./" stays in every path.
  const std::string p = (tmp.path() / "." / "tree").string();
  CliRun run = run_cli(tmp.path(), {"scan", p});

  // Exit 2 even though detections were found: scan errors decide the exit code ahead of
  // detections.
  EXPECT_TRUE(run.exit.exited_with(2)) << run.err;
  std::vector<std::string> out = stable_lines(run.out);
  EXPECT_EQ(
      sorted(out),
      sorted({
          detected_line(p + "/av.com", kAvFinding, kAvSha256, 68),
          detected_line(p + "/av-inside.txt", kAvStringFinding,
                        "bea561ffbcf98ef9c407a9835d6ac56efaabd021eee74f614bea46a1efc3e6e1", 83),
          detected_line(p + "/marker.txt", kMarkerFinding,
                        "9b52e90e902d65e16142fa68437f47203754c23b1061acdeed40932826c7d7b5", 26),
          clean_line(p + "/clean.txt", kCleanSha256, 6),
          clean_line(p + "/sub/one.txt",
                     "2c8b08da5ce60398e1f19af0e5dccc744df274b826abe585eaba68c525434806", 4),
          clean_line(p + "/sub/two.txt",
                     "27dd8ed44a83ff94d557f9fd0412ed5a8cbca69ea04922d88c01184a07300a5a", 4),
          skipped_line(p + "/big.bin", "File exceeds configured limit"),
      }));
  // Depth first: a folder's files come together, right where the folder is listed.
  auto one =
      std::find(out.begin(), out.end(),
                clean_line(p + "/sub/one.txt",
                           "2c8b08da5ce60398e1f19af0e5dccc744df274b826abe585eaba68c525434806", 4));
  auto two =
      std::find(out.begin(), out.end(),
                clean_line(p + "/sub/two.txt",
                           "27dd8ed44a83ff94d557f9fd0412ed5a8cbca69ea04922d88c01184a07300a5a", 4));
  ASSERT_TRUE(one != out.end() && two != out.end());
  // Adjacent positions mean no other line falls between the two files of sub.
  EXPECT_EQ(std::abs(one - two), 1);

  // The order of stderr lines is not fixed, so both sides are sorted.
  EXPECT_EQ(sorted(lines_of(run.err)),
            sorted({
                p + "/fifo: Not a regular file",
                p + "/locked: Permission denied (os error 13)",
                "IO error for operation on " + p + "/closed: Permission denied (os error 13)",
                p + "/bad\xEF\xBF\xBD.txt: path contains invalid UTF-8 characters",
            }));
}

struct ScanCase {
  const char* name;
  // Builds the fixture below `dir` and returns the PATH argument.
  std::function<std::string(const fs::path& dir)> setup;
  int exit_code;
  std::vector<std::string> out;  // "{P}" stands for the PATH argument
  std::vector<std::string> err;
};

// Replaces every "{P}" with p, for example "{P}/av.com" becomes p + "/av.com".
std::string with_path(std::string text, const std::string& p) {
  for (std::size_t at; (at = text.find("{P}")) != std::string::npos;) text.replace(at, 3, p);
  return text;
}

TEST(CliScan, ExitCodeAndPathsByCase) {
  const std::vector<ScanCase> cases = {
      {"clean and skipped files only: 0",
       [](const fs::path& dir) {
         fs::create_directories(dir / "t");
         write_file(dir / "t" / "clean.txt", "clean\n");
         // One byte over the limit, so it is skipped while the run still exits 0.
         make_sparse(dir / "t" / "big.bin", kDefaultLimit + 1);
         return (dir / "t").string();
       },
       0,
       {clean_line("{P}/clean.txt", kCleanSha256, 6),
        skipped_line("{P}/big.bin", "File exceeds configured limit")},
       {}},
      {"a file of exactly the limit is scanned",
       [](const fs::path& dir) {
         // Exactly the limit is scanned in full, hence the clean line with size 64 * 1024 * 1024.
         make_sparse(dir / "limit.bin", kDefaultLimit);
         return (dir / "limit.bin").string();
       },
       0,
       {clean_line("{P}", "3b6a07d0d404fab4e23b6d34bc6696a6a312dd92821332385e5af7c01c421351",
                   64 * 1024 * 1024)},
       {}},
      {"detections only: 1",
       [](const fs::path& dir) {
         fs::create_directories(dir / "t");
         write_file(dir / "t" / "av.com", testkit::antivirus_test_file());
         return (dir / "t").string();
       },
       1,
       {detected_line("{P}/av.com", kAvFinding, kAvSha256, 68)},
       {}},
      {"empty folder: no output, 0",
       [](const fs::path& dir) {
         fs::create_directories(dir / "empty");
         return (dir / "empty").string();
       },
       0,
       {},
       {}},
      {"missing PATH: one error line, 2",
       [](const fs::path& dir) { return (dir / "missing").string(); },
       2,
       {},
       {"IO error for operation on {P}: No such file or directory (os error 2)"}},
      {"PATH a regular file: one line with PATH as given",
       [](const fs::path& dir) {
         write_file(dir / "clean.txt", "clean\n");
         // The "/./" must survive into the single output line.
         return (dir / "." / "clean.txt").string();
       },
       0,
       {clean_line("{P}", kCleanSha256, 6)},
       {}},
      // Scanning nothing and saying "nothing found" would hide the refusal.
      {"PATH a link to a file: refused as an error, 2",
       [](const fs::path& dir) {
         // The link's target would be a detection, so exit 2 with nothing on stdout shows the link
         // was refused, not followed.
         write_file(dir / "av.com", testkit::antivirus_test_file());
         fs::create_symlink(dir / "av.com", dir / "link");
         return (dir / "link").string();
       },
       2,
       {},
       {"{P}: Symlink skipped"}},
      {"PATH a link to a folder: the folder is walked under the link's name",
       [](const fs::path& dir) {
         fs::create_directories(dir / "real");
         write_file(dir / "real" / "clean.txt", "clean\n");
         // Output paths use the link's name, not the real folder's name.
         fs::create_directory_symlink(dir / "real", dir / "link");
         return (dir / "link").string();
       },
       0,
       {clean_line("{P}/clean.txt", kCleanSha256, 6)},
       {}},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::create_directories(tmp / "fixture");
    // The fixture is one folder below tmp, so the output files run_cli writes in tmp are never
    // part of the scanned tree.
    const std::string p = c.setup(tmp / "fixture");
    CliRun run = run_cli(tmp.path(), {"scan", p});
    EXPECT_TRUE(run.exit.exited_with(c.exit_code)) << run.err;
    std::vector<std::string> out, err;
    for (const std::string& line : c.out) out.push_back(with_path(line, p));
    for (const std::string& line : c.err) err.push_back(with_path(line, p));
    EXPECT_EQ(sorted(stable_lines(run.out)), sorted(out));
    // stderr lines are compared in order, unlike stdout.
    EXPECT_EQ(lines_of(run.err), err);
  }
}

TEST(CliCommandLine, HelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    // Chooses which stream must contain `contains`; the other stream must be empty.
    bool on_stdout;        // the text goes to standard output (else standard error)
    std::string contains;  // a part of that text
  };
  // With no arguments the CLI exits 2 and prints its description on stderr; with extra arguments
  // it names the offending one.
  const std::vector<Case> cases = {
      {{}, 2, false, "Quenvor local scanner and service diagnostics"},
      {{"--version"}, 0, true, "quenvor-cli 0.1.4\n"},
      {{"-V"}, 0, true, "quenvor-cli 0.1.4\n"},
      {{"--help"}, 0, true, "Read live status via authenticated loopback IPC"},
      {{"help"},
       0,
       true,
       "Scan without the daemon. Exit: 0 no detections, 1 detections, 2 scan errors"},
      {{"help", "scan"}, 0, true, "Usage: quenvor-cli scan [OPTIONS] PATH"},
      {{"scan", "--help"},
       0,
       true,
       "Scan without the daemon. Exit: 0 no detections, 1 detections, 2 scan errors"},
      {{"scan"}, 2, false, "PATH"},
      {{"scan", "a", "b"}, 2, false, "b"},
      {{"frobnicate"}, 2, false, "frobnicate"},
      {{"--frobnicate"}, 2, false, "--frobnicate"},
      {{"status", "extra"}, 2, false, "extra"},
      {{"scan", "--version", "x"}, 2, false, "--version"},
      {{"help", "frobnicate"}, 2, false, "frobnicate"},
  };
  TempDir tmp;
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    SCOPED_TRACE("quenvor-cli" + shown);
    CliRun run = run_cli(tmp.path(), c.args);
    EXPECT_TRUE(run.exit.exited_with(c.exit_code)) << run.out << run.err;
    const std::string& text = c.on_stdout ? run.out : run.err;
    const std::string& other = c.on_stdout ? run.err : run.out;
    EXPECT_NE(text.find(c.contains), std::string::npos) << text;
    EXPECT_EQ(other, "");
    // Every usage error with arguments must also print a usage line; the case with no arguments is
    // exempt.
    if (c.exit_code == 2 && !c.args.empty()) {
      EXPECT_NE(run.err.find("Usage: "), std::string::npos) << run.err;
    }
  }
}

// The CLI finds the state directory through XDG_DATA_HOME.
fs::path state_dir_below(const fs::path& xdg) { return xdg / "Quenvor" / "Quenvor" / "data"; }

// XDG_DATA_HOME chooses the state folder. The proxy variables point at port 9 on loopback and the
// NO_PROXY entries carry no value, so a run that reached the service shows it connected without
// any proxy.
Env cli_env(const fs::path& xdg) {
  return Env{{"XDG_DATA_HOME", xdg.string()},
             // No proxy is ever used for the loopback request.
             {"http_proxy", "http://127.0.0.1:9"},
             {"HTTP_PROXY", "http://127.0.0.1:9"},
             {"ALL_PROXY", "http://127.0.0.1:9"},
             {"NO_PROXY", std::nullopt},
             {"no_proxy", std::nullopt}};
}

// Keys must strictly increase in each object, checked at every depth. `where` builds a label like
// "status.a[]" that names the failing spot.
void expect_sorted_keys(const json::Value& value, const std::string& where) {
  if (value.is_object()) {
    const json::Object& object = value.as_object();
    for (std::size_t i = 1; i < object.size(); ++i) {
      EXPECT_LT(object[i - 1].first, object[i].first) << where;
    }
    for (const auto& [key, member] : object) expect_sorted_keys(member, where + "." + key);
  } else if (value.is_array()) {
    for (const json::Value& element : value.as_array()) expect_sorted_keys(element, where + "[]");
  }
}

TEST(CliStatus, PrintsTheRunningWorkersStatusIndentedWithSortedKeys) {
  TempDir tmp;
  const fs::path xdg = tmp / "xdg";
  // The worker's state folder is the one the CLI finds through `xdg`.
  ServiceProcess service = ServiceProcess::start(state_dir_below(xdg), tmp.path());
  ASSERT_TRUE(service.wait_ready()) << service.stderr_text();

  CliRun run = run_cli(tmp.path(), {"status"}, cli_env(xdg));
  EXPECT_TRUE(run.exit.exited_with(0)) << run.err;
  EXPECT_EQ(run.err, "");
  auto printed = json::parse(run.out);
  ASSERT_TRUE(printed.has_value()) << run.out;
  // The version is compared with the status the worker itself serves.
  auto live = from_json<ServiceStatus>(service.get("/v1/status").body);
  ASSERT_TRUE(live.has_value());
  ASSERT_NE(printed->find("version"), nullptr);
  EXPECT_EQ(printed->find("version")->as_string(), live->version);
  // "activity" comes first because the keys are sorted.
  EXPECT_EQ(printed->as_object().front().first, "activity");
  expect_sorted_keys(*printed, "status");
  // Two-space indentation and a final line feed after the closing brace.
  EXPECT_TRUE(run.out.starts_with("{\n  \"activity\": ")) << run.out.substr(0, 40);
  EXPECT_TRUE(run.out.ends_with("\n}\n"));

  // A wrong token in a discovery file that names the same (our own) listener: 401.
  const fs::path other_xdg = tmp / "other-xdg";
  ASSERT_TRUE(ensure_private_dir(state_dir_below(other_xdg)).has_value());
  ASSERT_TRUE(write_json_file(state_dir_below(other_xdg) / "service.json",
                              Discovery{service.port(), std::string(64, 'a'), 1})
                  .has_value());
  CliRun refused = run_cli(tmp.path(), {"status"}, cli_env(other_xdg));
  // The worker refuses the token with 401, and the CLI exits 1 showing both the status and the
  // worker's reason.
  EXPECT_TRUE(refused.exit.exited_with(1));
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "Error: HTTP status client error (401 Unauthorized) for url (http://127.0.0.1:" +
                std::to_string(service.port()) +
                "/v1/status)\n\nCaused by:\n    Invalid authentication\n");

  service.process().kill_and_wait();
}

// A stray file in the vault folder fails every status reply; the worker's 500 names the file,
// and `status` shows that text word for word beneath the refused status.
TEST(CliStatus, ADamagedVaultRecordIsNamedByTheServiceAndShownUnchanged) {
  TempDir tmp;
  const fs::path xdg = tmp / "xdg";
  ServiceProcess service = ServiceProcess::start(state_dir_below(xdg), tmp.path());
  ASSERT_TRUE(service.wait_ready()) << service.stderr_text();
  // Canonical, because the expected message names the resolved path.
  const fs::path stray = fs::canonical(state_dir_below(xdg)) / "quarantine" / "notes.json";
  // Not JSON, so reading this vault record fails.
  write_file(stray, "# my notes\n");

  const std::string text =
      "Could not read " + stray.string() + ": expected value at line 1 column 1";
  HttpReply reply = service.get("/v1/status");
  EXPECT_EQ(reply.status, 500);
  // The 500 carries plain text, and the CLI prints it word for word under "Caused by:".
  EXPECT_EQ(reply.header("content-type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.body, text);

  CliRun run = run_cli(tmp.path(), {"status"}, cli_env(xdg));
  EXPECT_TRUE(run.exit.exited_with(1)) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(
      run.err,
      "Error: HTTP status server error (500 Internal Server Error) for url (http://127.0.0.1:" +
          std::to_string(service.port()) + "/v1/status)\n\nCaused by:\n    " + text + "\n");

  // Removing the file repairs the status.
  fs::remove(stray);
  // The same data folder works again once the stray file is gone.
  CliRun repaired = run_cli(tmp.path(), {"status"}, cli_env(xdg));
  EXPECT_TRUE(repaired.exit.exited_with(0)) << repaired.err;
  service.process().kill_and_wait();
}

// A loopback server of this user that answers every request with `reply`.
class FakeServer {
 public:
  // Every request gets the same raw HTTP reply, whatever it asks for.
  explicit FakeServer(std::string reply)
      : server_([reply = std::move(reply)](const testkit::HttpTestServer::Exchange& exchange,
                                           const testkit::HttpRequest&) { exchange.send(reply); }) {
  }
  std::uint16_t port() const { return server_.port(); }
  // The head of the first request that arrived, or empty when none did.
  std::string request() const {
    // Takes the head of the first request, which holds its request line and headers.
    auto requests = server_.requests();
    return requests.empty() ? std::string() : requests.front().head;
  }
  // Whether a request arrives within `deadline`.
  bool request_within(std::chrono::milliseconds deadline) const {
    // False when no request arrives within the deadline; the token test uses this to show nothing
    // connected.
    return server_.wait_for_requests(1, deadline);
  }

 private:
  testkit::HttpTestServer server_;
};

// An answer with a JSON content type.
std::string json_reply(int status, std::string_view body,
                       std::vector<std::string> extra_lines = {}) {
  // The content type goes first, followed by any extra header lines.
  extra_lines.insert(extra_lines.begin(), "content-type: application/json");
  return testkit::http_response(status, body, extra_lines);
}

TEST(CliStatus, RepliesOfAFakeServer) {
  struct Case {
    const char* name;
    // No value means a listener that accepts connections but never answers.
    std::optional<std::string> reply;  // nothing: a listener that never answers
    int exit_code;
    std::string out;
    std::string err_start;
  };
  // The cases check sorted, indented output, an unfollowed redirect, a body that is not JSON, a
  // 500, and a timeout.
  const std::vector<Case> cases = {
      {"any JSON value, printed indented with sorted keys",
       json_reply(200, R"({"z":1,"a":{"y":2.5,"b":[],"c":{}},"m":[true,null,"x"]})"), 0,
       "{\n  \"a\": {\n    \"b\": [],\n    \"c\": {},\n    \"y\": 2.5\n  },\n  \"m\": [\n    "
       "true,\n    null,\n"
       "    \"x\"\n  ],\n  \"z\": 1\n}\n",
       ""},
      {"a redirect is not followed; its body is the reply",
       json_reply(302, R"({"b":1,"a":2})", {"location: http://127.0.0.1:9/elsewhere"}), 0,
       "{\n  \"a\": 2,\n  \"b\": 1\n}\n", ""},
      {"a body that is not JSON", json_reply(200, "<html>"), 1, "",
       "Error: error decoding response body\n"},
      {"a server error names the status and the URL", json_reply(500, "{}"), 1, "",
       "Error: HTTP status server error (500 Internal Server Error) for url (http://127.0.0.1:"},
      {"no answer: the request times out", std::nullopt, 1, "",
       "Error: error sending request for url (http://127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::optional<FakeServer> server;
    std::optional<testkit::LoopbackListener> silent;
    if (c.reply) {
      server.emplace(*c.reply);
    } else {
      silent.emplace();
    }
    // Only one of the two was made, so the port comes from whichever exists.
    const std::uint16_t port = server ? server->port() : silent->port();
    const fs::path xdg = tmp / "xdg";
    ASSERT_TRUE(ensure_private_dir(state_dir_below(xdg)).has_value());
    // A discovery file naming the fake port with the token "tok3n".
    ASSERT_TRUE(write_json_file(state_dir_below(xdg) / "service.json", Discovery{port, "tok3n", 1})
                    .has_value());
    CliRun run = run_cli(tmp.path(), {"status"}, cli_env(xdg));
    EXPECT_TRUE(run.exit.exited_with(c.exit_code)) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_TRUE(run.err.starts_with(c.err_start)) << run.err;
    if (server) {
      const std::string request = server->request();
      // The request must be a GET of /v1/status with the token in a lowercase authorization
      // header.
      EXPECT_TRUE(request.starts_with("GET /v1/status HTTP/1.1\r\n")) << request;
      EXPECT_NE(request.find("\r\nauthorization: Bearer tok3n\r\n"), std::string::npos) << request;
    }
  }
}

// A token that would end the header line and start another is never sent: the run fails
// before any connection, naming the URL like any other request that could not be sent.
TEST(CliStatus, TokenThatIsNoHeaderValueIsNotSent) {
  // A CRLF, an embedded NUL (length 7 keeps it), a DEL, and non-ASCII bytes.
  const std::vector<std::string> tokens = {"abc\r\nX-Injected: yes", std::string("abc\0def", 7),
                                           "abc\x7f", "t\xc3\xa9st"};
  for (const std::string& token : tokens) {
    SCOPED_TRACE(token);
    TempDir tmp;
    FakeServer server(json_reply(200, "{}"));
    const fs::path xdg = tmp / "xdg";
    ASSERT_TRUE(ensure_private_dir(state_dir_below(xdg)).has_value());
    ASSERT_TRUE(
        write_json_file(state_dir_below(xdg) / "service.json", Discovery{server.port(), token, 1})
            .has_value());
    CliRun run = run_cli(tmp.path(), {"status"}, cli_env(xdg));
    EXPECT_TRUE(run.exit.exited_with(1)) << run.err;
    EXPECT_EQ(run.out, "");
    // The error names the URL like any failed send, with the reason given under "Caused by:".
    EXPECT_EQ(run.err, "Error: error sending request for url (http://127.0.0.1:" +
                           std::to_string(server.port()) +
                           "/v1/status)\n\nCaused by:\n    The service token is not a valid "
                           "header value\n");
    // Nothing may arrive within 200 ms.
    EXPECT_FALSE(server.request_within(std::chrono::milliseconds(200)))
        << "nothing may reach the listener";
  }
}

TEST(CliStatus, FailsWithoutARunningService) {
  TempDir tmp;
  const fs::path xdg = tmp / "xdg";

  // No discovery file at all.
  CliRun none = run_cli(tmp.path(), {"status"}, cli_env(xdg));
  EXPECT_TRUE(none.exit.exited_with(1));
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "Error: No such file or directory (os error 2)\n");

  // A discovery file left behind: nothing of ours listens there, so the token is not sent.
  const std::uint16_t port = testkit::unused_loopback_port();
  ASSERT_TRUE(ensure_private_dir(state_dir_below(xdg)).has_value());
  ASSERT_TRUE(write_json_file(state_dir_below(xdg) / "service.json", Discovery{port, "tok3n", 1})
                  .has_value());
  CliRun stale = run_cli(tmp.path(), {"status"}, cli_env(xdg));
  EXPECT_TRUE(stale.exit.exited_with(1));
  EXPECT_EQ(stale.out, "");
  // The check finds no listener of ours on that port, so the token is never sent.
  EXPECT_EQ(stale.err, "Error: No Quenvor service of this user is listening on 127.0.0.1:" +
                           std::to_string(port) + "\n");

  // A discovery file that is a link is refused.
  fs::rename(state_dir_below(xdg) / "service.json", tmp / "real.json");
  // The discovery file becomes a link to the same content, and the CLI refuses it.
  fs::create_symlink(tmp / "real.json", state_dir_below(xdg) / "service.json");
  CliRun linked = run_cli(tmp.path(), {"status"}, cli_env(xdg));
  EXPECT_TRUE(linked.exit.exited_with(1));
  EXPECT_EQ(linked.err, "Error: Symlink skipped\n");
}

}  // namespace
}  // namespace quenvor::e2e
