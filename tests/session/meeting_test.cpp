// Whole meetings on the headless shell with the real engine, fake capture sources, the fake service on one
// port and a history file: start, server messages, history rows, page events and tray titles, the end with its
// summary; the service ending the meeting; two starts at once; a microphone that will not start.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include "livecore/log.hpp"

#include "session/session_harness.hpp"

namespace orvek::testing {
namespace {

using namespace std::chrono_literals;
namespace proto = livecore::proto;

proto::ServerMessage transcript(std::string id, std::uint32_t channel, std::string text, bool final,
                                std::uint64_t start = 0, std::uint64_t end = 0, std::string speaker = "") {
  proto::Transcript t;
  t.utterance_id = std::move(id);
  t.channel = channel;
  t.text = std::move(text);
  t.lang = "en";
  t.is_final = final;
  t.t_start = start;
  t.t_end = end;
  t.speaker = std::move(speaker);
  return {t};
}

proto::ServerMessage suggestion(std::string id, std::optional<std::string> utterance, std::string target,
                                std::string native, bool done) {
  proto::Suggestion s;
  s.id = std::move(id);
  s.utterance_id = std::move(utterance);
  s.chunk_target = std::move(target);
  s.chunk_native = std::move(native);
  s.done = done;
  return {s};
}

TEST(Meeting, FromStartToSummary) {
  SessionHarness h;
  h.start();
  ASSERT_TRUE(h.begin("ru", "en"));
  ASSERT_TRUE(h.connected());
  EXPECT_EQ(h.service.ws().request_targets().at(0), "/ws?token=tok-m1");
  auto& ws = h.service.ws();
  ws.send(transcript("u1", 1, "Hello", false));
  ws.send(transcript("u1", 1, "Hello there", true, 100, 900, "S1"));
  ws.send(transcript("u2", 2, "Hi", true, 1000, 1400));
  ws.send(transcript("u3", 1, "", true));  // nothing recognised: no row
  proto::Translation tr{"u1", "Привет", true};
  ws.send(proto::ServerMessage{tr});
  ws.send(suggestion("s1", "u1", "A", "a", false));
  ws.send(suggestion("s1", std::nullopt, "B", "", false));
  ws.send(suggestion("s1", std::nullopt, "C", "c", true));
  ws.send(suggestion("s2", "nope", "Free", "", true));  // no such utterance: stored without a reference
  ASSERT_TRUE(eventually([&] { return h.payloads("suggestion").size() == 4; }));

  EXPECT_EQ(h.rows("SELECT utterance_id, ord, channel, t_start_ms, t_end_ms, original, translation, speaker "
                   "FROM utterances WHERE meeting_id = 'm1' ORDER BY ord"),
            (std::vector<std::vector<std::string>>{{"u1", "1", "speaker", "100", "900", "Hello there", "Привет", "S1"},
                                                   {"u2", "2", "mic", "1000", "1400", "Hi", "", ""}}));
  EXPECT_EQ(h.rows("SELECT (SELECT utterance_id FROM utterances u WHERE u.id = s.utterance_id), text_target, "
                   "text_native FROM suggestions s WHERE meeting_id = 'm1' ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"u1", "ABC", "ac"}, {"NULL", "Free", ""}}));
  auto meeting = h.state()->meeting.get();
  ASSERT_TRUE(meeting);
  EXPECT_EQ(meeting->utterances, 2u);
  EXPECT_EQ(meeting->suggestions_shown, 2u);
  EXPECT_TRUE(meeting->recorded);
  EXPECT_EQ(meeting->source_lang, "en");

  EXPECT_EQ(h.event_names(),
            (std::vector<std::string>{"overlay_settings", "features", "state", "state", "transcript", "transcript",
                                      "transcript", "transcript", "translation", "suggestion", "suggestion",
                                      "suggestion", "suggestion"}));
  EXPECT_EQ(h.payloads("state"), (std::vector<std::string>{R"({"state":"connecting"})", R"({"state":"listening"})"}));
  EXPECT_EQ(h.payloads("transcript")[1],
            R"({"utteranceId":"u1","channel":"speaker","text":"Hello there","lang":"en","isFinal":true,"speaker":"S1"})");
  EXPECT_EQ(h.payloads("transcript")[2],
            R"({"utteranceId":"u2","channel":"mic","text":"Hi","lang":"en","isFinal":true,"speaker":""})");
  EXPECT_EQ(h.payloads("suggestion")[1], R"({"id":"s1","utteranceId":null,"chunkTarget":"B","chunkNative":"","done":false})");
  EXPECT_EQ(h.shell->tray_titles(), (std::vector<std::optional<std::string>>{"… Orvek", "● Orvek"}));
  // The overlays follow the session.
  auto windows = std::static_pointer_cast<shell::HeadlessWindows>(h.shell->windows());
  EXPECT_TRUE(windows->window("overlay")->visible);
  EXPECT_TRUE(windows->window("prompter")->visible);

  h.clock->advance(65s);
  app::stop_session(h.app, *h.state());
  EXPECT_FALSE(h.state()->meeting.get().has_value());
  EXPECT_FALSE(windows->window("overlay")->visible);
  ASSERT_TRUE(eventually([&] { return h.payloads("summary").size() == 1; }));
  EXPECT_EQ(h.payloads("summary")[0], R"({"meetingId":"m1","summary":"Summary of m1"})");
  auto end = h.service.rest().requests("POST", "/meetings/m1/end");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].json()["duration_sec"], 65);
  EXPECT_EQ(end[0].json()["transcript"].size(), 2u);
  EXPECT_EQ(end[0].json()["transcript"][0]["text"], "Hello there");
  EXPECT_EQ(h.payloads("state").back(), R"({"state":"stopped"})");
  EXPECT_EQ(h.shell->tray_title(), std::nullopt);
  EXPECT_EQ(h.rows("SELECT duration_sec, ended_at IS NOT NULL, summary FROM meetings WHERE id = 'm1'"),
            (std::vector<std::vector<std::string>>{{"65", "1", "Summary of m1"}}));
  EXPECT_EQ(h.analytics_events(),
            (std::vector<std::string>{"app_installed", "app_launched", "first_session_started", "session_started",
                                      "first_transcript", "session_ended"}));
}

TEST(Meeting, ServiceEndingTheMeetingRunsTheStopPath) {
  SessionHarness h;
  h.start();
  ASSERT_TRUE(h.begin());
  ASSERT_TRUE(h.connected());
  h.service.ws().refuse_upgrades(410);
  h.service.ws().drop();
  ASSERT_TRUE(eventually([&] { return !h.state()->engine->is_running() && !h.meeting_id(); }));
  ASSERT_TRUE(h.service.rest().wait_for_requests(h.service.rest().count() + 0));
  ASSERT_TRUE(eventually([&] { return h.service.rest().count("POST", "/meetings/m1/end") == 1; }));
  auto errors = h.payloads("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], R"({"code":"meeting_ended","message":"this meeting has already ended","retryable":false})");
  EXPECT_EQ(h.payloads("state").back(), R"({"state":"stopped"})");
  auto windows = std::static_pointer_cast<shell::HeadlessWindows>(h.shell->windows());
  EXPECT_FALSE(windows->window("overlay")->visible);

  h.service.ws().refuse_upgrades(0);
  ASSERT_TRUE(h.begin());
  EXPECT_EQ(h.meeting_id(), "m2");
  ASSERT_TRUE(h.connected(2));
}

TEST(Meeting, AGivenUpMicrophoneLetsANewMeetingStartButALiveOneRefuses) {
  SessionHarness h;
  h.start();
  ASSERT_TRUE(h.begin());
  ASSERT_TRUE(h.connected());
  auto again = h.begin();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "already running");
  EXPECT_EQ(h.service.meetings_started(), 1);

  app::on_mic_status(h.app, true);
  EXPECT_EQ(h.payloads("state").back(), R"({"state":"error:audio_lost"})");
  ASSERT_TRUE(h.begin());
  EXPECT_EQ(h.meeting_id(), "m2");
  EXPECT_TRUE(eventually([&] { return h.service.rest().count("POST", "/meetings/m1/end") == 1; }));
}

TEST(Meeting, TwoStartsAtOnceOpenOneMeeting) {
  SessionHarness h;
  h.start();
  std::atomic<int> opened{0};
  FakeRestService* rest = &h.service.rest();
  rest->on("POST", "/meetings", [&opened, rest](const RecordedRequest&) {
    const std::string id = "c" + std::to_string(++opened);
    rest->on("POST", "/meetings/" + id + "/end", Reply::json(200, {}));
    std::this_thread::sleep_for(300ms);  // both starts are inside the request together
    return Reply::json(200, {{"meeting_id", id}, {"ws_url", ""}, {"ws_token", "t"}});
  });
  std::promise<void> go;
  auto gate = go.get_future().share();
  auto one = std::async(std::launch::async, [&] { gate.wait(); return h.begin(); });
  auto two = std::async(std::launch::async, [&] { gate.wait(); return h.begin(); });
  go.set_value();
  auto a = one.get();
  auto b = two.get();
  EXPECT_NE(a.has_value(), b.has_value());
  const auto& refused = a ? b : a;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "already running");
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(h.service.rest().count("POST", "/meetings"), 1u);
  EXPECT_TRUE(h.state()->engine->is_running());
  EXPECT_EQ(h.meeting_id(), "c1");
}

TEST(Meeting, AMicrophoneThatWillNotStartLeavesNothingRunning) {
  SessionHarness h;
  h.start("microphone unavailable");
  auto r = h.begin();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "microphone unavailable");
  EXPECT_FALSE(h.state()->engine->is_running());
  EXPECT_EQ(h.state()->status.get(), app::EngineStatus::Stopped);
  EXPECT_FALSE(h.meeting_id());
  EXPECT_EQ(h.payloads("state").back(), R"({"state":"stopped"})");
  EXPECT_EQ(h.shell->tray_title(), std::nullopt);
  ASSERT_TRUE(eventually([&] { return h.service.rest().count("POST", "/meetings/m1/end") == 1; }));
  auto body = h.service.rest().requests("POST", "/meetings/m1/end")[0].json();
  EXPECT_EQ(body, nlohmann::json({{"duration_sec", 0}}));
}

TEST(Meeting, AFullDiskIsToldOncePerMeetingWhileTheMeetingGoesOn) {
  SessionHarness h;
  h.start();
  ASSERT_TRUE(h.begin("ru", "en"));
  ASSERT_TRUE(h.connected());
  // The disk is full: the history file cannot grow by one more page.
  const std::string pages = h.rows("PRAGMA page_count").at(0).at(0);
  h.rows("PRAGMA max_page_count = " + pages);
  livecore::log::Capture logs;
  auto& ws = h.service.ws();
  const std::string words(20'000, 'w');  // more than the pages the file has room in
  for (int i = 0; i < 4; ++i) ws.send(transcript("u" + std::to_string(i), 1, words, true));
  ASSERT_TRUE(eventually([&] { return h.payloads("transcript").size() == 4; }));
  const std::string told =
      R"({"code":"history_unavailable","message":"Meetings are not being saved: database or disk is full",)"
      R"("retryable":false})";
  EXPECT_EQ(h.payloads("error"), std::vector<std::string>{told});
  EXPECT_EQ(logs.count("history write failed", "orvek_desktop_lib"), 4u);
  // The live screen and the tray go on as they were.
  EXPECT_EQ(h.payloads("state").back(), R"({"state":"listening"})");
  EXPECT_EQ(h.shell->tray_title(), "● Orvek");

  // Whatever else of it fails to be stored (its end, its summary), this meeting has been told about already.
  app::stop_session(h.app, *h.state());
  ASSERT_TRUE(eventually([&] { return h.payloads("summary").size() == 1; }));
  EXPECT_EQ(h.payloads("error").size(), 1u);

  // The next meeting is told at its own first failed write.
  ASSERT_TRUE(h.begin("ru", "en"));
  ASSERT_TRUE(h.connected(2));
  ws.send(transcript("v1", 1, words, true));
  ASSERT_TRUE(eventually([&] { return h.payloads("transcript").size() == 5; }));
  EXPECT_EQ(h.payloads("error"), (std::vector<std::string>{told, told}));
}

TEST(Meeting, AnUnreadableHistoryIsToldAtEachMeetingAndLeftAsItIs) {
  SessionHarness h;
  const auto file = h.dir / "data" / "history.db";
  std::string junk;
  for (int i = 0; i < 200; ++i) junk += "these bytes are not a database; ";
  std::filesystem::create_directories(file.parent_path());
  write_file(file, junk);
  livecore::log::Capture logs;
  h.start();
  EXPECT_EQ(logs.count("history db unavailable", "orvek_desktop_lib"), 1u);
  // At start-up no page listens yet: nothing is emitted.
  EXPECT_TRUE(h.payloads("error").empty());

  ASSERT_TRUE(h.begin("ru", "en"));
  ASSERT_TRUE(h.connected());
  h.service.ws().send(transcript("u1", 1, "Hello", true));
  ASSERT_TRUE(eventually([&] { return h.payloads("error").size() == 1; }));
  auto errors = h.payloads("error");
  // Once the meeting has shown as started, so the page's banner keeps it.
  const auto names = h.event_names();
  const auto told_at = std::find(names.begin(), names.end(), "error");
  EXPECT_EQ(std::count(names.begin(), told_at, "state"), 2);  // "connecting", "listening"
  EXPECT_EQ(h.payloads("state").back(), R"({"state":"listening"})");
  const auto told = nlohmann::json::parse(errors[0]);
  EXPECT_EQ(told["code"], "history_unavailable");
  EXPECT_EQ(told["retryable"], false);
  const std::string message = told["message"];
  EXPECT_TRUE(message.starts_with("Meetings are not being saved: ")) << message;
  EXPECT_NE(message.find("not a database"), std::string::npos) << message;
  EXPECT_EQ(h.shell->tray_title(), "● Orvek");
  // The meeting is kept in memory meanwhile, and told once; the file is not touched.
  h.service.ws().send(transcript("u2", 1, "Hello again", true));
  ASSERT_TRUE(eventually([&] { return h.payloads("transcript").size() == 2; }));
  EXPECT_EQ(h.payloads("error").size(), 1u);
  app::stop_session(h.app, *h.state());

  ASSERT_TRUE(h.begin("ru", "en"));
  ASSERT_TRUE(h.connected(2));
  h.service.ws().send(transcript("v1", 1, "Next", true));
  EXPECT_TRUE(eventually([&] { return h.payloads("error").size() == 2; }));
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);
}

}  // namespace
}  // namespace orvek::testing
