// Whole meetings on the headless shell with the real engine, fake capture sources, the fake service on one
// port and a history file: start, server messages, history rows, page events and tray titles, the end with its
// summary; the service ending the meeting, also at its very start; a session that cannot go on; pause and
// resume; two starts at once and a sound test beside a start; a microphone that will not start.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/engine_support.hpp"
#include "livecore/log.hpp"
#include "session/session_harness.hpp"
#include "src/core/session.hpp"
#include "src/core/tray.hpp"
#include "src/audio/audio_test.hpp"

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

// The service refuses the session at its very start, before the start has stored its meeting: the session
// still stops (no capture, no engine session) and its meeting is ended at the service.
TEST(Meeting, ASessionRefusedAtItsStartStopsAndEndsItsMeeting) {
  SessionHarness h;
  h.start();
  h.state()->presets.set({{"p1", "Pitch"}});
  h.service.ws().refuse_upgrades(401);
  // Right after its engine session began, the start looks up the preset's name: holding that lock keeps the
  // start from storing its meeting until the refusal has reached the application and the session's stop has been
  // claimed, which leaves that stop to the start.
  std::promise<void> held;
  bool claimed_during_start = false;
  std::thread gate([&] {
    h.state()->presets.with([&](std::map<std::string, std::string>&) {
      held.set_value();
      claimed_during_start = eventually([&] { return h.state()->session_control.get().ended; });
    });
  });
  held.get_future().wait();
  auto started = h.begin("ru", std::nullopt, "p1");
  gate.join();
  ASSERT_TRUE(claimed_during_start) << "the refusal did not reach the application while the start ran";
  ASSERT_TRUE(started);

  ASSERT_TRUE(eventually([&] { return !h.state()->engine->is_running() && !h.meeting_id(); }));
  EXPECT_FALSE(h.speaker->running());
  EXPECT_FALSE(h.mic->running());
  ASSERT_TRUE(eventually([&] { return h.service.rest().count("POST", "/meetings/m1/end") == 1; }));
  EXPECT_EQ(h.service.ws().upgrade_requests(), 1);
  EXPECT_EQ(h.payloads("error"), (std::vector<std::string>{
                                     R"({"code":"session_unauthorized","message":"the server no longer accepts this session","retryable":false})"}));
  ASSERT_TRUE(eventually([&] { return h.payloads("state").back() == R"({"state":"stopped"})"; }));
  auto windows = std::static_pointer_cast<shell::HeadlessWindows>(h.shell->windows());
  EXPECT_FALSE(windows->window("overlay")->visible);
}

// A session that cannot go on stops as one the service ends: capture stopped, the meeting ended at the service,
// the status "stopped". Errors the session survives (retryable, or of a code that does not end it) change
// nothing, and a live meeting refuses a second start.
TEST(Meeting, ASessionThatCannotGoOnStopsAndEndsItsMeeting) {
  SessionHarness h;
  h.start();
  ASSERT_TRUE(h.begin());
  ASSERT_TRUE(h.connected());
  auto& ws = h.service.ws();
  ws.send(proto::Error{"quota_exceeded", true, "low"});
  ws.send(proto::Error{"translate_failed", false, "one line"});
  ws.send(transcript("u1", 1, "still here", true));
  ASSERT_TRUE(eventually([&] { return h.payloads("transcript").size() == 1; }));
  EXPECT_TRUE(h.state()->engine->is_running());
  EXPECT_EQ(h.meeting_id(), "m1");
  auto again = h.begin();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "already running");

  struct Case {
    const char* what;
    std::function<void()> cause;
    const char* state;
  };
  const Case cases[] = {
      {"the service's error", [&] { ws.send(proto::Error{"quota_exceeded", false, "none left"}); },
       R"({"state":"error:quota_exceeded"})"},
      {"the microphone lost for good", [&] { app::on_mic_status(h.app, true); }, R"({"state":"error:audio_lost"})"},
  };
  int meeting = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (meeting > 1) {
      ASSERT_TRUE(h.begin());
      ASSERT_TRUE(h.connected(meeting));
    }
    const std::string end = "/meetings/m" + std::to_string(meeting) + "/end";
    c.cause();
    ASSERT_TRUE(eventually([&] { return !h.state()->engine->is_running() && !h.meeting_id(); }));
    EXPECT_FALSE(h.speaker->running());
    EXPECT_FALSE(h.mic->running());
    ASSERT_TRUE(eventually([&] { return h.service.rest().count("POST", end) == 1; }));
    ASSERT_TRUE(eventually([&] { return h.payloads("state").back() == R"({"state":"stopped"})"; }));
    const auto states = h.payloads("state");
    EXPECT_NE(std::find(states.begin(), states.end(), c.state), states.end());
    ++meeting;
  }
}

// Pause and resume, by the command and by Super+Alt+P: each resume that ends a pause starts both watches' counts
// afresh, so a long pause neither raises "mic_silent" nor ends the call at the first quiet moment after it. A
// resume with nothing paused changes nothing: the counts go on, and a silent call still ends.
TEST(Meeting, AResumeRestartsTheWatchesOnlyAfterAPause) {
  SessionHarness h;
  h.start();
  ASSERT_TRUE(h.begin());
  ASSERT_TRUE(h.connected());
  // The engine's own level reports (of quiet audio) are over: from here on only the samples fed below count.
  ASSERT_TRUE(h.speaker->wait_pushed());
  ASSERT_TRUE(h.mic->wait_pushed());
  const shell::Shortcut p{shell::kModSuper | shell::kModAlt, shell::kKeyP};
  auto press_p = [&] { app::on_global_shortcut(h.app, p, shell::ShortcutState::Pressed); };
  auto pause_command = [&] { app::pause_session(h.app, *h.state()); };
  auto resume_command = [&] { app::resume_session(h.app, *h.state()); };
  auto quiet = [&](std::uint8_t channel) { h.app->event_sink()->on_event(livecore::event::Level{channel, 0.0f}); };
  auto alarms = [&] {
    std::vector<std::string> codes;
    for (const auto& e : h.payloads("error")) codes.push_back(nlohmann::json::parse(e)["code"].get<std::string>());
    return codes;
  };
  struct Way {
    const char* name;
    std::function<void()> pause, resume;  // no pause: nothing is paused when the resume comes
  };
  const Way ways[] = {
      {"command", pause_command, resume_command},
      {"shortcut", press_p, press_p},
      {"shortcut, then command", press_p, resume_command},
      {"command with nothing paused", nullptr, resume_command},  // last: the silence ends the call
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    const auto states = h.payloads("state").size();
    const auto watchdog = h.app->event_sink()->watchdog();
    const auto silence = h.app->event_sink()->silence();
    if (way.pause) {
      way.pause();
      EXPECT_EQ(h.payloads("state").back(), R"({"state":"paused"})");
    }
    h.clock->advance(400s);
    way.resume();
    quiet(livecore::kChannelMic);
    quiet(livecore::kChannelSpeaker);
    if (way.pause) {
      EXPECT_EQ(h.payloads("state").back(), R"({"state":"listening"})");
      EXPECT_EQ(h.app->event_sink()->silence().last_sound, h.clock->now());
      // The microphone's 60 seconds run from the resume, not from the start of the call.
      h.clock->advance(59s);
      quiet(livecore::kChannelMic);
      EXPECT_EQ(alarms(), std::vector<std::string>{});
      EXPECT_EQ(h.meeting_id(), "m1");
    } else {
      EXPECT_EQ(h.payloads("state").size(), states);
      EXPECT_EQ(h.app->event_sink()->watchdog().call_start, watchdog.call_start);
      EXPECT_EQ(h.app->event_sink()->silence().last_sound, silence.last_sound);
      // The quiet microphone sample raised "mic_silent"; the quiet speaker sample after it ended the call.
      ASSERT_TRUE(eventually([&] { return !h.meeting_id(); }));
      EXPECT_EQ(alarms(), (std::vector<std::string>{"mic_silent", "call_silent"}));
    }
  }
}

// The sound test is refused while a start waits on the service, as while a session runs.
TEST(Meeting, NoSoundTestWhileAStartWaitsOnTheService) {
  SessionHarness h;
  h.start();
  std::promise<void> arrived;
  std::promise<void> go;
  auto released = go.get_future().share();
  h.service.rest().on("POST", "/meetings", [&arrived, released](const RecordedRequest&) {
    arrived.set_value();
    released.wait();
    return Reply::json(200, {{"meeting_id", "s1"}, {"ws_url", ""}, {"ws_token", "t"}});
  });
  h.service.rest().on("POST", "/meetings/s1/end", Reply::json(200, {{"minutes_billed", 1}}));
  auto start = std::async(std::launch::async, [&] { return h.begin(); });
  arrived.get_future().wait();
  auto test = app::audio_test_start(h.app, *h.state());
  go.set_value();
  ASSERT_TRUE(start.get());
  ASSERT_FALSE(test);
  EXPECT_EQ(test.error().message, "busy: stop the session before running the sound test");
  EXPECT_FALSE(audio::audio_test_running());
}

// A stop while the session's socket is down: the last audio waits in the engine, and the meeting's end reaches
// the service only once the service has taken the session back and that audio went out, the socket closed after
// it. (An end sent at the stop would leave the engine reconnecting to a meeting already ended.)
TEST(Meeting, TheMeetingEndsAtTheServiceAfterItsLastAudio) {
  SessionHarness h;
  h.start();
  ASSERT_NO_FATAL_FAILURE(h.begin_talking_while_away(fixture_source("speech_48k_stereo.wav")));
  auto& ws = h.service.ws();

  struct AtEnd {
    std::optional<int> close_code;
    std::vector<proto::ClientMessage> audio;
  };
  std::promise<AtEnd> at_end;
  h.service.rest().on("POST", "/meetings/m1/end", [&](const RecordedRequest&) {
    at_end.set_value(AtEnd{ws.close_code(2), received_audio(ws, 1, 2)});
    return Reply::json(200, {{"summary", ""}, {"minutes_billed", 1}});
  });
  const int attempts = ws.upgrade_requests();
  app::stop_session(h.app, *h.state());
  // The engine tries at once to deliver the last audio, in vain; then the service takes sessions again.
  ASSERT_TRUE(ws.wait_until([&] { return ws.upgrade_requests() > attempts; }));
  ws.refuse_upgrades(0);

  auto end = at_end.get_future();
  ASSERT_EQ(end.wait_for(20s), std::future_status::ready);
  const auto seen = end.get();
  EXPECT_EQ(seen.close_code, 1005);
  ASSERT_FALSE(seen.audio.empty());
  EXPECT_TRUE(std::holds_alternative<proto::SegmentEnd>(seen.audio.back().msg));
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
