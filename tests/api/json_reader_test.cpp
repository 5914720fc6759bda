// The strict-reader kit: value descriptions, integer ranges, object/array record forms, text with duplicates.

#include <gtest/gtest.h>

#include "src/json/strict_reader.hpp"

namespace orvek::json {
namespace {

TEST(JsonReader, DescribesEveryKindOfValue) {
  // Numbers keep their kind in the text: 85.0 stays a floating point although it is whole, and 1e3
  // comes out as 1000.0 rather than as typed. 18446744073709551615 is 2^64 - 1, so values above
  // the signed 64-bit range must still be described as integers.
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-7", "integer `-7`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"1.5", "floating point `1.5`"},
      {"85.0", "floating point `85.0`"},
      {"1e3", "floating point `1000.0`"},
      {"\"ab\"", "string \"ab\""},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(describe(Json::parse(text)), want) << text;
}

// There are two kinds of refusal: a whole number outside the target range is an invalid value,
// while a value of another kind is an invalid type.
TEST(JsonReader, IntegersAcceptOnlyWholeNumbersThatFit) {
  EXPECT_EQ(read_u32(Json::parse("4294967295")).value(), 4294967295u);
  EXPECT_EQ(read_u32(Json::parse("0")).value(), 0u);
  EXPECT_EQ(read_u32(Json::parse("-1")).error().message, "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read_u32(Json::parse("4294967296")).error().message, "invalid value: integer `4294967296`, expected u32");
  // 85 would fit, but the number is written with a fraction, so it fails by type and not by range.
  EXPECT_EQ(read_u32(Json::parse("85.0")).error().message, "invalid type: floating point `85.0`, expected u32");
  EXPECT_EQ(read_i32(Json::parse("-2147483648")).value(), INT32_MIN);
  EXPECT_EQ(read_i32(Json::parse("2147483648")).error().message, "invalid value: integer `2147483648`, expected i32");
  // 2^63 is one above INT64_MAX, so the range check has to come before any conversion, which would
  // turn it negative.
  EXPECT_EQ(read_i64(Json::parse("9223372036854775808")).error().message,
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(read_bool(Json::parse("\"true\"")).error().message, "invalid type: string \"true\", expected a boolean");
  EXPECT_DOUBLE_EQ(read_f64(Json::parse("10")).value(), 10.0);
  EXPECT_EQ(read_f64(Json::parse("\"10\"")).error().message, "invalid type: string \"10\", expected f64");
}

TEST(JsonReader, UnknownVariantListsTheAcceptedWords) {
  // Three words give `one of` and a comma list; two are joined with `or`.
  EXPECT_EQ(unknown_variant("Ask", {"off", "ask", "auto"}).message,
            "unknown variant `Ask`, expected one of `off`, `ask`, `auto`");
  EXPECT_EQ(unknown_variant("x", {"a", "b"}).message, "unknown variant `x`, expected `a` or `b`");
}

// A record with two required members and one optional one, to exercise the record rules.
struct Pair {
  std::string a, b, c = "dflt";
};

Result<Pair> read_pair(const Json& v) {
  Pair p;
  // Each entry is tied to a field of p, so read_record fills p through m. The order is also that
  // of the array form: index 0 is a, 1 is b, 2 is c.
  const Member m[] = {required("a", p.a), required("b", p.b), optional("c", p.c)};
  if (auto ok = read_record(v, "Pair", m); !ok) return std::unexpected(ok.error());
  return p;
}

TEST(JsonReader, RecordForms) {
  struct Case {
    const char* input;
    const char* error;  // nullptr: reads
  };
  // A null for a required member is a wrong type, not a missing one. `{}` names a, the first
  // required member in the order of the list. An array may stop once the required members are
  // filled, so two or three elements read, yet the quoted length of 3 counts the optional member
  // too.
  const Case cases[] = {
      {R"({"a":"1","b":"2"})", nullptr},
      {R"({"a":"1","b":"2","zzz":null,"c":"3"})", nullptr},
      {R"(["1","2"])", nullptr},
      {R"(["1","2","3"])", nullptr},
      {R"({"b":"2"})", "missing field `a`"},
      {R"({})", "missing field `a`"},
      {R"({"a":"1","b":null})", "invalid type: null, expected a string"},
      {R"({"a":1,"b":"2"})", "invalid type: integer `1`, expected a string"},
      {R"(["1"])", "invalid length 1, expected struct Pair with 3 elements"},
      {R"([])", "invalid length 0, expected struct Pair with 3 elements"},
      {R"(["1","2","3","4"])", "invalid length 4, expected fewer elements in array"},
      {R"(["1",false])", "invalid type: boolean `false`, expected a string"},
      {R"(7)", "invalid type: integer `7`, expected struct Pair"},
      {R"("x")", "invalid type: string \"x\", expected struct Pair"},
      {R"(null)", "invalid type: null, expected struct Pair"},
  };
  for (const auto& c : cases) {
    auto r = read_pair(Json::parse(c.input));
    if (c.error == nullptr) {
      // The streamed r.error() is evaluated only if the expectation fails, so it is not called on
      // a result that holds a value.
      EXPECT_TRUE(r.has_value()) << c.input << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value()) << c.input;
      EXPECT_EQ(r.error().message, c.error) << c.input;
    }
  }
  auto p = read_pair(Json::parse(R"(["x","y"])")).value();
  EXPECT_EQ(p.c, "dflt");  // absent optional member keeps its default
}

TEST(JsonReader, RecordTextRefusesDuplicateMembersAndTrailingText) {
  std::string a, b;
  const Member m[] = {required("a", a), required("b", b)};
  // Repeats have to be caught while reading the text, because a parsed value keeps just the last
  // one.
  EXPECT_EQ(read_record_text(R"({"a":"1","a":"2","b":"3"})", "Pair", m).error().message, "duplicate field `a`");
  // Unknown keys may repeat, nested objects have their own keys.
  EXPECT_TRUE(read_record_text(R"({"x":1,"x":2,"a":"1","b":"2","n":{"a":1,"a":2}})", "Pair", m).has_value());
  EXPECT_TRUE(read_record_text(" {\"a\":\"1\",\"b\":\"2\"}\n\t ", "Pair", m).has_value());
  EXPECT_FALSE(read_record_text(R"({"a":"1","b":"2"}{})", "Pair", m).has_value());
  EXPECT_FALSE(read_record_text(R"({"a":"1","b":"2"} x)", "Pair", m).has_value());
  EXPECT_FALSE(read_record_text("", "Pair", m).has_value());
}

TEST(JsonReader, LenientHelpers) {
  // Here f is whole but a float, and big is 2^63, one past the signed 64-bit maximum; both make
  // lenient_i64 return the given default.
  const Json v = Json::parse(R"({"s":"t","e":"","n":5,"neg":-5,"f":12.0,"big":9223372036854775808,"b":true,"nul":null})");
  EXPECT_EQ(lenient_string(v, "s"), "t");
  // An empty string is present and of the right type, so it wins over the default.
  EXPECT_EQ(lenient_string(v, "e", "d"), "");
  EXPECT_EQ(lenient_string(v, "n", "d"), "d");
  EXPECT_EQ(lenient_string(v, "nul", "d"), "d");
  EXPECT_EQ(lenient_optional_string(v, "missing"), std::nullopt);
  EXPECT_EQ(lenient_i64(v, "n", 1), 5);
  EXPECT_EQ(lenient_i64(v, "neg", 1), -5);
  EXPECT_EQ(lenient_i64(v, "f", 1), 1);
  EXPECT_EQ(lenient_i64(v, "big", 1), 1);
  EXPECT_EQ(lenient_i64(v, "s", 1), 1);
  EXPECT_TRUE(lenient_bool(v, "b"));
  EXPECT_FALSE(lenient_bool(v, "s"));
  // Not an object: every key is missing.
  EXPECT_EQ(lenient_string(Json::parse("[1]"), "s", "d"), "d");
  EXPECT_EQ(lenient_i64(Json(nullptr), "n", 40), 40);
}

TEST(JsonReader, DumpNeverThrowsOnInvalidUtf8) {
  Json v = Json::object();
  // The literal is split because a hex escape swallows every hex digit after it, and b is one.
  // Byte FF cannot occur in UTF-8, so dump writes U+FFFD (EF BF BD) in its place.
  v["k"] = std::string("a\xff" "b");
  EXPECT_EQ(dump(v), "{\"k\":\"a\xEF\xBF\xBD" "b\"}");
  EXPECT_TRUE(parse_or_null("not json").is_null());
  EXPECT_FALSE(parse("{").has_value());
}

TEST(JsonReader, NestingPastTheLimitIsRefusedBeforeItIsBuilt) {
  auto nested = [](std::size_t levels, std::string_view open, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += open;
    for (std::size_t i = 0; i < levels; ++i) text += close;
    return text;
  };
  ASSERT_EQ(kMaxNesting, 64u);
  EXPECT_TRUE(parse(nested(64, "[", "]")).has_value());
  // Objects and arrays share one count: each unit opens two levels, so 32 units make exactly 64,
  // and the 33 units below make 66.
  EXPECT_TRUE(parse(nested(32, "{\"a\":[", "]}")).has_value());
  struct Case {
    std::string text;
    bool refused;
  };
  const Case cases[] = {
      {nested(65, "[", "]"), true},
      {nested(33, "{\"a\":[", "]}"), true},
      {nested(100'000, "[", "]"), true},
      {std::string(100'000, '{'), true},  // and not JSON at all
      // Brackets inside strings and escaped quotes do not count.
      {"[\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"]", false},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    // This compares the error kind, so an ordinary syntax error does not count as refused: the run
    // of opening braces must fail for its depth, not for being incomplete.
    EXPECT_EQ(!r.has_value() && r.error().has_kind(kTooDeep), c.refused) << c.text.substr(0, 40);
    if (c.refused && !r) {
      EXPECT_EQ(r.error().message, "JSON nested deeper than 64 levels");
    }
  }
  // Records read from text keep to it as well.
  std::string a;
  const Member members[] = {required("a", a)};
  // Member b is not in the list, but its value still counts towards the depth.
  auto record = read_record_text(R"({"a":"x","b":)" + nested(100, "[", "]") + "}", "R", members);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().message, "JSON nested deeper than 64 levels");
}

}  // namespace
}  // namespace orvek::json
