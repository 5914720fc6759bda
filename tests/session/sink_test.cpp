// The engine event sink fed by hand: latency, quota analytics, session errors and the tray, the status text,
// recent errors, and the silence stop with pause and resume.

#include <gtest/gtest.h>

#include "livecore/log.hpp"
#include "session/session_harness.hpp"

namespace orvek::testing {
namespace {

using namespace std::chrono_literals;
namespace ev = livecore::event;

// The meeting "mA" is put into the state by hand after the harness starts, so no session is begun
// and the tests supply the engine events themselves. It has to be there because the tests
// recognise a finished stop by the meeting id going away.
struct SinkTest : ::testing::Test {
  SessionHarness h;
  void SetUp() override {
    h.start();
    app::ActiveMeeting m;
    m.meeting_id = "mA";
    m.source_lang = "auto";
    m.target_lang = "ru";
    m.started_at = h.clock->now();
    h.state()->meeting.set(m);
  }
  // Runs the sink on the test's own thread, so payloads can be read as soon as this returns. A
  // stop set off by an event runs on another thread and has to be waited for.
  void feed(livecore::EngineEvent e) { h.app->event_sink()->on_event(std::move(e)); }
};

// The total is stt plus translate, held at the 32-bit maximum instead of wrapping; suggest is
// reported but not added. So 0 + 40 gives 40 beside a suggest of 7, and 10 + 4294967295 stays
// 4294967295.
TEST_F(SinkTest, LatencyTotalsSaturateAndFallBackToLocalTimings) {
  feed(ev::Latency{"u", 0, 0, 0, 40, 7});
  feed(ev::Latency{"u", 0, 0, 10, 4294967295u, 0});
  for (int i = 0; i < 11; ++i) feed(ev::LocalTranscript{"t", 0, 0, 0, 1.5});
  feed(ev::LocalTranscript{"t", 0, 0, 0, -3.0});
  // Eleven timings of 1.5 and one of -3.0 make twelve: the negative one is stored as 0, not
  // dropped.
  EXPECT_EQ(h.state()->local_stt_ms.get().size(), 12u);
  EXPECT_EQ(h.state()->local_stt_ms.get().back(), 0u);
  // With an stt of 0 from the service the local timings stand in: 1.5 counts as 2, and 2 + 5 gives
  // 7. The first event also had 0, but no local timing existed yet, so its stt stayed 0.
  feed(ev::Latency{"u", 0, 0, 0, 5, 0});
  EXPECT_EQ(h.payloads("latency"),
            (std::vector<std::string>{R"({"totalMs":40,"sttMs":0,"translateMs":40,"suggestMs":7})",
                                      R"({"totalMs":4294967295,"sttMs":10,"translateMs":4294967295,"suggestMs":0})",
                                      R"({"totalMs":7,"sttMs":2,"translateMs":5,"suggestMs":0})"}));
  // 12 + 40 timings leave the newest 32, so the front is one of these; 5e12 does not fit 32 bits
  // and is held at the maximum.
  for (int i = 0; i < 40; ++i) feed(ev::LocalTranscript{"t", 0, 0, 0, 5e12});
  EXPECT_EQ(h.state()->local_stt_ms.get().size(), 32u);
  EXPECT_EQ(h.state()->local_stt_ms.get().front(), 4294967295u);
}

// The warning is recorded at the first event with the warn flag, the exceeded event at the first
// with no minutes left. The repeats (4 with the flag, then -2) record nothing more, yet all five
// updates reach the page.
TEST_F(SinkTest, QuotaAnalyticsOncePerMeeting) {
  const auto before = h.analytics_events().size();
  feed(ev::Quota{5, false});
  feed(ev::Quota{5, true});
  feed(ev::Quota{4, true});
  feed(ev::Quota{0, false});
  feed(ev::Quota{-2, true});
  auto events = h.analytics_events();
  EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<long>(before), events.end()),
            (std::vector<std::string>{"quota_warning", "quota_exceeded"}));
  EXPECT_EQ(h.payloads("quota").at(3), R"({"minutesLeft":0,"warn":false,"over":true})");
  EXPECT_EQ(h.payloads("quota").size(), 5u);
}

TEST_F(SinkTest, SessionErrorsTrayAndRecentErrors) {
  h.shell->clear_events();
  // The same code marked retryable leaves the session state alone: the page gets the error and no
  // "state".
  feed(ev::Error{"quota_exceeded", true, "low"});
  EXPECT_EQ(h.event_names(), (std::vector<std::string>{"error"}));
  h.shell->clear_events();
  feed(ev::Error{"quota_exceeded", false, "none left"});
  // Shown first; then the session is stopped on a thread of its own (the meeting tests follow that through).
  auto names = h.event_names();
  // The stopping thread may already have added events of its own, so the list can be longer and
  // just its first two are compared.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 2), (std::vector<std::string>{"state", "error"}));
  EXPECT_EQ(h.payloads("state")[0], R"({"state":"error:quota_exceeded"})");
  ASSERT_TRUE(eventually([&] { return !h.meeting_id(); }));
  // Without this wait, late events of the stop could land after the next clear and spoil the exact
  // lists below.
  ASSERT_TRUE(h.wait_workers());
  EXPECT_EQ(h.shell->tray_title(), std::nullopt);
  h.shell->clear_events();
  feed(ev::Error{"something_else", false, "x"});
  EXPECT_EQ(h.event_names(), (std::vector<std::string>{"error"}));
  // The page gets the code as it came, while the recent errors store "unknown" in its place.
  feed(ev::Error{"Audio Lost!", false, "y"});
  EXPECT_EQ(h.payloads("error").back(), R"({"code":"Audio Lost!","message":"y","retryable":false})");
  auto recent = h.state()->recent_errors.get();
  EXPECT_EQ(recent.back().code, "unknown");
  EXPECT_EQ(recent.back().at.size(), 20u);
  EXPECT_EQ(recent.back().at.back(), 'Z');
  // e0 to e10 are eleven, one more than the list holds, so e0 and everything older fall out.
  for (int i = 0; i < 11; ++i) feed(ev::Error{"e" + std::to_string(i), true, ""});
  recent = h.state()->recent_errors.get();
  ASSERT_EQ(recent.size(), 10u);
  EXPECT_EQ(recent.front().code, "e1");
  EXPECT_EQ(recent.back().code, "e10");

  // A page event that cannot be delivered is logged and does not fail the sink.
  h.shell->fail_emit("no window");
  livecore::log::Capture capture;
  feed(ev::Error{"x", true, ""});
  EXPECT_EQ(capture.count("emit failed", "orvek_desktop_lib"), 1u);

  // The service's code and message are logged cut to 200 characters.
  const std::string huge(1024 * 1024, 'm');
  feed(ev::Error{huge, true, huge});
  const auto logged = capture.find("session error shown to the user");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().field("code"), std::string(200, 'm'));
  EXPECT_EQ(logged.back().field("message"), std::string(200, 'm'));
}

TEST_F(SinkTest, StatusTextsAndTrayTitles) {
  struct Case {
    livecore::SessionState s;
    bool paused;
    const char* text;
    std::optional<std::string> title;
  };
  using S = livecore::SessionState;
  const Case cases[] = {
      {S::Connecting, false, "connecting", "… Orvek"}, {S::Connected, false, "listening", "● Orvek"},
      {S::Connected, true, "paused", "‖ Orvek"},       {S::Reconnecting, false, "reconnecting", "… Orvek"},
      {S::Stopped, false, "stopped", std::nullopt},
  };
  // Pause is a flag beside the status: the paused row shows "paused" on the page, yet its status
  // still equals Connected.
  for (const auto& c : cases) {
    h.state()->paused.set(c.paused);
    app::RequestedStop requested;  // a stopped state here is not the service's doing
    feed(ev::State{c.s});
    EXPECT_EQ(h.payloads("state").back(), std::string(R"({"state":")") + c.text + "\"}");
    EXPECT_EQ(h.shell->tray_title(), c.title) << c.text;
    // Compares by number, so the two enums must keep their values in step.
    EXPECT_EQ(static_cast<int>(h.state()->status.get()), static_cast<int>(c.s));
  }
}

TEST_F(SinkTest, LevelsWhilePausedFeedNoWatch) {
  h.state()->status.set(app::EngineStatus::Listening);
  h.state()->paused.set(true);
  const auto before = h.app->event_sink()->silence().last_sound;
  // Time moves on so that a wrongly counted level would show as a changed last_sound; 0.5 is loud
  // enough to count when not paused.
  h.clock->advance(10s);
  feed(ev::Level{1, 0.5f});
  feed(ev::Level{0, 0.25f});
  EXPECT_EQ(h.app->event_sink()->silence().last_sound, before);
  EXPECT_EQ(h.payloads("levels").back(), R"({"speaker":0.25,"mic":0.5})");
}

TEST_F(SinkTest, LevelsOfBothChannelsGoOutTogether) {
  // The engine reports each channel about ten times a second: one "levels" for each report of both.
  for (int i = 0; i < 5; ++i) {
    feed(ev::Level{0, 0.125f * static_cast<float>(i)});
    feed(ev::Level{1, 0.75f});
  }
  // The last speaker level is 0.125 * 4 = 0.5. The levels used are exact in binary, which keeps
  // the JSON text exact.
  ASSERT_EQ(h.payloads("levels").size(), 5u);
  EXPECT_EQ(h.payloads("levels").back(), R"({"speaker":0.5,"mic":0.75})");
  // One channel alone (the other is silent or gone): every second report, with its latest level.
  for (int i = 0; i < 4; ++i) feed(ev::Level{1, 0.25f});
  // Four reports of one channel add two events to the five, and the speaker keeps its last known
  // 0.5.
  EXPECT_EQ(h.payloads("levels").size(), 7u);
  EXPECT_EQ(h.payloads("levels").back(), R"({"speaker":0.5,"mic":0.25})");
}

TEST_F(SinkTest, SilenceStopsTheMeetingItBelongsTo) {
  h.state()->status.set(app::EngineStatus::Listening);
  // A silence stop of an earlier meeting does nothing to this one.
  app::silence_stop(h.app, std::string("older"));
  EXPECT_EQ(h.meeting_id(), "mA");
  EXPECT_TRUE(h.payloads("error").empty());

  feed(ev::Level{0, 0.5f});
  // Exactly the limit: a quiet level 300 s after the last sound already ends the call.
  h.clock->advance(300s);
  livecore::log::Capture capture;
  feed(ev::Level{0, 0.0f});
  ASSERT_TRUE(eventually([&] { return !h.meeting_id(); }));
  EXPECT_EQ(capture.count("no sound on either channel; ending the call", "orvek_desktop_lib"), 1u);
  // The "stopped" state may come later than the clearing of the meeting, so it is waited for
  // separately.
  ASSERT_TRUE(eventually([&] { return h.payloads("state").back() == R"({"state":"stopped"})"; }));
  EXPECT_EQ(h.payloads("error").at(0),
            R"({"code":"call_silent","message":"Nothing was heard on either channel for five minutes; the call was ended.","retryable":false})");
  EXPECT_TRUE(eventually([&] { return h.service.rest().count("POST", "/meetings/mA/end") == 1; }));
}

TEST_F(SinkTest, AfterResumeTheSilenceCountStartsAgain) {
  h.state()->status.set(app::EngineStatus::Listening);
  feed(ev::Level{0, 0.5f});
  app::pause_session(h.app, *h.state());
  h.clock->advance(10min);
  // Resuming restarts the count. Otherwise the ten paused minutes would end the call at the first
  // quiet level; instead it holds at 299 s after the resume and ends at 300 s.
  app::resume_session(h.app, *h.state());
  EXPECT_EQ(h.payloads("state").back(), R"({"state":"listening"})");
  feed(ev::Level{0, 0.0f});
  h.clock->advance(299s);
  feed(ev::Level{1, 0.0f});
  EXPECT_EQ(h.meeting_id(), "mA");
  h.clock->advance(1s);
  feed(ev::Level{1, 0.0f});
  EXPECT_TRUE(eventually([&] { return !h.meeting_id(); }));
}

}  // namespace
}  // namespace orvek::testing
