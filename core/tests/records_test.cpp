// The shared records' JSON forms: key order, both layouts, object and array forms, missing,
// repeated and undeclared keys, enumerations, integers, identifiers and date-times.
#include "quenvor/records.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenvor/config.h"
#include "quenvor/json.h"

namespace quenvor {
namespace {

// Dereferences the parse result without checking it, so it is only for literals the tests already
// know to be well-formed UUIDs.
Uuid id(std::string_view text) { return *Uuid::parse(text); }
// Dereferences the parse result without checking it, so every literal passed here must be a
// date-time the reader accepts.
DateTime at(std::string_view text) { return *DateTime::parse_rfc3339(text); }

// Turns any result into one comparable string: its error message, or "<accepted>" when it holds a
// value. An expected refusal that was wrongly accepted then fails EXPECT_EQ with readable text
// instead of crashing on error().
std::string error_of(const auto& result) {
  return result ? std::string("<accepted>") : result.error().message();
}

// ---- Samples: every optional value present, lists non-empty ---------------------------------

Finding sample_finding() {
  // Fields follow the declared key order: name, method, severity, explanation. The escaped quotes
  // in the explanation make both writers escape them.
  return {"EICAR-Test-File", "test_signature", Severity::Critical,
          "The published antivirus \"test\" file."};
}

// The path holds a backslash and a non-ASCII character, and the second finding holds a newline, a
// tab and a control byte. The string escaping of both layouts gets exercised inside a nested
// record and a list.
Threat sample_threat() {
  return {
      id("67e55044-10b1-426f-9247-bb680e5fe0c8"),
      "/home/ana/Downloads/eicar \\ é.com",
      "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f",
      68,
      at("2026-10-02T08:30:00.120Z"),
      {sample_finding(), {"Script.Dropper", "heuristic", Severity::Medium, "Line\nbreak\ttab\x1f"}},
      "pending",
      true};
}

// Both optional members are set, so the writer emits values rather than null for staging_path and
// restored_at. The restored time carries a microsecond fraction.
QuarantineEntry sample_entry() {
  return {id("67e55044-10b1-426f-9247-bb680e5fe0c8"),
          sample_threat(),
          at("2026-10-02T08:31:00Z"),
          true,
          std::filesystem::path("/home/ana/Downloads/.quenvor-hold/eicar.com"),
          at("2026-10-03T00:00:00.000001Z")};
}

// A custom scan with two paths, so the paths list is non-empty and its order is checked on the way
// back.
ScanRequest sample_request() { return {ScanKind::Custom, {"/home/ana", "/srv/data"}}; }

// The nil UUID is a valid id here. The counters follow the key order: scanned 1200, total_files
// 1250, skipped 40, errors 3, threats 2, then elapsed 600 and remaining 0. The finish time has a
// nanosecond fraction, so nine fraction digits must survive the round trip.
ScanProgress sample_progress() {
  return {id("00000000-0000-0000-0000-000000000000"),
          ScanKind::Full,
          "completed",
          1200,
          1250,
          40,
          3,
          2,
          std::filesystem::path("/srv/data/x.bin"),
          at("2026-10-02T00:00:00Z"),
          at("2026-10-02T00:10:00.000000001Z"),
          600,
          0};
}

// Aggregate order matches the Config key list. max_file_bytes is 64 MiB, i.e. 64 * 1024 * 1024 =
// 67108864, computed in unsigned long long so the product stays 64-bit.
Config sample_config() {
  return {true,
          {"/home/ana/Downloads", "/home/ana/Desktop"},
          {"/home/ana/vm"},
          {"275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f"},
          64ull * 1024 * 1024,
          false,
          24,
          6,
          std::string("https://updates.example.test/signatures.json"),
          std::string("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"),
          false};
}

// Level and message are plain strings; the message is ordinary ASCII text.
Activity sample_activity() {
  return {at("2026-10-02T08:30:00Z"), "warning",
          "Scan started. Files will never be executed or uploaded."};
}

// In key order: health Recovering, queue_depth 7, workers_active 2, worker_limit 2,
// oldest_event_age_ms 1500, recovery_in_progress true, recovery_count 3, then the last recovery
// time, retry_count 4, scan_failures 1 and last_error.
MonitoringStatus sample_monitoring() {
  return {Health::Recovering,       7, 2, 2, 1500, true, 3, at("2026-10-02T08:00:00Z"), 4, 1,
          std::string("Watch lost")};
}

// Nests every other status record with one element in each list, so the largest record also checks
// nested objects and arrays in both layouts. Its 19 values line up with the 19 keys in its table
// row.
ServiceStatus sample_status() {
  return {"0.1.0",
          true,
          true,
          {"/home/ana/Downloads"},
          5,
          sample_monitoring(),
          true,
          20261002,
          99,
          321,
          1000,
          2000,
          17,
          sample_progress(),
          {sample_threat()},
          {sample_entry()},
          {sample_progress()},
          {sample_activity()},
          sample_config()};
}

// Severity here differs from the Finding sample so a mix-up between the two records would show.
HashSignature sample_hash() {
  return {"275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f", "EICAR-Test-File",
          Severity::High, "Test file."};
}
// The 32-hex-digit digest goes under the key md5 rather than sha256.
Md5Signature sample_md5() {
  return {"44d88612fea8a8f36de82e1278abb02f", "EICAR-MD5", Severity::Low, "Legacy indicator."};
}
// One entry in each signature list, so md5_signatures is written non-empty.
SignatureDatabase sample_database() {
  return {7, at("2026-10-01T00:00:00Z"), {sample_hash()}, {sample_md5()}};
}
// The payload is itself JSON text kept as one string, so writing it must escape its quotes and
// newlines rather than embed an object. The signature is 128 'a' characters.
SignedEnvelope sample_envelope() {
  return {
      "{\n  \"version\": 7,\n  \"published_at\": \"2026-10-01T00:00:00Z\",\n  \"signatures\": "
      "[]\n}",
      std::string(128, 'a')};
}
// Port, token and pid in declared order; the token is 64 'f' characters.
Discovery sample_discovery() { return {48123, std::string(64, 'f'), 4242}; }
// updated_at has a half-second fraction, which the writer prints as three digits.
SupervisionStatus sample_supervision() {
  return {id("f47ac10b-58cc-4372-a567-0e02b2c3d479"),
          100,
          101,
          "running",
          2,
          std::string("Worker exited with code 3"),
          at("2026-10-02T08:30:00.5Z")};
}
// Holds one threat, one progress record and a total of 1234.
Saved sample_saved() { return {{sample_threat()}, {sample_progress()}, 1234}; }

// ---- One table row per record ---------------------------------------------------------------

struct RecordCase {
  // Used as the test-name suffix and inside the expected "struct <name>" error texts, so it must
  // equal the record's type name.
  std::string name;
  // The exact member order a written object must have, and also the element order of the record's
  // array form.
  std::vector<std::string> keys;         // declaration order
  // Keys whose absence must not yield a "missing field" error.
  std::set<std::string> may_be_missing;  // optional or defaulted keys
  // True when an undeclared key is an error; false when the reader skips it.
  bool refuses_unknown = false;
  // Writes the row's sample in compact (false) or pretty (true) layout.
  std::function<Result<std::string>(bool pretty)> write;
  // Reads a text back, checks it equals the sample, and writes it compact again.
  std::function<Result<std::string>(std::string_view)> reread;
  // Same contract as reread, but starts from an already parsed value, so its errors carry no line
  // or column.
  std::function<Result<std::string>(const json::Value&)> reread_value;
};

// Erases the record type behind three lambdas so rows of different types fit in one vector. Each
// lambda captures its own copy of the sample by value, so the cases stay usable after the table is
// built.
template <class T>
RecordCase make_case(std::string name, T sample, std::vector<std::string> keys,
                     std::set<std::string> may_be_missing, bool refuses_unknown) {
  // The three functions start empty and are filled in below, because each must capture the sample.
  RecordCase c{
      std::move(name), std::move(keys), std::move(may_be_missing), refuses_unknown, {}, {}, {}};
  // Returns the writer's result unchanged, including an error.
  c.write = [sample](bool pretty) {
    return pretty ? to_json_pretty(sample) : to_json_compact(sample);
  };
  // Returns the compact text of what was read, so tests can compare it with the writer's own
  // compact output.
  c.reread = [sample](std::string_view text) -> Result<std::string> {
    auto value = from_json<T>(text);
    // Passes the reader's error on as it is, so tests can match its exact message and position.
    if (!value) return std::unexpected(value.error());
    // Equality is checked before rewriting. A read that succeeds but fills in a default different
    // from the sample reports this fixed message, which the tests use to tell it apart from a
    // refusal.
    if (!(*value == sample)) return fail("read back a different record");
    return to_json_compact(*value);
  };
  c.reread_value = [sample](const json::Value& v) -> Result<std::string> {
    auto value = from_json_value<T>(v);
    if (!value) return std::unexpected(value.error());
    if (!(*value == sample)) return fail("read back a different record");
    return to_json_compact(*value);
  };
  return c;
}

// One row per record type, 18 in all. Every Config key is listed as missable because each has a
// default. Only the rows passed true here expect undeclared keys to be refused.
std::vector<RecordCase> all_records() {
  return {
      make_case("Finding", sample_finding(), {"name", "method", "severity", "explanation"}, {},
                false),
      make_case(
          "Threat", sample_threat(),
          {"id", "path", "sha256", "size", "detected_at", "findings", "status", "file_deleted"},
          {"file_deleted"}, false),
      make_case("QuarantineEntry", sample_entry(),
                {"id", "threat", "quarantined_at", "source_removed", "staging_path", "restored_at"},
                {"staging_path", "restored_at"}, false),
      make_case("ScanRequest", sample_request(), {"kind", "paths"}, {"paths"}, false),
      make_case("ScanProgress", sample_progress(),
                {"id", "kind", "state", "scanned", "total_files", "skipped", "errors", "threats",
                 "current_path", "started_at", "finished_at", "elapsed_seconds",
                 "estimated_remaining_seconds"},
                {"total_files", "current_path", "finished_at", "estimated_remaining_seconds"},
                false),
      make_case(
          "Config", sample_config(),
          {"protection_enabled", "watch_paths", "exclusions", "allowed_hashes", "max_file_bytes",
           "heuristics_enabled", "scan_interval_hours", "update_interval_hours",
           "update_manifest_url", "update_public_key", "cloud_lookup_enabled"},
          {"protection_enabled", "watch_paths", "exclusions", "allowed_hashes", "max_file_bytes",
           "heuristics_enabled", "scan_interval_hours", "update_interval_hours",
           "update_manifest_url", "update_public_key", "cloud_lookup_enabled"},
          true),
      make_case("Activity", sample_activity(), {"at", "level", "message"}, {}, false),
      make_case("MonitoringStatus", sample_monitoring(),
                {"health", "queue_depth", "workers_active", "worker_limit", "oldest_event_age_ms",
                 "recovery_in_progress", "recovery_count", "last_recovery_at", "retry_count",
                 "scan_failures", "last_error"},
                {"last_recovery_at", "last_error"}, false),
      make_case(
          "ServiceStatus", sample_status(),
          {"version", "protection_enabled", "watcher_active", "watched_roots", "dropped_events",
           "monitoring", "yara_enabled", "signature_version", "scanned_total", "process_count",
           "network_received", "network_transmitted", "established_connections", "scan", "threats",
           "quarantine", "history", "activity", "config"},
          {"monitoring", "established_connections", "scan"}, false),
      make_case("HashSignature", sample_hash(), {"sha256", "name", "severity", "description"}, {},
                true),
      make_case("Md5Signature", sample_md5(), {"md5", "name", "severity", "description"}, {}, true),
      make_case("SignatureDatabase", sample_database(),
                {"version", "published_at", "signatures", "md5_signatures"}, {"md5_signatures"},
                true),
      make_case("SignedEnvelope", sample_envelope(), {"payload", "signature"}, {}, true),
      make_case("Discovery", sample_discovery(), {"port", "token", "pid"}, {}, false),
      make_case("SupervisionStatus", sample_supervision(),
                {"id", "pid", "worker_pid", "state", "restart_count", "last_error", "updated_at"},
                {"worker_pid", "last_error"}, true),
      make_case("Saved", sample_saved(), {"threats", "history", "scanned_total"}, {}, false),
      make_case("Ledger",
                Ledger{{id("67e55044-10b1-426f-9247-bb680e5fe0c8"),
                        id("f47ac10b-58cc-4372-a567-0e02b2c3d479")}},
                {"seen"}, {}, true),
      make_case("Preferences", Preferences{false}, {"notifications_enabled"},
                {"notifications_enabled"}, true),
  };
}

// Runs every TEST_P below once for each row of all_records.
class RecordForms : public ::testing::TestWithParam<RecordCase> {
 protected:
  // Gives each test an editable parsed copy of the sample's compact text. EXPECT_TRUE records a
  // write failure before the text is dereferenced.
  json::Value sample_value() const {
    auto text = GetParam().write(false);
    EXPECT_TRUE(text);
    return *json::parse(*text);
  }
};

// gtest builds test names from this, so each row's name must be unique and a valid identifier.
std::string record_name(const ::testing::TestParamInfo<RecordCase>& info) {
  return info.param.name;
}
// Makes gtest print a failing row by its name rather than as raw bytes.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

TEST_P(RecordForms, BothLayoutsRoundTripWithKeysInDeclarationOrder) {
  const RecordCase& c = GetParam();
  auto compact = c.write(false);
  auto pretty = c.write(true);
  ASSERT_TRUE(compact) << compact.error().message();
  ASSERT_TRUE(pretty) << pretty.error().message();

  // Same value, two layouts; the compact one has no whitespace outside strings.
  EXPECT_EQ(json::write_compact(*json::parse(*pretty)), *compact);
  // The json library's pretty writer must match the record writer byte for byte, so both share one
  // layout.
  EXPECT_EQ(json::write_pretty(*json::parse(*compact)), *pretty);
  // The pretty layout ends at the closing brace, with no trailing newline.
  EXPECT_NE(pretty->back(), '\n');

  std::vector<std::string> keys;
  const json::Value parsed = *json::parse(*compact);
  // Collecting keys from the parsed object only checks order because json::Value keeps members in
  // insertion order, as this comparison requires.
  for (const auto& m : parsed.as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys, c.keys);

  // The reader must take both layouts and yield the same record; reread also checks equality with
  // the sample.
  for (const std::string& text : {*compact, *pretty}) {
    auto again = c.reread(text);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *compact);
  }
  // The value-based reader must agree with the text reader on the same input.
  auto from_value = c.reread_value(*json::parse(*compact));
  ASSERT_TRUE(from_value) << from_value.error().message();
  EXPECT_EQ(*from_value, *compact);
}

TEST_P(RecordForms, KeysInReverseOrderReadTheSameRecord) {
  json::Value v = sample_value();
  // Object-form reading must not depend on member order; only the array form is positional.
  std::reverse(v.as_object().begin(), v.as_object().end());
  auto again = GetParam().reread(json::write_pretty(v));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *GetParam().write(false));
}

TEST_P(RecordForms, ArrayFormReadsTheSameRecordAndRefusesExtraElements) {
  const RecordCase& c = GetParam();
  json::Value object = sample_value();
  json::Value array = json::Value::array();
  // The array form keeps only the values, in declaration order, so it reads back to the same
  // record.
  for (auto& m : object.as_object()) array.push(m.second);

  auto again = c.reread(json::write_compact(array));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *c.write(false));
  EXPECT_TRUE(c.reread_value(array));

  // One extra trailing element must be refused by both readers, with different messages.
  json::Value longer = array;
  longer.push(json::Value(1));
  const std::string text = json::write_compact(longer);
  auto refused = c.reread(text);
  ASSERT_FALSE(refused);
  // The text reader stops after the expected elements and reports the extra one. With the array
  // ending in ",1]" of length N, the 1 is at column N-1.
  EXPECT_EQ(refused.error().message(),
            "trailing characters at line 1 column " + std::to_string(text.size() - 1));
  auto refused_value = c.reread_value(longer);
  ASSERT_FALSE(refused_value);
  // The value reader reports counts instead. For Discovery's 3 keys the text is "invalid length 4,
  // expected 3 elements in sequence"; a single-key record uses "element".
  EXPECT_EQ(refused_value.error().message(),
            "invalid length " + std::to_string(c.keys.size() + 1) + ", expected " +
                std::to_string(c.keys.size()) +
                (c.keys.size() == 1 ? " element in sequence" : " elements in sequence"));

  // The comma goes just before the closing bracket, which the text reader then reports at column
  // equal to the full length.
  std::string trailing_comma = json::write_compact(array);
  trailing_comma.insert(trailing_comma.size() - 1, ",");
  ASSERT_FALSE(c.reread(trailing_comma));
  EXPECT_EQ(c.reread(trailing_comma).error().message(),
            "trailing comma at line 1 column " + std::to_string(trailing_comma.size()));
}

TEST_P(RecordForms, ShortArrayIsRefusedUnlessTheRestHasDefaults) {
  const RecordCase& c = GetParam();
  // With every Config element defaulted, a short array is accepted; the Config test below covers
  // that.
  if (c.name == "Config") GTEST_SKIP() << "every Config key has a default (tested below)";
  json::Value array = json::Value::array();
  const json::Value object = sample_value();
  for (const auto& m : object.as_object()) array.push(m.second);
  // Drops the last value, so the array is one element short.
  array.as_array().pop_back();
  const std::string text = json::write_compact(array);
  auto refused = c.reread(text);
  // The rows whose last element may be left out of the array form. QuarantineEntry is absent: its
  // last key may be missing from an object, yet a short array of it is still refused.
  const bool last_has_default = c.name == "Threat" || c.name == "ScanRequest" ||
                                c.name == "SignatureDatabase" || c.name == "Preferences";
  // The missing last value takes its default, which differs from the sample's value, so reread
  // reports a different record rather than a refusal.
  if (last_has_default) {
    // The defaulted last field takes its default; the record read is then another one.
    EXPECT_EQ(error_of(refused), "read back a different record");
    return;
  }
  // For Discovery, two values out of three give "invalid length 2, expected struct Discovery with
  // 3 elements", reported at the closing bracket (column equal to the text length).
  const std::size_t n = c.keys.size() - 1;
  const std::string elements = c.keys.size() == 1 ? " element" : " elements";
  EXPECT_EQ(error_of(refused), "invalid length " + std::to_string(n) + ", expected struct " +
                                   c.name + " with " + std::to_string(c.keys.size()) + elements +
                                   " at line 1 column " + std::to_string(text.size()));
  // Same wording without a position.
  auto refused_value = c.reread_value(array);
  EXPECT_EQ(error_of(refused_value), "invalid length " + std::to_string(n) + ", expected struct " +
                                         c.name + " with " + std::to_string(c.keys.size()) +
                                         elements);
}

TEST_P(RecordForms, RepeatedKeyIsRefusedEvenWithEqualValues) {
  const RecordCase& c = GetParam();
  json::Value v = sample_value();
  // Copies the first member and appends it at the end, so the duplicate has the same key and an
  // equal value.
  auto first = v.as_object().front();
  v.as_object().push_back(first);
  const std::string text = json::write_compact(v);
  // Reported right behind the repeated key.
  const std::size_t behind_key = text.rfind("\"" + first.first + "\":") + first.first.size() + 2;
  EXPECT_EQ(error_of(c.reread(text)),
            "duplicate field `" + first.first + "` at line 1 column " + std::to_string(behind_key));
  // Equal values do not excuse a repeat; the value reader names the key without a position.
  EXPECT_EQ(error_of(c.reread_value(v)), "duplicate field `" + first.first + "`");
}

TEST_P(RecordForms, MissingKeysAreRefusedNamingTheFirstOrTakeTheirDefault) {
  const RecordCase& c = GetParam();
  for (std::size_t i = 0; i < c.keys.size(); ++i) {
    json::Value v = sample_value();
    auto& members = v.as_object();
    // Removes exactly one key per pass, starting again from a fresh sample each time.
    members.erase(members.begin() + static_cast<long>(i));
    const std::string text = json::write_compact(v);
    auto result = c.reread(text);
    // A missable key may read back equal to the sample or as another record holding the default.
    // Either is fine, but never a refusal.
    if (c.may_be_missing.count(c.keys[i])) {
      // Read with the key's null or default (equal to the sample's value or not).
      EXPECT_TRUE(result || result.error().message() == "read back a different record")
          << c.keys[i] << ": " << error_of(result);
    } else {
      // A required key is only found missing at the end of the object, so the column equals the
      // text length, i.e. the closing brace.
      EXPECT_EQ(error_of(result), "missing field `" + c.keys[i] + "` at line 1 column " +
                                      std::to_string(text.size()));
    }
  }
  // With two required keys gone, the earlier one is named.
  std::vector<std::size_t> required;
  // Indices of keys with no default, in declaration order.
  for (std::size_t i = 0; i < c.keys.size(); ++i) {
    if (!c.may_be_missing.count(c.keys[i])) required.push_back(i);
  }
  if (required.size() >= 2) {
    json::Value v = sample_value();
    auto& members = v.as_object();
    // The later index is erased first so the earlier index still points at the same member.
    members.erase(members.begin() + static_cast<long>(required.back()));
    members.erase(members.begin() + static_cast<long>(required.front()));
    // When two required keys are missing, the error names the one declared first.
    EXPECT_EQ(error_of(c.reread_value(v)), "missing field `" + c.keys[required.front()] + "`");
  }
}

TEST_P(RecordForms, UndeclaredKeyIsSkippedOrRefused) {
  const RecordCase& c = GetParam();
  json::Value v = sample_value();
  json::Value nested = json::Value::object();
  nested.add("deep", *json::parse("[1, -2.5e3, {\"x\": [null, true]}, \"\\u00e9\"]"));
  // Inserted as the first member, so a refusal happens before any declared key is read.
  v.as_object().insert(v.as_object().begin(), {"Extra_Key", nested});
  const std::string text = json::write_pretty(v);
  auto result = c.reread(text);
  // Rows that skip undeclared keys must read the sample back intact.
  if (!c.refuses_unknown) {
    EXPECT_TRUE(result) << error_of(result);
    return;
  }
  std::string names;
  for (std::size_t i = 0; i < c.keys.size(); ++i) {
    names += (i ? ", `" : "`") + c.keys[i] + "`";
  }
  // The expected list is worded by key count. One key gives "`seen`"; two give "`payload` or
  // `signature`"; three or more give "one of " and a comma-separated list.
  const std::string expected_list = c.keys.size() == 1 ? "`" + c.keys[0] + "`"
                                    : c.keys.size() == 2
                                        ? "`" + c.keys[0] + "` or `" + c.keys[1] + "`"
                                        : "one of " + names;
  EXPECT_EQ(error_of(result),
            "unknown field `Extra_Key`, expected " + expected_list + " at line 2 column 13");
  EXPECT_EQ(error_of(c.reread_value(v)), "unknown field `Extra_Key`, expected " + expected_list);
}

TEST_P(RecordForms, WrongJsonTypeForTheRecordNamesIt) {
  const RecordCase& c = GetParam();
  // Both inputs are 6 characters long, and the error points at their last character, column 6.
  EXPECT_EQ(error_of(c.reread("\"text\"")),
            "invalid type: string \"text\", expected struct " + c.name + " at line 1 column 6");
  // Leading whitespace counts toward the column, so "  null" also ends at column 6.
  EXPECT_EQ(error_of(c.reread("  null")),
            "invalid type: null, expected struct " + c.name + " at line 1 column 6");
  // The value reader names the JSON type and value it found, without a position.
  EXPECT_EQ(error_of(c.reread_value(json::Value(true))),
            "invalid type: boolean `true`, expected struct " + c.name);
}

// record_name turns each row into the suffix of the generated test names.
INSTANTIATE_TEST_SUITE_P(AllRecords, RecordForms, ::testing::ValuesIn(all_records()), record_name);

// ---- Exact texts ------------------------------------------------------------------------------

TEST(RecordText, DiscoveryFileIsWrittenByteForByte) {
  // Pretty layout: two-space indent, ": " after keys, no trailing newline.
  EXPECT_EQ(*to_json_pretty(Discovery{8080, "ab12", 77}),
            "{\n  \"port\": 8080,\n  \"token\": \"ab12\",\n  \"pid\": 77\n}");
  EXPECT_EQ(*to_json_compact(Discovery{8080, "ab12", 77}),
            R"({"port":8080,"token":"ab12","pid":77})");
}

TEST(RecordText, NestedRecordsEmptyListsAndNullsInBothLayouts) {
  // A default Saved has both lists empty; they are written as [] in both layouts.
  Saved saved;
  saved.scanned_total = 3;
  EXPECT_EQ(*to_json_compact(saved), R"({"threats":[],"history":[],"scanned_total":3})");
  EXPECT_EQ(*to_json_pretty(saved),
            "{\n  \"threats\": [],\n  \"history\": [],\n  \"scanned_total\": 3\n}");

  // A default entry has the nil UUID, the Unix-epoch time, empty strings and absent optionals,
  // which are written as null, not left out.
  QuarantineEntry entry;
  entry.threat.findings = {sample_finding()};
  EXPECT_EQ(*to_json_pretty(entry),
            "{\n"
            "  \"id\": \"00000000-0000-0000-0000-000000000000\",\n"
            "  \"threat\": {\n"
            "    \"id\": \"00000000-0000-0000-0000-000000000000\",\n"
            "    \"path\": \"\",\n"
            "    \"sha256\": \"\",\n"
            "    \"size\": 0,\n"
            "    \"detected_at\": \"1970-01-01T00:00:00Z\",\n"
            "    \"findings\": [\n"
            "      {\n"
            "        \"name\": \"EICAR-Test-File\",\n"
            "        \"method\": \"test_signature\",\n"
            "        \"severity\": \"critical\",\n"
            "        \"explanation\": \"The published antivirus \\\"test\\\" file.\"\n"
            "      }\n"
            "    ],\n"
            "    \"status\": \"\"\n"
            "  },\n"
            "  \"quarantined_at\": \"1970-01-01T00:00:00Z\",\n"
            "  \"source_removed\": false,\n"
            "  \"staging_path\": null,\n"
            "  \"restored_at\": null\n"
            "}");
}

TEST(RecordText, ServiceStatusWithNothingOptionalKeepsAll19Keys) {
  ServiceStatus status;
  // Health is changed from its default so the check below shows it is written as a lowercase
  // string.
  status.monitoring.health = Health::Degraded;
  const std::string text = *to_json_compact(status);
  // The absent optionals are written as null and the empty lists as [], in declaration order.
  EXPECT_NE(
      text.find(
          R"("established_connections":null,"scan":null,"threats":[],"quarantine":[],"history":[],"activity":[])"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("health":"degraded")"), std::string::npos);
  EXPECT_NE(
      text.find(R"("last_recovery_at":null,"retry_count":0,"scan_failures":0,"last_error":null})"),
      std::string::npos);
  // All 19 keys are present even when nothing optional is set.
  EXPECT_EQ(json::parse(text)->as_object().size(), 19u);
}

TEST(RecordText, SignedEnvelopeFileHasFourLinesAndKeepsThePayloadExactly) {
  const SignedEnvelope envelope = sample_envelope();
  const std::string text = *to_json_pretty(envelope);
  // The payload's own newlines and quotes are escaped inside one string, so the pretty file has
  // exactly four lines.
  EXPECT_EQ(text,
            "{\n  \"payload\": \"{\\n  \\\"version\\\": 7,\\n  \\\"published_at\\\": "
            "\\\"2026-10-01T00:00:00Z\\\",\\n  "
            "\\\"signatures\\\": []\\n}\",\n  \"signature\": \"" +
                std::string(128, 'a') + "\"\n}");
  // Reading the file gives back the payload byte for byte.
  EXPECT_EQ(from_json<SignedEnvelope>(text)->payload, envelope.payload);
}

TEST(RecordText, LedgerFileLayout) {
  EXPECT_EQ(*to_json_pretty(Ledger{}), "{\n  \"seen\": []\n}");
  EXPECT_EQ(*to_json_pretty(Ledger{{id("67e55044-10b1-426f-9247-bb680e5fe0c8"), Uuid()}}),
            "{\n  \"seen\": [\n    \"67e55044-10b1-426f-9247-bb680e5fe0c8\",\n"
            "    \"00000000-0000-0000-0000-000000000000\"\n  ]\n}");
  // An empty object is refused at its closing brace, column 2, because seen is required.
  EXPECT_EQ(error_of(from_json<Ledger>("{}")), "missing field `seen` at line 1 column 2");
  // An empty array is refused the same way, with the singular "element".
  EXPECT_EQ(error_of(from_json<Ledger>("[]")),
            "invalid length 0, expected struct Ledger with 1 element at line 1 column 2");
  // A missing notifications_enabled reads as true, unlike the sample's false.
  EXPECT_EQ(*from_json<Preferences>("{}"), Preferences{true});
}

TEST(RecordText, PathThatIsNotUtf8CannotBeWrittenAnywhere) {
  Threat threat = sample_threat();
  // The 0xff byte cannot occur in UTF-8, so the path cannot be encoded.
  threat.path = std::string("/home/ana/bad-\xff-name");
  for (bool pretty : {false, true}) {
    auto text = pretty ? to_json_pretty(threat) : to_json_compact(threat);
    // Paths are never lossily converted; both layouts refuse the record.
    EXPECT_EQ(error_of(text), "path contains invalid UTF-8 characters");
  }
  ServiceStatus status;
  status.config.exclusions = {std::string("/x/\xed\xa0\x80")};  // an encoded surrogate
  // The refusal comes from a path nested inside the status's config and stops the whole write.
  EXPECT_EQ(error_of(to_json_compact(status)), "path contains invalid UTF-8 characters");
  // Building a json::Value refuses it too, with the same message.
  EXPECT_EQ(error_of(to_json_value(status)), "path contains invalid UTF-8 characters");
}

TEST(RecordText, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  // Unlike paths, free text with invalid UTF-8 is still written.
  Activity activity{DateTime(), "error", std::string("Could not read \xff\xfe")};
  const std::string text = *to_json_compact(activity);
  // Each of the two invalid bytes becomes one U+FFFD, whose UTF-8 encoding is EF BF BD.
  EXPECT_NE(text.find("Could not read \xEF\xBF\xBD\xEF\xBF\xBD"), std::string::npos);
  // The replaced text is valid JSON and reads back.
  EXPECT_TRUE(from_json<Activity>(text));
}

// ---- Reading particulars ----------------------------------------------------------------------

TEST(RecordRead, OptionalKeysLeftOutOrNullReadAsAbsentAndAreWrittenAsNull) {
  const std::string threat = *to_json_compact(sample_threat());
  // staging_path is left out and restored_at is an explicit null; both must read as absent.
  const std::string text =
      R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","threat":)" + threat +
      R"(,"quarantined_at":"2026-10-02T08:31:00Z","source_removed":false,"restored_at":null})";
  auto entry = from_json<QuarantineEntry>(text);
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_FALSE(entry->staging_path);
  EXPECT_FALSE(entry->restored_at);
  // Written back, both absent optionals appear as null, in declared order.
  EXPECT_NE(to_json_compact(*entry)->find(R"("staging_path":null,"restored_at":null})"),
            std::string::npos);
}

TEST(RecordRead, ObjectAndArrayFormsMixAtAnyDepth) {
  // The nested threat is an array, and its findings list mixes an object with an array. The threat
  // array has seven values and omits file_deleted, which takes its default. The outer object also
  // omits both optionals.
  const std::string text =
      R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","threat":["67e55044-10b1-426f-9247-bb680e5fe0c8","/a","00",1,)"
      R"("2026-10-02T00:00:00Z",[{"name":"n","method":"yara","severity":"low","explanation":"e"},["n2","sha256","high","e2"]],"x"],)"
      R"("quarantined_at":"2026-10-02T00:00:00Z","source_removed":true})";
  auto entry = from_json<QuarantineEntry>(text);
  ASSERT_TRUE(entry) << entry.error().message();
  ASSERT_EQ(entry->threat.findings.size(), 2u);
  // The array-form finding's third element is its severity.
  EXPECT_EQ(entry->threat.findings[1].severity, Severity::High);
  EXPECT_EQ(entry->threat.status, "x");
}

TEST(RecordRead, NullForARequiredFieldIsAnInvalidTypeOfItsKind) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"(["n",null,"high","e"])", "invalid type: null, expected a string at line 1 column 9"},
      {R"({"port":1,"token":"t","pid":null})",
       "invalid type: null, expected u32 at line 1 column 32"},
      {R"({"threats":null})", "invalid type: null, expected a sequence at line 1 column 15"},
  };
  EXPECT_EQ(error_of(from_json<Finding>(cases[0].text)), cases[0].error);
  EXPECT_EQ(error_of(from_json<Discovery>(cases[1].text)), cases[1].error);
  EXPECT_EQ(error_of(from_json<Saved>(cases[2].text)), cases[2].error);
  // Null is refused for protection_enabled, unlike scan_interval_hours, which reads null as its
  // default (see the Config test).
  EXPECT_EQ(error_of(from_json<Config>(R"({"protection_enabled":null})")),
            "invalid type: null, expected a boolean at line 1 column 26");
  EXPECT_EQ(
      error_of(from_json_value<ScanRequest>(*json::parse(R"({"kind":"quick","paths":null})"))),
      "invalid type: null, expected a sequence");
  // Each path element must be a JSON string.
  EXPECT_EQ(error_of(from_json_value<ScanRequest>(*json::parse(R"({"kind":"quick","paths":[1]})"))),
            "invalid type: integer `1`, expected path string");
}

TEST(RecordRead, IntegersOutOfRangeNegativeOrFractional) {
  struct Case {
    std::string member;  // inside a Discovery or a Config
    std::string error;   // without position
  };
  const std::vector<Case> discovery = {
      {R"("port":65536)", "invalid value: integer `65536`, expected u16"},
      {R"("port":-1)", "invalid value: integer `-1`, expected u16"},
      {R"("pid":4294967296)", "invalid value: integer `4294967296`, expected u32"},
      {R"("pid":1.0)", "invalid type: floating point `1.0`, expected u32"},
      {R"("pid":1e2)", "invalid type: floating point `100.0`, expected u32"},
      {R"("pid":-0)", "invalid type: floating point `-0.0`, expected u32"},
      {R"("pid":18446744073709551616)",
       "invalid type: floating point `1.8446744073709552e19`, expected u32"},
      {R"("pid":-9223372036854775808)",
       "invalid value: integer `-9223372036854775808`, expected u32"},
      {R"("pid":"7")", "invalid type: string \"7\", expected u32"},
  };
  for (const Case& c : discovery) {
    // The member under test comes before the valid port and pid, so a bad port reappears as a
    // duplicate key later in the text. The expected error shows the bad value is refused as soon
    // as it is read.
    const std::string text = R"({"token":"t",)" + c.member + R"(,"port":1,"pid":1})";
    auto result = from_json<Discovery>(text);
    // The column is that of the bad value's last character.
    const std::size_t end_of_value = text.find(c.member) + c.member.size();
    EXPECT_EQ(error_of(result), c.error + " at line 1 column " + std::to_string(end_of_value))
        << c.member;
    auto value = json::parse(text);
    // The value reader reports the same problem without a position.
    EXPECT_EQ(error_of(from_json_value<Discovery>(*value)), c.error) << c.member;
  }
  EXPECT_EQ(error_of(from_json<Config>(R"({"max_file_bytes":-5})")),
            "invalid value: integer `-5`, expected u64 at line 1 column 20");
  EXPECT_EQ(error_of(from_json<Config>(R"({"scan_interval_hours":4294967296})")),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 33");
  // The largest u16 and u32 values are accepted, and an empty token is allowed.
  EXPECT_EQ(*from_json<Discovery>(R"({"port":65535,"token":"","pid":4294967295})"),
            (Discovery{65535, "", 4294967295u}));
  // The largest u64 size is read without complaint; the only error is the missing id, found at the
  // closing brace.
  EXPECT_EQ(from_json<Threat>(R"({"size":18446744073709551615})").error().message(),
            "missing field `id` at line 1 column 29");
  ServiceStatus status;
  auto v = *to_json_value(status);
  // Replaces one member of an otherwise valid value, so the only fault is the negative count.
  for (auto& m : v.as_object()) {
    if (m.first == "process_count") m.second = json::Value(-3);
  }
  EXPECT_EQ(error_of(from_json_value<ServiceStatus>(v)),
            "invalid value: integer `-3`, expected usize");
}

TEST(RecordRead, EnumerationsFromAStringOrAOneKeyObject) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads as "high"
  };
  // An empty error means the text must read as Severity::High.
  const std::vector<Case> text_cases = {
      {R"("high")", ""},
      {R"({"high":null})", ""},
      {R"( { "high" : null } )", ""},
      {R"("High")",
       "unknown variant `High`, expected one of `low`, `medium`, `high`, `critical` at line 1 "
       "column 6"},
      {R"(2)", "expected value at line 1 column 1"},
      {R"(["high"])", "expected value at line 1 column 1"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({"high":null,"low":null})", "expected value at line 1 column 12"},
      {R"({"severe":null})",
       "unknown variant `severe`, expected one of `low`, `medium`, `high`, `critical` at line 1 "
       "column 9"},
      {R"({"high":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
      {R"({"high":{}})", "invalid type: map, expected unit at line 1 column 8"},
      {R"({"high" null})", "expected `:` at line 1 column 9"},
  };
  for (const Case& c : text_cases) {
    auto result = from_json<Severity>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.text << ": " << result.error().message();
      EXPECT_EQ(*result, Severity::High);
    } else {
      EXPECT_EQ(error_of(result), c.error) << c.text;
    }
  }
  // The value reader accepts a different set and words its refusals differently from the text
  // reader above.
  const std::vector<Case> value_cases = {
      {R"("high")", ""},
      {R"({"high":null})", ""},
      {R"({"high":{}})", ""},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"high":null,"low":null})", "invalid value: map, expected map with a single key"},
      {R"({"high":1})", "invalid type: integer `1`, expected unit"},
      {R"({"high":[]})", "invalid type: sequence, expected unit"},
      {R"({"Low":null})",
       "unknown variant `Low`, expected one of `low`, `medium`, `high`, `critical`"},
      {R"(2)", "invalid type: integer `2`, expected string or map"},
      {R"(null)", "invalid type: null, expected string or map"},
  };
  for (const Case& c : value_cases) {
    auto result = from_json_value<Severity>(*json::parse(c.text));
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.text << ": " << result.error().message();
      EXPECT_EQ(*result, Severity::High);
    } else {
      EXPECT_EQ(error_of(result), c.error) << c.text;
    }
  }
  EXPECT_EQ(
      error_of(from_json<ScanKind>(R"("Quick")")),
      "unknown variant `Quick`, expected one of `quick`, `full`, `custom` at line 1 column 7");
  EXPECT_EQ(*from_json<Health>(R"({"recovering":null})"), Health::Recovering);
  // identify_severity reads a bare name and refuses with the reader's wording, without a position.
  EXPECT_EQ(error_of(identify_severity("severe")),
            "unknown variant `severe`, expected one of `low`, `medium`, `high`, `critical`");
  // Every Health value is written as its to_string name in quotes, and identify_health maps that
  // name back.
  for (Health h : {Health::Disabled, Health::Starting, Health::Healthy, Health::Recovering,
                   Health::Degraded}) {
    EXPECT_EQ(*to_json_compact(h), "\"" + std::string(to_string(h)) + "\"");
    EXPECT_EQ(*identify_health(to_string(h)), h);
  }
}

TEST(RecordRead, ScanRequestKindAloneOrWithEmptyPathsIsAQuickScan) {
  // The kind alone, a one-key variant object with empty paths, a one-element array, and reordered
  // keys with an undeclared one all read the same. ScanRequest skips undeclared keys.
  for (const char* text : {R"({"kind":"quick"})", R"({"kind":{"quick":null},"paths":[]})",
                           R"(["quick"])", R"({"paths":[],"kind":"quick","other":1})"}) {
    auto request = from_json<ScanRequest>(text);
    ASSERT_TRUE(request) << text << ": " << request.error().message();
    EXPECT_EQ(*request, (ScanRequest{ScanKind::Quick, {}}));
  }
  // kind has no default, so an empty array is refused, expecting 2 elements.
  EXPECT_EQ(error_of(from_json<ScanRequest>("[]")),
            "invalid length 0, expected struct ScanRequest with 2 elements at line 1 column 2");
  EXPECT_EQ(error_of(from_json_value<ScanRequest>(*json::parse(R"(["quick",[],3])"))),
            "invalid length 3, expected 2 elements in sequence");
  // Missing kind is found at the closing brace, column 12.
  EXPECT_EQ(error_of(from_json<ScanRequest>(R"({"paths":[]})")),
            "missing field `kind` at line 1 column 12");
  // Repeated paths are kept as given, not merged.
  auto duplicates = from_json<ScanRequest>(R"({"kind":"custom","paths":["/a","/a"]})");
  ASSERT_TRUE(duplicates);
  EXPECT_EQ(duplicates->paths.size(), 2u);
}

TEST(RecordRead, ConfigMissingKeysTakeTheDefaultsAndUnknownKeysAreRefused) {
  const Config defaults = default_config();
  // An empty object and an empty array both yield default_config().
  EXPECT_EQ(*from_json<Config>("{}"), defaults);
  EXPECT_EQ(*from_json<Config>("[]"), defaults);

  Config expected = defaults;
  expected.heuristics_enabled = false;
  // A single key overrides one default and leaves the rest.
  EXPECT_EQ(*from_json<Config>(R"({"heuristics_enabled": false})"), expected);

  expected = defaults;
  expected.protection_enabled = false;
  expected.watch_paths = {"/w"};
  // A two-element array sets the first two fields in order, and the other nine keep their
  // defaults.
  EXPECT_EQ(*from_json<Config>(R"([false, ["/w"]])"), expected);
  // A null here reads as the default rather than being refused.
  EXPECT_EQ(*from_json<Config>(R"({"scan_interval_hours":null})"), defaults);

  // Zero is kept as 0, not replaced by the default.
  auto zero = from_json<Config>(R"({"scan_interval_hours":0})");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->scan_interval_hours, 0u);

  // Key matching is case-sensitive. The error points at the closing quote of the 18-character key,
  // column 1 + 20 = 21.
  EXPECT_EQ(error_of(from_json<Config>(R"({"Protection_Enabled":true})")),
            "unknown field `Protection_Enabled`, expected one of `protection_enabled`, "
            "`watch_paths`, `exclusions`, "
            "`allowed_hashes`, `max_file_bytes`, `heuristics_enabled`, `scan_interval_hours`, "
            "`update_interval_hours`, `update_manifest_url`, `update_public_key`, "
            "`cloud_lookup_enabled` at line 1 "
            "column 21");
  // A repeat is refused even for a key with a default, at the closing quote of the second key,
  // column 29.
  EXPECT_EQ(error_of(from_json<Config>(R"({"exclusions":[],"exclusions":[]})")),
            "duplicate field `exclusions` at line 1 column 29");

  // Twelve elements: one too many.
  json::Value twelve = *to_json_value(sample_config());
  json::Value array = json::Value::array();
  for (auto& m : twelve.as_object()) array.push(m.second);
  array.push(json::Value(1));
  const std::string text = json::write_compact(array);
  EXPECT_EQ(error_of(from_json<Config>(text)),
            "trailing characters at line 1 column " + std::to_string(text.size() - 1));
  EXPECT_EQ(error_of(from_json_value<Config>(array)),
            "invalid length 12, expected 11 elements in sequence");
  // A bare integer is refused at its single character, column 1.
  EXPECT_EQ(error_of(from_json<Config>("7")),
            "invalid type: integer `7`, expected struct Config at line 1 column 1");
}

TEST(RecordRead, SignatureDatabaseWithoutMd5ListAndEnvelopePayloadMustBeAString) {
  const std::string db = R"({"version":3,"published_at":"2026-10-01T00:00:00Z","signatures":[]})";
  auto parsed = from_json<SignatureDatabase>(db);
  ASSERT_TRUE(parsed) << parsed.error().message();
  // md5_signatures has a default, so the key may be left out.
  EXPECT_TRUE(parsed->md5_signatures.empty());
  // The array form may end after the third element and still equal the object form.
  EXPECT_EQ(*from_json<SignatureDatabase>(R"([3,"2026-10-01T00:00:00Z",[]])"), *parsed);
  // signatures has no default, so two elements are refused at the closing bracket, column 26,
  // expecting all 4.
  EXPECT_EQ(
      error_of(from_json<SignatureDatabase>(R"([3,"2026-10-01T00:00:00Z"])")),
      "invalid length 2, expected struct SignatureDatabase with 4 elements at line 1 column 26");
  // The payload must be a string; an embedded object is refused.
  EXPECT_EQ(error_of(from_json<SignedEnvelope>(R"({"payload":{"version":1},"signature":"00"})")),
            "invalid type: map, expected a string at line 1 column 11");
  // SignedEnvelope refuses undeclared keys, with the two-key "or" wording.
  EXPECT_EQ(error_of(from_json<SignedEnvelope>(R"({"payload":"x","signature":"00","key":"k"})")),
            "unknown field `key`, expected `payload` or `signature` at line 1 column 37");
  // An unknown severity inside a signature is refused with the enumeration's message and its
  // position.
  EXPECT_EQ(error_of(from_json<HashSignature>(
                R"({"sha256":"a","name":"n","severity":"severe","description":"d"})")),
            "unknown variant `severe`, expected one of `low`, `medium`, `high`, `critical` at line "
            "1 column 44");
}

TEST(RecordRead, ServiceStatusWithoutMonitoringTakesTheReadersDefault) {
  json::Value v = *to_json_value(ServiceStatus{});
  auto& members = v.as_object();
  // Index 5 is monitoring in ServiceStatus's declared key order.
  members.erase(members.begin() + 5);
  auto status = from_json_value<ServiceStatus>(v);
  ASSERT_TRUE(status) << status.error().message();
  // With monitoring left out, the reader fills in its own monitoring values: health Starting and a
  // worker limit of 3.
  EXPECT_EQ(status->monitoring.health, Health::Starting);
  EXPECT_EQ(status->monitoring.worker_limit, 3u);
}

// ---- Identifiers --------------------------------------------------------------------------------

TEST(Identifiers, EveryAcceptedFormIsWrittenBackLowercaseHyphenated) {
  // The canonical form is lowercase and hyphenated, inside JSON quotes.
  const std::string canonical = "\"67e55044-10b1-426f-9247-bb680e5fe0c8\"";
  // Accepted inputs: hyphenated lowercase, uppercase, 32 hex digits without hyphens, braced, and
  // the urn:uuid: prefix (whose digits may be mixed-case). All are written back in the canonical
  // form.
  for (const char* text :
       {"\"67e55044-10b1-426f-9247-bb680e5fe0c8\"", "\"67E55044-10B1-426F-9247-BB680E5FE0C8\"",
        "\"67e5504410b1426f9247bb680e5fe0c8\"", "\"{67e55044-10b1-426f-9247-bb680e5fe0c8}\"",
        "\"urn:uuid:67e55044-10b1-426f-9247-BB680E5FE0C8\""}) {
    auto parsed = from_json<Uuid>(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().message();
    EXPECT_EQ(*to_json_compact(*parsed), canonical);
  }
  // The all-zero UUID is accepted and reports is_nil().
  EXPECT_TRUE(from_json<Uuid>("\"00000000-0000-0000-0000-000000000000\"")->is_nil());
}

TEST(Identifiers, RefusalsGiveTheReason) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // The position in each reason counts characters from 1. The é case is 35 characters long, so é
  // is at 35.
  const std::vector<Case> cases = {
      {"67e55044-10b1-426f-9247-bb680e5fe0c",
       "invalid group length in group 4: expected 12, found 11"},
      {"", "invalid length: found 0"},
      {"67e5504410b1426f9247bb680e5fe0c", "invalid length: found 31"},
      {"67e55044-10b1-426f-9247bb680e5fe0c8", "invalid group count: expected 5, found 4"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8",
       "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid character: found `g` at 36"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `{` at 1"},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `U` at 1"},
      {"67e55044-10b1-426f-9247-bb680e5fe0é", "invalid character: found `é` at 35"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(Uuid::parse(c.text)), c.reason) << c.text;
    // The JSON error adds a prefix and points at the closing quote: one space, the opening quote,
    // then the text, so column text.size() + 3. size() counts bytes, which is how the é case still
    // lines up.
    EXPECT_EQ(error_of(from_json<Uuid>(" \"" + c.text + "\" ")),
              "UUID parsing failed: " + c.reason + " at line 1 column " +
                  std::to_string(c.text.size() + 3))
        << c.text;
  }
  // A non-string is refused at the last digit of 42, column 2.
  EXPECT_EQ(error_of(from_json<Uuid>("42")),
            "invalid type: integer `42`, expected a formatted UUID string at line 1 column 2");
}

TEST(Identifiers, NewV4IsRandomVersion4) {
  const Uuid a = Uuid::new_v4();
  const Uuid b = Uuid::new_v4();
  // Two calls giving the same value would mean the generator is not random enough to use.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.version(), 4);
  // The top two bits of byte 8 must be binary 10, the RFC 4122 variant.
  EXPECT_EQ((a.bytes()[8] & 0xC0), 0x80);
  // to_string and parse round-trip a generated UUID exactly.
  EXPECT_EQ(*Uuid::parse(a.to_string()), a);
}

// ---- Date-times ---------------------------------------------------------------------------------

TEST(DateTimes, WrittenWithTheShortestExactFraction) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    std::string text;
  };
  const std::int64_t base = 1790899200;  // 2026-10-02T00:00:00Z
  // The fraction is printed with 3, 6 or 9 digits, whichever is the shortest exact form.
  // 500,000,000 ns gives .500, 1,000 ns gives .000001, and 123,450,000 ns needs six digits,
  // .123450. Zero nanoseconds prints no fraction.
  const std::vector<Case> cases = {
      {base, 0, "2026-10-02T00:00:00Z"},
      {base + 30, 500'000'000, "2026-10-02T00:00:30.500Z"},
      {base + 1, 1'000, "2026-10-02T00:00:01.000001Z"},
      {base + 1, 1, "2026-10-02T00:00:01.000000001Z"},
      {base, 120'000'000, "2026-10-02T00:00:00.120Z"},
      {base, 123'450'000, "2026-10-02T00:00:00.123450Z"},
      {-62167219200, 0, "0000-01-01T00:00:00Z"},
      {253402300800, 0, "+10000-01-01T00:00:00Z"},
      {-62198755200, 0, "-0001-01-01T00:00:00Z"},
      {base - 1, 1'000'000'000 + 250'000'000, "2026-10-01T23:59:60.250Z"},
  };
  for (const Case& c : cases) {
    const DateTime t = DateTime::from_unix(c.seconds, c.nanos);
    EXPECT_EQ(t.to_rfc3339(), c.text);
    // Only the unsigned four-digit-year texts are read back to check the round trip.
    if (c.text[0] != '+' && c.text[0] != '-') {
      EXPECT_EQ(*from_json<DateTime>("\"" + c.text + "\""), t) << c.text;
    }
  }
}

TEST(DateTimes, ReadRelaxationsAndOffsetsConvertToUtc) {
  struct Case {
    std::string text;
    std::string utc;
  };
  // The reader accepts a space for T, a lowercase t and z, a UTC suffix in either case, and
  // trailing spaces. Offsets are converted to UTC: 08:30 at -05:30 becomes 14:00.
  const std::vector<Case> cases = {
      {"2026-10-02 08:30:00+02:00", "2026-10-02T06:30:00Z"},
      {"2026-10-02t08:30:00z", "2026-10-02T08:30:00Z"},
      {"2026-10-02T08:30:00UTC", "2026-10-02T08:30:00Z"},
      {"2026-10-02T08:30:00utc  ", "2026-10-02T08:30:00Z"},
      {"2026-10-02T08:30:00.5-05:30", "2026-10-02T14:00:00.500Z"},
      {"2026-10-02T08:30:00.1234567891234Z", "2026-10-02T08:30:00.123456789Z"},
      {"2026-01-01T00:30:00+01:00", "2025-12-31T23:30:00Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
  };
  for (const Case& c : cases) {
    auto t = DateTime::parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().message();
    EXPECT_EQ(t->to_rfc3339(), c.utc) << c.text;
  }
}

TEST(DateTimes, RefusalsGiveTheReason) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // Reasons fall into five kinds: input ends early, a character is wrong, junk follows, a field is
  // out of range, or the fields name no real date.
  const std::vector<Case> cases = {
      {"2026-10-02", "premature end of input"},
      {"2026-10-02T08:30:00", "premature end of input"},
      {"2026-10-02T08:30:00.", "premature end of input"},
      {"", "premature end of input"},
      {"2026/10/02T08:30:00Z", "input contains invalid characters"},
      {"2026-10-02X08:30:00Z", "input contains invalid characters"},
      {"2026-10-02T08:30:00+0200", "input contains invalid characters"},
      {"2026-10-02T08:30:00.Z", "input contains invalid characters"},
      {"2026-10-02T08:30:00 Z", "input contains invalid characters"},
      {"2026-10-02T08:30:00Zjunk", "trailing input"},
      {"2026-13-02T08:30:00Z", "input is out of range"},
      {"2026-10-32T08:30:00Z", "input is out of range"},
      {"2026-10-02T24:00:00Z", "input is out of range"},
      {"2026-10-02T08:60:00Z", "input is out of range"},
      {"2026-10-02T08:30:61Z", "input is out of range"},
      {"2026-10-02T08:30:00+24:00", "input is out of range"},
      {"2026-02-30T08:30:00Z", "no possible date and time matching input"},
      {"2025-02-29T08:30:00Z", "no possible date and time matching input"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(DateTime::parse_rfc3339(c.text)), c.reason) << c.text;
  }
  const std::string text = R"({"at":"2026-10-02","level":"info","message":"m"})";
  // A date-only value is refused at its closing quote, column 18.
  EXPECT_EQ(error_of(from_json<Activity>(text)), "premature end of input at line 1 column 18");
  // Date-times must be strings; Unix seconds as an integer are refused.
  EXPECT_EQ(error_of(from_json<Activity>(R"({"at":1700000000})")),
            "invalid type: integer `1700000000`, expected an RFC 3339 formatted date and time "
            "string at line 1 column 16");
  // The value reader reports the same reason without a position.
  EXPECT_EQ(error_of(from_json_value<DateTime>(json::Value("2026"))), "premature end of input");
}

TEST(DateTimes, ArithmeticAndOrder) {
  const DateTime a = *DateTime::parse_rfc3339("2026-10-02T00:00:00Z");
  // Adding 1500 ms carries into the seconds field and prints the .500 fraction.
  const DateTime b = a + std::chrono::milliseconds(1500);
  EXPECT_EQ(b.to_rfc3339(), "2026-10-02T00:00:01.500Z");
  EXPECT_EQ(b - a, std::chrono::milliseconds(1500));
  EXPECT_LT(a, b);
  // Subtracting one second crosses back over midnight into the previous day.
  EXPECT_EQ((a - std::chrono::seconds(1)).to_rfc3339(), "2026-10-01T23:59:59Z");
  // now() must agree with the system clock within five seconds, allowing for slow test machines.
  EXPECT_LE(
      std::chrono::abs(DateTime::now() -
                       DateTime::from_sys(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now()))),
      std::chrono::seconds(5));
}

}  // namespace
}  // namespace quenvor
