/*
 * Pins down how the settings record is written and read. One writer gives the stored form with
 * sorted keys, the other the page form with keys in a fixed order, and a single reader takes both
 * back. The reader fills what is left out with defaults and refuses wrong types with exact error
 * texts, which the table lists case by case. The command argument goes through the same reader,
 * with its own wrapping of errors.
 */
#include "src/settings/settings.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace orvek::settings {
namespace {

Json parse(const char* text) { return Json::parse(text); }

// The stored form: keys are in alphabetical order at every level, whatever order the members are
// declared in. The two window rectangles are absent because they have no default.
constexpr const char* kDefaultStored =
    R"({"ai":{"autoSuggest":true,"sttMode":"auto","style":"short"},"autostart":false,"callDetection":"ask",)"
    R"("features":{"prompter":true,"prompterAuto":true,"recording":true,"transcript":true,"translation":true},)"
    R"("languages":{"source":"","target":"ru"},)"
    R"("overlay":{"autoHideSec":8,"fontSize":15,"mode":"stacked","opacity":85,"stealth":false,"theme":"dark"},)"
    R"("privacy":{"sendTranscriptForSummary":true,"telemetry":true}})";

// The page form holds the same values in a fixed order, starting with languages and ending with
// autostart. Text comparison makes that order part of the contract.
constexpr const char* kDefaultPage =
    R"({"languages":{"source":"","target":"ru"},)"
    R"("features":{"transcript":true,"translation":true,"prompter":true,"prompterAuto":true,"recording":true},)"
    R"("overlay":{"mode":"stacked","opacity":85,"fontSize":15,"autoHideSec":8,"theme":"dark","stealth":false},)"
    R"("ai":{"autoSuggest":true,"style":"short","sttMode":"auto"},)"
    R"("privacy":{"sendTranscriptForSummary":true,"telemetry":true},"callDetection":"ask","autostart":false})";

// A changed default or a new member alters both texts, so both constants have to be updated
// together.
TEST(SettingsWriters, DefaultRecordGoldenTexts) {
  const Settings s = Settings::defaults();
  EXPECT_EQ(json::dump(s.to_value()), kDefaultStored);
  EXPECT_EQ(s.serialize(), kDefaultPage);
  // A section written alone gives the same text as inside the whole record.
  EXPECT_EQ(s.features.serialize(),
            R"({"transcript":true,"translation":true,"prompter":true,"prompterAuto":true,"recording":true})");
}

TEST(SettingsWriters, RectanglesWrittenOnlyWhenPresent) {
  Settings s;
  // x and y are signed, so a window may lie left of or above the origin; width and height are
  // unsigned.
  s.overlay.bounds = Bounds{-100, 20, 800, 230};
  s.call_detection = CallDetection::Auto;
  EXPECT_EQ(json::dump(s.overlay.to_value()),
            R"({"autoHideSec":8,"bounds":{"height":230,"width":800,"x":-100,"y":20},"fontSize":15,)"
            R"("mode":"stacked","opacity":85,"stealth":false,"theme":"dark"})");
  const std::string page = s.serialize();
  // The page form puts the rectangle between theme and stealth with x first, while the stored form
  // above sorts it in after autoHideSec with height first.
  EXPECT_NE(page.find(R"("theme":"dark","bounds":{"x":-100,"y":20,"width":800,"height":230},"stealth":false)"),
            std::string::npos)
      << page;
  // A rectangle that is not set is left out altogether, not written as null.
  EXPECT_EQ(page.find("prompterBounds"), std::string::npos);
  EXPECT_NE(page.find(R"("callDetection":"auto")"), std::string::npos);

  // Both forms read back to the same record.
  s.overlay.prompter_bounds = Bounds{1, 2, 3, 4};
  // Values other than the defaults are needed here: a member the reader skipped would quietly take
  // its default and the comparison would still pass.
  s.languages.source = "en";
  s.privacy.telemetry = false;
  EXPECT_EQ(Settings::from_value(s.to_value()), s);
  EXPECT_EQ(Settings::from_value(Json::parse(s.serialize())), s);
}

// One row of the reader's table. The name becomes part of the test's name, so it must be unique
// and made of letters and digits.
struct ReadCase {
  const char* name;
  const char* input;
  // Empty when the record reads; otherwise the error text.
  std::string error;
  // Changes a default record into the expected one; left out, the row expects plain defaults.
  std::function<void(Settings&)> expected = [](Settings&) {};
};

// Found by googletest through the namespace of ReadCase; without it a failing row would be printed
// as raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class SettingsReader : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SettingsReader, Reads) {
  const auto& c = GetParam();
  auto r = Settings::from_value(parse(c.input));
  if (!c.error.empty()) {
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().message, c.error);
    // A refused input has no record to compare.
    return;
  }
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Starting from the defaults means the comparison also covers the members the row does not
  // mention, so a stray change to another section fails too.
  Settings expected;
  c.expected(expected);
  EXPECT_EQ(*r, expected) << r->serialize();
}

// Unknown keys are ignored, and keys differing in case count as unknown. Opacity takes the full
// unsigned 32-bit range, with no limit at 100: 4294967295 reads, 4294967296 and -1 do not, and
// 85.0 is refused although it is whole. Null means "not set" for a rectangle but is a type error
// for a section, string or boolean. A rectangle needs all four members, and the first missing one
// in the order x, y, width, height is named.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsReader,
    ::testing::Values(
        ReadCase{"Empty", "{}", ""},
        ReadCase{"OnlyUnknownKeys", R"({"extra": 1, "overlay": {"glow": true}})", ""},
        ReadCase{"OneOverlayMember", R"({"overlay": {"opacity": 70}})", "",
                 [](Settings& s) { s.overlay.opacity = 70; }},
        ReadCase{"KeysAreCaseSensitive", R"({"Overlay": {"opacity": 70}, "overlay": {"Opacity": 1}})", ""},
        ReadCase{"OpacityZero", R"({"overlay": {"opacity": 0}})", "", [](Settings& s) { s.overlay.opacity = 0; }},
        ReadCase{"OpacityMax", R"({"overlay": {"opacity": 4294967295}})", "",
                 [](Settings& s) { s.overlay.opacity = 4294967295u; }},
        ReadCase{"OpacityNegative", R"({"overlay": {"opacity": -1}})", "invalid value: integer `-1`, expected u32"},
        ReadCase{"OpacityFraction", R"({"overlay": {"opacity": 85.5}})",
                 "invalid type: floating point `85.5`, expected u32"},
        ReadCase{"OpacityWholeFloat", R"({"overlay": {"opacity": 85.0}})",
                 "invalid type: floating point `85.0`, expected u32"},
        ReadCase{"OpacityTooLarge", R"({"overlay": {"opacity": 4294967296}})",
                 "invalid value: integer `4294967296`, expected u32"},
        ReadCase{"BoundsNegativeX", R"({"overlay": {"bounds": {"x": -100, "y": 0, "width": 10, "height": 20}}})", "",
                 [](Settings& s) { s.overlay.bounds = Bounds{-100, 0, 10, 20}; }},
        ReadCase{"BoundsNegativeWidth", R"({"overlay": {"bounds": {"x": 0, "y": 0, "width": -1, "height": 20}}})",
                 "invalid value: integer `-1`, expected u32"},
        ReadCase{"BoundsXOutOfRange", R"({"overlay": {"bounds": [2147483648, 0, 1, 1]}})",
                 "invalid value: integer `2147483648`, expected i32"},
        ReadCase{"BoundsWithoutHeight", R"({"overlay": {"bounds": {"x": 0, "y": 0, "width": 10}}})",
                 "missing field `height`"},
        ReadCase{"BoundsFirstMissingNamed", R"({"overlay": {"prompterBounds": {"height": 1}}})", "missing field `x`"},
        ReadCase{"BoundsNull", R"({"overlay": {"bounds": null, "prompterBounds": null}})", ""},
        ReadCase{"BoundsArray", R"({"overlay": {"prompterBounds": [1, -2, 3, 4]}})", "",
                 [](Settings& s) { s.overlay.prompter_bounds = Bounds{1, -2, 3, 4}; }},
        ReadCase{"BoundsShortArray", R"({"overlay": {"bounds": [1, 2, 3]}})",
                 "invalid length 3, expected struct Bounds with 4 elements"},
        ReadCase{"BoundsNotARecord", R"({"overlay": {"bounds": "0,0,1,1"}})",
                 "invalid type: string \"0,0,1,1\", expected struct Bounds"},
        ReadCase{"CallDetectionUnitObject", R"({"callDetection": {"auto": null}})", "",
                 [](Settings& s) { s.call_detection = CallDetection::Auto; }},
        ReadCase{"CallDetectionOff", R"({"callDetection": "off"})", "",
                 [](Settings& s) { s.call_detection = CallDetection::Off; }},
        ReadCase{"CallDetectionCapital", R"({"callDetection": "Ask"})",
                 "unknown variant `Ask`, expected one of `off`, `ask`, `auto`"},
        ReadCase{"CallDetectionValueNotNull", R"({"callDetection": {"ask": true}})",
                 "invalid type: boolean `true`, expected unit variant"},
        ReadCase{"CallDetectionEmptyObject", R"({"callDetection": {}})",
                 "invalid value: map, expected map with a single key"},
        ReadCase{"CallDetectionTwoKeys", R"({"callDetection": {"ask": null, "off": null}})",
                 "invalid value: map, expected map with a single key"},
        ReadCase{"CallDetectionNumber", R"({"callDetection": 1})",
                 "invalid type: integer `1`, expected string or map"},
        ReadCase{"AutostartString", R"({"autostart": "true"})",
                 "invalid type: string \"true\", expected a boolean"},
        ReadCase{"AutostartNull", R"({"autostart": null})", "invalid type: null, expected a boolean"},
        ReadCase{"LanguageNull", R"({"languages": {"source": null}})", "invalid type: null, expected a string"},
        ReadCase{"LanguagesEmpty", R"({"languages": {}})", ""},
        ReadCase{"SectionAsArray", R"({"languages": ["en", "de"], "privacy": [false]})", "",
                 [](Settings& s) {
                   // Sections may come as arrays, filled by position: source, then target.
                   s.languages = {"en", "de"};
                   // A short section array is accepted: [false] sets the first privacy member and
                   // telemetry keeps its default. Rectangles are stricter, since three of four
                   // numbers are an error. Too many elements are refused as well, as with four for
                   // ai's three members.
                   s.privacy.send_transcript_for_summary = false;
                 }},
        ReadCase{"SectionArrayTooLong", R"({"ai": [true, "short", "auto", 1]})",
                 "invalid length 4, expected fewer elements in array"},
        ReadCase{"WholeRecordAsArray", R"([{"target": "en"}, {}, {}, {}, {}, "off"])", "",
                 [](Settings& s) {
                   // The whole record by position follows the page order: languages, features,
                   // overlay, ai, privacy, callDetection. The seventh, autostart, is missing and
                   // stays at its default; the empty objects leave their sections at the defaults.
                   s.languages.target = "en";
                   s.call_detection = CallDetection::Off;
                 }},
        ReadCase{"RecordNotAnObject", "42", "invalid type: integer `42`, expected struct Settings"},
        ReadCase{"SectionNotAnObject", R"({"overlay": true})",
                 "invalid type: boolean `true`, expected struct Overlay"},
        ReadCase{"SectionNull", R"({"features": null})", "invalid type: null, expected struct Features"},
        ReadCase{"FreeTextKeptUnchecked", R"({"overlay": {"mode": "", "theme": "neon"}, "ai": {"style": "😀"}})", "",
                 [](Settings& s) {
                   // Mode, theme and style are plain strings to the reader, so an empty or unknown
                   // value is kept as it is. Call detection differs: it must be exactly one of its
                   // three lower-case names.
                   s.overlay.mode = "";
                   s.overlay.theme = "neon";
                   s.ai.style = "😀";
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// The command's argument is an object holding the record under "settings". A missing key has an
// error text of its own; a record that cannot be read gives the reader's text behind a prefix
// naming the argument and the command.
TEST(SetSettingsArgument, WholeRecordOrCommandRejection) {
  // The given record replaces the whole, it is not merged into current settings: sending just
  // features.recording puts the other sections back to their defaults.
  auto only_features = Settings::from_command_arg(parse(R"({"settings": {"features": {"recording": false}}})"));
  ASSERT_TRUE(only_features.has_value());
  Settings expected;
  expected.features.recording = false;
  EXPECT_EQ(*only_features, expected) << "every section left out takes its default";

  auto missing = Settings::from_command_arg(parse(R"({"other": {}})"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "command set_settings missing required key settings");

  auto invalid = Settings::from_command_arg(parse(R"({"settings": {"autostart": "true"}})"));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message,
            "invalid args `settings` for command `set_settings`: invalid type: string \"true\", expected a boolean");

  // A null value counts as present, so it is reported as a wrong type and not as a missing key.
  auto null_arg = Settings::from_command_arg(parse(R"({"settings": null})"));
  ASSERT_FALSE(null_arg.has_value());
  EXPECT_EQ(null_arg.error().message,
            "invalid args `settings` for command `set_settings`: invalid type: null, expected struct Settings");
}

}  // namespace
}  // namespace orvek::settings
