// The action body: every variant read and written, the tag pass with its path prefixes and
// positions, and the payload pass with its unprefixed, unpositioned errors.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenvor/config.h"
#include "quenvor/json.h"
#include "quenvor/records.h"

namespace quenvor {
namespace {

// Used verbatim in the expected JSON, so it must be in the exact form that writing an Action
// produces.
constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// An unexpected success becomes text that cannot equal any expected message. That text shows the
// compact JSON that was accepted.
std::string error_of(const Result<Action>& result) {
  return result ? "<accepted " + *to_json_compact(*result) + ">" : result.error().message();
}

// The default config with only heuristics_enabled set. Bodies that omit the other members must
// read back equal to this.
Config partial_config(bool heuristics) {
  Config config = default_config();
  config.heuristics_enabled = heuristics;
  return config;
}

TEST(ActionRecord, EveryVariantIsWrittenAndReadBack) {
  const Uuid id = *Uuid::parse(kId);
  const std::string ids = std::string("\"") + kId + "\"";
  struct Case {
    Action action;
    std::string compact;
  };
  // Each case pairs a variant with its exact compact text: the action tag first, then the payload
  // members.
  const std::vector<Case> cases = {
      {actions::StartScan{{ScanKind::Quick, {}}},
       R"({"action":"start_scan","request":{"kind":"quick","paths":[]}})"},
      {actions::StartScan{{ScanKind::Custom, {"/a", "/b c"}}},
       R"({"action":"start_scan","request":{"kind":"custom","paths":["/a","/b c"]}})"},
      {actions::PauseScan{}, R"({"action":"pause_scan"})"},
      {actions::ResumeScan{}, R"({"action":"resume_scan"})"},
      {actions::CancelScan{}, R"({"action":"cancel_scan"})"},
      {actions::SetProtection{true}, R"({"action":"set_protection","enabled":true})"},
      {actions::SaveConfig{partial_config(false)},
       R"({"action":"save_config","config":)" + *to_json_compact(partial_config(false)) + "}"},
      {actions::Quarantine{id}, R"({"action":"quarantine","id":)" + ids + "}"},
      {actions::Restore{id, "/home/ana/restored.bin"},
       R"({"action":"restore","id":)" + ids + R"(,"destination":"/home/ana/restored.bin"})"},
      {actions::DeleteQuarantine{id}, R"({"action":"delete_quarantine","id":)" + ids + "}"},
      {actions::Allow{id}, R"({"action":"allow","id":)" + ids + "}"},
      {actions::UpdateSignatures{}, R"({"action":"update_signatures"})"},
  };
  // Round trip both ways. The written text must match, reading must give an equal action, and
  // writing that result again must reproduce the text.
  for (const Case& c : cases) {
    EXPECT_EQ(*to_json_compact(c.action), c.compact);
    auto read = deserialize_action(c.compact);
    ASSERT_TRUE(read) << c.compact << ": " << read.error().message();
    EXPECT_EQ(*read, c.action);
    EXPECT_EQ(*to_json_compact(*read), c.compact);

    // The same body pretty, with the tag last, and as an array.
    json::Value v = *json::parse(c.compact);
    json::Value array = json::Value::array();
    // Builds the sequence form from the member values in order, tag first. For example, a restore
    // becomes ["restore", id, destination].
    for (auto& m : v.as_object()) array.push(m.second);
    // Moves the tag from the first member to the last. This shows the reader finds the tag
    // anywhere in an object.
    std::rotate(v.as_object().begin(), v.as_object().begin() + 1, v.as_object().end());
    EXPECT_EQ(deserialize_action(json::write_pretty(v)), c.action) << c.compact;
    EXPECT_EQ(deserialize_action(json::write_compact(array)), c.action) << c.compact;
    // The same two shapes, read from an already parsed value instead of text.
    EXPECT_EQ(action_from_value(v), c.action) << c.compact;
    EXPECT_EQ(action_from_value(array), c.action) << c.compact;
  }
}

TEST(ActionRecord, PayloadsAreCompletedAndExtraMembersIgnored) {
  struct Case {
    std::string body;
    Action expected;
  };
  // Object bodies ignore unknown members, even one named like another variant's payload. Ids may
  // be uppercase or braced. A scan kind may be a string, a one-element sequence or a single-key
  // map. A config missing members takes the defaults, and an empty array config equals the default
  // with heuristics on.
  const std::vector<Case> cases = {
      {R"({"action":"pause_scan","request":{"kind":1},"x":[1,2]})", actions::PauseScan{}},
      {R"(["pause_scan"])", actions::PauseScan{}},
      {R"({"request":{"kind":"quick"},"action":"start_scan"})",
       actions::StartScan{{ScanKind::Quick, {}}}},
      {R"(["start_scan",["full"]])", actions::StartScan{{ScanKind::Full, {}}}},
      {R"({"action":"start_scan","request":{"kind":{"custom":{}},"paths":["/x"]}})",
       actions::StartScan{{ScanKind::Custom, {"/x"}}}},
      {R"({"action":"quarantine","id":"67E55044-10B1-426F-9247-BB680E5FE0C8","note":"extra"})",
       actions::Quarantine{*Uuid::parse(kId)}},
      {R"(["quarantine","{67e55044-10b1-426f-9247-bb680e5fe0c8}"])",
       actions::Quarantine{*Uuid::parse(kId)}},
      {R"({"action":"save_config","config":{"heuristics_enabled":false}})",
       actions::SaveConfig{partial_config(false)}},
      {R"({"action":"save_config","config":[]})", actions::SaveConfig{partial_config(true)}},
  };
  for (const Case& c : cases) {
    auto read = deserialize_action(c.body);
    ASSERT_TRUE(read) << c.body << ": " << read.error().message();
    EXPECT_EQ(*read, c.expected) << c.body;
  }
}

TEST(ActionRecord, TagPassErrorsCarryThePathAndPosition) {
  // The tags are listed in declaration order, and the messages below depend on that order.
  const std::string tags =
      "expected one of `start_scan`, `pause_scan`, `resume_scan`, `cancel_scan`, `set_protection`, "
      "`save_config`, "
      "`quarantine`, `restore`, `delete_quarantine`, `allow`, `update_signatures`";
  struct Case {
    std::string body;
    std::string error;
  };
  // Columns are 1-based and point at the character where the fault shows. In {"id":1}, column 8 is
  // the closing brace, where the object ends without its tag.
  const std::vector<Case> cases = {
      {R"({})", "missing field `action` at line 1 column 2"},
      {R"([])", "missing field `action` at line 1 column 2"},
      {R"({"id":1})", "missing field `action` at line 1 column 8"},
      {R"({"action":"Start_Scan"})",
       "action: unknown variant `Start_Scan`, " + tags + " at line 1 column 22"},
      {R"({"action":7})",
       "action: invalid type: integer `7`, expected variant identifier at line 1 column 11"},
      {R"([null])", "[0]: invalid type: null, expected variant identifier at line 1 column 5"},
      {R"({"action":"pause_scan","action":"pause_scan"})",
       "duplicate field `action` at line 1 column 31"},
      {R"({"action" "pause_scan"})", "action: expected `:` at line 1 column 11"},
      {R"({"action":"quarantine","id":tru})", "id: expected ident at line 1 column 32"},
      {R"(["quarantine",01])", "[1]: invalid number at line 1 column 16"},
      {R"(["pause_scan" 1])", "[1]: expected `,` or `]` at line 1 column 15"},
      {R"(["pause_scan",])", "[1]: trailing comma at line 1 column 15"},
      {R"({"action":"start_scan","request":{"kind":"quick","paths":["/a",]}})",
       "request.paths[1]: trailing comma at line 1 column 64"},
      {R"({"action":"pause_scan",})", "trailing comma at line 1 column 24"},
      {R"("start_scan")",
       "invalid type: string \"start_scan\", expected internally tagged enum Action at line 1 "
       "column 12"},
      {R"(null)", "invalid type: null, expected internally tagged enum Action at line 1 column 4"},
      {R"({"action":"pause_scan"} x)", "trailing characters at line 1 column 25"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // Each fault raised while reading the tag or the syntax carries the path to the value, as a
  // member name or [index], before the message.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(deserialize_action(c.body)), c.error) << c.body;
  }
  // A payload nested too deep: the outer object counts as the first level.
  const std::string deep =
      R"({"action":"pause_scan","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  const std::string message = error_of(deserialize_action(deep));
  EXPECT_TRUE(message.starts_with("x[0][0]")) << message;
  EXPECT_TRUE(message.ends_with(": recursion limit exceeded at line 1 column 154")) << message;
  // One level fewer is accepted.
  EXPECT_TRUE(deserialize_action(R"({"action":"pause_scan","x":)" + std::string(126, '[') +
                                 std::string(126, ']') + "}"));
}

TEST(ActionRecord, PayloadPassErrorsHaveNeitherPrefixNorPosition) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::string id = std::string("\"") + kId + "\"";
  // These faults come from building a variant's payload out of its members. Unlike the tag pass,
  // they carry neither a path nor a position.
  const std::vector<Case> cases = {
      {R"({"action":"restore","id":)" + id + "}", "missing field `destination`"},
      {R"({"action":"restore","id":)" + id + R"(,"destination":null})",
       "invalid type: null, expected path string"},
      {R"({"destination":"/x","action":"restore"})", "missing field `id`"},
      {R"({"action":"quarantine","id":)" + id + ",\"id\":" + id + "}", "duplicate field `id`"},
      {R"({"action":"quarantine","id":"1234"})", "UUID parsing failed: invalid length: found 4"},
      {R"({"action":"quarantine","id":"nope"})",
       "UUID parsing failed: invalid character: found `n` at 1"},
      {R"({"action":"set_protection","enabled":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"action":"set_protection","enabled":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"action":"start_scan","request":{"kind":"Quick"}})",
       "unknown variant `Quick`, expected one of `quick`, `full`, `custom`"},
      {R"({"action":"start_scan","request":{"kind":"quick","paths":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"action":"start_scan","request":{"kind":[]}})",
       "invalid type: sequence, expected string or map"},
      {R"({"action":"start_scan","request":"quick"})",
       "invalid type: string \"quick\", expected struct ScanRequest"},
      {R"({"action":"start_scan","request":[]})",
       "invalid length 0, expected struct ScanRequest with 2 elements"},
      {R"({"action":"save_config","config":{"heuristics_enabled":false,"zzz":1}})",
       "unknown field `zzz`, expected one of `protection_enabled`, `watch_paths`, `exclusions`, "
       "`allowed_hashes`, "
       "`max_file_bytes`, `heuristics_enabled`, `scan_interval_hours`, `update_interval_hours`, "
       "`update_manifest_url`, `update_public_key`, `cloud_lookup_enabled`"},
      {R"({"action":"save_config","config":{"max_file_bytes":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"action":"save_config","config":null})", "invalid type: null, expected struct Config"},
      {R"(["pause_scan",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["restore",)" + id + "]",
       "invalid length 1, expected struct variant Action::Restore with 2 elements"},
      {R"(["set_protection"])",
       "invalid length 0, expected struct variant Action::SetProtection with 1 element"},
      {R"(["allow",)" + id + ",1]", "invalid length 2, expected 1 element in sequence"},
      {R"(["restore",)" + id + R"(,"/x",1])", "invalid length 3, expected 2 elements in sequence"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(deserialize_action(c.body)), c.error) << c.body;
  }
}

// Trailing text and broken syntax are Syntax, text that ends early is Eof, and well-formed text
// with a wrong tag or a missing member is Data. The broken [1,] shows that a syntax fault nested
// in a payload is still Syntax.
TEST(ActionRecord, FaultCategoriesTellSyntaxFromData) {
  EXPECT_EQ(read_action(R"({"action":"pause_scan"} x)").error().category, json::Category::Syntax);
  EXPECT_EQ(read_action(R"({"action":"pause_scan")").error().category, json::Category::Eof);
  EXPECT_EQ(read_action(R"({"action":"nope"})").error().category, json::Category::Data);
  EXPECT_EQ(read_action(R"({"action":"restore"})").error().category, json::Category::Data);
  EXPECT_EQ(read_action(R"({"action":"quarantine","id":[1,]})").error().category,
            json::Category::Syntax);
}

// The whole text is read before any shape is looked at: a body that is well-formed JSON but of
// the wrong shape, followed by anything but whitespace, is a syntax fault (400), not a data
// fault (422).
TEST(ActionRecord, TrailingCharactersAreRefusedBeforeTheShapes) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"action":"set_protection","enabled":"x"} junk)",
       "trailing characters at line 1 column 43"},
      {R"({"action":"restore"} x)", "trailing characters at line 1 column 22"},
      {R"(["pause_scan",1] 2)", "trailing characters at line 1 column 18"},
      {R"(["set_protection"],)", "trailing characters at line 1 column 19"},
      {"{\"action\":\"quarantine\",\"id\":\"nope\"}\n\n  ]",
       "trailing characters at line 3 column 3"},
      {R"({"action":"save_config","config":{"zzz":1}}{})",
       "trailing characters at line 1 column 44"},
  };
  // Each body here would otherwise fail on shape. The whole-text check must win, and each position
  // points past the value at its first trailing character.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(deserialize_action(c.body)), c.error) << c.body;
    EXPECT_EQ(read_action(c.body).error().category, json::Category::Syntax) << c.body;
  }
  // PreferenceChange text goes through the same whole-text check via from_json.
  EXPECT_EQ(
      from_json<PreferenceChange>(R"({"setting":"notifications","enabled":1} x)").error().message(),
      "trailing characters at line 1 column 41");
}

TEST(ActionRecord, ReadingAnAlreadyParsedValue) {
  EXPECT_EQ(action_from_value(*json::parse(R"({"action":3})")).error().message(),
            "invalid type: integer `3`, expected variant identifier");
  EXPECT_EQ(action_from_value(json::Value("pause_scan")).error().message(),
            "invalid type: string \"pause_scan\", expected internally tagged enum Action");
  // An empty array has no first element, so it reads as a missing tag.
  EXPECT_EQ(action_from_value(json::Value::array()).error().message(), "missing field `action`");
  EXPECT_EQ(action_from_value(*json::parse(R"({"action":"restore","id":"1","destination":"/d"})"))
                .error()
                .message(),
            "UUID parsing failed: invalid length: found 1");
  // Only the start is compared, so the full tag list is not repeated here.
  EXPECT_EQ(
      action_from_value(*json::parse(R"({"action":"Pause_Scan"})")).error().message().substr(0, 33),
      "unknown variant `Pause_Scan`, exp");
}

// The tag member is "setting", and "enabled" is the only other member. Unlike Action, an unknown
// member is refused, and member names are case-sensitive, so "Enabled" fails.
TEST(PreferenceChangeRecord, TaggedBySettingWithOnlyEnabledBeside) {
  using preference_changes::Notifications;
  using preference_changes::StartAtLogin;
  EXPECT_EQ(*from_json<PreferenceChange>(R"({"setting": "start_at_login", "enabled": true})"),
            PreferenceChange(StartAtLogin{true}));
  EXPECT_EQ(*from_json_value<PreferenceChange>(
                *json::parse(R"({"enabled":false,"setting":"notifications"})")),
            PreferenceChange(Notifications{false}));
  EXPECT_EQ(*to_json_compact(PreferenceChange(Notifications{true})),
            R"({"setting":"notifications","enabled":true})");
  EXPECT_EQ(from_json_value<PreferenceChange>(
                *json::parse(R"({"setting":"notifications","Enabled":true})"))
                .error()
                .message(),
            "unknown field `Enabled`, expected `enabled`");
  EXPECT_EQ(from_json_value<PreferenceChange>(*json::parse(R"({"setting":"notifications"})"))
                .error()
                .message(),
            "missing field `enabled`");
  EXPECT_EQ(
      from_json_value<PreferenceChange>(*json::parse(R"({"enabled":true})")).error().message(),
      "missing field `setting`");
  EXPECT_EQ(from_json_value<PreferenceChange>(*json::parse(R"({"setting":"theme","enabled":true})"))
                .error()
                .message(),
            "unknown variant `theme`, expected `notifications` or `start_at_login`");
}

// A destination with a byte that is not valid UTF-8 can be held in an Action but cannot be written
// as JSON. action_tag still answers for it.
TEST(ActionRecord, RestoreDestinationThatIsNotUtf8CannotBeSent) {
  const Action restore = actions::Restore{*Uuid::parse(kId), std::string("/tmp/\xff")};
  EXPECT_EQ(to_json_compact(restore).error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(action_tag(restore), "restore");
}

}  // namespace
}  // namespace quenvor
