/*
 * Pins which telemetry properties are let in and in what form. String values become machine
 * tokens, keys must be on an allowlist, and a refused key or string leaves a log line that names
 * the key. Most tests fill a Properties map through the add functions and read it back directly or
 * as JSON; the last one goes from parsed JSON to a map. Tests that count log lines create a
 * Capture and set the level to Trace first, since the drops are logged at Debug.
 */
#include "src/telemetry/events.hpp"

#include "livecore/log.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvek::telemetry {
namespace {

using livecore::log::Capture;
using livecore::log::Level;

// Log lookups pass both the message and this target, so these strings have to change together with
// those the telemetry code logs.
constexpr std::string_view kTarget = "orvek_desktop_lib::telemetry::events";
constexpr std::string_view kNotListed = "telemetry: property dropped (not on the allowlist)";
constexpr std::string_view kNotToken = "telemetry: property dropped (not a machine token)";

TEST(MachineToken, NormalisesOrRefuses) {
  // The longest accepted token has 32 characters: this string passes, and with one more "a" it
  // gives nullopt.
  const std::string token32(32, 'a');
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"ERR_MIC-1.2:X", "err_mic-1.2:x"},
      {"  Google\n", "google"},
      {token32, token32},
      {token32 + "a", std::nullopt},
      {"\t" + token32 + "\u3000", token32},  // white space does not count toward the limit
      {"\u00a0ok\u2029", "ok"},
      {"Mic Busy", std::nullopt},  // inner space
      {"\u00c9", std::nullopt},
      {"na\u00efve", std::nullopt},
      {"", std::nullopt},
      {" \t\r\n", std::nullopt},
      {"ok\u200b", std::nullopt},  // zero width space is not white space
      {"a/b", std::nullopt},
      {"a%b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(machine_token(c.in), c.out) << c.in;
}

TEST(AddProperty, AllowListIsExactAndLogsOnlyTheKey) {
  Capture cap;
  livecore::log::set_level(Level::Trace);
  Properties p;
  EXPECT_TRUE(add_property(p, "plan", std::string("Pro")));
  // Keys are matched as given, without the trimming and lower-casing that turns the value "Pro"
  // into "pro". "component" is well formed and still refused.
  for (std::string_view key : {"Plan", " plan", "", "component"}) {
    EXPECT_FALSE(add_property(p, key, std::string("secret value"))) << key;
  }
  EXPECT_EQ(p.size(), 1u);
  EXPECT_EQ(std::get<std::string>(p.at("plan")), "pro");
  const auto dropped = cap.find(kNotListed, kTarget);
  // One record for each refused key, in loop order, so index 1 is " plan" with its leading space
  // kept.
  ASSERT_EQ(dropped.size(), 4u);
  EXPECT_EQ(dropped[1].field("key"), " plan");
  EXPECT_EQ(dropped[1].level, Level::Debug);
  EXPECT_EQ(cap.count(kNotToken, kTarget), 0u);  // a key off the list is never asked for its value
  for (const auto& r : cap.records()) {
    for (const auto& f : r.fields) EXPECT_EQ(f.value.find("secret"), std::string::npos);
  }
  // Every listed key is accepted.
  for (std::string_view key : PROPERTY_ALLOWLIST) EXPECT_TRUE(add_property(p, key, true)) << key;
  // "plan" was already in the map and is overwritten, so the size is the number of distinct listed
  // keys. A change to the allowlist has to change this number.
  EXPECT_EQ(p.size(), 24u);
}

TEST(AddProperty, ValueRules) {
  Capture cap;
  livecore::log::set_level(Level::Trace);
  Properties p;
  add_string_property(p, "reason", "timeout");
  EXPECT_FALSE(add_property(p, "reason", std::string("Mic Busy")));
  EXPECT_EQ(std::get<std::string>(p.at("reason")), "timeout");  // the earlier value stays
  EXPECT_EQ(cap.find(kNotToken, kTarget).at(0).field("key"), "reason");

  // Forgets the refusal of "Mic Busy", so that the empty record list below speaks for the floats
  // alone.
  cap.clear();
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(add_property(p, "level_db", bad));
  }
  EXPECT_FALSE(p.contains("level_db"));
  EXPECT_TRUE(cap.records().empty());  // non-finite floats leave no line
  // -0.0 == 0.0 holds, so only the sign bit can show that the sign was kept.
  EXPECT_TRUE(add_property(p, "level_db", -0.0));
  EXPECT_TRUE(std::signbit(std::get<double>(p.at("level_db"))));
  EXPECT_TRUE(add_property(p, "level_db", std::numeric_limits<double>::max()));
  EXPECT_TRUE(add_property(p, "level_db", std::numeric_limits<double>::denorm_min()));

  add_int_property(p, "utterances", std::numeric_limits<std::int64_t>::min());
  add_int_property(p, "minutes_left", std::numeric_limits<std::int64_t>::max());
  // The inner call returns the same map, which lets calls be chained; the second value replaces
  // the first.
  add_string_property(add_string_property(p, "kind", "a"), "kind", "b");
  add_bool_property(p, "ok", false);
  const auto json = properties_to_json(p).dump();
  // The exact digits show that integers do not pass through double, where the maximum would round
  // to 9223372036854775808.
  EXPECT_NE(json.find("\"utterances\":-9223372036854775808"), std::string::npos);
  EXPECT_NE(json.find("\"minutes_left\":9223372036854775807"), std::string::npos);
  EXPECT_EQ(std::get<std::string>(p.at("kind")), "b");
}

TEST(MergeProperties, SecondMapWinsAndStaysUnchanged) {
  Properties first;
  add_string_property(first, "kind", "panic");
  add_string_property(first, "reason", "str");
  Properties second;
  add_string_property(second, "reason", "other_1");
  add_bool_property(second, "ok", true);
  const Properties before = second;
  const Properties merged = merge_properties(first, second);
  // "kind" survives from the first map, "ok" comes from the second, and "reason", present in both,
  // takes the second map's value.
  EXPECT_EQ(properties_to_json(merged).dump(), R"({"kind":"panic","ok":true,"reason":"other_1"})");
  EXPECT_EQ(second, before);
}

TEST(PropertiesFromJson, KindsAndDrops) {
  for (const char* not_object : {"[1,2]", "\"ok\"", "3", "null"}) {
    EXPECT_TRUE(properties_from_json(nlohmann::json::parse(not_object)).empty()) << not_object;
  }
  Capture cap;
  livecore::log::set_level(Level::Trace);
  // Of eight keys four are kept. "reason" and "Platform" are dropped with a line each, while null
  // and the array are dropped silently.
  const auto props = properties_from_json(nlohmann::json::parse(
      R"({"ok":true,"level_db":-12.5,"minutes_left":18446744073709551615,"reason":"Mic Busy",
          "kind":null,"surface":[1],"granted":1,"Platform":"x"})"));
  ASSERT_EQ(props.size(), 4u);
  // The number 1 stays an integer and is not read as a boolean.
  EXPECT_EQ(std::get<std::int64_t>(props.at("granted")), 1);
  EXPECT_EQ(std::get<double>(props.at("level_db")), -12.5);
  // 2^64 - 1 does not fit in int64, so it is kept as a double, which rounds it to 2^64.
  EXPECT_EQ(std::get<double>(props.at("minutes_left")), 18446744073709551616.0);
  EXPECT_TRUE(std::get<bool>(props.at("ok")));
  ASSERT_EQ(cap.count(kNotToken, kTarget), 1u);
  EXPECT_EQ(cap.find(kNotToken, kTarget)[0].field("key"), "reason");
  ASSERT_EQ(cap.count(kNotListed, kTarget), 1u);
  EXPECT_EQ(cap.find(kNotListed, kTarget)[0].field("key"), "Platform");
  EXPECT_EQ(cap.records().size(), 2u);  // nothing for kind or surface
}

}  // namespace
}  // namespace orvek::telemetry
