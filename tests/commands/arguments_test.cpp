// Reading command arguments: every refusal form, as one table of cases over the real command table.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "src/commands/arguments.hpp"
#include "src/commands/command_table.hpp"

namespace orvek::commands {
namespace {

// A row drives two readers: case_name builds the test's name from it, and RefusalOrAcceptance runs
// it. The fields point at string literals, which live as long as the program, so copies of a row
// held by the generator stay valid.
struct Case {
  const char* command;
  // Passed on as a C string, so a payload ends at its first zero byte. The raw rows therefore use
  // bytes such as \x01 and \x02.
  const char* payload;  // JSON text; not JSON at all for a raw payload
  const char* refusal;  // empty: accepted
};

// As ctest lists the case: the command and its payload.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.command << ' ' << ::testing::PrintToString(std::string(c.payload));
}

// Holds no state of its own, because read_arguments gets all it needs from the command's table row
// and the payload.
class ArgumentCases : public ::testing::TestWithParam<Case> {};

// "07_set_feature_refused_on": the row, the command, and whether it is accepted or which argument is refused
// ("bytes" for a raw payload).
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  const std::string_view refusal = info.param.refusal;
  std::string outcome = "accepted";
  if (!refusal.empty()) {
    // In "invalid args `on` for command ..." the first backtick is at 13 and the second at 16, so
    // the name starts at 14 and has 16 - 13 - 1 = 2 characters. The later pair around the command
    // name is not looked at.
    const auto open = refusal.find('`');
    // With no opening backtick, open is npos and open + 1 would wrap to 0, so npos is passed on
    // instead of searching again from the start.
    const auto close = open == std::string_view::npos ? open : refusal.find('`', open + 1);
    outcome = "refused_";
    // Refusals of a raw payload name the key without backticks, which is how they end up here as
    // "bytes". Both arms are string views, so the conditional has one type.
    outcome += close == std::string_view::npos ? std::string_view("bytes") : refusal.substr(open + 1, close - open - 1);
  }
  // The index keeps names unique, which GoogleTest requires: three set_feature rows end in
  // refused_on. It also means that a row inserted in the middle renames the ones after it, so a
  // test filter that spells out a full name has to follow.
  return fmt::format("{:02}_{}_{}", info.index, info.param.command, outcome);
}

TEST_P(ArgumentCases, RefusalOrAcceptance) {
  const Case& c = GetParam();
  // The declaration comes from the real table, so changing an argument's type or optionality there
  // shows up as a failing row here. The assertion below leaves the test before a null spec could
  // be dereferenced.
  const CommandSpec* spec = find_command(c.command);
  ASSERT_NE(spec, nullptr);
  auto args = read_arguments(spec->name, spec->args, Payload::from_text(c.payload));
  // The streamed text is evaluated only when the expectation fails, so error() is not called on an
  // accepted result.
  if (std::string_view(c.refusal).empty()) {
    EXPECT_TRUE(args.has_value()) << args.error().message;
  } else {
    // An assertion and not an expectation, because error() on the next line may be read only from
    // a result that holds one.
    ASSERT_FALSE(args.has_value());
    // The whole message is compared, so quotes, number formatting and the expected type's name are
    // all part of what is fixed here.
    EXPECT_EQ(args.error().message, c.refusal);
  }
}

// Two wordings separate the number rows: a value of the wrong kind is an "invalid type" (20.5 for
// u32), an integer out of range is an "invalid value" (-1, or 4294967296, one above the largest
// u32). A number written with a fraction or exponent counts as floating point even when it is
// whole, so 1e2 is refused and printed as 100.0. For an optional argument null and absence are
// both accepted, but a present value of the wrong type is still refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentCases,
    ::testing::Values(
        // missing, null and present
        Case{"start_session", "{}",
             "invalid args `targetLang` for command `start_session`: command start_session missing required key "
             "targetLang"},
        Case{"start_session", R"({"targetLang":null})",
             "invalid args `targetLang` for command `start_session`: invalid type: null, expected a string"},
        Case{"start_session", R"({"targetLang":"en","sourceLang":null,"presetId":null})", ""},
        Case{"start_session", R"({"targetLang":"en"})", ""},
        Case{"start_session", R"({"targetLang":5})",
             "invalid args `targetLang` for command `start_session`: invalid type: integer `5`, expected a string"},
        Case{"start_session", R"({"targetLang":"en","sourceLang":7})",
             "invalid args `sourceLang` for command `start_session`: invalid type: integer `7`, expected a string"},
        // booleans
        Case{"set_feature", R"({"name":"transcript","on":"yes"})",
             "invalid args `on` for command `set_feature`: invalid type: string \"yes\", expected a boolean"},
        Case{"set_feature", R"({"name":"transcript","on":null})",
             "invalid args `on` for command `set_feature`: invalid type: null, expected a boolean"},
        Case{"set_feature", R"({"name":"transcript","on":1})",
             "invalid args `on` for command `set_feature`: invalid type: integer `1`, expected a boolean"},
        // the first failing argument decides
        Case{"set_feature", R"({"name":5,"on":"yes"})",
             "invalid args `name` for command `set_feature`: invalid type: integer `5`, expected a string"},
        Case{"set_feature", R"({"on":"yes"})",
             "invalid args `name` for command `set_feature`: command set_feature missing required key name"},
        // unsigned 32-bit
        Case{"history_list", R"({"limit":20})", ""},
        Case{"history_list", R"({"limit":null,"cursor":null})", ""},
        Case{"history_list", R"({"limit":20.5})",
             "invalid args `limit` for command `history_list`: invalid type: floating point `20.5`, expected u32"},
        Case{"history_list", R"({"limit":-1})",
             "invalid args `limit` for command `history_list`: invalid value: integer `-1`, expected u32"},
        Case{"history_list", R"({"limit":4294967296})",
             "invalid args `limit` for command `history_list`: invalid value: integer `4294967296`, expected u32"},
        Case{"set_overlay_opacity", R"({"opacity":4294967295})", ""},
        Case{"set_overlay_opacity", R"({"opacity":0.85})",
             "invalid args `opacity` for command `set_overlay_opacity`: invalid type: floating point `0.85`, expected "
             "u32"},
        Case{"set_overlay_opacity", R"({"opacity":85.0})",
             "invalid args `opacity` for command `set_overlay_opacity`: invalid type: floating point `85.0`, expected "
             "u32"},
        Case{"set_overlay_opacity", R"({"opacity":1e2})",
             "invalid args `opacity` for command `set_overlay_opacity`: invalid type: floating point `100.0`, "
             "expected u32"},
        // signed 64-bit
        Case{"history_set_accepted", R"({"id":-9223372036854775808,"accepted":true})", ""},
        Case{"history_set_accepted", R"({"id":9223372036854775808,"accepted":true})",
             "invalid args `id` for command `history_set_accepted`: invalid value: integer `9223372036854775808`, "
             "expected i64"},
        Case{"history_set_accepted", R"({"id":"3","accepted":true})",
             "invalid args `id` for command `history_set_accepted`: invalid type: string \"3\", expected i64"},
        // extra keys are ignored; a command without arguments reads nothing
        Case{"stop_session", R"({"x":1})", ""},
        Case{"stop_session", "[1,2]", ""},
        Case{"stop_session", "\x01\x02 not json", ""},
        // an argument object that is not an object has no keys
        Case{"models_delete", "[\"tiny\"]",
             "invalid args `id` for command `models_delete`: command models_delete missing required key id"},
        // raw bytes
        Case{"models_delete", "\x01\x02 not json",
             "command models_delete expected a value for key id but the IPC call used a bytes payload"},
        Case{"history_list", "\x01",
             "command history_list expected a value for key limit but the IPC call used a bytes payload"},
        // records
        Case{"presets_save", R"({"preset":{"name":"Sales"}})", ""},
        Case{"presets_save", R"({"preset":{"name":"Sales","color":"red"}})", ""},
        Case{"presets_save", R"({"preset":{"goal":"x","role":"y"}})",
             "invalid args `preset` for command `presets_save`: missing field `name`"},
        Case{"presets_save", R"({"preset":{"name":"Sales","style":null}})",
             "invalid args `preset` for command `presets_save`: invalid type: null, expected a string"},
        Case{"presets_save", R"({"preset":{"name":"S","glossary":[{"term":"a","translation":"b","x":1},{"term":"c"}]}})",
             "invalid args `preset` for command `presets_save`: missing field `translation`"},
        Case{"presets_save", "{}",
             "invalid args `preset` for command `presets_save`: command presets_save missing required key preset"},
        Case{"presets_save", R"({"preset":"Sales"})",
             "invalid args `preset` for command `presets_save`: invalid type: string \"Sales\", expected struct "
             "Preset"},
        Case{"overlay_set_regions", R"({"rects":[{"x":10,"y":20.5,"w":100,"h":30}]})", ""},
        Case{"overlay_set_regions", R"({"rects":[]})", ""},
        Case{"overlay_set_regions", R"({"rects":[{"x":"10","y":0,"w":1,"h":1}]})",
             "invalid args `rects` for command `overlay_set_regions`: invalid type: string \"10\", expected f64"},
        Case{"overlay_set_regions", R"({"rects":[{"x":1,"y":0,"w":1}]})",
             "invalid args `rects` for command `overlay_set_regions`: missing field `h`"},
        Case{"overlay_set_regions", R"({"rects":{"x":1}})",
             "invalid args `rects` for command `overlay_set_regions`: invalid type: map, expected a sequence"},
        Case{"set_settings", R"({"settings":{}})", ""},
        Case{"set_settings", R"({"settings":null})",
             "invalid args `settings` for command `set_settings`: invalid type: null, expected struct Settings"},
        // optional JSON takes anything
        Case{"report_error", R"({"kind":"render","props":[1,{"a":null}]})", ""},
        Case{"report_error", R"({"kind":"render","props":"text","name":null})", ""}),
    case_name);

// The table above checks whether arguments are accepted; this checks what the accepted ones
// return. Each block reuses spec and args for another command, so the assertion on args has to
// come before its reads.
TEST(Arguments, ValuesReadAsDeclared) {
  const auto* spec = find_command("report_error");
  auto args = read_arguments(spec->name, spec->args,
                             Payload::from_text(R"({"props":{"b":1,"a":[true]},"kind":"render","name":null})"));
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(args->text("kind"), "render");
  // name is null in the payload and location is absent, and a command body sees no difference
  // between the two.
  EXPECT_EQ(args->opt_text("name"), std::nullopt);
  EXPECT_EQ(args->opt_text("location"), std::nullopt);
  ASSERT_TRUE(args->opt_json("props").has_value());
  // The inner braces around true build a one-element array, to match [true] in the payload.
  EXPECT_EQ(*args->opt_json("props"), (json::Json{{"b", 1}, {"a", {true}}}));

  spec = find_command("overlay_set_regions");
  args = read_arguments(spec->name, spec->args, Payload::from_text(R"({"rects":[{"x":10,"y":20.5,"w":100,"h":30}]})"));
  ASSERT_TRUE(args.has_value());
  // The expected values stand in the order x, y, w, h. 20.5 has to keep its fraction, while 10 is
  // written as an integer and still reads as a coordinate.
  EXPECT_EQ(args->rects("rects"), (std::vector<overlay::Rect>{{10, 20.5, 100, 30}}));

  spec = find_command("history_list");
  args = read_arguments(spec->name, spec->args, Payload::from_text(R"({"limit":20})"));
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(args->opt_unsigned32("limit"), 20u);
  EXPECT_EQ(args->opt_text("cursor"), std::nullopt);

  // An empty argument text counts as an empty object.
  EXPECT_FALSE(Payload::from_text("").raw);
}

TEST(Arguments, ABodyReadsOnlyWhatItsRowDeclares) {
  // The faults below rely on this row declaring targetLang as required text and sourceLang as
  // optional text.
  const auto* spec = find_command("start_session");
  auto args = read_arguments(spec->name, spec->args, Payload::from_text(R"({"targetLang":"en","sourceLang":"de"})"));
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(args->text("targetLang"), "en");
  EXPECT_EQ(args->opt_text("sourceLang"), "de");
  EXPECT_EQ(args->opt_text("presetId"), std::nullopt);

  // Pairs a read that must throw with its exact message. std::function gives the differently typed
  // lambdas one common type, so they fit in one array.
  struct Misread {
    std::function<void()> read;
    const char* fault;
  };
  // One entry for each kind of mismatch: an undeclared name, another type, a required read of an
  // optional argument, and an optional read of a required one. The lambdas capture args by
  // reference, so it must stay alive and unchanged until the loop has run them. The payload holds
  // both declared arguments, so it is the declaration and not a missing value that makes these
  // reads fail.
  const Misread misreads[] = {
      {[&] { (void)args->text("target_lang"); },
       "command start_session reads argument target_lang, which its table row does not declare"},
      {[&] { (void)args->boolean("targetLang"); },
       "command start_session reads argument targetLang as boolean, its table row declares text"},
      {[&] { (void)args->text("sourceLang"); },
       "command start_session reads argument sourceLang as text, its table row declares optional text"},
      {[&] { (void)args->opt_text("targetLang"); },
       "command start_session reads argument targetLang as optional text, its table row declares text"},
  };
  for (const auto& m : misreads) {
    try {
      m.read();
      // Reached when the read returned normally. It records the failure without leaving the loop,
      // so the remaining misreads are still tried.
      ADD_FAILURE() << "no fault for: " << m.fault;
    } catch (const std::logic_error& e) {
      // A misread is a mistake in the command body and not in what the page sent, hence an
      // exception where read_arguments returns an error. The string form of the check compares
      // characters; EXPECT_EQ on two char pointers would compare addresses.
      EXPECT_STREQ(e.what(), m.fault);
    }
  }
}

}  // namespace
}  // namespace orvek::commands
