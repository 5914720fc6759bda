// The end of a meeting at the service after the engine's stop: what the service still answers during the
// closing handshake, and the wait at quit.

#include <gtest/gtest.h>

#include <atomic>

#include "engine/engine_support.hpp"
#include "session/session_harness.hpp"
#include "src/core/session.hpp"

namespace orvek::testing {
namespace {

using namespace std::chrono_literals;
namespace proto = livecore::proto;

proto::ServerMessage final_transcript(std::string id, std::uint32_t channel, std::string text, std::uint64_t start,
                                      std::uint64_t end) {
  return {proto::Transcript{std::move(id), channel, std::move(text), "en", true, start, end, ""}};
}

// Stopped while someone speaks: the service answers the last audio during the closing handshake. The line is
// kept in the history with its translation and sent with the meeting end; the live view, already stopped,
// does not show it.
TEST(LateAnswers, TheLastSentenceIsKeptAndSentWithTheMeetingEnd) {
  SessionHarness h;
  h.start();
  ASSERT_TRUE(h.begin());
  ASSERT_TRUE(h.connected());
  auto& ws = h.service.ws();
  ws.send(final_transcript("u1", 1, "Hello there", 100, 900));
  ASSERT_TRUE(eventually([&] { return h.payloads("transcript").size() == 1; }));
  ws.answer_close_with({final_transcript("u2", 2, "and one more thing", 1000, 2100),
                        proto::ServerMessage{proto::Translation{"u2", "и ещё одно", true}}});

  app::stop_session(h.app, *h.state());
  ASSERT_TRUE(eventually([&] { return h.service.rest().count("POST", "/meetings/m1/end") == 1; }));
  const auto end = h.service.rest().requests("POST", "/meetings/m1/end")[0].json();
  ASSERT_EQ(end["transcript"].size(), 2u) << end.dump();
  EXPECT_EQ(end["transcript"][1]["text"], "and one more thing");
  EXPECT_EQ(end["transcript"][1]["channel"], "mic");
  EXPECT_EQ(h.rows("SELECT utterance_id, original, translation FROM utterances WHERE meeting_id = 'm1' ORDER BY ord"),
            (std::vector<std::vector<std::string>>{{"u1", "Hello there", ""},
                                                   {"u2", "and one more thing", "и ещё одно"}}));
  EXPECT_EQ(h.payloads("transcript").size(), 1u);
  EXPECT_EQ(h.payloads("translation").size(), 0u);
}

// Quit while the socket is down with the last audio still to deliver: the stop's drain runs to its deadline,
// and the meeting end then has the whole exit wait of its own, so it reaches the service before the exit.
TEST(LateAnswers, QuitWithTheServiceAwayStillEndsTheMeetingAfterTheDrain) {
  SessionHarness h;
  h.drain_deadline = 1500ms;
  h.start();
  ASSERT_NO_FATAL_FAILURE(h.begin_talking_while_away(fixture_source("speech_48k_stereo.wav")));

  h.app->set_meeting_end_wait(1000ms);  // shorter than the drain
  app::quit_app(h.app);
  EXPECT_EQ(h.service.rest().count("POST", "/meetings/m1/end"), 1u);
  EXPECT_EQ(h.shell->exit_code(), 0);
}

// Quit from the tray, or the exit of a window closed without a tray host, right after a stop whose drain still
// runs with the service away: the stopped meeting's end is waited for and reaches the service before the exit,
// and the main window and the tray icon are gone before the wait begins.
TEST(LateAnswers, QuitOrExitRightAfterAStopWaitsForThatMeetingsEnd) {
  for (const bool by_exit_event : {false, true}) {
    SCOPED_TRACE(by_exit_event ? "exit event" : "quit");
    SessionHarness h;
    h.drain_deadline = 1500ms;
    h.start();
    ASSERT_NO_FATAL_FAILURE(h.begin_talking_while_away(fixture_source("speech_48k_stereo.wav")));
    auto windows = std::static_pointer_cast<shell::HeadlessWindows>(h.shell->windows());
    ASSERT_TRUE(windows->window("main")->visible);
    std::atomic<bool> main_shown_at_end{true}, tray_hidden_at_end{false};
    h.service.rest().on("POST", "/meetings/m1/end", [&](const RecordedRequest&) {
      main_shown_at_end = windows->window("main")->visible;
      tray_hidden_at_end = h.shell->tray_hidden();
      return Reply::json(200, {{"summary", "Summary"}, {"minutes_billed", 1}});
    });

    app::stop_session(h.app, *h.state());
    h.app->set_meeting_end_wait(1000ms);
    if (by_exit_event) {
      app::on_exit_event(h.app);
    } else {
      app::quit_app(h.app);
      EXPECT_EQ(h.shell->exit_code(), 0);
    }
    EXPECT_EQ(h.service.rest().count("POST", "/meetings/m1/end"), 1u);
    EXPECT_FALSE(main_shown_at_end);
    EXPECT_TRUE(tray_hidden_at_end);
  }
}

}  // namespace
}  // namespace orvek::testing
