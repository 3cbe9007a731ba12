/*
 * Runs scan_file and scan_open_file with a Scanner built from a signature database and a rule
 * source, then checks the ScanOutcome: detected with a Threat and its findings, clean with size
 * and SHA-256, skipped with a reason, or an error. The tests fix this order: exclusions before the
 * file is opened, the allow list before signatures, and hash entries before rules, with the
 * heuristic after YARA. An optional ScanRead reports whether the whole content was judged, whether
 * the file changed during the read, and the file as it was at open. /proc files, which report size
 * 0 and then deliver more, stand in for a file that grows during its read. verify_file_unchanged,
 * normalize_path, is_excluded and the hash and test-string helpers are also tested directly.
 */
#include "quenvor/scanner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "quenvor/file_probe.h"
#include "quenvor/hex.h"
#include "quenvor/signatures.h"
#include "testkit/testkit.h"

namespace quenvor {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;
using testkit::write_file;

// One call to EVP_Digest hashes the whole input, and length receives the digest size: 32 bytes for
// SHA-256, 16 for MD5. The hex form matches the database entries and allow lists.
std::string digest_hex(const EVP_MD* md, std::string_view content) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(content.data(), content.size(), out, &length, md, nullptr);
  return encode_hex(std::span<const std::uint8_t>(out, length));
}
std::string sha256_hex(std::string_view content) { return digest_hex(EVP_sha256(), content); }
std::string md5_hex(std::string_view content) { return digest_hex(EVP_md5(), content); }

// Protection and heuristics are on, with a 64 MiB size limit. The allow list and exclusions keep
// their defaults.
Config test_config() {
  Config config;
  config.protection_enabled = true;
  config.max_file_bytes = 64ull * 1024 * 1024;
  config.heuristics_enabled = true;
  return config;
}

// Has no signatures, so only the rules and the built-in checks can detect anything, except where a
// test adds entries.
SignatureDatabase empty_database() {
  SignatureDatabase db;
  db.version = 1;
  db.published_at = DateTime::from_unix(1'700'000'000);
  return db;
}

// A build failure throws with the scanner's message, so a bad rule source stops the test.
Scanner make_scanner(SignatureDatabase db, std::string_view rules = kBuiltinRuleSource) {
  auto scanner = build_scanner(std::move(db), rules);
  if (!scanner) throw std::runtime_error(scanner.error().message());
  return std::move(*scanner);
}

// Built once from the default database and built-in rules, then shared by every test, including
// four threads at once.
const Scanner& default_scanner() {
  static const Scanner scanner = [] {
    auto db = parse_signature_database(kDefaultSignatureDatabase);
    if (!db) throw std::runtime_error(db.error().message());
    return make_scanner(std::move(*db));
  }();
  return scanner;
}

// The findings of a file that must be detected.
std::vector<Finding> findings_of(const Result<ScanOutcome>& outcome) {
  EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
  // An error or a missing detection records a failure and returns no findings, so the caller's
  // comparison fails too.
  if (!outcome || !outcome->detected()) {
    ADD_FAILURE() << "not detected";
    return {};
  }
  return outcome->detected()->threat.findings;
}

// Errors and non-skips turn into descriptive strings, so EXPECT_EQ shows what happened instead of
// a bare mismatch.
std::string skip_reason(const Result<ScanOutcome>& outcome) {
  if (!outcome) return "error: " + outcome.error().message();
  if (!outcome->skipped()) return "not skipped";
  return outcome->skipped()->reason;
}

// The finding from the default database's SHA-256 entry for the whole test file. kTestString is
// the one found by searching content, with source "test_signature".
const Finding kTestFileBySha256{
    "EICAR-Test-File", "sha256", Severity::High,
    "Industry standard harmless antivirus test file, not real malware."};
const Finding kTestString{"EICAR-Test-File", "test_signature", Severity::High,
                          "Harmless antivirus test string; not real malware."};
const Finding kMarker{"Quenvor_Test_Marker", "yara", Severity::Low,
                      "Harmless Quenvor integration-test marker"};

TEST(ScanFile, AntivirusTestFileIsFoundByItsDatabaseEntryOnly) {
  TempDir dir;
  const fs::path path = dir / "eicar.com";
  write_file(path, testkit::antivirus_test_file());
  auto outcome = scan_file(default_scanner(), path, test_config());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  ASSERT_NE(outcome->detected(), nullptr);
  const Threat& threat = outcome->detected()->threat;
  // The whole test file also contains the test string, but its database entry is the only finding.
  EXPECT_EQ(threat.findings, std::vector<Finding>{kTestFileBySha256});
  // The expected digest of the 68-byte test file checked on the next line.
  EXPECT_EQ(threat.sha256, "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f");
  EXPECT_EQ(threat.size, 68u);
  EXPECT_EQ(threat.path, path);
  EXPECT_EQ(threat.status, "pending");
  // Each new threat has an id reporting version 4 and starts in status "pending".
  EXPECT_EQ(threat.id.version(), 4);
  EXPECT_LE(threat.detected_at, DateTime::now());
}

TEST(ScanFile, EmbeddedTestStringAndMarker) {
  TempDir dir;
  // Inside other text no whole-file digest matches, so the content search supplies the test-string
  // finding.
  write_file(dir / "inside.txt", "prefix " + testkit::antivirus_test_file() + " suffix");
  EXPECT_EQ(findings_of(scan_file(default_scanner(), dir / "inside.txt", test_config())),
            std::vector<Finding>{kTestString});

  write_file(dir / "marker.txt", "a " + testkit::test_marker() + " b");
  EXPECT_EQ(findings_of(scan_file(default_scanner(), dir / "marker.txt", test_config())),
            std::vector<Finding>{kMarker});
}

TEST(ScanFile, SignaturesComeFirstAndSilenceTheTestString) {
  TempDir dir;
  const std::string both = testkit::antivirus_test_file() + "\n" + testkit::test_marker();
  const std::string md5_only = "legacy sample";
  SignatureDatabase db = empty_database();
  // Two entries carry the same digest, and the later one is the one reported. The MD5 entry is
  // kept apart and reports source "md5_ioc".
  db.signatures = {{sha256_hex(both), "Old.Name", Severity::Low, "replaced"},
                   {sha256_hex(both), "Test.Both", Severity::Critical, "later entry wins"}};
  db.md5_signatures = {{md5_hex(md5_only), "Legacy.Sample", Severity::High, "md5 entry"}};
  const Scanner scanner = make_scanner(std::move(db));

  write_file(dir / "both.bin", both);
  // The hash finding comes first and the marker rule's second. The test string in the same file
  // adds nothing once a signature has matched.
  EXPECT_EQ(findings_of(scan_file(scanner, dir / "both.bin", test_config())),
            (std::vector<Finding>{{"Test.Both", "sha256", Severity::Critical, "later entry wins"},
                                  kMarker}));
  write_file(dir / "legacy.bin", md5_only);
  EXPECT_EQ(findings_of(scan_file(scanner, dir / "legacy.bin", test_config())),
            (std::vector<Finding>{{"Legacy.Sample", "md5_ioc", Severity::High, "md5 entry"}}));

  // On the allow list: skipped before any signature or rule is looked at.
  Config allowing = test_config();
  // Allow-list entries are compared as exact strings. Matching any one skips the file.
  allowing.allowed_hashes = {sha256_hex("other"), sha256_hex(both)};
  EXPECT_EQ(skip_reason(scan_file(scanner, dir / "both.bin", allowing)), "Allowed SHA-256");
}

TEST(ScanFile, SizeLimitAndEmptyFile) {
  TempDir dir;
  Config config = test_config();
  config.max_file_bytes = 1024;
  // 1024 bytes against a 1024-byte limit is scanned and 1025 is skipped, so the limit is
  // inclusive.
  write_file(dir / "exact.bin", std::string(1024, 'a'));
  write_file(dir / "over.bin", std::string(1025, 'a'));
  write_file(dir / "empty.bin", "");

  auto exact = scan_file(default_scanner(), dir / "exact.bin", config);
  ASSERT_TRUE(exact.has_value());
  ASSERT_NE(exact->clean(), nullptr);
  EXPECT_EQ(exact->clean()->size, 1024u);
  EXPECT_EQ(exact->clean()->sha256, sha256_hex(std::string(1024, 'a')));
  EXPECT_EQ(skip_reason(scan_file(default_scanner(), dir / "over.bin", config)),
            "File exceeds configured limit");

  auto empty = scan_file(default_scanner(), dir / "empty.bin", config);
  ASSERT_TRUE(empty.has_value());
  ASSERT_NE(empty->clean(), nullptr);
  EXPECT_EQ(empty->clean()->size, 0u);
  // The SHA-256 of zero bytes: an empty file is scanned and clean, not skipped.
  EXPECT_EQ(empty->clean()->sha256,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ScanFile, FileLongerThanItsReportedSize) {
  // /proc files report size 0 and then deliver more: the read notices either growth.
  const fs::path status = "/proc/self/status";
  Config small = test_config();
  small.max_file_bytes = 64;
  // With a 64-byte limit, the growth passes the limit and becomes a skip. With 64 MiB it stays
  // under the limit and becomes the file-changed error that is_file_changed recognises.
  EXPECT_EQ(skip_reason(scan_file(default_scanner(), status, small)), "File grew beyond limit");
  auto changed = scan_file(default_scanner(), status, test_config());
  ASSERT_FALSE(changed.has_value());
  EXPECT_TRUE(is_file_changed(changed.error()));
  EXPECT_EQ(changed.error().message(), "File changed while it was being scanned");
}

TEST(ScanFile, OpenRefusalsAreErrors) {
  TempDir dir;
  write_file(dir / "real.txt", "x");
  fs::create_symlink(dir / "real.txt", dir / "link.txt");
  fs::create_directory(dir / "folder");
  // A link, a named pipe, a folder and a missing path each give an error, not a skip. The first
  // two have fixed messages; the last two carry OS error numbers.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

  auto link = scan_file(default_scanner(), dir / "link.txt", test_config());
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().message(), "Symlink skipped");
  auto pipe = scan_file(default_scanner(), dir / "pipe", test_config());
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().message(), "Not a regular file");
  auto folder = scan_file(default_scanner(), dir / "folder", test_config());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().os_error(), EISDIR);
  auto missing = scan_file(default_scanner(), dir / "missing", test_config());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().os_error(), ENOENT);
}

// The file judged is reported with the outcomes that judged its whole content, and only then:
// the monitor remembers a program's verdict by it.
TEST(ScanFile, TheJudgedFileIsReportedOnlyWithAJudgement) {
  TempDir dir;
  write_file(dir / "clean.bin", "plain");
  write_file(dir / "marked.bin", testkit::test_marker());
  write_file(dir / "allowed.bin", "allowed");
  write_file(dir / "large.bin", std::string(2048, 'a'));
  fs::create_directories(dir / "excluded");
  write_file(dir / "excluded" / "inside.bin", "plain");
  Config config = test_config();
  config.max_file_bytes = 1024;
  config.allowed_hashes = {sha256_hex("allowed")};
  config.exclusions = {dir / "excluded"};
  struct Case {
    fs::path path;
    bool judged;
  };
  // Judged: clean, detected, and allow-listed files, all of whose bytes were read. Not judged:
  // over the limit, excluded, missing, or changed during the read.
  for (const Case& c : std::vector<Case>{{dir / "clean.bin", true},
                                         {dir / "marked.bin", true},
                                         {dir / "allowed.bin", true},
                                         {dir / "large.bin", false},
                                         {dir / "excluded" / "inside.bin", false},
                                         {dir / "missing.bin", false},
                                         {"/proc/self/status", false}}) {
    SCOPED_TRACE(c.path);
    // The outcome is ignored; only what ScanRead records is checked.
    ScanRead read;
    (void)scan_file(default_scanner(), c.path, config, &read);
    ASSERT_EQ(read.judged, c.judged);
    // judge_changed is not set, so changed stays false even for the growing /proc file, which is
    // reported as an error instead.
    EXPECT_FALSE(read.changed);
    if (!c.judged) continue;
    // The identity, size and modification time in nanoseconds recorded at open must equal what the
    // path gives now, since nothing touched these files.
    auto version = version_following_links(c.path);
    ASSERT_TRUE(version);
    ASSERT_TRUE(read.file);
    EXPECT_EQ(read.file->identity, version->identity);
    EXPECT_EQ(read.file->size, version->size);
    EXPECT_EQ(read.file->mtime.time_since_epoch().count(), version->modified_ns);
  }
}

// A caller that asks for it has a file that changed during its read judged from the bytes read:
// a detection in them stands, and nothing is said of any version of the file.
TEST(ScanFile, AFileThatChangedDuringItsReadCanBeJudgedFromTheBytesRead) {
  // /proc files report size 0 and then deliver more: every read of one finds it changed.
  ScanRead read;
  // With judge_changed set, a file that changes during its read gets an outcome from the bytes
  // read instead of the error.
  read.judge_changed = true;
  auto changed = scan_file(default_scanner(), "/proc/self/status", test_config(), &read);
  ASSERT_TRUE(changed) << changed.error().message();
  ASSERT_TRUE(changed->clean());
  EXPECT_GT(changed->clean()->size, 0u);
  EXPECT_TRUE(read.changed);
  EXPECT_FALSE(read.judged);
  ASSERT_TRUE(read.file);
  EXPECT_EQ(read.file->size, 0u) << "the file as at its open";

  // A marked file whose times move after its open: detected, the record that of the bytes read.
  TempDir dir;
  write_file(dir / "marked", "header " + testkit::test_marker());
  // Opened before its times move, so the state at open differs from the state after the read.
  auto file = open_regular_file(dir / "marked");
  ASSERT_TRUE(file);
  // UTIME_OMIT leaves the access time alone; the modification time is set to 1,000,000,000 seconds
  // after the epoch.
  const timespec moved[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "marked").c_str(), moved, 0), 0);
  read = ScanRead();
  read.judge_changed = true;
  // Scans the open descriptor and reports it under the given path, without reading that path.
  auto detected =
      scan_open_file(default_scanner(), *file, ScanPath(dir / "marked"), test_config(), &read);
  ASSERT_TRUE(detected) << detected.error().message();
  ASSERT_TRUE(detected->detected());
  // Only the times moved, so the digest is that of the bytes read, which are the original content.
  EXPECT_EQ(detected->detected()->threat.sha256, sha256_hex("header " + testkit::test_marker()));
  EXPECT_TRUE(read.changed);
  EXPECT_FALSE(read.judged);

  // An unchanged file is judged as ever.
  write_file(dir / "plain", "plain");
  read = ScanRead();
  read.judge_changed = true;
  EXPECT_TRUE(scan_file(default_scanner(), dir / "plain", test_config(), &read));
  EXPECT_TRUE(read.judged);
  EXPECT_FALSE(read.changed);
}

// An open file (a running program's, read through its process once its name is gone) is judged
// as the file at its target path would be, from its own content: never by reading the path.
TEST(ScanOpenFile, JudgesTheOpenContentAsTheFileAtItsPathWouldBe) {
  TempDir dir;
  write_file(dir / "image", "header " + testkit::test_marker());
  write_file(dir / "now-at-the-path", "plain");  // what the path names by now
  fs::create_directories(dir / "excluded");
  Config config = test_config();
  config.exclusions = {dir / "excluded"};
  struct Case {
    const char* what;
    fs::path target;
    std::uint64_t limit;
    std::string appended;  // after the open
    std::string result;    // a finding's name, a skip reason or an error
  };
  // In the first two rows the marker is found in the open content although the target is gone or
  // now plain. The target decides only exclusion, the UTF-8 check, the size limit's reported path
  // and the threat's path. An append after the open, without judge_changed, gives the changed
  // error.
  const std::vector<Case> cases{
      {"its name is gone", dir / "gone", 1024, "", kMarker.name},
      {"another file has its name", dir / "now-at-the-path", 1024, "", kMarker.name},
      {"excluded by its name", dir / "excluded" / "prog", 1024, "", "Excluded path"},
      {"a name that is not UTF-8", dir / "bad\xff", 1024, "",
       "path contains invalid UTF-8 characters"},
      {"above the size limit", dir / "gone", 8, "", "File exceeds configured limit"},
      {"changed while it was read", dir / "gone", 1024, " more",
       "File changed while it was being scanned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rewritten for each row because the row before may have appended to it.
    write_file(dir / "image", "header " + testkit::test_marker());
    auto file = open_regular_file(dir / "image");
    ASSERT_TRUE(file);
    // Appending after the open makes the open file longer than its size at open.
    if (!c.appended.empty()) {
      std::ofstream(dir / "image", std::ios::app) << c.appended;
    }
    Config limited = config;
    limited.max_file_bytes = c.limit;
    ScanRead read;
    auto outcome = scan_open_file(default_scanner(), *file, ScanPath(c.target), limited, &read);
    if (!outcome) {
      EXPECT_EQ(outcome.error().message(), c.result);
      continue;
    }
    if (const auto* skip = outcome->skipped()) {
      EXPECT_EQ(skip->reason, c.result);
      EXPECT_FALSE(read.judged);
      continue;
    }
    ASSERT_TRUE(outcome->detected());
    const Threat& threat = outcome->detected()->threat;
    EXPECT_EQ(threat.path, c.target);
    ASSERT_EQ(threat.findings.size(), 1u);
    EXPECT_EQ(threat.findings[0].name, c.result);
    EXPECT_EQ(threat.sha256, sha256_hex("header " + testkit::test_marker()));
    ASSERT_TRUE(read.judged);
    // The recorded identity is that of the opened image, not of anything at the target path.
    EXPECT_EQ(read.file->identity, version_following_links(dir / "image")->identity);
  }
}

TEST(ScanFile, PathThatIsNotUtf8IsAnErrorNeverAThreat) {
  TempDir dir;
  // Bytes 0xff and 0xfe never occur in UTF-8, so the path is refused with an error, although its
  // content holds the marker.
  const fs::path path = dir.path() / std::string("bad\xff\xfe.txt");
  write_file(path, testkit::test_marker());
  auto outcome = scan_file(default_scanner(), path, test_config());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), "path contains invalid UTF-8 characters");
}

TEST(ScanFile, ExclusionsSkipWithoutOpening) {
  TempDir dir;
  fs::create_directories(dir / "real/sub");
  fs::create_directory_symlink(dir / "real", dir / "via-link");
  ASSERT_EQ(::mkfifo((dir / "real/sub/pipe").c_str(), 0600), 0);  // opening would fail
  write_file(dir / "real/sub/marker.txt", testkit::test_marker());

  Config config = test_config();
  // The exclusion names a linked folder and is normalised, so paths through the real folder match
  // it too. So do a pipe that is never opened and a file that does not exist yet.
  config.exclusions = {dir / "via-link/sub"};
  for (const fs::path& path : {dir / "real/sub/pipe", dir / "via-link/sub/marker.txt",
                               dir / "real/sub/not-yet-created/file.txt"}) {
    EXPECT_EQ(skip_reason(scan_file(default_scanner(), path, config)), "Excluded path") << path;
  }
  // "sub" is not "sub2": components compare whole.
  fs::create_directory(dir / "real/sub2");
  write_file(dir / "real/sub2/marker.txt", testkit::test_marker());
  EXPECT_EQ(findings_of(scan_file(default_scanner(), dir / "real/sub2/marker.txt", config)),
            std::vector<Finding>{kMarker});
}

TEST(ScanFile, HeuristicFollowsTheYaraFindingAndItsSwitch) {
  TempDir dir;
  // The content matches both the YARA rule and, with its .ps1 name, the script heuristic.
  write_file(dir / "dropper.ps1",
             "powershell -encodedcommand AAAA; $s = (New-Object Net.WebClient).DownloadString("
             "'http://x.test'); Invoke-Expression $s");
  const Finding yara{"Suspicious_PowerShell_Download_Execute", "yara", Severity::Medium,
                     "Review a script combining download and execution primitives"};
  auto with = findings_of(scan_file(default_scanner(), dir / "dropper.ps1", test_config()));
  // The YARA finding comes first and the heuristic second. Turning heuristics off drops only the
  // second.
  ASSERT_EQ(with.size(), 2u);
  EXPECT_EQ(with[0], yara);
  EXPECT_EQ(with[1].name, "Suspicious.Script.DownloadExecute");

  Config off = test_config();
  off.heuristics_enabled = false;
  EXPECT_EQ(findings_of(scan_file(default_scanner(), dir / "dropper.ps1", off)),
            std::vector<Finding>{yara});
}

TEST(ScanFile, YaraTimeOutFailsThatFileOnly) {
  // Files starting with 'S' make this rule loop far longer than the time-out.
  const Scanner slow = [] {
    SignatureDatabase db = empty_database();
    // The slow file's digest is in the database, yet the result is the time-out error, so rules
    // still run after a signature has matched.
    db.signatures = {{sha256_hex("Slow file"), "Known.Slow", Severity::High, "known"}};
    return make_scanner(std::move(db),
                        "rule Slow { condition: uint8(0) == 0x53 and "
                        "for any i in (0..0x7fffffff) : (i == -1) }");
  }();
  TempDir dir;
  write_file(dir / "slow.bin", "Slow file");
  write_file(dir / "next.bin", "next file");
  auto failed = scan_file(slow, dir / "slow.bin", test_config());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Timeouted during scan");
  // After one file times out, the same scanner still scans the next file normally.
  auto next = scan_file(slow, dir / "next.bin", test_config());
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_NE(next->clean(), nullptr);
}

TEST(ScanFile, OneScannerServesSeveralThreadsAtOnce) {
  TempDir dir;
  write_file(dir / "marker.txt", testkit::test_marker());
  write_file(dir / "clean.txt", "nothing to see");
  // Four threads each run 25 rounds over both files with the one shared scanner. Any wrong outcome
  // raises wrong, which must stay zero.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto marked = scan_file(default_scanner(), dir / "marker.txt", test_config());
        auto clean = scan_file(default_scanner(), dir / "clean.txt", test_config());
        if (!marked || !marked->detected() ||
            marked->detected()->threat.findings != std::vector<Finding>{kMarker} || !clean ||
            !clean->clean()) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(VerifyFileUnchanged, NoticesEveryKindOfChange) {
  TempDir dir;
  const fs::path path = dir / "file.bin";
  const std::string content = "original content";

  struct Change {
    const char* label;
    void (*apply)(const fs::path& path);
    const char* expected;  // nullptr: unchanged
  };
  // Each change runs on a freshly written file. A link in place of the file gives the link error;
  // every other change gives the file-changed message.
  const Change changes[] = {
      {"untouched", [](const fs::path&) {}, nullptr},
      {"appended", [](const fs::path& p) { write_file(p, "original content, and more"); },
       "File changed while it was being scanned"},
      {"same size, new time",
       [](const fs::path& p) {
         const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
         ::utimensat(AT_FDCWD, p.c_str(), times, 0);
       },
       "File changed while it was being scanned"},
      {"replaced by another file",
       [](const fs::path& p) {
         write_file(p.string() + ".new", "original content");
         fs::rename(p.string() + ".new", p);
       },
       "File changed while it was being scanned"},
      {"replaced by a link",
       [](const fs::path& p) {
         fs::rename(p, p.string() + ".moved");
         fs::create_symlink(p.string() + ".moved", p);
       },
       "Symlink skipped"},
  };
  // Removes what the link case left behind, so every change starts from one regular file.
  for (const Change& change : changes) {
    fs::remove(path);
    fs::remove(path.string() + ".moved");
    write_file(path, content);
    // A modification time in the past, so a rewrite within the same clock tick still differs.
    const timespec past[2] = {{0, UTIME_OMIT}, {1'600'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
    auto file = open_regular_file(path);
    ASSERT_TRUE(file.has_value());
    // The file information captured at open is the baseline that verify_file_unchanged compares
    // with the path and the open descriptor.
    const FileInfo at_open = file->info();
    change.apply(path);
    // The rewrite changed the times; setting them back leaves size as the only difference.
    if (std::string_view(change.label) == "appended") {
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);  // only the size tells
    }
    auto verdict = verify_file_unchanged(path, *file, at_open, content.size());
    if (change.expected == nullptr) {
      EXPECT_TRUE(verdict.has_value()) << change.label;
    } else {
      ASSERT_FALSE(verdict.has_value()) << change.label;
      EXPECT_EQ(verdict.error().message(), change.expected) << change.label;
    }
  }
  // Fewer bytes read than the size at the open (a truncation during the read).
  fs::remove(path);
  write_file(path, content);
  auto file = open_regular_file(path);
  ASSERT_TRUE(file.has_value());
  // One byte fewer read than the size at open counts as a change.
  EXPECT_FALSE(verify_file_unchanged(path, *file, file->info(), content.size() - 1).has_value());
}

TEST(NormalizePath, ResolvesTheExistingPartOnly) {
  TempDir dir;
  const fs::path real = fs::canonical(dir.path());
  fs::create_directory(real / "Real");
  fs::create_directory_symlink(real / "Real", real / "link");
  // The existing prefix is resolved through links and the missing tail is appended as text. "."
  // and empty components and a trailing slash are dropped. A relative path that does not exist
  // comes back unchanged.
  EXPECT_EQ(normalize_path(real / "link"), real / "Real");
  EXPECT_EQ(normalize_path(real / "link/missing/Deeper.txt"), real / "Real/missing/Deeper.txt");
  EXPECT_EQ(normalize_path(real / "link/./missing//x/"), real / "Real/missing/x");
  EXPECT_EQ(normalize_path("relative-that-does-not-exist-q8"), "relative-that-does-not-exist-q8");

  Config config = test_config();
  EXPECT_FALSE(is_excluded(config, real / "Real"));
  // An exclusion written through the link with a missing "Missing" part covers Real/Missing and
  // everything below it. Past the existing part, names compare with case, so "missing" is not
  // excluded.
  config.exclusions = {real / "link/Missing"};
  EXPECT_TRUE(is_excluded(config, real / "Real/Missing"));
  EXPECT_TRUE(is_excluded(config, real / "Real/Missing/a/b"));
  EXPECT_FALSE(is_excluded(config, real / "Real/missing"));  // case matters below the disk
  EXPECT_FALSE(is_excluded(config, real / "Real"));
}

TEST(ScanHelpers, AllowListAndTestStringSearch) {
  const std::string digest = sha256_hex("x");
  // Allow-list matching is exact string equality, so an uppercase copy of a lowercase digest does
  // not match.
  EXPECT_TRUE(is_allowed_hash(digest, {sha256_hex("y"), digest}));
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(is_allowed_hash(digest, {upper}));

  const std::string eicar = testkit::antivirus_test_file();
  // The test string is found at any offset, after 1000 zero bytes too. Dropping its last byte or
  // its first byte, even with a byte added back, loses the match.
  EXPECT_TRUE(contains_eicar(eicar));
  EXPECT_TRUE(contains_eicar(std::string(1000, '\0') + eicar));
  EXPECT_FALSE(contains_eicar(eicar.substr(0, 67)));
  EXPECT_FALSE(contains_eicar(eicar.substr(1) + "x"));
}

}  // namespace
}  // namespace quenvor
