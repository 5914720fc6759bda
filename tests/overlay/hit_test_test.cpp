#include "src/overlay/hit_test.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "src/overlay/regions.hpp"
#include "support/fake_window_layer.hpp"

namespace orvek::overlay {
namespace {

using namespace std::chrono_literals;
using testing::FakeWindow;
using testing::FakeWindowLayer;

struct HitFixture {
  std::shared_ptr<FakeWindowLayer> layer = std::make_shared<FakeWindowLayer>();
  std::shared_ptr<livecore::ManualClock> clock = std::make_shared<livecore::ManualClock>();
  HitTester tester{layer, clock};

  HitFixture() {
    force_interactive.store(false);
    set_interactive_regions("overlay", {});
    set_interactive_regions("prompter", {});
  }
  ~HitFixture() { force_interactive.store(false); }

  void add_visible(const std::string& label, platform::PhysicalPosition at, double scale = 1.0) {
    FakeWindow w;
    w.visible = true;
    w.position = at;
    w.scale = scale;
    layer->add_window(label, w);
  }
  // Advances by one poll interval and ticks.
  void step(std::chrono::milliseconds by = kHitPollInterval) {
    clock->advance(by);
    tester.tick();
  }
  std::size_t switches(const std::string& label) {
    std::size_t n = 0;
    for (const auto& c : layer->calls("set_ignore_cursor_events")) n += c.find(" " + label + " ") != std::string::npos;
    return n;
  }
};

TEST(HitTest, RegionEdgesAreHalfOpen) {
  // Window at (100, 50), rectangle x 10..40, y 20..60 in logical pixels.
  struct Case {
    double cx, cy;
    bool hit;
  };
  const Case cases[] = {
      {110, 70, true},    // top-left corner
      {139.9, 109.9, true},
      {140, 70, false},   // x + w
      {110, 110, false},  // y + h
      {109.9, 70, false},
  };
  for (const auto& c : cases) {
    HitFixture f;
    f.add_visible("overlay", {100, 50});
    set_interactive_regions("overlay", {{10, 20, 30, 40}});
    f.layer->set_cursor(c.cx, c.cy);
    f.step();
    f.step(400ms);  // past the first-seen grace
    EXPECT_EQ(f.tester.interactive("overlay"), c.hit) << c.cx << "," << c.cy;
    EXPECT_EQ(f.layer->window("overlay").ignore_cursor_events, !c.hit) << c.cx << "," << c.cy;
  }
}

TEST(HitTest, EmptyOrMissingListTurnsClickThroughAfterGrace) {
  for (bool empty_list : {true, false}) {
    HitFixture f;
    f.add_visible("prompter", {0, 0});
    if (!empty_list) set_interactive_regions("prompter", {});
    f.layer->set_cursor(5, 5);
    f.step();
    EXPECT_EQ(f.tester.interactive("prompter"), true) << "takes clicks when first seen";
    EXPECT_FALSE(f.layer->window("prompter").ignore_cursor_events);
    f.clock->advance(349ms);
    f.tester.tick();
    EXPECT_EQ(f.tester.interactive("prompter"), true);
    f.clock->advance(1ms);
    f.tester.tick();
    EXPECT_EQ(f.tester.interactive("prompter"), false);
    EXPECT_TRUE(f.layer->window("prompter").ignore_cursor_events);
    for (int i = 0; i < 20; ++i) f.step();
    EXPECT_EQ(f.switches("prompter"), 2u) << "the window is told only about changes";
  }
}

TEST(HitTest, GraceAfterLeavingRegion) {
  HitFixture f;
  f.add_visible("overlay", {0, 0});
  set_interactive_regions("overlay", {{0, 0, 50, 50}});
  f.layer->set_cursor(10, 10);
  f.step();
  f.step(1s);
  EXPECT_EQ(f.tester.interactive("overlay"), true);
  // Last tick with a hit is now; the cursor leaves.
  f.layer->set_cursor(500, 500);
  f.step(340ms);
  EXPECT_EQ(f.tester.interactive("overlay"), true);
  f.step(9ms);  // 349 ms since the last hit
  EXPECT_EQ(f.tester.interactive("overlay"), true);
  f.step(kHitPollInterval);  // 382 ms
  EXPECT_EQ(f.tester.interactive("overlay"), false);
  EXPECT_EQ(f.switches("overlay"), 2u);
}

TEST(HitTest, ForceInteractiveAndItsRelease) {
  HitFixture f;
  f.add_visible("overlay", {0, 0});
  f.add_visible("prompter", {1000, 0});
  f.layer->set_cursor(-1, -1);
  f.step();
  f.step(1s);
  EXPECT_EQ(f.tester.interactive("overlay"), false);
  EXPECT_EQ(f.tester.interactive("prompter"), false);

  force_interactive.store(true);
  f.step();
  EXPECT_EQ(f.tester.interactive("overlay"), true);
  EXPECT_EQ(f.tester.interactive("prompter"), true);
  f.step(10s);
  EXPECT_EQ(f.tester.interactive("overlay"), true);

  // The last hit lies long ago: the window turns click-through on the first tick after the flag is cleared.
  force_interactive.store(false);
  f.step();
  EXPECT_EQ(f.tester.interactive("overlay"), false);
  EXPECT_EQ(f.tester.interactive("prompter"), false);
}

TEST(HitTest, ScaleFactorConvertsAndZeroNeverHits) {
  {
    // Window at x 200, scale 1.5: cursor at 350 physical is logical x 100.
    HitFixture f;
    f.add_visible("overlay", {200, 0}, 1.5);
    set_interactive_regions("overlay", {{100, 0, 1, 10}});
    f.layer->set_cursor(350, 3);
    f.step();
    f.step(1s);
    EXPECT_EQ(f.tester.interactive("overlay"), true);
    f.layer->set_cursor(351.5, 3);  // logical 101: outside
    f.step(1s);
    EXPECT_EQ(f.tester.interactive("overlay"), false);
  }
  for (double scale : {0.0, -1.0}) {
    HitFixture f;
    f.add_visible("overlay", {0, 0}, scale);
    set_interactive_regions("overlay", {{-1e9, -1e9, 2e9, 2e9}});
    f.layer->set_cursor(1, 1);
    f.step();
    f.step(1s);
    EXPECT_EQ(f.tester.interactive("overlay"), false) << scale;
  }
}

TEST(HitTest, FailedQueriesMeanNoHitAndHiddenWindowsAreSkipped) {
  HitFixture f;
  f.add_visible("overlay", {0, 0});
  f.layer->add_window("prompter");  // hidden
  set_interactive_regions("overlay", {{0, 0, 50, 50}});
  f.layer->set_cursor_error("no pointer");
  f.step();
  f.step(1s);
  EXPECT_EQ(f.tester.interactive("overlay"), false);
  EXPECT_EQ(f.tester.interactive("prompter"), std::nullopt) << "a hidden window gets no state";

  f.layer->set_cursor(10, 10);
  f.layer->fail("scale_factor", "overlay", "gone");
  f.step();
  EXPECT_EQ(f.tester.interactive("overlay"), false);
  f.layer->clear_failures();
  f.step();
  EXPECT_EQ(f.tester.interactive("overlay"), true);

  // A failed switch is recorded as done and not retried.
  f.layer->fail("set_ignore_cursor_events", "overlay", "ui gone");
  f.layer->set_cursor(500, 500);
  f.step(1s);
  EXPECT_EQ(f.tester.interactive("overlay"), false);
  const auto tries = f.switches("overlay");
  f.step();
  f.step();
  EXPECT_EQ(f.switches("overlay"), tries);
}

TEST(HitTest, CursorIsAskedOnlyWhenAnOverlayIsVisibleAndOncePerTick) {
  HitFixture f;
  auto cursor_queries = [&] { return f.layer->calls("cursor_position").size(); };
  f.step();
  EXPECT_EQ(cursor_queries(), 0u) << "no overlay window";
  f.layer->add_window("overlay");
  f.layer->add_window("prompter");
  f.step();
  EXPECT_EQ(cursor_queries(), 0u) << "both overlays hidden";

  // The prompter alone, then both: one question per tick, its answer used for both windows.
  set_interactive_regions("overlay", {{0, 0, 10, 10}});
  set_interactive_regions("prompter", {{0, 0, 10, 10}});
  f.layer->set_cursor(1005, 5);
  auto prompter = f.layer->window("prompter");
  prompter.visible = true;
  prompter.position = {1000, 0};
  f.layer->set_window("prompter", prompter);
  f.step(1s);
  EXPECT_EQ(cursor_queries(), 1u);
  f.add_visible("overlay", {0, 0});
  f.step(1s);
  f.step(1s);
  EXPECT_EQ(cursor_queries(), 3u);
  EXPECT_EQ(f.tester.interactive("prompter"), true);
  EXPECT_EQ(f.tester.interactive("overlay"), false);
}

// The thread's loop with a pause that hands out ticks one by one and moves the test clock instead of sleeping.
TEST(HitTest, TicksOnlyWhileAnOverlayIsShownAndAtTheSameRateWhenShownAgain) {
  HitFixture f;
  f.layer->add_window("overlay");
  f.layer->add_window("prompter");
  HitTestPace pace(f.layer);

  std::mutex mu;
  std::condition_variable cv;
  int granted = 0;  // pauses the loop may still end
  int pauses = 0;
  bool in_pause = false;  // the loop waits in `pause` for a tick to be granted
  bool stop = false;
  std::vector<std::chrono::milliseconds> intervals;
  auto pause = [&](std::chrono::milliseconds interval) {
    std::unique_lock lock(mu);
    in_pause = true;
    cv.wait(lock, [&] { return granted > 0 || stop; });
    in_pause = false;
    if (stop) return false;
    --granted;
    ++pauses;
    intervals.push_back(interval);
    f.clock->advance(interval);
    cv.notify_all();
    return true;
  };
  auto grant = [&](int n) {
    std::lock_guard lock(mu);
    granted += n;
    cv.notify_all();
  };
  // Waits (without a clock: for the loop's thread) until `done` holds; false after 10 s.
  auto until = [&](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  };
  auto spent = [&] {
    std::lock_guard lock(mu);
    return granted == 0;
  };
  auto paused = [&] {
    std::lock_guard lock(mu);
    return pauses;
  };
  auto pausing = [&] {
    std::lock_guard lock(mu);
    return in_pause;
  };
  auto cursor_queries = [&] { return f.layer->calls("cursor_position").size(); };
  std::thread loop([&] { run_hit_test(f.tester, pace, pause); });

  // Both hidden: the loop waits for a window without a single tick, whatever it is granted.
  grant(3);
  ASSERT_TRUE(until([&] { return pace.waiting(); }));
  EXPECT_EQ(paused(), 0);
  EXPECT_EQ(cursor_queries(), 0u);

  // The prompter shown: a tick each poll interval.
  ASSERT_TRUE(f.layer->show("prompter").has_value());
  ASSERT_TRUE(until(spent));
  grant(10);
  ASSERT_TRUE(until(spent));
  EXPECT_EQ(paused(), 13);
  ASSERT_TRUE(until([&] { return cursor_queries() == 13u; }));
  // The loop has gone on from its last tick into the next pause (else the hide below could come before it).
  ASSERT_TRUE(until(pausing));

  // Hidden again: the tick under way ends and the loop waits once more, holding the ticks it was granted.
  ASSERT_TRUE(f.layer->hide("prompter").has_value());
  grant(5);
  ASSERT_TRUE(until([&] { return pace.waiting(); }));
  EXPECT_EQ(paused(), 14);
  EXPECT_FALSE(spent()) << "ticks while both overlays are hidden";
  EXPECT_EQ(cursor_queries(), 13u);

  // The overlay shown (by anyone: the layer tells of it): the ticks start again at the same rate.
  ASSERT_TRUE(f.layer->show("overlay").has_value());
  ASSERT_TRUE(until(spent));
  EXPECT_EQ(paused(), 18);
  EXPECT_TRUE(until([&] { return cursor_queries() == 17u; }));
  {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
  }
  loop.join();
  for (const auto interval : intervals) EXPECT_EQ(interval, kHitPollInterval);
}

}  // namespace
}  // namespace orvek::overlay
