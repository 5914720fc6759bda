// The end of the application: Quit, a second Quit and the exit event share one bounded wait, and a start still
// waiting for the service when the end begins opens nothing; the meeting the service opened for it is ended
// within that wait.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "engine/engine_support.hpp"
#include "session/session_harness.hpp"
#include "src/core/session.hpp"

namespace orvek::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The end of the application as the tray's Quit or as the shell's exit event.
void end_app(const app::App& app, bool by_exit_event) {
  if (by_exit_event) {
    app::on_exit_event(app);
  } else {
    app::quit_app(app);
  }
}

// Quit, Quit once more and then the exit event (the shell's exit after a Quit), with the meeting end's answer
// held far past the wait: the three together wait for the drain and then once for the end, not once each.
TEST(AppEnd, QuitQuitAgainAndTheExitEventWaitOnceInAll) {
  SessionHarness h;
  h.drain_deadline = 1500ms;
  h.start();
  ASSERT_NO_FATAL_FAILURE(h.begin_talking_while_away(fixture_source("speech_48k_stereo.wav")));
  constexpr auto wait = 2s;
  Reply held = Reply::json(200, {{"summary", ""}, {"minutes_billed", 1}});
  held.delay = wait + 3s;
  h.service.rest().on("POST", "/meetings/m1/end", held);
  h.app->set_meeting_end_wait(wait);

  const auto asked = Clock::now();
  app::quit_app(h.app);
  const auto first = Clock::now();
  app::quit_app(h.app);
  const auto second = Clock::now();
  app::on_exit_event(h.app);
  const auto third = Clock::now();

  EXPECT_GE(first - asked, wait);
  // What is left of the one wait is nothing by now: a second wait would take the whole wait again.
  EXPECT_LT(second - first, wait);
  EXPECT_LT(third - second, wait);
  EXPECT_EQ(h.service.rest().count("POST", "/meetings/m1/end"), 1u);
  EXPECT_EQ(h.shell->exit_code(), 0);
}

// A start whose meeting the service opens only after the end of the application began: the end waits for it,
// the meeting is ended at the service before the end is over, and nothing of it opens (no capture, no session
// socket, no overlay, no meeting in the state). Both with nothing else to wait for (Quit while the start's
// request is held) and with an earlier meeting's end still at work (the start's answer arrives during the wait
// for it), by Quit and by the exit event.
TEST(AppEnd, AStartStillWaitingForTheServiceIsEndedWithinTheEndAndOpensNothing) {
  for (const bool earlier_end : {false, true}) {
    for (const bool by_exit_event : {false, true}) {
      SCOPED_TRACE(std::string(earlier_end ? "an earlier meeting's end at work, " : "nothing else at work, ") +
                   (by_exit_event ? "exit event" : "quit"));
      SessionHarness h;
      h.start();
      auto& rest = h.service.rest();
      if (earlier_end) {
        ASSERT_TRUE(h.begin());
        ASSERT_TRUE(h.connected());
        Reply slow = Reply::json(200, {{"summary", ""}, {"minutes_billed", 1}});
        slow.delay = 1500ms;
        rest.on("POST", "/meetings/m1/end", slow);
        app::stop_session(h.app, *h.state());
      }
      const int connections = h.service.ws().connections();
      const auto starts = rest.count("POST", "/meetings");
      const int mic_starts = h.mic->starts();
      std::promise<void> arrived;
      std::promise<void> go;
      auto released = go.get_future().share();
      rest.on("POST", "/meetings", [&arrived, released](const RecordedRequest&) {
        arrived.set_value();
        released.wait();
        return Reply::json(200, {{"meeting_id", "s1"}, {"ws_url", ""}, {"ws_token", "t"}});
      });
      rest.on("POST", "/meetings/s1/end", Reply::json(200, {{"summary", ""}, {"minutes_billed", 0}}));
      auto start = std::async(std::launch::async, [&] { return h.begin(); });
      arrived.get_future().wait();

      h.app->set_meeting_end_wait(20s);
      EXPECT_EQ(app::end_wait_left(h.app), std::nullopt);
      auto ended = std::async(std::launch::async, [&] { end_app(h.app, by_exit_event); });
      // The end has begun once the main window is off the screen; the service answers the start then.
      auto windows = std::static_pointer_cast<shell::HeadlessWindows>(h.shell->windows());
      ASSERT_TRUE(eventually([&] { return !windows->window("main")->visible; }));
      // What a later start of the program is told: the end waits at most the drains and then the wait.
      const auto left = app::end_wait_left(h.app);
      ASSERT_TRUE(left);
      EXPECT_GT(*left, 0ms);
      EXPECT_LE(*left, h.drain_deadline.value_or(10s) + 20s);
      go.set_value();

      auto r = start.get();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, app::kQuitting);
      ASSERT_EQ(ended.wait_for(15s), std::future_status::ready) << "the end waited past the start's work";
      EXPECT_EQ(rest.count("POST", "/meetings/s1/end"), 1u);
      EXPECT_EQ(rest.requests("POST", "/meetings/s1/end")[0].json(), nlohmann::json({{"duration_sec", 0}}));
      if (earlier_end) {
        EXPECT_EQ(rest.count("POST", "/meetings/m1/end"), 1u);
      }
      EXPECT_EQ(h.mic->starts(), mic_starts);
      EXPECT_EQ(h.service.ws().connections(), connections);
      EXPECT_FALSE(h.state()->engine->is_running());
      EXPECT_FALSE(h.meeting_id());
      EXPECT_FALSE(windows->window("overlay")->visible);
      EXPECT_FALSE(windows->window("prompter")->visible);

      // Nothing starts any more.
      auto again = h.begin();
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message, app::kQuitting);
      auto sound_test = app::audio_test_start(h.app, *h.state());
      ASSERT_FALSE(sound_test);
      EXPECT_EQ(sound_test.error().message, app::kQuitting);
      EXPECT_EQ(rest.count("POST", "/meetings"), starts + 1);
    }
  }
}

// Where a start is held, past the service's answer, when the end of the application begins.
enum class HeldAt { EngineStarted, HistoryWrite, OverlaysShown };

// The end of the application overtakes a start at each step after the service's answer: the session the end
// stopped is drained (the service holds its answer to the Close) before the meeting's end is sent, Quit waits for
// both, the start answers that Orvek is quitting, nothing stays open, and the history row has its end.
TEST(AppEnd, AStartTheEndOvertakesEndsItsMeetingAfterTheDrainAndAnswersQuitting) {
  for (const HeldAt step : {HeldAt::EngineStarted, HeldAt::HistoryWrite, HeldAt::OverlaysShown}) {
    SCOPED_TRACE(step == HeldAt::EngineStarted  ? "held after the engine's start"
                 : step == HeldAt::HistoryWrite ? "held at the history write"
                                                : "held before the overlays are shown");
    SessionHarness h;
    h.start();
    auto state = h.state();
    auto& rest = h.service.rest();
    auto& ws = h.service.ws();
    ws.delay_close_answer(1500ms);
    rest.on("POST", "/meetings", Reply::json(200, {{"meeting_id", "s1"}, {"ws_url", ""}, {"ws_token", "t"}}));
    std::atomic<int> open_sockets_at_end{-1};
    rest.on("POST", "/meetings/s1/end", [&ws, &open_sockets_at_end](const RecordedRequest&) {
      // The service counts a connection as ended just after it closed it, which the client may see first; the
      // wait allows for that, far less than the service's hold on its Close.
      (void)ws.wait_until([&ws] { return ws.ended_connections() == ws.connections(); }, 200ms);
      open_sockets_at_end = ws.connections() - ws.ended_connections();
      return Reply::json(200, {{"summary", ""}, {"minutes_billed", 0}});
    });
    h.app->set_meeting_end_wait(20s);
    auto windows = std::static_pointer_cast<shell::HeadlessWindows>(h.shell->windows());

    // The hold: the preset cache the start reads right after the engine's start, the history's connection, or
    // the overlay's show.
    std::promise<void> go;
    auto released = go.get_future().share();
    std::promise<void> holding;
    std::thread holder;
    std::optional<std::string> preset;
    if (step == HeldAt::EngineStarted) {
      preset = "p1";
      holder = std::thread([&state, &holding, released] {
        state->presets.with([&](std::map<std::string, std::string>&) {
          holding.set_value();
          released.wait();
        });
      });
    } else if (step == HeldAt::HistoryWrite) {
      holder = std::thread([&state, &holding, released] {
        state->history->with_connection([&](history::Connection&) {
          holding.set_value();
          released.wait();
        });
      });
    }
    std::promise<void> showing;
    if (step == HeldAt::OverlaysShown) {
      windows->before_show([&showing, released, once = std::make_shared<std::once_flag>()](std::string_view label) {
        if (label != "overlay") return;
        std::call_once(*once, [&] {
          showing.set_value();
          released.wait();
        });
      });
      holding.set_value();
    }
    holding.get_future().wait();

    auto start = std::async(std::launch::async, [&] { return h.begin("ru", std::nullopt, preset); });
    if (step == HeldAt::OverlaysShown) {
      showing.get_future().wait();
    } else {
      ASSERT_TRUE(eventually([&] { return state->engine->is_running() && ws.connections() == 1; }));
    }
    auto ended = std::async(std::launch::async, [&] { app::quit_app(h.app); });
    // The end stops the engine session while the start is held.
    ASSERT_TRUE(eventually([&] { return !state->engine->is_running(); }));
    go.set_value();

    auto r = start.get();
    ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
    const int open_sockets_after_quit = ws.connections() - ws.ended_connections();
    const auto ends_after_quit = rest.count("POST", "/meetings/s1/end");
    if (holder.joinable()) holder.join();
    windows->before_show(nullptr);

    EXPECT_EQ(r ? std::string("success") : r.error().message, app::kQuitting);
    EXPECT_EQ(ends_after_quit, 1u) << "Quit did not wait for the meeting's end";
    EXPECT_EQ(open_sockets_after_quit, 0) << "Quit did not wait for the drain";
    EXPECT_EQ(open_sockets_at_end, 0) << "the meeting's end went before its session's socket closed";
    EXPECT_FALSE(state->engine->is_running());
    EXPECT_FALSE(h.mic->running());
    EXPECT_FALSE(h.meeting_id());
    EXPECT_FALSE(windows->window("overlay")->visible);
    EXPECT_FALSE(windows->window("prompter")->visible);
    EXPECT_EQ(h.rows("SELECT ended_at IS NOT NULL FROM meetings WHERE id = 's1'"),
              (std::vector<std::vector<std::string>>{{"1"}}));
    EXPECT_EQ(h.shell->exit_code(), 0);
  }
}

// The engine refused a start after the service had opened its meeting: that meeting's end is among those the
// end of the application waits for.
TEST(AppEnd, TheEndOfAStartTheEngineRefusedIsWaitedFor) {
  for (const bool by_exit_event : {false, true}) {
    SCOPED_TRACE(by_exit_event ? "exit event" : "quit");
    SessionHarness h;
    h.start("microphone unavailable");
    std::promise<void> quitting;
    auto began = quitting.get_future().share();
    std::atomic<bool> answered{false};
    h.service.rest().on("POST", "/meetings", Reply::json(200, {{"meeting_id", "m1"}, {"ws_url", ""}, {"ws_token", "t"}}));
    h.service.rest().on("POST", "/meetings/m1/end", [&answered, began](const RecordedRequest&) {
      began.wait();
      std::this_thread::sleep_for(200ms);
      answered = true;
      return Reply::json(200, {{"minutes_billed", 0}});
    });
    auto r = h.begin();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "microphone unavailable");

    h.app->set_meeting_end_wait(20s);
    quitting.set_value();
    end_app(h.app, by_exit_event);
    EXPECT_TRUE(answered);
  }
}

}  // namespace
}  // namespace orvek::testing
