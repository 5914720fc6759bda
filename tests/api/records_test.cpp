// Service records: strict readers' texts, lenient readers' defaults, and the written forms.

#include <gtest/gtest.h>

#include "src/api/records.hpp"

namespace orvek::api {
namespace {

// Each strict reader against the same kinds of fault: missing, wrong type, null, array too short or too long.
TEST(Records, StrictReaderTexts) {
  struct Case {
    const char* record;
    const char* input;
    const char* error;  // nullptr: reads
  };
  // The number in a too-short message is the index of the first required member the array does not
  // reach, not always the array's size. For Preset, `[]` gives 1: id at index 0 may be absent, and
  // name at index 1 is the first that may not. `["id"]` stops at the same place. When an array is
  // too long, the number is its real size, such as 11 for the ten members of Preset.
  const Case cases[] = {
      // MeetingResp
      {"meeting", R"({"meeting_id":"m","ws_url":"w"})", "missing field `ws_token`"},
      {"meeting", R"(["m","w","t"])", nullptr},
      {"meeting", R"({"meeting_id":"m","ws_url":"w","ws_token":"t","extra":[1]})", nullptr},
      {"meeting", R"(5)", "invalid type: integer `5`, expected struct MeetingResp"},
      {"meeting", R"(["m","w"])", "invalid length 2, expected struct MeetingResp with 3 elements"},
      {"meeting", R"(["m","w","t","x"])", "invalid length 4, expected fewer elements in array"},
      {"meeting", R"({"meeting_id":null,"ws_url":"w","ws_token":"t"})", "invalid type: null, expected a string"},
      // GlossaryEntry
      {"glossary", R"({"term":"a"})", "missing field `translation`"},
      {"glossary", R"(["a"])", "invalid length 1, expected struct GlossaryEntry with 2 elements"},
      {"glossary", R"(["a","b","c"])", "invalid length 3, expected fewer elements in array"},
      {"glossary", R"({"term":"a","translation":1.5})", "invalid type: floating point `1.5`, expected a string"},
      {"glossary", R"({"term":"a","translation":"b","note":"x"})", nullptr},
      // Preset (page form)
      {"preset", R"({"name":"n"})", nullptr},
      {"preset", R"({})", "missing field `name`"},
      {"preset", R"({"id":"1","goal":"g","role":"r","about":"a","style":"s","counterpartLang":"en","glossary":[],"instructions":"i","updatedAt":"u"})",
       "missing field `name`"},
      {"preset", R"([])", "invalid length 1, expected struct Preset with 10 elements"},
      {"preset", R"(["id"])", "invalid length 1, expected struct Preset with 10 elements"},
      {"preset", R"(["id","name"])", nullptr},
      {"preset", R"(["","n","","","","","",[],"","",""])", "invalid length 11, expected fewer elements in array"},
      {"preset", R"({"name":"n","goal":null})", "invalid type: null, expected a string"},
      {"preset", R"({"name":"n","style":null})", "invalid type: null, expected a string"},
      {"preset", R"({"name":"n","color":"red"})", nullptr},
      {"preset", R"({"name":"n","glossary":{}})", "invalid type: map, expected a sequence"},
      {"preset", R"({"name":"n","glossary":[{"term":"a","translation":"b"},{"term":"c"}]})",
       "missing field `translation`"},
      {"preset", R"(true)", "invalid type: boolean `true`, expected struct Preset"},
  };
  for (const auto& c : cases) {
    const Json v = Json::parse(c.input);
    // The three readers return different result types, so just the error is carried out of the
    // branches and one set of checks serves them all.
    std::optional<Error> err;
    const std::string record = c.record;
    if (record == "meeting") {
      if (auto r = MeetingResp::from_value(v); !r) err = r.error();
    } else if (record == "glossary") {
      // The last branch takes any other word, so a misspelled record name in the table would be
      // tested as a Preset.
      if (auto r = GlossaryEntry::from_value(v); !r) err = r.error();
    } else {
      if (auto r = Preset::from_value(v); !r) err = r.error();
    }
    if (c.error == nullptr) {
      // err->message is evaluated only on failure, when err does hold an error.
      EXPECT_FALSE(err.has_value()) << c.input << ": " << err->message;
    } else {
      ASSERT_TRUE(err.has_value()) << c.input;
      EXPECT_EQ(err->message, c.error) << c.input;
    }
  }
}

TEST(Records, StrictReadersFillTheRecord) {
  // A repeated key inside a parsed value keeps its last value.
  auto m = MeetingResp::from_value(Json::parse(R"({"meeting_id":"a","meeting_id":"b","ws_url":"w","ws_token":"t"})"));
  EXPECT_EQ(m.value(), (MeetingResp{"b", "w", "t"}));

  // The array form also works inside itself: the glossary entry is given as `["t","tr"]` and not
  // as an object.
  auto p = Preset::from_value(Json::parse(R"(["i","n","g","r","a","s","en",[["t","tr"]],"ins","u"])")).value();
  EXPECT_EQ(p, (Preset{"i", "n", "g", "r", "a", "s", "en", {{"t", "tr"}}, "ins", "u"}));
  auto only_name = Preset::from_value(Json::parse(R"({"name":"n"})")).value();
  // Members absent from the input keep what a default-built Preset holds. This includes style,
  // which the strict reader does not set to short as the service reader does.
  Preset want;
  want.name = "n";
  EXPECT_EQ(only_name, want);
}

// Stored tokens are read from text, so the record rules for text apply: a repeated member is an
// error here, while the readers of parsed values take the last one. Objects and arrays are both
// accepted, and unknown members are ignored.
TEST(Records, TokensFromStoredText) {
  EXPECT_EQ(Tokens::from_map(R"({"access":"a","refresh":"r"})").value(), (Tokens{"a", "r"}));
  EXPECT_EQ(Tokens::from_map("{\"access\":\"a\",\"refresh\":\"r\"}\n").value(), (Tokens{"a", "r"}));
  EXPECT_EQ(Tokens::from_map(R"(["a","r"])").value(), (Tokens{"a", "r"}));
  EXPECT_EQ(Tokens::from_map(R"({"access":"a","refresh":"r","x":1})").value(), (Tokens{"a", "r"}));
  EXPECT_EQ(Tokens::from_map(R"({"access":"a"})").error().message, "missing field `refresh`");
  EXPECT_EQ(Tokens::from_map(R"({"access":"a","access":"b","refresh":"r"})").error().message,
            "duplicate field `access`");
  EXPECT_EQ(Tokens::from_map(R"({"access":"a","refresh":"r","refresh":"s"})").error().message,
            "duplicate field `refresh`");
  EXPECT_EQ(Tokens::from_map(R"(["a"])").error().message, "invalid length 1, expected struct Tokens with 2 elements");
  EXPECT_EQ(Tokens::from_map(R"("a")").error().message, "invalid type: string \"a\", expected struct Tokens");
  EXPECT_FALSE(Tokens::from_map(R"({"access":"a","refresh":"r"}{})").has_value());
  EXPECT_FALSE(Tokens::from_map("").has_value());
  // Written with access first, compact; reads back.
  Tokens t{"a\"1", "r"};
  EXPECT_EQ(t.to_json(), R"({"access":"a\"1","refresh":"r"})");
  EXPECT_EQ(Tokens::from_map(t.to_json()).value(), t);
}

TEST(Records, ServicePresetIsReadLeniently) {
  Preset defaults;
  // When the service gives no usable style, the reader fills in short, so the expected record
  // differs from a default-built one in this field. A value that is not an object is treated like
  // an empty object.
  defaults.style = "short";
  EXPECT_EQ(Preset::from_server_json(Json::object()), defaults);
  EXPECT_EQ(Preset::from_server_json(Json(5)), defaults);

  // Only the exact word concise is translated to short. Other strings pass unchanged, including
  // the empty one and the capitalised Concise, while a number counts as no style at all.
  const std::pair<const char*, const char*> styles[] = {
      {R"({"style":"concise"})", "short"}, {R"({"style":"formal"})", "formal"},
      {R"({"style":""})", ""},             {R"({"style":3})", "short"},
      {R"({"style":"Concise"})", "Concise"}};
  for (const auto& [in, want] : styles) EXPECT_EQ(Preset::from_server_json(Json::parse(in)).style, want) << in;

  // Some service names differ from the record's: my_role fills role, counterpart fills about and
  // source_lang fills counterpartLang. The service's own role key is ignored, so role ends as r.
  // There is no style in the input, hence short in the result.
  auto full = Preset::from_server_json(Json::parse(
      R"({"id":"p","name":"n","goal":"g","my_role":"r","counterpart":"c","source_lang":"de","instructions":"i",
          "updated_at":"u","role":"ignored","glossary":[["t","tr"]]})"));
  EXPECT_EQ(full, (Preset{"p", "n", "g", "r", "c", "short", "de", {{"t", "tr"}}, "i", "u"}));

  // One failing entry drops the whole glossary.
  auto bad = Preset::from_server_json(Json::parse(R"({"glossary":[{"term":"a","translation":"b"},{"term":"c"}]})"));
  EXPECT_TRUE(bad.glossary.empty());
  EXPECT_TRUE(Preset::from_server_json(Json::parse(R"({"glossary":"x","name":7})")).glossary.empty());
}

TEST(Records, ServiceDocumentIsReadLeniently) {
  // A numeric id is not usable, so file_id takes its place. The size 12.0 is a float and falls
  // back to 0 although it is whole.
  auto f = PresetFile::from_server_json(Json::parse(R"({"id":1,"file_id":"f","size":12.0})"));
  EXPECT_EQ(f.id, "f");
  EXPECT_EQ(f.size, 0);
  EXPECT_EQ(f.status, "processing");
  EXPECT_EQ(f.reason, std::nullopt);
  // With a string id present, file_id is not consulted. Negative sizes are kept as they come.
  auto g = PresetFile::from_server_json(Json::parse(R"({"id":"i","file_id":"f","size":-5,"status":"ready","reason":"r"})"));
  EXPECT_EQ(g, (PresetFile{"i", "", "", -5, "ready", "r"}));
  EXPECT_EQ(PresetFile::from_server_json(Json(nullptr)), PresetFile{});
}

TEST(Records, PageFormsKeepDeclarationOrder) {
  // An absent periodEnd is written as null, so the key is present either way.
  EXPECT_EQ((Me{}).to_json_vec(), R"({"email":"","plan":"free","minutesUsed":0,"minutesLimit":40,"periodEnd":null})");
  EXPECT_EQ((Me{"e", "pro", -1, 100, "2025-01-01"}).to_json_vec(),
            R"({"email":"e","plan":"pro","minutesUsed":-1,"minutesLimit":100,"periodEnd":"2025-01-01"})");
  // The same record through to_value comes out with its keys in alphabetical order, minutesLimit
  // before minutesUsed. Callers that need declaration order must use to_json_vec.
  EXPECT_EQ(json::dump((Me{}).to_value()),
            R"({"email":"","minutesLimit":40,"minutesUsed":0,"periodEnd":null,"plan":"free"})");
  EXPECT_EQ((Preset{"i", "n", "g", "r", "a", "s", "en", {{"t", "tr"}}, "ins", "u"}).to_json_vec(),
            R"({"id":"i","name":"n","goal":"g","role":"r","about":"a","style":"s","counterpartLang":"en",)"
            R"("glossary":[{"term":"t","translation":"tr"}],"instructions":"ins","updatedAt":"u"})");
  // Unlike periodEnd, an absent reason leaves the key out altogether.
  EXPECT_EQ((PresetFile{"i", "f.md", "text/markdown", -3, "ready", std::nullopt}).to_json_vec(),
            R"({"id":"i","filename":"f.md","mime":"text/markdown","size":-3,"status":"ready"})");
  EXPECT_EQ((PresetFile{"i", "f", "m", 1, "failed", "too big"}).to_json_vec(),
            R"({"id":"i","filename":"f","mime":"m","size":1,"status":"failed","reason":"too big"})");
  EXPECT_EQ((ProviderKey{"openai", "sk-…1234", true, false, "t"}).to_json_vec(),
            R"({"provider":"openai","hint":"sk-…1234","proxy":true,"local":false,"updatedAt":"t"})");
  EXPECT_EQ((AuthProviders{true, false}).to_json_vec(), R"({"google":true,"apple":false})");
}

TEST(Records, ServiceFormsAreSortedValues) {
  EXPECT_EQ(json::dump((TranscriptLine{"mic", "hi", 10, 20}).serialize()),
            R"({"channel":"mic","t_end_ms":20,"t_start_ms":10,"text":"hi"})");
  EXPECT_EQ(json::dump(transcript_to_value({})), "[]");
  EXPECT_EQ(json::dump(glossary_to_value({{"a", "b"}})), R"([{"term":"a","translation":"b"}])");

  // This is the way back to the service's words. friendly, detailed and formal pass through, and
  // anything else becomes concise, including the empty string and Formal with a capital. A style
  // that was read leniently therefore may not go back as it came.
  const std::pair<const char*, const char*> styles[] = {{"short", "concise"},   {"Formal", "concise"},
                                                        {"", "concise"},        {"friendly", "friendly"},
                                                        {"detailed", "detailed"}, {"formal", "formal"}};
  for (const auto& [in, want] : styles) EXPECT_EQ(style_for_service(in), want) << in;

  // The body reverses the renaming done on reading: about goes out as counterpart, role as my_role
  // and counterpartLang as source_lang. id and updatedAt are left out, and short is sent as
  // concise.
  Preset p{"id", "n", "g", "r", "a", "short", "en", {{"t", "tr"}}, "i", "u"};
  EXPECT_EQ(json::dump(p.to_service_body()),
            R"({"counterpart":"a","glossary":[{"term":"t","translation":"tr"}],"goal":"g","instructions":"i",)"
            R"("my_role":"r","name":"n","source_lang":"en","style":"concise"})");
}

TEST(Records, PresetCommandArgument) {
  EXPECT_EQ(Preset::from_command_arg(Json::parse(R"({"preset":{"name":"n"}})")).value().name, "n");
  // A fault inside the preset is the strict reader's own text behind a prefix that names the
  // argument and the command. A missing preset key has a different text, since no reader runs.
  EXPECT_EQ(Preset::from_command_arg(Json::parse(R"({"preset":{}})")).error().message,
            "invalid args `preset` for command `presets_save`: missing field `name`");
  EXPECT_EQ(Preset::from_command_arg(Json::object()).error().message,
            "command presets_save missing required key preset");
}

TEST(Records, MeetingEndAnswer) {
  EXPECT_EQ(MeetingEndResp::from_server_json(Json(nullptr)), MeetingEndResp{});
  // Each member falls back on its own: 3.0 is a float and gives 0 minutes while the summary is
  // kept, and in the next case a numeric summary becomes empty while 7 is kept.
  EXPECT_EQ(MeetingEndResp::from_server_json(Json::parse(R"({"summary":"s","minutes_billed":3.0})")),
            (MeetingEndResp{"s", 0}));
  EXPECT_EQ(MeetingEndResp::from_server_json(Json::parse(R"({"summary":1,"minutes_billed":7})")),
            (MeetingEndResp{"", 7}));
  // Adding context must not hide the kind of the error, so the check still recognises it after the
  // wrapping.
  EXPECT_TRUE(is_rate_limited(rate_limited().context("POST /support/tickets")));
  EXPECT_EQ(rate_limited().message, "rate limited");
}

}  // namespace
}  // namespace orvek::api
