// The GTK / X11 window layer against a private Xvfb server, bare and under openbox (a re-parenting window
// manager): clicks sent with XTest pass through an overlay while click-through is on and reach it while it is
// off, also after the overlay was hidden and shown again; window-manager hints; queries from other threads.
// All tests share one X server, as GTK keeps its display for the life of the process.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "src/overlay/hit_test.hpp"
#include "src/overlay/regions.hpp"
#include "src/platform/gtk_window_layer.hpp"
#include "xvfb.hpp"

// Xlib's headers define macros (None, Bool, Status) that clash with C++ names: they come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

namespace orvek::platform {
namespace {

using namespace std::chrono_literals;

// Runs GTK's loop until nothing is left to dispatch: every event GDK has read is handled.
void dispatch_pending() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

// A round trip through the window manager on `display`: asked for the frame extents of a window it does not
// manage, it answers by setting the window's _NET_FRAME_EXTENTS, and as it handles its events in order, by then it
// has handled every request that reached the server before (maps and unmaps, shape, state and geometry changes). It
// answers only once its start-up is over and it runs its loop (openbox drops what it was sent during its
// start-up: the question is asked again every 100 ms until the answer comes). GTK's loop runs meanwhile. False
// when no answer came within `limit`.
bool through_window_manager(Display* display, std::chrono::milliseconds limit) {
  const Window root = DefaultRootWindow(display);
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  const Window probe = XCreateWindow(display, root, 0, 0, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                                     CWEventMask, &attributes);
  const Atom extents = XInternAtom(display, "_NET_FRAME_EXTENTS", False);
  XEvent request{};
  request.xclient.type = ClientMessage;
  request.xclient.window = probe;
  request.xclient.message_type = XInternAtom(display, "_NET_REQUEST_FRAME_EXTENTS", False);
  request.xclient.format = 32;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto next_ask = std::chrono::steady_clock::now();
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    if (std::chrono::steady_clock::now() >= next_ask) {
      XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
      XFlush(display);
      next_ask += 100ms;
    }
    while (!answered && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      answered = event.type == PropertyNotify && event.xproperty.window == probe && event.xproperty.atom == extents;
    }
    if (!answered && !g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  XDestroyWindow(display, probe);
  XSync(display, False);
  return answered;
}

// The program's X server and GTK on it, made by the first test that needs them and ended with the program.
class X11Session : public ::testing::Environment {
 public:
  static X11Session& get() {
    static X11Session* session = [] {
      auto* s = new X11Session();
      ::testing::AddGlobalTestEnvironment(s);  // the framework owns it and calls TearDown at the end
      return s;
    }();
    return *session;
  }

  // False when the server or GTK could not be started.
  bool ready() {
    if (!started_) {
      started_ = true;
      server_.emplace();
      if (server_->display().empty()) return false;
      testing::point_gtk_at(server_->display());
      gtk_ok_ = gtk_init_check(nullptr, nullptr);
    }
    return gtk_ok_;
  }
  const std::string& display() const { return server_->display(); }

  // Runs openbox on the server, or no window manager. GTK looks for a new window manager only every 15 s, so
  // the tests under openbox run after all others and it is started once. Openbox takes the root window's
  // redirection early in its start-up and handles the first window only when it is over: it counts as running
  // once it has answered a round trip.
  bool use_openbox(bool on, Display* display) {
    auto running = [&] {
      // A window manager holds the root window's substructure redirection.
      XWindowAttributes attributes;
      return XGetWindowAttributes(display, DefaultRootWindow(display), &attributes) != 0 &&
             (attributes.all_event_masks & SubstructureRedirectMask) != 0;
    };
    auto wait_for = [&](bool state) {
      const auto end = std::chrono::steady_clock::now() + 10s;
      while (running() != state) {
        if (std::chrono::steady_clock::now() > end) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(5ms);
      }
      return true;
    };
    if (on && !wm_) {
      wm_ = testing::TiedChild::start({"openbox", "--sm-disable"});
      if (!wm_) return false;
    } else if (!on && wm_) {
      wm_.reset();
    }
    if (!wait_for(on)) return false;
    return !on || through_window_manager(display, 30s);
  }
  bool openbox() const { return wm_.has_value(); }

  void TearDown() override {
    wm_.reset();
    if (!server_) return;
    // GTK lets go of the display before the server goes away.
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_close(display);
    server_.reset();
  }

 private:
  bool started_ = false;
  bool gtk_ok_ = false;
  std::optional<testing::XServer> server_;
  std::optional<testing::TiedChild> wm_;
};

// Registered before the tests run, so that the environment's TearDown is called.
[[maybe_unused]] const bool kSessionRegistered = (X11Session::get(), true);

enum class Manager { Bare, Openbox };

std::string manager_name(const ::testing::TestParamInfo<Manager>& info) {
  return info.param == Manager::Bare ? "NoWindowManager" : "Openbox";
}

struct ClickTarget {
  GtkWidget* window = nullptr;
  std::atomic<int> clicks{0};
  std::atomic<int> maps{0};
};

gboolean count_click(GtkWidget*, GdkEventButton* event, gpointer data) {
  // GTK follows a second press nearby with a double-click event: that is no further click.
  if (event->type == GDK_BUTTON_PRESS) static_cast<ClickTarget*>(data)->clicks++;
  return TRUE;
}

gboolean count_map(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<ClickTarget*>(data)->maps++;
  return FALSE;
}

class X11WindowLayer : public ::testing::TestWithParam<Manager> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(X11Session::get().ready()) << "Xvfb or GTK did not start";
    input_ = XOpenDisplay(X11Session::get().display().c_str());
    ASSERT_NE(input_, nullptr);
    ASSERT_TRUE(X11Session::get().use_openbox(GetParam() == Manager::Openbox, input_))
        << "the window manager did not start or stop";
    layer_ = std::make_shared<GtkWindowLayer>();
  }

  void TearDown() override {
    if (layer_) layer_->close();
    layer_.reset();
    for (auto* t : {&below_, &over_}) {
      if (t->window) gtk_widget_destroy(t->window);
    }
    if (input_) {
      quiesce();  // the window manager has let go of the windows before the next test
      XCloseDisplay(input_);
    }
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

  // Runs `fn` on another thread while this (UI) thread runs no loop, so every answer `fn` gets must come
  // without the UI thread. Should `fn` wait for the UI thread after all, the loop runs again to let it end and
  // the test fails.
  static void without_ui(const std::function<void()>& fn) {
    std::promise<void> done;
    auto finished = done.get_future();
    std::thread worker([&] {
      fn();
      done.set_value();
    });
    const bool answered = finished.wait_for(10s) == std::future_status::ready;
    if (!answered) spin_until([&] { return finished.wait_for(0s) == std::future_status::ready; });
    worker.join();
    EXPECT_TRUE(answered) << "a query waited for the UI thread";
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
  // `click_through`: set before the overlay is first shown.
  void open_windows(bool click_through = false) {
    make_window(below_, 0, 0, 400, 300);
    make_window(over_, 100, 100, 200, 150);
    layer_->add_window("overlay", GTK_WINDOW(over_.window));
    gtk_widget_show(below_.window);
    ASSERT_TRUE(spin_until([&] { return below_.maps > 0; }));
    off_ui([&] {
      EXPECT_TRUE(layer_->set_always_on_top("overlay", true).has_value());
      EXPECT_TRUE(layer_->set_visible_on_all_workspaces("overlay", true).has_value());
      if (click_through) {
        EXPECT_TRUE(layer_->set_ignore_cursor_events("overlay", true).has_value());
      }
      EXPECT_TRUE(layer_->show("overlay").has_value());
    });
    ASSERT_TRUE(spin_until([&] { return over_.maps > 0; }));
    settle();
  }

  // Hides the overlay and shows it again from another thread; the window manager lets go of it and takes it
  // anew.
  void hide_and_show() {
    const int maps = over_.maps;
    off_ui([&] { EXPECT_TRUE(layer_->hide("overlay").has_value()); });
    ASSERT_TRUE(spin_until([&] { return !gtk_widget_get_mapped(over_.window); }));
    settle();
    off_ui([&] { EXPECT_TRUE(layer_->show("overlay").has_value()); });
    ASSERT_TRUE(spin_until([&] { return over_.maps > maps; }));
    settle();
  }

  // Lets the server, the window manager and GTK finish what they were doing: GTK's requests reach the server,
  // the window manager handles all it was sent (a round trip through it), and GTK handles what came of it. Waits
  // for those answers, not for a time.
  void quiesce() {
    gdk_display_sync(gdk_display_get_default());
    XSync(input_, False);
    if (X11Session::get().openbox()) {
      EXPECT_TRUE(through_window_manager(input_, 10s)) << "the window manager does not answer";
    }
    gdk_display_sync(gdk_display_get_default());
    dispatch_pending();
  }

  // `quiesce`, and then the frame's input shape agrees with the overlay's.
  void settle() {
    quiesce();
    shapes_agree();
  }

  // Number of rectangles in a window's input shape (0: it takes no pointer input).
  int input_rectangles(Window w) {
    int count = 0;
    int ordering = 0;
    XRectangle* rects = XShapeGetRectangles(input_, w, ShapeInput, &count, &ordering);
    if (rects != nullptr) XFree(rects);
    return count;
  }

  // A window manager's frame around the overlay copies its input shape in its own time: waits until the
  // frame's shape agrees with the overlay's, so that a click sent next meets what the layer set.
  void shapes_agree() {
    if (over_.window == nullptr || gtk_widget_get_window(over_.window) == nullptr) return;
    const Window client = gdk_x11_window_get_xid(gtk_widget_get_window(over_.window));
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(input_, client, &root, &parent, &children, &n) == 0) return;
    if (children != nullptr) XFree(children);
    if (parent == root) return;
    EXPECT_TRUE(spin_until([&] {
      XSync(input_, False);
      return (input_rectangles(client) == 0) == (input_rectangles(parent) == 0);
    })) << "the frame's input shape does not follow the window's";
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
    shapes_agree();
  }

  // Sticky by the window state, or (with a window manager without that state, such as openbox) by the
  // desktop number meaning all desktops.
  bool on_every_workspace(GtkWidget* w) {
    const auto state = wm_state(w);
    if (std::find(state.begin(), state.end(), "_NET_WM_STATE_STICKY") != state.end()) return true;
    const Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(w));
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool all = false;
    const Atom desktop = XInternAtom(input_, "_NET_WM_DESKTOP", False);
    if (XGetWindowProperty(input_, xid, desktop, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
      all = count == 1 && (*reinterpret_cast<unsigned long*>(data) & 0xFFFFFFFFul) == 0xFFFFFFFFul;
      XFree(data);
    }
    return all;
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

  Display* input_ = nullptr;
  std::shared_ptr<GtkWindowLayer> layer_;
  ClickTarget below_;
  ClickTarget over_;
};

TEST_P(X11WindowLayer, ClickPassesThroughOnlyWhileClickThroughIsOn) {
  open_windows();
  EXPECT_TRUE(on_every_workspace(over_.window));

  click(150, 150);
  EXPECT_EQ(over_.clicks, 1) << "a plain overlay takes the click";
  EXPECT_EQ(below_.clicks, 0);

  set_click_through(true);
  click(160, 160);
  EXPECT_EQ(below_.clicks, 1) << "the click reaches the window below";
  EXPECT_EQ(over_.clicks, 1);

  // Hidden and shown again: still click-through.
  hide_and_show();
  click(165, 165);
  EXPECT_EQ(below_.clicks, 2) << "the click reaches the window below after hide and show";
  EXPECT_EQ(over_.clicks, 1);

  set_click_through(false);
  click(170, 170);
  EXPECT_EQ(over_.clicks, 2);
  EXPECT_EQ(below_.clicks, 2);
  hide_and_show();
  click(175, 175);
  EXPECT_EQ(over_.clicks, 3) << "a plain overlay takes the click after hide and show";

  const auto state = wm_state(over_.window);
  EXPECT_NE(std::find(state.begin(), state.end(), "_NET_WM_STATE_ABOVE"), state.end());
  EXPECT_TRUE(on_every_workspace(over_.window));
}

TEST_P(X11WindowLayer, ClickThroughSetBeforeTheFirstShowHolds) {
  open_windows(/*click_through=*/true);
  click(150, 150);
  EXPECT_EQ(below_.clicks, 1) << "the click reaches the window below";
  EXPECT_EQ(over_.clicks, 0);

  hide_and_show();
  click(160, 160);
  EXPECT_EQ(below_.clicks, 2) << "the click reaches the window below after hide and show";
  EXPECT_EQ(over_.clicks, 0);
}

TEST_P(X11WindowLayer, HitTestFollowsTheCursorOverRealWindows) {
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
    shapes_agree();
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

  // Once the UI thread has taken in what the window manager did and a tick has seen it, a tick in which nothing
  // changed asks nothing of the UI thread.
  settle();
  off_ui([&] { tester.tick(); });
  without_ui([&] {
    clock->advance(1s);
    tester.tick();
  });
  EXPECT_EQ(tester.interactive("overlay"), false);
}

TEST_P(X11WindowLayer, GeometryMonitorsCursorAndErrors) {
  open_windows();

  off_ui([&] {
    auto monitors = layer_->monitors();
    ASSERT_TRUE(monitors.has_value());
    ASSERT_EQ(monitors->size(), 1u);
    // No panel or dock: the work area is all of the monitor.
    EXPECT_EQ((*monitors)[0], (Monitor{{0, 0}, {1280, 1024}, 1.0, {0, 0}, {1280, 1024}}));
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

// A dock along the bottom edge that reserves its 40 rows: a window manager leaves them out of the monitor's work
// area; without one nothing is reserved.
TEST_P(X11WindowLayer, WorkAreaLeavesOutWhatADockReserves) {
  const Window root = DefaultRootWindow(input_);
  XSetWindowAttributes attributes{};
  const Window dock =
      XCreateWindow(input_, root, 0, 984, 1280, 40, 0, CopyFromParent, InputOutput, CopyFromParent, 0, &attributes);
  const Atom dock_type = XInternAtom(input_, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(input_, dock, XInternAtom(input_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&dock_type), 1);
  // left, right, top, bottom, then the start and end of each: the bottom 40 rows, all across.
  const long strut[12] = {0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 0, 1279};
  XChangeProperty(input_, dock, XInternAtom(input_, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 12);
  XMapWindow(input_, dock);
  quiesce();

  const PhysicalSize work = X11Session::get().openbox() ? PhysicalSize{1280, 984} : PhysicalSize{1280, 1024};
  off_ui([&] {
    auto monitors = layer_->monitors();
    ASSERT_TRUE(monitors.has_value());
    ASSERT_EQ(monitors->size(), 1u);
    EXPECT_EQ((*monitors)[0], (Monitor{{0, 0}, {1280, 1024}, 1.0, {0, 0}, work}));
  });

  XDestroyWindow(input_, dock);
  quiesce();
}

TEST_P(X11WindowLayer, VisibilityScaleAndCursorReachOtherThreadsWithoutTheUiThread) {
  open_windows();
  // A query after commands queued on the same thread sees them carried out.
  off_ui([&] {
    for (bool shown : {false, true, false, true}) {
      EXPECT_TRUE((shown ? layer_->show("overlay") : layer_->hide("overlay")).has_value());
      EXPECT_EQ(layer_->is_visible("overlay").value_or(!shown), shown);
    }
  });
  settle();

  // Nothing queued: answered while the UI thread runs no loop.
  XTestFakeMotionEvent(input_, -1, 321, 123, CurrentTime);
  XSync(input_, False);
  without_ui([&] {
    EXPECT_EQ(layer_->is_visible("overlay").value_or(false), true);
    EXPECT_EQ(layer_->scale_factor("overlay").value_or(0), 1.0);
    const auto cursor = layer_->cursor_position();
    ASSERT_TRUE(cursor.has_value()) << cursor.error().message;
    EXPECT_EQ(cursor->x, 321);
    EXPECT_EQ(cursor->y, 123);
    EXPECT_EQ(layer_->is_visible("prompter").error().message, "window not found");
    EXPECT_EQ(layer_->scale_factor("prompter").error().message, "window not found");
  });

  // Changes made on the UI thread itself are seen.
  gtk_widget_hide(over_.window);
  without_ui([&] { EXPECT_EQ(layer_->is_visible("overlay").value_or(true), false); });
  gtk_widget_show(over_.window);
  without_ui([&] { EXPECT_EQ(layer_->is_visible("overlay").value_or(false), true); });
  settle();

  // GTK tells a window of its new scale once the server (and the window manager, when there is one) has
  // configured it anew: the layer hears it from the same notification, connected before this one.
  std::atomic<int> notified_scale{0};
  const gulong scale_watch = g_signal_connect(
      over_.window, "notify::scale-factor", G_CALLBACK(+[](GtkWidget* widget, GParamSpec*, gpointer data) {
        static_cast<std::atomic<int>*>(data)->store(gtk_widget_get_scale_factor(widget));
      }),
      &notified_scale);
  GdkDisplay* display = gdk_display_get_default();
  struct ScaleBack {
    GdkDisplay* display;
    GtkWidget* window;
    gulong watch;
    ~ScaleBack() {
      g_signal_handler_disconnect(window, watch);
      gdk_x11_display_set_window_scale(display, 1);
    }
  } scale_back{display, over_.window, scale_watch};
  for (int scale : {2, 1}) {
    gdk_x11_display_set_window_scale(display, scale);
    ASSERT_TRUE(spin_until([&] { return notified_scale == scale; })) << "no notification of scale " << scale;
    without_ui([&] { EXPECT_EQ(layer_->scale_factor("overlay").value_or(0), scale); });
  }

  layer_->close();
  without_ui([&] {
    auto message = [](const auto& result) { return result ? std::string("(an answer)") : result.error().message; };
    EXPECT_EQ(message(layer_->is_visible("overlay")), "window layer closed");
    EXPECT_EQ(message(layer_->scale_factor("overlay")), "window layer closed");
    EXPECT_EQ(message(layer_->cursor_position()), "window layer closed");
  });
}

TEST_P(X11WindowLayer, OuterPositionFollowsMovesMadeElsewhere) {
  open_windows();
  // The frame's origin as the server has it now, asked without the layer.
  auto frame_now = [&] {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(over_.window), &x, &y);
    return PhysicalPosition{x, y};
  };
  const PhysicalPosition before = frame_now();
  EXPECT_EQ(layer_->outer_position("overlay").value(), before);
  EXPECT_EQ(layer_->outer_position("overlay").value(), before);  // answered again without the server
  // Once answered, other threads are answered without the UI thread.
  without_ui([&] { EXPECT_EQ(layer_->outer_position("overlay").value_or(PhysicalPosition{}), before); });

  // Another client moves the window (as a drag through the window manager does): the answers follow, on the UI
  // thread and, once GTK has heard of the move, on other threads.
  const Window client = gdk_x11_window_get_xid(gtk_widget_get_window(over_.window));
  XMoveWindow(input_, client, 420, 260);
  XSync(input_, False);
  ASSERT_TRUE(spin_until([&] { return frame_now() != before; }));
  settle();
  const PhysicalPosition moved = frame_now();
  off_ui([&] { EXPECT_EQ(layer_->outer_position("overlay").value(), moved); });
  EXPECT_EQ(layer_->outer_position("overlay").value(), moved);
  without_ui([&] { EXPECT_EQ(layer_->outer_position("overlay").value_or(PhysicalPosition{}), moved); });

  // Hidden and shown again (a window manager gives it a new frame): still where the server has it.
  hide_and_show();
  const PhysicalPosition shown = frame_now();
  EXPECT_EQ(layer_->outer_position("overlay").value(), shown);
  off_ui([&] { EXPECT_EQ(layer_->outer_position("overlay").value(), shown); });
}

// A window that was never placed by the program (as the main window), moved by the user (as a drag through the
// window manager moves it), then hidden and shown again: it comes back where it was, also under a window manager,
// which would place it anew.
TEST_P(X11WindowLayer, HiddenAndShownAgainAWindowComesBackWhereItWas) {
  ClickTarget main;
  main.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(main.window), 300, 200);
  gtk_widget_add_events(main.window, GDK_STRUCTURE_MASK);
  g_signal_connect(main.window, "map-event", G_CALLBACK(count_map), &main);
  layer_->add_window("main", GTK_WINDOW(main.window));
  auto frame_now = [&] {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(main.window), &x, &y);
    return PhysicalPosition{x, y};
  };
  auto shown_again = [&](const std::function<void()>& hide) {
    const int maps = main.maps;
    hide();
    EXPECT_TRUE(spin_until([&] { return !gtk_widget_get_mapped(main.window); }));
    settle();
    off_ui([&] { EXPECT_TRUE(layer_->show("main").has_value()); });
    EXPECT_TRUE(spin_until([&] { return main.maps > maps; }));
    settle();
  };
  off_ui([&] { EXPECT_TRUE(layer_->show("main").has_value()); });
  ASSERT_TRUE(spin_until([&] { return main.maps > 0; }));
  settle();
  const PhysicalPosition before = frame_now();
  const Window client = gdk_x11_window_get_xid(gtk_widget_get_window(main.window));
  XMoveWindow(input_, client, 420, 260);
  XSync(input_, False);
  ASSERT_TRUE(spin_until([&] { return frame_now() != before; }));
  settle();
  const PhysicalPosition moved = frame_now();

  shown_again([&] { off_ui([&] { EXPECT_TRUE(layer_->hide("main").has_value()); }); });
  EXPECT_EQ(frame_now(), moved) << "hidden and shown by the layer";
  shown_again([&] { EXPECT_TRUE(layer_->hide("main").has_value()); });
  EXPECT_EQ(frame_now(), moved) << "hidden on the UI thread";
  // A position set while the window is hidden is where it shows.
  shown_again([&] {
    off_ui([&] {
      EXPECT_TRUE(layer_->hide("main").has_value());
      EXPECT_TRUE(layer_->set_position("main", {300, 200}).has_value());
    });
  });
  EXPECT_EQ(frame_now(), (PhysicalPosition{300, 200})) << "placed while hidden";

  gtk_widget_destroy(main.window);
}

// One suite after the other: openbox starts once, before any window was shown, and goes before the tests
// without a window manager.
INSTANTIATE_TEST_SUITE_P(Managed, X11WindowLayer, ::testing::Values(Manager::Openbox), manager_name);
INSTANTIATE_TEST_SUITE_P(Bare, X11WindowLayer, ::testing::Values(Manager::Bare), manager_name);

}  // namespace
}  // namespace orvek::platform
