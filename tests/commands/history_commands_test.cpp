// The history screen's commands through the router, over a history database in a temporary folder.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "src/history/history.hpp"
#include "support/temp_dir.hpp"

namespace orvek::commands {
namespace {

using nlohmann::json;
using orvek::testing::TempDir;
using testing::ok;
using testing::refused;

// Three meetings: m1 ended with a summary, m2 still running without any text, m3 the newest, plus m0 starting at
// the same time as m1 but stored later.
constexpr const char* kSeed = R"(
INSERT INTO meetings(id, started_at, ended_at, duration_sec, source_lang, target_lang, preset_name, summary) VALUES
  ('m1', '2026-01-01T10:00:00+00:00', '2026-01-01T10:30:00+00:00', 1800, 'en', 'ru', 'Sales', '## Deal closed
more'),
  ('m2', '2026-01-02T10:00:00+00:00', NULL, 0, '', 'de', '', ''),
  ('m3', '2026-01-03T10:00:00+00:00', NULL, 0, '', 'en', '', ''),
  ('m0', '2026-01-01T10:00:00+00:00', NULL, 0, '', 'en', '', '');
INSERT INTO utterances(id, meeting_id, utterance_id, speaker, ord, channel, t_start_ms, t_end_ms, original, translation) VALUES
  (11, 'm1', 'u1', 'S1', 1, 'speaker', 0, 900, 'price of the licence', 'цена лицензии'),
  (12, 'm1', 'u2', '', 2, 'mic', 1000, 1800, 'the price is fine', ''),
  (31, 'm3', 'u1', '', 1, 'speaker', 5, 10, 'prices went up', '');
INSERT INTO suggestions(id, meeting_id, utterance_id, text_target, text_native, accepted) VALUES
  (7, 'm1', 11, 'Ask for a discount', 'Попросите скидку', 0),
  (8, 'm1', NULL, 'Thank them', '', 1);
)";

// Each test gets its own folder, application and seeded database. The folder is declared before
// the application, so it is destroyed after it and outlives the fixture's hold on the database
// inside.
struct HistoryCommands : ::testing::Test {
  TempDir dir;
  testing::AppFixture f;

  void SetUp() override {
    auto opened = history::history_open(dir / "history.db");
    ASSERT_TRUE(opened) << opened.error().message;
    // Replaces the in-memory history that the application fixture installed. This has to happen
    // before the first command, or that command would work on the empty store.
    f.state->history = *opened;
    auto seeded = f.state->history->with_connection([](history::Connection& c) { return c.execute_batch(kSeed); });
    // A fatal failure in SetUp skips the test body, so no test runs on a half-filled database.
    ASSERT_TRUE(seeded) << seeded.error().message;
  }

  // Keeps the order of the answer, which the paging tests compare.
  std::vector<std::string> ids(const std::string& answer_json) {
    std::vector<std::string> out;
    for (const auto& item : json::parse(answer_json)) out.push_back(item["id"]);
    return out;
  }
  std::vector<std::string> list(const std::string& args) {
    auto answer = f.call("history_list", args);
    EXPECT_TRUE(answer.ok) << answer.text;
    // A refusal carries plain text instead of JSON, so it is not parsed; the failure is already
    // recorded and an empty list is returned.
    return answer.ok ? ids(answer.text) : std::vector<std::string>{};
  }
};

TEST_F(HistoryCommands, ListPagesAndLimits) {
  // Newest start first. m0 and m1 start at the same moment, and the one stored later comes first.
  EXPECT_EQ(list("{}"), (std::vector<std::string>{"m3", "m2", "m0", "m1"}));
  // m3 has no summary, so its firstLine comes from its first utterance.
  EXPECT_EQ(f.call("history_list", R"({"limit":1})"),
            ok(R"([{"id":"m3","startedAt":"2026-01-03T10:00:00+00:00","endedAt":null,"durationSec":0,)"
               R"("langs":{"source":"","target":"en"},"presetName":"","summary":"","firstLine":"prices went up"}])"));
  // A limit of 0 is raised to 1 rather than giving an empty page or lifting the limit.
  EXPECT_EQ(list(R"({"limit":0})"), (std::vector<std::string>{"m3"}));
  EXPECT_EQ(list(R"({"limit":1000,"cursor":null})"), (std::vector<std::string>{"m3", "m2", "m0", "m1"}));
  // The cursor is the last start shown; a meeting starting exactly then is not listed again.
  EXPECT_EQ(list(R"({"limit":2,"cursor":"2026-01-02T10:00:00+00:00"})"), (std::vector<std::string>{"m0", "m1"}));
  // Only meetings that started strictly before the cursor are listed, and nothing is older than m0
  // and m1.
  EXPECT_EQ(list(R"({"cursor":"2026-01-01T10:00:00+00:00"})"), std::vector<std::string>{});
  // Negative, fractional, one past the largest 32-bit unsigned value, and a number sent as a
  // string: each is refused rather than clamped or converted.
  for (const char* bad : {R"({"limit":-1})", R"({"limit":2.5})", R"({"limit":4294967296})", R"({"limit":"5"})"}) {
    auto answer = f.call("history_list", bad);
    EXPECT_FALSE(answer.ok) << bad;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test;
    // the reason after the colon is left open.
    EXPECT_EQ(answer.text.rfind("invalid args `limit` for command `history_list`: ", 0), 0u) << answer.text;
  }
}

TEST_F(HistoryCommands, ListOfAnEmptyStore) {
  // Clearing the seeded store first shows that an emptied history lists as [] and not as null.
  EXPECT_EQ(f.call("history_clear"), ok("null"));
  EXPECT_EQ(f.call("history_list"), ok("[]"));
}

TEST_F(HistoryCommands, GetWritesEveryKeyInOrder) {
  // Here firstLine comes from the summary, although the meeting has utterances: the heading marks
  // are dropped and the text stops at the line break, so "## Deal closed\nmore" gives "Deal
  // closed".
  EXPECT_EQ(f.call("history_get", R"({"id":"m1"})"),
            ok(R"({"id":"m1","startedAt":"2026-01-01T10:00:00+00:00","endedAt":"2026-01-01T10:30:00+00:00",)"
               R"("durationSec":1800,"langs":{"source":"en","target":"ru"},"presetName":"Sales",)"
               R"("summary":"## Deal closed\nmore","firstLine":"Deal closed","utterances":[)"
               R"({"id":11,"ord":1,"channel":"speaker","tStartMs":0,"tEndMs":900,"original":"price of the licence",)"
               R"("translation":"цена лицензии","speaker":"S1","speakerName":""},)"
               R"({"id":12,"ord":2,"channel":"mic","tStartMs":1000,"tEndMs":1800,"original":"the price is fine",)"
               R"("translation":"","speaker":"","speakerName":""}],"suggestions":[)"
               R"({"id":7,"utteranceId":11,"textTarget":"Ask for a discount","textNative":"Попросите скидку","accepted":false},)"
               R"({"id":8,"utteranceId":null,"textTarget":"Thank them","textNative":"","accepted":true}]})"));
  // With neither a summary nor utterances, firstLine is empty but still present.
  EXPECT_EQ(json::parse(f.call("history_get", R"({"id":"m2"})").text)["firstLine"], "");
  // An unknown id is answered with null, not refused; the export command below does refuse it.
  EXPECT_EQ(f.call("history_get", R"({"id":"nope"})"), ok("null"));
}

TEST_F(HistoryCommands, Search) {
  // Words match by their beginning, so "pric" finds both "price" and "prices". The newer meeting
  // comes first, and utteranceId is the numeric row id 31, not the stored text id 'u1'.
  EXPECT_EQ(f.call("history_search", R"({"q":"pric"})"),
            ok(R"([{"meetingId":"m3","startedAt":"2026-01-03T10:00:00+00:00","utteranceId":31,"channel":"speaker",)"
               R"("tStartMs":5,"original":"prices went up","translation":""},)"
               R"({"meetingId":"m1","startedAt":"2026-01-01T10:00:00+00:00","utteranceId":11,"channel":"speaker",)"
               R"("tStartMs":0,"original":"price of the licence","translation":"цена лицензии"},)"
               R"({"meetingId":"m1","startedAt":"2026-01-01T10:00:00+00:00","utteranceId":12,"channel":"mic",)"
               R"("tStartMs":1000,"original":"the price is fine","translation":""}])"));
  // Every word must match in the same utterance. All three contain a word starting with "pri", but
  // only row 11 also has one starting with "lic".
  EXPECT_EQ(json::parse(f.call("history_search", R"({"q":"pri lic"})").text).size(), 1u);
  // This word occurs only in a translation, so translations are searched too.
  EXPECT_EQ(json::parse(f.call("history_search", R"({"q":"лиценз"})").text).size(), 1u);
  // Three utterances match "price" as a beginning; the limit of 0 is raised to 1, as in the list.
  EXPECT_EQ(json::parse(f.call("history_search", R"({"q":"price","limit":0})").text).size(), 1u);
  EXPECT_EQ(f.call("history_search", R"({"q":"   "})"), ok("[]"));
  // Punctuation alone leaves nothing to search for and must give an empty list, not a query error.
  // The x in the raw string's delimiter is needed because the text itself contains a closing
  // parenthesis followed by a quote.
  EXPECT_EQ(f.call("history_search", R"x({"q":"?!*\"()"})x"), ok("[]"));
}

TEST_F(HistoryCommands, ExportFormatsAndTranslation) {
  // The export is answered as a JSON string, so it is decoded before documents are compared or
  // searched.
  auto text = [&](const std::string& args) {
    auto answer = f.call("history_export", args);
    EXPECT_TRUE(answer.ok) << answer.text;
    return answer.ok ? json::parse(answer.text).get<std::string>() : std::string();
  };
  const std::string txt = text(R"({"id":"m1","format":"txt"})");
  const std::string md = text(R"({"id":"m1","format":"md"})");
  EXPECT_NE(txt, md);
  // Only the exact lower-case "txt" selects plain text; "TXT" and an empty format both fall back
  // to the "md" output.
  EXPECT_EQ(text(R"({"id":"m1","format":"TXT"})"), md);
  EXPECT_EQ(text(R"({"id":"m1","format":""})"), md);
  // A null translation flag acts like an absent one, and the default includes the translations.
  EXPECT_EQ(text(R"({"id":"m1","format":"md","translation":null})"), md);
  EXPECT_NE(md.find("цена лицензии"), std::string::npos);
  EXPECT_EQ(text(R"({"id":"m1","format":"md","translation":false})").find("цена лицензии"), std::string::npos);
  EXPECT_EQ(f.call("history_export", R"({"id":"nope","format":"txt"})"), refused("meeting not found"));
}

TEST_F(HistoryCommands, SpeakerNamesDeleteAndClear) {
  // Reads the meeting afresh on each call, so it sees the stored name. The first utterance is the
  // one spoken by S1.
  auto speaker_name = [&]() {
    return json::parse(f.call("history_get", R"({"id":"m1"})").text)["utterances"][0]["speakerName"];
  };
  // Spaces around a name are trimmed before it is stored; a name that is blank after trimming
  // removes the stored one.
  EXPECT_EQ(f.call("history_name_speaker", R"({"meetingId":"m1","speaker":"S1","name":"  Anna "})"), ok("null"));
  EXPECT_EQ(speaker_name(), "Anna");
  EXPECT_EQ(f.call("history_name_speaker", R"({"meetingId":"m1","speaker":"S1","name":" "})"), ok("null"));
  EXPECT_EQ(speaker_name(), "");
  EXPECT_FALSE(f.call("history_name_speaker", R"({"meetingId":"nope","speaker":"S1","name":"Bo"})").ok);
  // Removing a name from an unknown meeting succeeds because nothing needs storing, while giving
  // it a name is refused just above.
  EXPECT_EQ(f.call("history_name_speaker", R"({"meetingId":"nope","speaker":"S1","name":""})"), ok("null"));

  EXPECT_EQ(f.call("history_delete", R"({"id":"m1"})"), ok("null"));
  // Deleting the same meeting twice succeeds both times.
  EXPECT_EQ(f.call("history_delete", R"({"id":"m1"})"), ok("null"));
  EXPECT_EQ(f.call("history_get", R"({"id":"m1"})"), ok("null"));
  EXPECT_EQ(f.call("history_clear"), ok("null"));
  // "prices" occurs in m3, which was not deleted singly, so the empty result shows that clearing
  // also empties what the search reads.
  EXPECT_EQ(f.call("history_search", R"({"q":"prices"})"), ok("[]"));
}

TEST_F(HistoryCommands, AcceptedSuggestionsCountForTheMeetingInProgress) {
  auto accepted = [&]() { return json::parse(f.call("history_get", R"({"id":"m1"})").text)["suggestions"][0]["accepted"]; };
  // No meeting is running yet, so this call changes the stored flag and adds nothing to the count
  // checked later.
  EXPECT_EQ(f.call("history_set_accepted", R"({"id":7,"accepted":true})"), ok("null"));
  EXPECT_EQ(accepted(), true);
  EXPECT_EQ(f.call("history_set_accepted", R"({"id":999,"accepted":true})"), ok("null"));

  app::ActiveMeeting running;
  // The running meeting is m3 while the suggestions belong to m1: acceptances count for whichever
  // meeting is in progress, not for the suggestion's own.
  running.meeting_id = "m3";
  f.state->meeting.set(running);
  // Suggestion 7 was accepted above and 8 is seeded as accepted, yet both calls count: the tally
  // follows the calls, not changes of the flag.
  EXPECT_EQ(f.call("history_set_accepted", R"({"id":7,"accepted":true})"), ok("null"));
  EXPECT_EQ(f.call("history_set_accepted", R"({"id":8,"accepted":true})"), ok("null"));
  EXPECT_EQ(f.call("history_set_accepted", R"({"id":7,"accepted":false})"), ok("null"));
  EXPECT_EQ(accepted(), false);
  // Two accepting calls made while m3 runs give 2; withdrawing suggestion 7 changes its flag but
  // takes nothing off.
  EXPECT_EQ(f.state->meeting.get()->suggestions_accepted, 2u);
  EXPECT_FALSE(f.call("history_set_accepted", R"({"id":"7","accepted":true})").ok);
}

}  // namespace
}  // namespace orvek::commands
