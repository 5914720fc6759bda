/*
 * Checks window placement, set-up, stealth, toggling, interactivity, rectangle parsing and region
 * storage against a fake window layer that records every call. A test builds a Fixture, adds
 * windows or injects a failure, passes f.app() to the function under test, then reads back window
 * state, recorded calls, broadcast events or captured logs. Placement is table-driven: one
 * parameterised test runs the rows of two suites. The force_interactive flag, the region lists and
 * the environment are shared by the whole process, so a test that changes them has to put them
 * back or use values no other test relies on.
 */
#include "src/overlay/overlay.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "livecore/log.hpp"
#include "src/overlay/regions.hpp"
#include "support/fake_window_layer.hpp"

namespace orvek::overlay {
namespace {

using platform::Monitor;
using platform::PhysicalPosition;
using platform::PhysicalSize;
using settings::Bounds;
using testing::FakeWindow;
using testing::FakeWindowLayer;

// A monitor whose work area is all of it.
Monitor whole(PhysicalPosition origin, PhysicalSize size, double scale) { return {origin, size, scale, origin, size}; }

// The three full HD monitors differ in one property each, so a changed result points at its cause.
// With scale 1.5 the same 1920 x 1080 physical pixels are only 1280 x 720 logical ones. The
// right-hand monitor starts at x 1920, just where the first one ends, so a point with x 2000
// belongs to it alone.
const Monitor kFullHd = whole({0, 0}, {1920, 1080}, 1.0);
const Monitor kFullHdScaled = whole({0, 0}, {1920, 1080}, 1.5);
const Monitor kRightOfFullHd = whole({1920, 0}, {1920, 1080}, 1.0);
// A panel of 40 pixels along the bottom edge.
const Monitor kWithPanel{{0, 0}, {1920, 1080}, 1.0, {0, 0}, {1920, 1040}};

// Holds the fakes that the tests inspect after a call. The layer and the broadcaster are shared
// with each OverlayApp built here, so windows, calls and events add up over several calls to app()
// within one test.
struct Fixture {
  std::shared_ptr<FakeWindowLayer> layer = std::make_shared<FakeWindowLayer>();
  std::shared_ptr<platform::RecordingBroadcaster> events = std::make_shared<platform::RecordingBroadcaster>();
  SessionView view;
  bool app_ready = true;

  // Builds a new app value on each call, with a new clock but the same layer and broadcaster. The
  // session_view callback captures this fixture by pointer, so the fixture must outlive the app
  // and must not be copied or moved while the app is in use.
  OverlayApp app() {
    OverlayApp a;
    a.windows = layer;
    a.events = events;
    a.clock = std::make_shared<livecore::ManualClock>();
    // Reads app_ready and view when it is called, not when the app is built. nullopt stands for an
    // app that is not ready yet, which differs from a ready app whose view has no session.
    a.session_view = [this]() -> std::optional<SessionView> {
      if (!app_ready) return std::nullopt;
      return view;
    };
    // Keeps the hit test out of these tests: the set-up test compares the full list of recorded
    // calls, and polling would add calls of its own.
    a.start_hit_test = false;
    return a;
  }
  // Adds both windows in the fake's default state, which is hidden. Tests that need a visible
  // window show it themselves.
  void add_overlays() {
    layer->add_window("overlay");
    layer->add_window("prompter");
  }
};

// ------------------------------------------------------------------------------------------------------------
// Placement

struct PlacementCase {
  // Becomes the last part of the test's name through the generator lambda, so it may hold only
  // letters, digits and underscores and must be unique within its suite.
  std::string name;
  std::vector<Monitor> monitors;
  std::string label;
  // A saved rectangle in physical pixels, or nothing for the default spot. It is used when its
  // centre lies on a monitor: it is raised to the window's least size, cut to the work area and
  // then shifted inside. For example, x 1700 with width 400 ends at 2100, past 1920, so x becomes
  // 1920 - 400 = 1520.
  std::optional<Bounds> saved;
  std::optional<FakeWindow> main;  // the main window, when it exists
  // Expected size in physical pixels. The default overlay width is 46% of the logical monitor
  // width, kept between 480 and 820: 1920 gives 883, capped to 820, while 1920 at scale 1.5 is
  // 1280 logical, giving 588.8 and so 883 physical. The height is 230 logical, or 345 at scale
  // 1.5.
  PhysicalSize size;
  // Expected top-left corner in physical pixels. The default overlay is centred with 96 logical
  // pixels below it: x = (1920 - 820) / 2 = 550, y = 1080 - 230 - 96 = 754. The default prompter
  // keeps 24 logical pixels from the right edge and starts at 18% of the monitor height: x = 1920
  // - 380 - 24 = 1516, y = 194.
  PhysicalPosition position;
  PhysicalPosition placed_at{};  // where the placed window is before
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

class Placement : public ::testing::TestWithParam<PlacementCase> {};

// Runs one table row: sets up monitors and windows, places the window once, then checks the order
// of the calls as well as the final rectangle.
TEST_P(Placement, SetsSizeThenPosition) {
  const auto& c = GetParam();
  Fixture f;
  f.layer->set_monitors(c.monitors);
  FakeWindow placed;
  placed.position = c.placed_at;
  f.layer->add_window(c.label, placed);
  // The main window exists only in rows that name it, because its presence alone can change which
  // monitor the default spot is taken from.
  if (c.main) f.layer->add_window("main", *c.main);

  ASSERT_TRUE(place_window(f.app(), c.label, c.saved).has_value());

  const auto sets = f.layer->calls("set_size");
  const auto positions = f.layer->calls("set_position");
  // ASSERT rather than EXPECT, since the code below reads element 0 of both lists. Exactly one
  // call of each kind also means the searches below cannot match an earlier, unrelated entry.
  ASSERT_EQ(sets.size(), 1u);
  ASSERT_EQ(positions.size(), 1u);
  const auto calls = f.layer->calls();
  const auto size_at = std::find(calls.begin(), calls.end(), sets[0]);
  const auto pos_at = std::find(calls.begin(), calls.end(), positions[0]);
  EXPECT_LT(size_at, pos_at) << "size is set before position";
  const auto w = f.layer->window(c.label);
  EXPECT_EQ(w.size, c.size);
  EXPECT_EQ(w.position, c.position);
}

// An 800 x 600 main window at the given corner. At (2500, 100) its centre is (2900, 400), on the
// right-hand monitor; at (-5000, 0) it touches no monitor.
FakeWindow main_at(int x, int y) {
  FakeWindow w;
  w.position = {x, y};
  w.size = {800, 600};
  return w;
}

// Default spots, saved spots and the choice of monitor. The default follows the main window's
// monitor, then the placed window's own, then the primary one. Two rows list the right-hand
// monitor first to tell the last two apart: a prompter at (0, 0) gets x 1516 on its own monitor,
// while one at (-9000, -9000) gets 1920 + 1516 = 3436 on the primary.
INSTANTIATE_TEST_SUITE_P(
    Table, Placement,
    ::testing::Values(
        PlacementCase{"OverlayScale1", {kFullHd}, "overlay", {}, {}, {820, 230}, {550, 754}},
        PlacementCase{"PrompterScale1", {kFullHd}, "prompter", {}, {}, {380, 320}, {1516, 194}},
        PlacementCase{"OverlayScale15", {kFullHdScaled}, "overlay", {}, {}, {883, 345}, {518, 591}},
        PlacementCase{"PrompterScale15", {kFullHdScaled}, "prompter", {}, {}, {570, 480}, {1314, 194}},
        // Logical width 1000 < 480 / 0.46: the overlay is at least 480 wide.
        PlacementCase{"NarrowMonitor", {whole({0, 0}, {1000, 800}, 1.0)}, "overlay", {}, {}, {480, 230}, {260, 474}},
        // Any label other than "prompter" takes the overlay's row.
        PlacementCase{"OtherLabel", {kFullHd}, "extra", {}, {}, {820, 230}, {550, 754}},
        PlacementCase{"SavedOnMonitor", {kFullHd}, "overlay", Bounds{100, 200, 640, 300}, {}, {640, 300}, {100, 200}},
        PlacementCase{"SavedOnSecondMonitor",
                      {kFullHd, kRightOfFullHd},
                      "prompter",
                      Bounds{2000, 10, 400, 300},
                      {},
                      {400, 300},
                      {2000, 10}},
        // The centre (2000 + 200, 40 + 150) lies on no monitor: default spot on the window's monitor.
        PlacementCase{"SavedOffEveryMonitor", {kFullHd}, "overlay", Bounds{4000, 40, 400, 300}, {}, {820, 230},
                      {550, 754}},
        PlacementCase{"SavedOffEveryMonitorScaled", {kFullHdScaled}, "prompter", Bounds{-3000, 0, 10, 10}, {},
                      {570, 480}, {1314, 194}},
        // The main window's monitor decides the default spot.
        PlacementCase{"FollowsMainWindow",
                      {kFullHd, kRightOfFullHd},
                      "overlay",
                      {},
                      main_at(2500, 100),
                      {820, 230},
                      {2470, 754}},
        // Main lies on no monitor: the placed window's own monitor, else the primary one.
        PlacementCase{"MainOffScreenUsesCurrentMonitor",
                      {kRightOfFullHd, kFullHd},
                      "prompter",
                      {},
                      main_at(-5000, 0),
                      {380, 320},
                      {1516, 194}},
        PlacementCase{"NowhereUsesPrimaryMonitor",
                      {kRightOfFullHd, kFullHd},
                      "prompter",
                      {},
                      {},
                      {380, 320},
                      {3436, 194},
                      {-9000, -9000}}),
    [](const auto& info) { return info.param.name; });

// Saved rectangles the monitors cannot show as they are. The least sizes are the windows' own: 320 x 120 for the
// overlay, 280 x 160 for the prompter (logical pixels).
INSTANTIATE_TEST_SUITE_P(
    Bounded, Placement,
    ::testing::Values(
        // Its centre (160, 160) is on the monitor: as large as the work area can hold, and inside it. Unbounded,
        // X would take the position modulo 2^16 and a 80400-pixel page would be drawn.
        PlacementCase{"HugeAroundTheMonitor", {kWithPanel}, "overlay", Bounds{-40000, -40000, 80400, 80400}, {},
                      {1920, 1040}, {0, 0}},
        PlacementCase{"HugeOffEveryMonitor", {kWithPanel}, "prompter", Bounds{25536, 25536, 32767, 32767}, {},
                      {380, 320}, {1516, 194}},
        PlacementCase{"FillsTheWorkArea", {kWithPanel}, "overlay", Bounds{0, 0, 1920, 1040}, {}, {1920, 1040}, {0, 0}},
        // Partly off the monitor or over its panel, centre on it: moved just far enough to lie inside the work area.
        PlacementCase{"PastTheRightEdge", {kWithPanel}, "overlay", Bounds{1700, 100, 400, 300}, {}, {400, 300},
                      {1520, 100}},
        PlacementCase{"OverThePanel", {kWithPanel}, "prompter", Bounds{100, 950, 640, 150}, {}, {640, 160},
                      {100, 880}},
        PlacementCase{"AboveTheTop", {kFullHd, kRightOfFullHd}, "prompter", Bounds{2000, -10, 400, 300}, {},
                      {400, 300}, {2000, 0}},
        // Across two monitors: on the one under its centre.
        PlacementCase{"AcrossTwoMonitors", {kFullHd, kRightOfFullHd}, "overlay", Bounds{1800, 100, 400, 300}, {},
                      {400, 300}, {1920, 100}},
        // Smaller than the window's least size (physical pixels: times the monitor's scale).
        PlacementCase{"BelowTheLeastSize", {kWithPanel}, "prompter", Bounds{100, 100, 10, 10}, {}, {280, 160},
                      {100, 100}},
        PlacementCase{"BelowTheLeastSizeScaled", {kFullHdScaled}, "overlay", Bounds{1800, 0, 100, 100}, {},
                      {480, 180}, {1440, 0}},
        // No work area holds the least size: the default spot.
        PlacementCase{"WorkAreaBelowTheLeastSize", {whole({0, 0}, {200, 150}, 1.0)}, "prompter", Bounds{0, 0, 100, 100},
                      {}, {380, 320}, {-204, 27}}),
    [](const auto& info) { return info.param.name; });

// With no monitor to measure against, even a saved rectangle is not applied, and this counts as
// success.
TEST(PlacementRules, NoMonitorAtAllLeavesTheWindowWhereItIs) {
  Fixture f;
  f.layer->add_window("overlay");
  ASSERT_TRUE(place_window(f.app(), "overlay", Bounds{0, 0, 10, 10}).has_value());
  EXPECT_TRUE(f.layer->calls("set_size").empty());
  EXPECT_TRUE(f.layer->calls("set_position").empty());
}

TEST(PlacementRules, MissingWindowSucceedsWithoutCalls) {
  Fixture f;
  f.layer->set_monitors({kFullHd});
  ASSERT_TRUE(place_window(f.app(), "prompter", std::nullopt).has_value());
  EXPECT_TRUE(f.layer->calls("set_size").empty());
}

TEST(PlacementRules, FailuresAreReturned) {
  {
    Fixture f;
    f.layer->set_monitors({kFullHd});
    f.layer->add_window("overlay");
    // The saved centre (60, 60) is on the monitor, so this takes the saved path; the size is set
    // first, and its error must end the placement.
    f.layer->fail("set_size", "overlay", "size refused");
    auto r = place_window(f.app(), "overlay", Bounds{10, 10, 100, 100});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "size refused");
    EXPECT_TRUE(f.layer->calls("set_position").empty()) << "no position after a failed size";
  }
  {
    Fixture f;
    f.layer->set_monitors({kFullHd});
    f.layer->add_window("overlay");
    f.layer->fail("primary_monitor", "", "no display");
    auto r = place_window(f.app(), "overlay", std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "no display");
    // Both monitor queries are made even though the current monitor is known.
    EXPECT_EQ(f.layer->calls("current_monitor").size(), 1u);
  }
  {
    // A failing monitor query for saved bounds falls back to the default spot.
    Fixture f;
    f.layer->set_monitors({kFullHd});
    f.layer->add_window("overlay");
    f.layer->fail("monitors", "", "query failed");
    ASSERT_TRUE(place_window(f.app(), "overlay", Bounds{10, 10, 100, 100}).has_value());
    // Tells the two paths apart: the saved 100 x 100 would have been raised to the least size of
    // 320 x 120, so 820 x 230 can only be the default.
    EXPECT_EQ(f.layer->window("overlay").size, (PhysicalSize{820, 230}));
  }
}

// A missing window and a failed query both give nullopt, so a caller never sees a partly filled
// rectangle. Negative positions are ordinary values and come back unchanged.
TEST(WindowBounds, ReadsOuterRectangleOrNothing) {
  Fixture f;
  FakeWindow w;
  w.position = {-20, 30};
  w.size = {640, 480};
  f.layer->add_window("overlay", w);
  EXPECT_EQ(window_bounds(f.app(), "overlay"), (Bounds{-20, 30, 640, 480}));
  EXPECT_EQ(window_bounds(f.app(), "prompter"), std::nullopt);
  f.layer->fail("outer_size", "overlay", "gone");
  EXPECT_EQ(window_bounds(f.app(), "overlay"), std::nullopt);
}

// ------------------------------------------------------------------------------------------------------------
// Set-up

TEST(OverlayCreate, PreparesBothWindowsInOrder) {
  Fixture f;
  f.add_overlays();
  // Starts from true so that the check after the call proves that set-up clears the flag rather
  // than finding it already false.
  force_interactive.store(true);
  ASSERT_TRUE(overlay_create(f.app()).has_value());
  EXPECT_FALSE(force_interactive.load());
  // The whole call list is compared, so an extra or reordered call fails the test. Each window
  // gets its three settings in turn, and content protection follows only when both are done.
  const std::vector<std::string> expected = {
      "set_ignore_cursor_events overlay true",  "set_always_on_top overlay true",
      "set_visible_on_all_workspaces overlay true", "set_ignore_cursor_events prompter true",
      "set_always_on_top prompter true",         "set_visible_on_all_workspaces prompter true",
      "set_content_protection overlay false",    "set_content_protection prompter false"};
  EXPECT_EQ(f.layer->calls(), expected);
  EXPECT_FALSE(f.layer->window("overlay").visible);
}

TEST(OverlayCreate, WorkspaceFailureIsOnlyLogged) {
  Fixture f;
  f.add_overlays();
  f.layer->fail("set_visible_on_all_workspaces", "overlay", "unsupported");
  // Has to exist before the call below, as it collects what is logged during its lifetime.
  livecore::log::Capture logs;
  ASSERT_TRUE(overlay_create(f.app()).has_value());
  auto warned = logs.find("overlay: could not join every Space", kLogTarget);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "unsupported");
  EXPECT_EQ(warned[0].field("label"), "overlay");
  // The prompter comes after the overlay, so this shows that set-up went on past the failed call.
  EXPECT_TRUE(f.layer->window("prompter").always_on_top);
}

TEST(OverlayCreate, ClickThroughOrTopFailureEndsSetUp) {
  for (const std::string op : {"set_ignore_cursor_events", "set_always_on_top"}) {
    Fixture f;
    f.add_overlays();
    // The failure is put on the second window, so the overlay is already prepared when set-up
    // stops. Content protection must then not be reached for either window.
    f.layer->fail(op, "prompter", "denied");
    auto r = overlay_create(f.app());
    ASSERT_FALSE(r.has_value()) << op;
    EXPECT_EQ(r.error().message, "denied");
    EXPECT_TRUE(f.layer->calls("set_content_protection").empty()) << op;
  }
}

TEST(OverlayCreate, NoWindowsLogsStealthWarning) {
  Fixture f;
  livecore::log::Capture logs;
  // The same missing windows make apply_stealth return an error, but set-up turns it into a
  // warning and still succeeds.
  ASSERT_TRUE(overlay_create(f.app()).has_value());
  auto warned = logs.find("stealth not applied", kLogTarget);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "no overlay window");
}

TEST(OverlayCreate, DemoVariableLoadsDemoPageAndShows) {
  Fixture f;
  f.add_overlays();
  ::setenv("ORVEK_OVERLAY_DEMO", "", 1);
  auto r = overlay_create(f.app());
  ::unsetenv("ORVEK_OVERLAY_DEMO");
  // Checked only after the variable is removed: a failed ASSERT leaves the test at once, and the
  // variable would otherwise stay set for later tests in the process. The value is empty here, so
  // being set is enough to count.
  ASSERT_TRUE(r.has_value());
  const auto w = f.layer->window("overlay");
  EXPECT_TRUE(w.visible);
  ASSERT_EQ(w.scripts.size(), 1u);
  EXPECT_EQ(w.scripts[0], kDemoScript);
  EXPECT_FALSE(f.layer->window("prompter").visible);

  // Not valid UTF-8: does not count.
  Fixture g;
  g.add_overlays();
  ::setenv("ORVEK_OVERLAY_DEMO", "\xff\xfe", 1);
  ASSERT_TRUE(overlay_create(g.app()).has_value());
  ::unsetenv("ORVEK_OVERLAY_DEMO");
  EXPECT_FALSE(g.layer->window("overlay").visible);

  // A failed script ends the set-up.
  Fixture h;
  h.add_overlays();
  h.layer->fail("eval_script", "overlay", "page gone");
  ::setenv("ORVEK_OVERLAY_DEMO", "1", 1);
  auto failed = overlay_create(h.app());
  ::unsetenv("ORVEK_OVERLAY_DEMO");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "page gone");
}

// ------------------------------------------------------------------------------------------------------------
// Stealth, visibility, interactivity

TEST(Stealth, AppliesToBothOrStopsAtFirstFailure) {
  Fixture f;
  EXPECT_EQ(apply_stealth(f.app(), true).error().message, "no overlay window");
  f.layer->add_window("prompter");
  // One window is enough for success; the error above is only for having neither.
  ASSERT_TRUE(apply_stealth(f.app(), true).has_value());
  EXPECT_TRUE(f.layer->window("prompter").content_protection);

  f.layer->add_window("overlay");
  // The overlay is handled first, so its failure returns before the prompter is reached. The
  // prompter was protected by the call above and keeps that state although false was asked for.
  f.layer->fail("set_content_protection", "overlay", "no capture control");
  EXPECT_EQ(apply_stealth(f.app(), false).error().message, "no capture control");
  EXPECT_TRUE(f.layer->window("prompter").content_protection) << "a window not reached stays as it was";
}

// One visible window is enough to choose hiding, and hide is then called for both, including the
// overlay that is already hidden. No reveal event goes out on this path.
TEST(Toggle, HidesBothWhenEitherIsVisible) {
  Fixture f;
  f.add_overlays();
  f.layer->show("prompter");
  toggle_overlays(f.app());
  EXPECT_FALSE(f.layer->window("overlay").visible);
  EXPECT_FALSE(f.layer->window("prompter").visible);
  EXPECT_EQ(f.layer->calls("hide").size(), 2u);
  EXPECT_TRUE(f.events->events().empty());
}

TEST(Toggle, RevealsWhatTheSessionCallsFor) {
  Fixture f;
  f.add_overlays();
  // A session is present and calls for the overlay but not the prompter, so the toggle shows just
  // one of the two.
  f.view = {true, true, false};
  toggle_overlays(f.app());
  ASSERT_EQ(f.events->payloads("overlay_reveal").size(), 1u);
  EXPECT_EQ(f.events->payloads("overlay_reveal")[0], "null");
  EXPECT_TRUE(f.layer->window("overlay").visible);
  EXPECT_FALSE(f.layer->window("prompter").visible);

  // A failed visibility query counts as not visible; without a session both stay hidden.
  Fixture g;
  g.add_overlays();
  g.layer->show("overlay");
  g.layer->fail("is_visible", "", "query failed");
  // The first value says there is no session, which outweighs the other two. The overlay was shown
  // above, so finding it hidden proves that the reveal path also hides windows the session does
  // not call for.
  g.view = {false, true, true};
  toggle_overlays(g.app());
  EXPECT_EQ(g.events->payloads("overlay_reveal").size(), 1u);
  EXPECT_FALSE(g.layer->window("overlay").visible);
}

// An empty session view makes the sync return before it makes any window call, even a query.
TEST(Sync, DoesNothingBeforeTheAppIsReady) {
  Fixture f;
  f.add_overlays();
  f.app_ready = false;
  sync_overlay_windows(f.app());
  EXPECT_TRUE(f.layer->calls().empty());
}

TEST(Interactive, ResizableFocusAndEvent) {
  Fixture f;
  f.add_overlays();
  f.layer->show("overlay");
  ASSERT_TRUE(set_interactive(f.app(), true).has_value());
  EXPECT_TRUE(force_interactive.load());
  EXPECT_TRUE(f.layer->window("overlay").focused);
  EXPECT_FALSE(f.layer->window("prompter").focused) << "hidden windows are not focused";

  // Drops the calls of the first switch so that the checks below see the second alone. Events are
  // not cleared, which is why both payloads are expected at the end.
  f.layer->clear_calls();
  ASSERT_TRUE(set_interactive(f.app(), false).has_value());
  EXPECT_FALSE(force_interactive.load());
  // Both windows are made resizable even when interactivity is turned off; only the focus call is
  // left out.
  EXPECT_EQ(f.layer->calls("set_resizable"),
            (std::vector<std::string>{"set_resizable overlay true", "set_resizable prompter true"}));
  EXPECT_TRUE(f.layer->calls("set_focus").empty());
  EXPECT_EQ(f.events->payloads("overlay_interactive"),
            (std::vector<std::string>{R"({"interactive":true})", R"({"interactive":false})"}));
}

// Shows the order inside set_interactive: the flag is stored first and stays true when resizing
// fails, while the event comes last and is never sent.
TEST(Interactive, ResizableFailureKeepsFlagAndSendsNoEvent) {
  Fixture f;
  f.add_overlays();
  f.layer->fail("set_resizable", "overlay", "not resizable");
  auto r = set_interactive(f.app(), true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "not resizable");
  EXPECT_TRUE(force_interactive.load());
  EXPECT_TRUE(f.events->events().empty());
  // The flag outlives the test, so it is put back for those that run later.
  force_interactive.store(false);
}

// ------------------------------------------------------------------------------------------------------------
// Rect

TEST(RectReader, ObjectAndArrayForms) {
  // The unknown key z is ignored although its value is a string, and a negative height is
  // accepted: the reader checks types, not ranges.
  const auto object = Rect::from_value(json::Json::parse(R"({"x": 10, "y": 20.5, "w": 30, "h": -4, "z": "x"})"));
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(*object, (Rect{10, 20.5, 30, -4}));
  EXPECT_EQ(Rect::from_value(json::Json::parse("[10, 20, 30, 40]")),
            Rect::from_value(json::Json::parse(R"({"x": 10, "y": 20, "w": 30, "h": 40})")));

  // Inputs with the exact message each must give. When several fields are missing, the first in
  // the order x, y, w, h is reported: the third row lacks both x and h and names x.
  const std::pair<const char*, const char*> refused[] = {
      {"[1, 2, 3]", "invalid length 3, expected struct Rect with 4 elements"},
      {"[1, 2, 3, 4, 5]", "invalid length 5, expected fewer elements in array"},
      {R"({"y": 1, "w": 1})", "missing field `x`"},
      {R"({"x": 1, "y": 1, "w": 1})", "missing field `h`"},
      {R"({"x": "1", "y": 1, "w": 1, "h": 1})", "invalid type: string \"1\", expected f64"},
      {"[1, null, 3, 4]", "invalid type: null, expected f64"},
      {"7", "invalid type: integer `7`, expected struct Rect"},
  };
  for (const auto& [text, message] : refused) {
    auto r = Rect::from_value(json::Json::parse(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message, message) << text;
  }
  // Goes through from_text, which receives the raw text, where both x keys are still present.
  auto dup = Rect::from_text(R"({"x": 1, "x": 2, "y": 1, "w": 1, "h": 1})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message, "duplicate field `x`");
}

// Each report replaces the label's whole list, so the two first rectangles are gone after the
// second call. A label reported with an empty list stays known and differs from one never
// reported, which gives nullopt; the last check therefore needs a label no other test in the
// process uses.
TEST(Regions, SecondReportReplacesTheFirst) {
  set_interactive_regions("overlay", {{0, 0, 1, 1}, {5, 5, 1, 1}});
  set_interactive_regions("overlay", {{9, 9, 2, 2}});
  EXPECT_EQ(interactive_regions("overlay"), (std::vector<Rect>{{9, 9, 2, 2}}));
  set_interactive_regions("overlay", {});
  EXPECT_EQ(interactive_regions("overlay"), std::vector<Rect>{});
  EXPECT_EQ(interactive_regions("never-reported"), std::nullopt);
}

}  // namespace
}  // namespace orvek::overlay
