// The JSON dialect itself: syntax errors with their positions, string escaping, number forms,
// the two layouts, sorted output, and the public parsing conformance suite.
#include "quenvor/json.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenvor/records.h"
#include "testkit/testkit.h"

namespace quenvor::json {
namespace {

// Turns either kind of outcome into comparable text. Result's error has message(), ReadResult's
// has a message field and a category.
template <class T>
std::string error_of(const Result<T>& result) {
  return result ? std::string("<accepted>") : result.error().message();
}
template <class T>
std::string error_of(const ReadResult<T>& result) {
  return result ? std::string("<accepted>") : result.error().message;
}

struct SyntaxCase {
  std::string text;
  std::string error;
};

// Columns count bytes up to the point where reading stopped, with 0 for empty input, and each
// newline starts a new line.
TEST(JsonSyntax, ErrorsNameTheFaultAndWhereReadingStopped) {
  // A leading BOM is not skipped and is refused as a value. Invalid UTF-8 is reported at the
  // closing quote, not at the bad byte, as the columns 5 and 11 show.
  const std::vector<SyntaxCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n  }", "trailing characters at line 3 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"\"a\xff"
       "b\"",
       "invalid unicode code point at line 1 column 5"},
      {"[\"ok\", \"\xc3\x28\"]", "invalid unicode code point at line 1 column 11"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"]", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e3", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[1e99999999999]", "number out of range at line 1 column 13"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
  };
  for (const SyntaxCase& c : cases) {
    EXPECT_EQ(error_of(parse(c.text)), c.error) << c.text;
  }
}

// The category separates malformed text (Syntax), text cut short (Eof) and well-formed JSON that
// does not fit the record (Data).
TEST(JsonSyntax, FaultsAreClassifiedForTheHttpAnswer) {
  EXPECT_EQ(read_value("[1 2]").error().category, Category::Syntax);
  EXPECT_EQ(read_value("[1").error().category, Category::Eof);
  EXPECT_EQ(read_value("").error().category, Category::Eof);
  // {} parses fine but is not a usable Discovery, so the failure is Data.
  EXPECT_EQ(read_json<Discovery>("{}").error().category, Category::Data);
  // The record is complete; only the trailing x makes this Syntax.
  EXPECT_EQ(read_json<Discovery>(R"({"port":1,"token":"t","pid":2} x)").error().category,
            Category::Syntax);
}

// 127 nested arrays parse, while the 128th opening bracket is refused at its own column.
TEST(JsonSyntax, NestingIsLimitedTo127Levels) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok));
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(error_of(parse(deep)), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  // Each {"a": is five characters, so the 128th brace starts at column 127 × 5 + 1 = 636.
  EXPECT_EQ(error_of(parse(objects)), "recursion limit exceeded at line 1 column 636");
  // A value that a record does not declare is skipped without building it, at any depth.
  const std::string skipped =
      "{\"port\":1,\"token\":\"t\",\"pid\":2,\"x\":" + std::string(10000, '[') +
      std::string(10000, ']') + "}";
  // 10,000 levels pass here although parse would refuse them, because x is not a Discovery member.
  EXPECT_TRUE(from_json<Discovery>(skipped));
}

// A dropped member is still fully parsed for syntax, so a bad unknown value fails the record at
// the position parse would report.
TEST(JsonSyntax, SkippedValuesAreStillChecked) {
  EXPECT_EQ(error_of(from_json<Discovery>(R"({"x":[1,],"port":1})")),
            "expected value at line 1 column 9");
  EXPECT_EQ(error_of(from_json<Discovery>(R"({"x":{"a" 1}})")), "expected `:` at line 1 column 11");
  EXPECT_EQ(error_of(from_json<Discovery>(R"({"x":01})")), "invalid number at line 1 column 7");
  EXPECT_EQ(error_of(from_json<Discovery>("{\"x\":\"\\q\"}")), "invalid escape at line 1 column 8");
  EXPECT_EQ(error_of(from_json<Discovery>(R"({"x":[1 2]})")),
            "expected `,` or `]` at line 1 column 9");
}

// A value that a record drops is refused for the same faults, with the same text and position,
// as when it is read: bad UTF-8, lone surrogates and numbers beyond the double range, whether
// the value stands alone, inside an array or object, or is a key of a dropped object.
TEST(JsonSyntax, SkippedValuesAreRefusedLikeReadOnes) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{\"x\":\"a\xff\"}", "invalid unicode code point at line 1 column 9"},
      {"{\"x\":[1,\"\xc3\x28\"]}", "invalid unicode code point at line 1 column 12"},
      {"{\"x\":{\"\xed\xa0\x80\":1}}", "invalid unicode code point at line 1 column 11"},
      {"{\"x\":\"\\uDFAA\"}", "lone leading surrogate in hex escape at line 1 column 12"},
      {"{\"x\":{\"k\":[\"\\uD800\\u0041\"]}}",
       "lone leading surrogate in hex escape at line 1 column 24"},
      {"{\"x\":{\"\\uDC00\":null}}", "lone leading surrogate in hex escape at line 1 column 13"},
      {"{\"x\":\"\\uD800x\"}", "unexpected end of hex escape at line 1 column 13"},
      {"{\"x\":-1e+9999}", "number out of range at line 1 column 13"},
      {"{\"x\":[0,1e400]}", "number out of range at line 1 column 13"},
      {"{\"x\":{\"k\":123456789012345678901234567890e300}}",
       "number out of range at line 1 column 44"},
      {"{\"x\":1.5e99999999999}", "number out of range at line 1 column 19"},
  };
  // Each text goes through both paths: parse builds the value, while from_json drops x. Both must
  // give identical messages.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(parse(c.text)), c.error) << c.text;
    EXPECT_EQ(error_of(from_json<Discovery>(c.text)), c.error) << c.text;
  }
  // What is in range stays accepted when dropped: tiny and huge-negative-exponent numbers.
  EXPECT_TRUE(from_json<Discovery>(
      R"({"x":[-1e-9999,1e-400,0e99999999999,-0.0,1.7976931348623157e308,"\uD83D\uDE00"],)"
      R"("port":1,"token":"t","pid":2})"));
}

TEST(JsonRead, ValuesKeepMemberOrderRepeatedKeysAndNumberKinds) {
  // Integers that fit in 64 unsigned bits stay integers. -0, exponent forms and
  // 18446744073709551616 (2^64) become floats.
  auto v = parse(
      R"( {"b": [1, -2, 2.5, 1e2, -0, 18446744073709551615, 18446744073709551616], "a": "\u00e9\/\ud83d\ude00", "b": null} )");
  ASSERT_TRUE(v) << v.error().message();
  const Object& members = v->as_object();
  // The repeated key b stays a separate member, so three members remain in input order.
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "b");
  EXPECT_EQ(members[1].second.as_string(), "\xC3\xA9/\xF0\x9F\x98\x80");
  EXPECT_TRUE(v->find("b")->is_null());  // the last of a repeated key
  const Array& numbers = members[0].second.as_array();
  EXPECT_EQ(numbers[0].as_uint(), 1u);
  EXPECT_EQ(numbers[1].as_int(), -2);
  EXPECT_EQ(numbers[2].as_float(), 2.5);
  EXPECT_EQ(numbers[3].type(), Value::Type::Float);
  EXPECT_EQ(numbers[4].type(), Value::Type::Float);
  EXPECT_EQ(numbers[5].as_uint(), 18446744073709551615u);
  EXPECT_EQ(numbers[6].type(), Value::Type::Float);
}

// ---- Writing
// -------------------------------------------------------------------------------------

TEST(JsonWrite, StringEscaping) {
  std::string out;
  append_quoted(out, "q\" b\\ \b\t\n\f\r \x01\x1f\x7f / \xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(out, "\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f\x7f / \xC3\xA9 \xF0\x9F\x98\x80\"");
  out.clear();
  append_quoted(out, std::string("nul\0!", 5));
  EXPECT_EQ(out, "\"nul\\u0000!\"");
}

// Each float shows a fraction or exponent so it reads back as a float. Plain decimal runs from
// 1e-5 up to below 1e16, with exponent form outside that range, using the fewest digits that
// round-trip.
TEST(JsonWrite, FloatsInTheirShortestExactForm) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {2.5, "2.5"},
      {100.0, "100.0"},
      {0.001, "0.001"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {123456.789, "123456.789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {18446744073709551616.0, "1.8446744073709552e19"},
  };
  for (const auto& [x, text] : cases) EXPECT_EQ(format_float(x), text);
}

TEST(JsonWrite, LayoutsAndSortedKeys) {
  auto v = parse(R"({"z":{"b":[],"a":{}},"a":[1,{"y":true,"x":null}],"m":"v","a":2})");
  ASSERT_TRUE(v);
  // Compact output keeps member order and both copies of the repeated key a.
  EXPECT_EQ(write_compact(*v),
            R"({"z":{"b":[],"a":{}},"a":[1,{"y":true,"x":null}],"m":"v","a":2})");
  // Sorting keeps only the last of a repeated key, so a becomes 2 and its array is gone; nested
  // objects are sorted too.
  EXPECT_EQ(write_compact(*v, {.sort_keys = true}), R"({"a":2,"m":"v","z":{"a":{},"b":[]}})");
  // The pretty layout indents two spaces per level and writes an empty array as [] on one line.
  EXPECT_EQ(write_pretty(*parse(R"({"a":[1,{"y":true,"x":null}],"e":[]})"), {.sort_keys = true}),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": null,\n"
            "      \"y\": true\n"
            "    }\n"
            "  ],\n"
            "  \"e\": []\n"
            "}");
  EXPECT_EQ(write_pretty(Value::array()), "[]");
  EXPECT_EQ(write_pretty(Value("x")), "\"x\"");
}

TEST(JsonWrite, RecordsAsValuesForSortedOutput) {
  // Only status is set, so the output shows every other field at its default: epoch time, zero id,
  // empty strings and zero size.
  Threat threat;
  threat.status = "pending";
  auto value = to_json_value(threat);
  ASSERT_TRUE(value);
  EXPECT_EQ(write_compact(*value, {.sort_keys = true}),
            R"({"detected_at":"1970-01-01T00:00:00Z","findings":[],)"
            R"("id":"00000000-0000-0000-0000-000000000000",)"
            R"("path":"","sha256":"","size":0,"status":"pending"})");
}

// ---- Conformance
// ---------------------------------------------------------------------------------

TEST(JsonConformance, AcceptsEveryValidTextAndRefusesEveryInvalidOne) {
  // Files prefixed y_ must be accepted and n_ refused; any other prefix is not checked.
  const std::filesystem::path dir = testkit::conformance_dir() / "json-test-suite" / "test_parsing";
  QUENVOR_REQUIRE_CONFORMANCE(dir);
  int accepted = 0;
  int refused = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::string text = testkit::read_file(entry.path());
    if (name.starts_with("y_")) {
      auto v = read_value(text);
      EXPECT_TRUE(v) << name << ": " << error_of(v);
      ++accepted;
    } else if (name.starts_with("n_")) {
      auto v = read_value(text);
      EXPECT_FALSE(v) << name << " was accepted";
      if (!v) {
        // Raw text has no record to fit, so a refusal must not be classed as Data.
        EXPECT_NE(v.error().category, Category::Data) << name;
      }
      ++refused;
    }
  }
  // Fails if the folder held no y_ or n_ files, so an empty or misnamed suite cannot pass
  // silently.
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace quenvor::json
