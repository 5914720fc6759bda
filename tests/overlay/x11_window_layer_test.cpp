// The GTK / X11 window layer against a private Xvfb server: clicks sent with XTest pass through an overlay
// while click-through is on and reach it while it is off; window-manager hints; queries from other threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "src/overlay/hit_test.hpp"
#include "src/overlay/regions.hpp"
#include "src/platform/gtk_window_layer.hpp"
#include "xvfb.hpp"

// Xlib's headers define macros (None, Bool, Status) that clash with C++ names: they come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace orvek::platform {
namespace {

using namespace std::chrono_literals;

struct ClickTarget {
  GtkWidget* window = nullptr;
  std::atomic<int> clicks{0};
  std::atomic<int> maps{0};
};

gboolean count_click(GtkWidget*, GdkEventButton*, gpointer data) {
  static_cast<ClickTarget*>(data)->clicks++;
  return TRUE;
}

gboolean count_map(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<ClickTarget*>(data)->maps++;
  return FALSE;
}

class X11WindowLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    input_ = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(input_, nullptr);
    layer_ = std::make_shared<GtkWindowLayer>();
  }

  void TearDown() override {
    if (layer_) layer_->close();
    layer_.reset();
    for (auto* t : {&below_, &over_}) {
      if (t->window) gtk_widget_destroy(t->window);
    }
    spin_until([] { return false; }, 50ms);
    if (input_) XCloseDisplay(input_);
  }

  // Runs the UI loop until `done` holds; false after `limit`. Waits for events, measures nothing.
  static bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Runs `fn` on another thread while this (UI) thread keeps its loop going.
  static void off_ui(const std::function<void()>& fn) {
    std::atomic<bool> finished{false};
    std::thread worker([&] {
      fn();
      finished = true;
    });
    const bool ok = spin_until([&] { return finished.load(); });
    worker.join();
    ASSERT_TRUE(ok);
  }

  static void make_window(ClickTarget& t, int x, int y, int width, int height) {
    t.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(t.window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(t.window), width, height);
    gtk_window_move(GTK_WINDOW(t.window), x, y);
    gtk_widget_add_events(t.window, GDK_BUTTON_PRESS_MASK | GDK_STRUCTURE_MASK);
    g_signal_connect(t.window, "button-press-event", G_CALLBACK(count_click), &t);
    g_signal_connect(t.window, "map-event", G_CALLBACK(count_map), &t);
  }

  // A window below at (0, 0) 400 x 300 and the overlay above it at (100, 100) 200 x 150, registered as
  // "overlay" with always-on-top and every-workspace requested before it is shown.
  void open_windows() {
    make_window(below_, 0, 0, 400, 300);
    make_window(over_, 100, 100, 200, 150);
    layer_->add_window("overlay", GTK_WINDOW(over_.window));
    gtk_widget_show(below_.window);
    ASSERT_TRUE(spin_until([&] { return below_.maps > 0; }));
    off_ui([&] {
      EXPECT_TRUE(layer_->set_always_on_top("overlay", true).has_value());
      EXPECT_TRUE(layer_->set_visible_on_all_workspaces("overlay", true).has_value());
      EXPECT_TRUE(layer_->show("overlay").has_value());
    });
    ASSERT_TRUE(spin_until([&] { return over_.maps > 0; }));
    gdk_display_sync(gdk_display_get_default());
  }

  // A left click at (x, y) sent through XTest on a separate connection; waits until one window took it.
  void click(int x, int y) {
    const int before = below_.clicks + over_.clicks;
    XTestFakeMotionEvent(input_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(input_, 1, True, CurrentTime);
    XTestFakeButtonEvent(input_, 1, False, CurrentTime);
    XSync(input_, False);
    ASSERT_TRUE(spin_until([&] { return below_.clicks + over_.clicks > before; })) << "no window took the click";
  }

  // Changes the click-through of "overlay" from another thread and makes sure the server applied it.
  void set_click_through(bool on) {
    off_ui([&] {
      EXPECT_TRUE(layer_->set_ignore_cursor_events("overlay", on).has_value());
      // A query after the queued command: answered once the command ran.
      EXPECT_TRUE(layer_->is_visible("overlay").value_or(false));
    });
    gdk_display_sync(gdk_display_get_default());
  }

  std::vector<std::string> wm_state(GtkWidget* w) {
    const Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(w));
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<std::string> names;
    const Atom state = XInternAtom(input_, "_NET_WM_STATE", False);
    if (XGetWindowProperty(input_, xid, state, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
      auto* atoms = reinterpret_cast<Atom*>(data);
      for (unsigned long i = 0; i < count; ++i) {
        char* name = XGetAtomName(input_, atoms[i]);
        names.emplace_back(name);
        XFree(name);
      }
      XFree(data);
    }
    return names;
  }

  testing::Xvfb xvfb_;
  Display* input_ = nullptr;
  std::shared_ptr<GtkWindowLayer> layer_;
  ClickTarget below_;
  ClickTarget over_;
};

TEST_F(X11WindowLayer, ClickPassesThroughOnlyWhileClickThroughIsOn) {
  open_windows();

  click(150, 150);
  EXPECT_EQ(over_.clicks, 1) << "a plain overlay takes the click";
  EXPECT_EQ(below_.clicks, 0);

  set_click_through(true);
  click(160, 160);
  EXPECT_EQ(below_.clicks, 1) << "the click reaches the window below";
  EXPECT_EQ(over_.clicks, 1);

  set_click_through(false);
  click(170, 170);
  EXPECT_EQ(over_.clicks, 2);
  EXPECT_EQ(below_.clicks, 1);

  const auto state = wm_state(over_.window);
  EXPECT_NE(std::find(state.begin(), state.end(), "_NET_WM_STATE_ABOVE"), state.end());
  EXPECT_NE(std::find(state.begin(), state.end(), "_NET_WM_STATE_STICKY"), state.end());
}

TEST_F(X11WindowLayer, HitTestFollowsTheCursorOverRealWindows) {
  open_windows();
  overlay::set_interactive_regions("overlay", {{0, 0, 50, 50}});
  auto clock = std::make_shared<livecore::ManualClock>();
  overlay::HitTester tester(layer_, clock);
  auto tick_at = [&](int x, int y) {
    XTestFakeMotionEvent(input_, -1, x, y, CurrentTime);
    XSync(input_, False);
    clock->advance(1s);
    off_ui([&] {
      tester.tick();
      (void)layer_->is_visible("overlay");
    });
    gdk_display_sync(gdk_display_get_default());
  };

  // Over the region (logical 10, 10 inside the window): the overlay takes the click.
  tick_at(110, 110);
  click(110, 110);
  EXPECT_EQ(over_.clicks, 1);

  // Inside the window but outside the region: the click passes through.
  tick_at(250, 200);
  EXPECT_EQ(tester.interactive("overlay"), false);
  click(250, 200);
  EXPECT_EQ(below_.clicks, 1);
  EXPECT_EQ(over_.clicks, 1);
}

TEST_F(X11WindowLayer, GeometryMonitorsCursorAndErrors) {
  open_windows();

  off_ui([&] {
    auto monitors = layer_->monitors();
    ASSERT_TRUE(monitors.has_value());
    ASSERT_EQ(monitors->size(), 1u);
    EXPECT_EQ((*monitors)[0], (Monitor{{0, 0}, {1280, 1024}, 1.0}));
    EXPECT_EQ(layer_->primary_monitor().value(), (*monitors)[0]);
    EXPECT_EQ(layer_->monitor_from_point(1280, 10).value(), std::nullopt);
    EXPECT_EQ(layer_->current_monitor("overlay").value(), (*monitors)[0]);
    EXPECT_EQ(layer_->scale_factor("overlay").value(), 1.0);
  });

  XTestFakeMotionEvent(input_, -1, 321, 123, CurrentTime);
  XSync(input_, False);
  off_ui([&] {
    auto cursor = layer_->cursor_position();
    ASSERT_TRUE(cursor.has_value());
    EXPECT_EQ(cursor->x, 321);
    EXPECT_EQ(cursor->y, 123);

    EXPECT_TRUE(layer_->set_size("overlay", {300, 120}).has_value());
    EXPECT_TRUE(layer_->set_position("overlay", {500, 400}).has_value());
  });
  const bool moved = spin_until([&] {
    auto pos = layer_->outer_position("overlay");
    auto size = layer_->outer_size("overlay");
    return pos && size && *pos == PhysicalPosition{500, 400} && *size == PhysicalSize{300, 120};
  });
  EXPECT_TRUE(moved);

  EXPECT_EQ(layer_->set_content_protection("overlay", true).error().message,
            "capture exclusion is not available on this platform");
  EXPECT_TRUE(layer_->set_content_protection("overlay", false).has_value());
  EXPECT_EQ(layer_->set_content_protection("prompter", false).error().message, "window not found");
  EXPECT_EQ(layer_->eval_script("overlay", "1").error().message, "window has no page");
  EXPECT_FALSE(layer_->has_window("prompter"));

  // A destroyed window is forgotten.
  gtk_widget_destroy(over_.window);
  over_.window = nullptr;
  EXPECT_FALSE(layer_->has_window("overlay"));

  // After close, calls from other threads fail instead of waiting for a loop that no longer runs.
  layer_->close();
  off_ui([&] {
    EXPECT_EQ(layer_->monitors().error().message, "window layer closed");
    EXPECT_EQ(layer_->show("overlay").error().message, "window layer closed");
  });
}

}  // namespace
}  // namespace orvek::platform
