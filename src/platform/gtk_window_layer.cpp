#include "src/platform/gtk_window_layer.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "livecore/guard.hpp"

namespace orvek::platform {

using livecore::Result;

namespace {

struct Task {
  std::function<void()> run;
  std::function<void()> cancel;
};

// One answer handed from the UI thread to a waiting caller.
template <class T>
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<T>> value;

  void set(Result<T> v) {
    std::lock_guard lock(mu);
    if (!value) value = std::move(v);
    cv.notify_all();
  }
  Result<T> wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return value.has_value(); });
    return std::move(*value);
  }
};

std::unexpected<livecore::Error> not_found() { return livecore::fail(std::string(kWindowNotFound)); }
std::unexpected<livecore::Error> closed_error() { return livecore::fail(std::string(kWindowLayerClosed)); }

std::int32_t clamp_i32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::uint32_t clamp_u32(std::int64_t v) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::uint32_t>::max()));
}

Monitor to_monitor(GdkMonitor* monitor) {
  GdkRectangle r;
  gdk_monitor_get_geometry(monitor, &r);
  // GDK's work area: the desktop's own for the monitor, else its full area.
  GdkRectangle work;
  gdk_monitor_get_workarea(monitor, &work);
  const std::int64_t s = std::max(1, gdk_monitor_get_scale_factor(monitor));
  return Monitor{{clamp_i32(r.x * s), clamp_i32(r.y * s)},
                 {clamp_u32(r.width * s), clamp_u32(r.height * s)},
                 static_cast<double>(s),
                 {clamp_i32(work.x * s), clamp_i32(work.y * s)},
                 {clamp_u32(work.width * s), clamp_u32(work.height * s)}};
}

GdkDisplay* display_or_null() { return gdk_display_get_default(); }

std::int64_t window_scale(GtkWindow* w) { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w))); }

Result<CursorPosition> query_pointer(Display* xdisplay) {
  Window root_return = 0;
  Window child_return = 0;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(xdisplay, DefaultRootWindow(xdisplay), &root_return, &child_return, &root_x, &root_y, &win_x,
                     &win_y, &mask)) {
    return livecore::fail("cursor position: pointer is on another screen");
  }
  return CursorPosition{static_cast<double>(root_x), static_cast<double>(root_y)};
}

void flush(GtkWindow* w) { gdk_display_flush(gtk_widget_get_display(GTK_WIDGET(w))); }

// Click-through: an empty input shape, with which the X server sends every pointer event to the window below;
// without it the window takes its clicks again.
void apply_click_through(GtkWindow* w, bool ignore) {
  if (ignore) {
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(GTK_WIDGET(w), empty);
    cairo_region_destroy(empty);
  } else {
    gtk_widget_input_shape_combine_region(GTK_WIDGET(w), nullptr);
  }
}

}  // namespace

struct GtkWindowLayer::Shared {
  struct Entry {
    GtkWindow* window = nullptr;
    ScriptRunner run_script;
    // The signal handlers the layer connected to the window.
    std::vector<gulong> handlers;
    // The click-through and every-workspace modes wanted for the window. A re-parenting window manager copies
    // the input shape onto its frame only when it learns of a change, and learns nothing of a shape set
    // before it took the window (every show after a hide is a new take); it also forgets the workspaces of a
    // hidden window. Both are applied again each time the window is mapped.
    bool click_through = false;
    bool every_workspace = false;
    // Written on the UI thread whenever they change: gtk_widget_get_visible, and the window's scale factor while
    // it is realized (before that GTK takes the scale of a monitor, which may change without the window hearing
    // of it). Other threads answer from them while no task is pending.
    bool visible = false;
    std::optional<std::int64_t> scale;
    // The outer position the UI thread last answered for the mapped window. Dropped whenever it may have
    // changed: the window was configured (moved or resized) or mapped, its frame extents changed, or the layer
    // moved it.
    std::optional<PhysicalPosition> position;
    // UI thread only. The frame's origin (logical pixels) as last read from the X server, which takes a few
    // round trips, and the window's own origin GDK kept from the configure notices at that time. The frame
    // does not move while that origin stays, until the window is mapped again, the frame extents change (a
    // property change) or the layer moves the window itself.
    struct FrameOrigin {
      std::pair<int, int> window;
      std::pair<int, int> frame;
    };
    std::optional<FrameOrigin> frame_origin;
    // UI thread only. Where the next show puts the hidden window (its frame's origin, logical pixels): where it
    // was when the layer hid it, or where it was placed since. GTK forgets the place of a window it unmaps, and a
    // window manager places a window it takes anew where it likes: the window is moved there as it is shown and
    // once more when it has been mapped (`move_on_map`).
    std::optional<std::pair<int, int>> show_at;
    std::optional<std::pair<int, int>> move_on_map;
  };

  std::thread::id ui_thread;
  // The queued tasks (UI thread): one that throws is logged and cancelled (a waiting caller is answered).
  livecore::LoopGuard task_guard{"window layer task"};
  // The X display GDK was on when the layer was made (none when there was no display): fixed from then on.
  std::optional<std::string> x11_display;
  bool display_known = false;

  std::mutex mu;  // guards everything below up to `xmu`
  bool closed = false;
  bool wake_pending = false;
  std::deque<Task> queue;
  // Tasks queued and not yet run or cancelled: while there are any, the windows' copies may be behind what a
  // caller queued before its query.
  std::size_t tasks_in_flight = 0;
  std::map<std::string, Entry, std::less<>> windows;
  // Told after a window's visibility changed or a window was registered (UI thread, without `mu` held).
  std::function<void()> visibility_listener;

  // Cursor queries from other threads use a connection of their own to the same display, opened on first use
  // and closed with the layer: Xlib serves one caller at a time on it.
  std::mutex xmu;
  Display* pointer_display = nullptr;
  bool pointer_closed = false;

  ~Shared() {
    if (pointer_display != nullptr) XCloseDisplay(pointer_display);
  }

  bool on_ui() const { return std::this_thread::get_id() == ui_thread; }

  // Runs on the UI thread from its main loop: every queued task, in order.
  static gboolean drain(gpointer data) {
    auto& self = **static_cast<std::shared_ptr<Shared>*>(data);
    std::deque<Task> tasks;
    {
      std::lock_guard lock(self.mu);
      tasks.swap(self.queue);
      self.wake_pending = false;
    }
    for (auto& t : tasks) {
      if (!self.task_guard.pass(t.run)) (void)livecore::run_guarded("window layer task", t.cancel);
      std::lock_guard lock(self.mu);
      --self.tasks_in_flight;
    }
    return G_SOURCE_REMOVE;
  }

  static void release(gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); }

  bool enqueue(const std::shared_ptr<Shared>& self, Task task) {
    std::lock_guard lock(mu);
    if (closed) return false;
    queue.push_back(std::move(task));
    ++tasks_in_flight;
    if (!wake_pending) {
      wake_pending = true;
      // An idle source of the default context always runs on the thread that runs the main loop.
      g_idle_add_full(G_PRIORITY_DEFAULT, &Shared::drain, new std::shared_ptr<Shared>(self), &Shared::release);
    }
    return true;
  }

  // UI thread, without `mu` held.
  void tell_visibility() {
    std::function<void()> listener;
    {
      std::lock_guard lock(mu);
      listener = visibility_listener;
    }
    if (listener) listener();
  }

  // UI thread.
  Entry* find(std::string_view label) {
    std::lock_guard lock(mu);
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
  }
};

namespace {

using Shared = GtkWindowLayer::Shared;

// A query: answered on the UI thread; from another thread the caller waits for the answer.
template <class T, class F>
Result<T> ask(const std::shared_ptr<Shared>& shared, F fn) {
  if (shared->on_ui()) return fn();
  auto slot = std::make_shared<Slot<T>>();
  Task task{[fn, slot]() mutable { slot->set(fn()); }, [slot] { slot->set(closed_error()); }};
  if (!shared->enqueue(shared, std::move(task))) return closed_error();
  return slot->wait();
}

// A command: carried out on the UI thread; from another thread it is queued without waiting.
template <class F>
livecore::Result<void> tell(const std::shared_ptr<Shared>& shared, F fn) {
  if (shared->on_ui()) return fn();
  Task task{[fn]() mutable { (void)fn(); }, [] {}};
  if (!shared->enqueue(shared, std::move(task))) return closed_error();
  return {};
}

// Runs `fn(GtkWindow*)` on the window of `label` as a query.
template <class T, class F>
Result<T> ask_window(const std::shared_ptr<Shared>& shared, std::string_view label, F fn) {
  return ask<T>(shared, [shared, label = std::string(label), fn]() -> Result<T> {
    auto* entry = shared->find(label);
    if (entry == nullptr) return not_found();
    return fn(entry->window);
  });
}

// On another thread while no task is pending: the answer from the window's copies (`read` gives none when they
// cannot tell). None when the UI thread has to answer.
template <class T, class Read>
std::optional<Result<T>> from_copy(const std::shared_ptr<Shared>& shared, std::string_view label, Read read) {
  if (shared->on_ui()) return std::nullopt;
  std::lock_guard lock(shared->mu);
  if (shared->closed) return Result<T>(closed_error());
  if (shared->tasks_in_flight != 0) return std::nullopt;
  auto it = shared->windows.find(label);
  if (it == shared->windows.end()) return Result<T>(not_found());
  if (std::optional<T> value = read(it->second)) return Result<T>(std::move(*value));
  return std::nullopt;
}

// A query answered from the window's copies where `from_copy` can; otherwise by `fn` like `ask_window`.
template <class T, class Read, class F>
Result<T> ask_copy(const std::shared_ptr<Shared>& shared, std::string_view label, Read read, F fn) {
  if (auto copied = from_copy<T>(shared, label, read)) return std::move(*copied);
  return ask_window<T>(shared, label, fn);
}

template <class F>
livecore::Result<void> tell_window(const std::shared_ptr<Shared>& shared, std::string_view label, F fn) {
  return tell(shared, [shared, label = std::string(label), fn]() -> livecore::Result<void> {
    auto* entry = shared->find(label);
    if (entry == nullptr) return not_found();
    fn(entry->window);
    flush(entry->window);
    return {};
  });
}

void forget_window(Shared::Entry& entry) {
  for (gulong handler : entry.handlers) g_signal_handler_disconnect(entry.window, handler);
  g_object_unref(entry.window);
}

struct WindowWatch {
  std::weak_ptr<Shared> shared;
  std::string label;
};

// Connects `callback` to a signal of the window with a watch of its own, freed when the handler goes.
template <class Callback>
gulong watch_window(GtkWindow* window, const char* signal, Callback callback, const std::shared_ptr<Shared>& shared,
                    const std::string& label, GConnectFlags flags = GConnectFlags(0)) {
  return g_signal_connect_data(
      window, signal, G_CALLBACK(callback), new WindowWatch{shared, label},
      [](gpointer data, GClosure*) { delete static_cast<WindowWatch*>(data); }, flags);
}

// Takes the window's visibility and scale factor into its entry's copies (UI thread).
void copy_window_state(GtkWidget* widget, WindowWatch* watch) {
  auto shared = watch->shared.lock();
  if (!shared) return;
  const bool visible = gtk_widget_get_visible(widget) != FALSE;
  std::optional<std::int64_t> scale;
  if (gtk_widget_get_realized(widget)) scale = window_scale(GTK_WINDOW(widget));
  bool visibility_changed = false;
  {
    std::lock_guard lock(shared->mu);
    auto it = shared->windows.find(watch->label);
    if (it == shared->windows.end() || GTK_WIDGET(it->second.window) != widget) return;
    visibility_changed = it->second.visible != visible;
    it->second.visible = visible;
    it->second.scale = scale;
    it->second.position.reset();  // physical pixels follow the scale
  }
  if (visibility_changed) shared->tell_visibility();
}

void on_window_notify(GObject* object, GParamSpec*, gpointer data) {
  (void)livecore::run_guarded("window notify",
                              [&] { copy_window_state(GTK_WIDGET(object), static_cast<WindowWatch*>(data)); });
}

void on_window_realized(GtkWidget* widget, gpointer data) {
  (void)livecore::run_guarded("window realize", [&] { copy_window_state(widget, static_cast<WindowWatch*>(data)); });
}

gboolean on_window_mapped(GtkWidget* widget, GdkEvent*, gpointer data) {
  return livecore::run_guarded_or(FALSE, "window map", [&] {
    auto* watch = static_cast<WindowWatch*>(data);
    auto shared = watch->shared.lock();
    if (!shared) return FALSE;
    bool click_through = false;
    bool every_workspace = false;
    std::optional<std::pair<int, int>> place;
    {
      std::lock_guard lock(shared->mu);
      auto it = shared->windows.find(watch->label);
      if (it == shared->windows.end() || GTK_WIDGET(it->second.window) != widget) return FALSE;
      click_through = it->second.click_through;
      every_workspace = it->second.every_workspace;
      place = std::exchange(it->second.move_on_map, std::nullopt);
      it->second.frame_origin.reset();
      it->second.position.reset();
    }
    // A window manager that placed the window as it took it moves it where it is to be.
    if (place) gtk_window_move(GTK_WINDOW(widget), place->first, place->second);
    // Set afresh, so that the window manager hears of it now that it holds the window.
    if (click_through) {
      apply_click_through(GTK_WINDOW(widget), false);
      apply_click_through(GTK_WINDOW(widget), true);
    }
    if (every_workspace) gtk_window_stick(GTK_WINDOW(widget));
    flush(GTK_WINDOW(widget));
    return FALSE;
  });
}

// Forgets the copied outer position of the watched window (and its frame origin too, when asked), so the next
// query from another thread asks the UI thread again.
void forget_position(GtkWidget* widget, const WindowWatch& watch, bool frame_too) {
  auto shared = watch.shared.lock();
  if (!shared) return;
  std::lock_guard lock(shared->mu);
  auto it = shared->windows.find(watch.label);
  if (it == shared->windows.end() || GTK_WIDGET(it->second.window) != widget) return;
  if (frame_too) it->second.frame_origin.reset();
  it->second.position.reset();
}

// A property of the window changed (among them the frame extents the window manager keeps there).
gboolean on_window_property(GtkWidget* widget, GdkEvent*, gpointer data) {
  (void)livecore::run_guarded("window property",
                              [&] { forget_position(widget, *static_cast<WindowWatch*>(data), true); });
  return FALSE;
}

// The window was moved or resized (by the layer, the window manager or another client).
gboolean on_window_configured(GtkWidget* widget, GdkEvent*, gpointer data) {
  (void)livecore::run_guarded("window configure",
                              [&] { forget_position(widget, *static_cast<WindowWatch*>(data), false); });
  return FALSE;
}

void on_window_destroyed(GtkWidget* widget, gpointer data) {
  (void)livecore::run_guarded("window destroy", [&] {
    auto* watch = static_cast<WindowWatch*>(data);
    auto shared = watch->shared.lock();
    if (!shared) return;
    std::optional<Shared::Entry> gone;
    {
      std::lock_guard lock(shared->mu);
      auto it = shared->windows.find(watch->label);
      if (it != shared->windows.end() && GTK_WIDGET(it->second.window) == widget) {
        gone = std::move(it->second);
        shared->windows.erase(it);
      }
    }
    if (gone) {
      // Disconnecting frees `watch`; nothing below may use it.
      forget_window(*gone);
    }
  });
}

}  // namespace

GtkWindowLayer::GtkWindowLayer() : shared_(std::make_shared<Shared>()) {
  shared_->ui_thread = std::this_thread::get_id();
  if (GdkDisplay* display = display_or_null()) {
    shared_->display_known = true;
    if (GDK_IS_X11_DISPLAY(display)) shared_->x11_display = gdk_display_get_name(display);
  }
}

GtkWindowLayer::~GtkWindowLayer() {
  close();
  std::map<std::string, Shared::Entry, std::less<>> windows;
  {
    std::lock_guard lock(shared_->mu);
    windows.swap(shared_->windows);
  }
  for (auto& [label, entry] : windows) forget_window(entry);
}

void GtkWindowLayer::add_window(std::string label, GtkWindow* window, ScriptRunner run_script) {
  remove_window(label);
  g_object_ref(window);
  Shared::Entry entry;
  entry.window = window;
  entry.run_script = std::move(run_script);
  entry.handlers.push_back(watch_window(window, "destroy", on_window_destroyed, shared_, label));
  gtk_widget_add_events(GTK_WIDGET(window), GDK_STRUCTURE_MASK);
  entry.handlers.push_back(watch_window(window, "map-event", on_window_mapped, shared_, label));
  gtk_widget_add_events(GTK_WIDGET(window), GDK_PROPERTY_CHANGE_MASK);
  entry.handlers.push_back(watch_window(window, "property-notify-event", on_window_property, shared_, label));
  entry.handlers.push_back(watch_window(window, "configure-event", on_window_configured, shared_, label));
  // The copies follow the widget; realizing and unrealizing change where its scale factor comes from.
  entry.handlers.push_back(watch_window(window, "notify::visible", on_window_notify, shared_, label));
  entry.handlers.push_back(watch_window(window, "notify::scale-factor", on_window_notify, shared_, label));
  entry.handlers.push_back(watch_window(window, "realize", on_window_realized, shared_, label, G_CONNECT_AFTER));
  entry.handlers.push_back(watch_window(window, "unrealize", on_window_realized, shared_, label, G_CONNECT_AFTER));
  entry.visible = gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE;
  if (gtk_widget_get_realized(GTK_WIDGET(window))) entry.scale = window_scale(window);
  {
    std::lock_guard lock(shared_->mu);
    shared_->windows.insert_or_assign(std::move(label), std::move(entry));
  }
  shared_->tell_visibility();
}

void GtkWindowLayer::remove_window(std::string_view label) {
  std::optional<Shared::Entry> gone;
  {
    std::lock_guard lock(shared_->mu);
    auto it = shared_->windows.find(label);
    if (it == shared_->windows.end()) return;
    gone = std::move(it->second);
    shared_->windows.erase(it);
  }
  forget_window(*gone);
}

void GtkWindowLayer::on_visibility_change(std::function<void()> changed) {
  std::lock_guard lock(shared_->mu);
  shared_->visibility_listener = std::move(changed);
}

GtkWindow* GtkWindowLayer::window(std::string_view label) {
  auto* entry = shared_->find(label);
  return entry == nullptr ? nullptr : entry->window;
}

void GtkWindowLayer::close() {
  std::deque<Task> pending;
  {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
    pending.swap(shared_->queue);
    shared_->tasks_in_flight -= pending.size();
  }
  for (auto& t : pending) t.cancel();
  std::lock_guard lock(shared_->xmu);
  shared_->pointer_closed = true;
  if (shared_->pointer_display != nullptr) {
    XCloseDisplay(shared_->pointer_display);
    shared_->pointer_display = nullptr;
  }
}

bool GtkWindowLayer::has_window(std::string_view label) {
  std::lock_guard lock(shared_->mu);
  return shared_->windows.contains(label);
}

livecore::Result<void> GtkWindowLayer::show(std::string_view label) {
  return tell(shared_, [shared = shared_, label = std::string(label)]() -> livecore::Result<void> {
    auto* entry = shared->find(label);
    if (entry == nullptr) return not_found();
    GtkWindow* w = entry->window;
    if (auto at = std::exchange(entry->show_at, std::nullopt); at && !gtk_widget_get_visible(GTK_WIDGET(w))) {
      gtk_window_move(w, at->first, at->second);
      entry->move_on_map = at;
    }
    gtk_widget_show(GTK_WIDGET(w));
    flush(w);
    return {};
  });
}

livecore::Result<void> GtkWindowLayer::hide(std::string_view label) {
  return tell(shared_, [shared = shared_, label = std::string(label)]() -> livecore::Result<void> {
    auto* entry = shared->find(label);
    if (entry == nullptr) return not_found();
    GtkWindow* w = entry->window;
    if (gtk_widget_get_mapped(GTK_WIDGET(w))) {
      int x = 0;
      int y = 0;
      gtk_window_get_position(w, &x, &y);
      entry->show_at = std::pair{x, y};
    }
    gtk_widget_hide(GTK_WIDGET(w));
    flush(w);
    return {};
  });
}

Result<bool> GtkWindowLayer::is_visible(std::string_view label) {
  return ask_copy<bool>(
      shared_, label, [](const Shared::Entry& entry) { return std::optional<bool>(entry.visible); },
      [](GtkWindow* w) -> Result<bool> { return gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE; });
}

livecore::Result<void> GtkWindowLayer::set_focus(std::string_view label) {
  return tell_window(shared_, label, [](GtkWindow* w) { gtk_window_present(w); });
}

livecore::Result<void> GtkWindowLayer::set_resizable(std::string_view label, bool resizable) {
  return tell_window(shared_, label, [resizable](GtkWindow* w) { gtk_window_set_resizable(w, resizable); });
}

livecore::Result<void> GtkWindowLayer::set_always_on_top(std::string_view label, bool on) {
  return tell_window(shared_, label, [on](GtkWindow* w) { gtk_window_set_keep_above(w, on); });
}

livecore::Result<void> GtkWindowLayer::set_visible_on_all_workspaces(std::string_view label, bool on) {
  return tell(shared_, [shared = shared_, label = std::string(label), on]() -> livecore::Result<void> {
    GtkWindow* w = nullptr;
    {
      std::lock_guard lock(shared->mu);
      auto it = shared->windows.find(label);
      if (it == shared->windows.end()) return not_found();
      it->second.every_workspace = on;
      w = it->second.window;
    }
    if (on) {
      gtk_window_stick(w);
    } else {
      gtk_window_unstick(w);
    }
    flush(w);
    return {};
  });
}

livecore::Result<void> GtkWindowLayer::set_ignore_cursor_events(std::string_view label, bool ignore) {
  return tell(shared_, [shared = shared_, label = std::string(label), ignore]() -> livecore::Result<void> {
    GtkWindow* w = nullptr;
    {
      std::lock_guard lock(shared->mu);
      auto it = shared->windows.find(label);
      if (it == shared->windows.end()) return not_found();
      it->second.click_through = ignore;
      w = it->second.window;
    }
    apply_click_through(w, ignore);
    flush(w);
    return {};
  });
}

livecore::Result<void> GtkWindowLayer::set_content_protection(std::string_view label, bool on) {
  // Nothing to do on the UI thread: answered here, after checking the window exists.
  if (!has_window(label)) return not_found();
  if (on) return livecore::fail(std::string(kCaptureExclusionUnavailable));
  return {};
}

livecore::Result<void> GtkWindowLayer::set_size(std::string_view label, PhysicalSize size) {
  return tell_window(shared_, label, [size](GtkWindow* w) {
    const std::int64_t s = window_scale(w);
    const auto width = static_cast<int>(std::clamp<std::int64_t>(size.width / s, 1, G_MAXINT));
    const auto height = static_cast<int>(std::clamp<std::int64_t>(size.height / s, 1, G_MAXINT));
    gtk_window_resize(w, width, height);
  });
}

livecore::Result<void> GtkWindowLayer::set_position(std::string_view label, PhysicalPosition position) {
  return tell(shared_, [shared = shared_, label = std::string(label), position]() -> livecore::Result<void> {
    auto* entry = shared->find(label);
    if (entry == nullptr) return not_found();
    GtkWindow* w = entry->window;
    const std::int64_t s = window_scale(w);
    const std::pair<int, int> at{static_cast<int>(position.x / s), static_cast<int>(position.y / s)};
    gtk_window_move(w, at.first, at.second);
    entry->show_at = gtk_widget_get_mapped(GTK_WIDGET(w)) ? std::nullopt : std::optional(at);
    entry->move_on_map.reset();
    // The server knows of the move before GDK hears of it: the next question goes to the server.
    entry->frame_origin.reset();
    {
      std::lock_guard lock(shared->mu);
      entry->position.reset();
    }
    flush(w);
    return {};
  });
}

Result<PhysicalPosition> GtkWindowLayer::outer_position(std::string_view label) {
  if (auto copied = from_copy<PhysicalPosition>(shared_, label, [](const Shared::Entry& entry) { return entry.position; })) {
    return std::move(*copied);
  }
  return ask<PhysicalPosition>(shared_, [shared = shared_, label = std::string(label)]() -> Result<PhysicalPosition> {
    auto* entry = shared->find(label);
    if (entry == nullptr) return not_found();
    GtkWindow* w = entry->window;
    const std::int64_t s = window_scale(w);
    auto scaled = [s](std::pair<int, int> p) { return PhysicalPosition{clamp_i32(p.first * s), clamp_i32(p.second * s)}; };
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    const bool mapped = gw != nullptr && gtk_widget_get_mapped(GTK_WIDGET(w));
    std::pair<int, int> origin{0, 0};
    // Kept for other threads while the window stays mapped where it is.
    auto answer = [&](PhysicalPosition p) {
      std::lock_guard lock(shared->mu);
      entry->position = mapped ? std::optional<PhysicalPosition>(p) : std::nullopt;
      return p;
    };
    if (mapped) {
      gdk_window_get_position(gw, &origin.first, &origin.second);
      if (entry->frame_origin && entry->frame_origin->window == origin) return answer(scaled(entry->frame_origin->frame));
    }
    // The frame's origin when mapped, else where the window will be mapped.
    std::pair<int, int> frame{0, 0};
    gtk_window_get_position(w, &frame.first, &frame.second);
    if (mapped) {
      entry->frame_origin = Shared::Entry::FrameOrigin{origin, frame};
    } else {
      entry->frame_origin.reset();
    }
    return answer(scaled(frame));
  });
}

Result<PhysicalSize> GtkWindowLayer::outer_size(std::string_view label) {
  return ask_window<PhysicalSize>(shared_, label, [](GtkWindow* w) -> Result<PhysicalSize> {
    const std::int64_t s = window_scale(w);
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    if (gw != nullptr && gtk_widget_get_mapped(GTK_WIDGET(w))) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gw, &frame);
      return PhysicalSize{clamp_u32(frame.width * s), clamp_u32(frame.height * s)};
    }
    int width = 0;
    int height = 0;
    gtk_window_get_size(w, &width, &height);
    return PhysicalSize{clamp_u32(width * s), clamp_u32(height * s)};
  });
}

Result<double> GtkWindowLayer::scale_factor(std::string_view label) {
  return ask_copy<double>(
      shared_, label,
      [](const Shared::Entry& entry) {
        return entry.scale ? std::optional<double>(static_cast<double>(*entry.scale)) : std::nullopt;
      },
      [](GtkWindow* w) -> Result<double> { return static_cast<double>(window_scale(w)); });
}

livecore::Result<void> GtkWindowLayer::eval_script(std::string_view label, std::string_view script) {
  return tell(shared_, [shared = shared_, label = std::string(label), script = std::string(script)]() -> livecore::Result<void> {
    auto* entry = shared->find(label);
    if (entry == nullptr) return not_found();
    if (!entry->run_script) return livecore::fail(std::string(kNoPage));
    return entry->run_script(script);
  });
}

Result<std::optional<Monitor>> GtkWindowLayer::current_monitor(std::string_view label) {
  using R = std::optional<Monitor>;
  return ask_window<R>(shared_, label, [](GtkWindow* w) -> Result<R> {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
    GdkMonitor* monitor = nullptr;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    if (gw != nullptr) {
      monitor = gdk_display_get_monitor_at_window(display, gw);
    } else {
      int x = 0, y = 0, width = 0, height = 0;
      gtk_window_get_position(w, &x, &y);
      gtk_window_get_size(w, &width, &height);
      monitor = gdk_display_get_monitor_at_point(display, x + width / 2, y + height / 2);
    }
    if (monitor == nullptr) return R{};
    return R(to_monitor(monitor));
  });
}

Result<std::vector<Monitor>> GtkWindowLayer::monitors() {
  return ask<std::vector<Monitor>>(shared_, []() -> Result<std::vector<Monitor>> {
    GdkDisplay* display = display_or_null();
    if (display == nullptr) return livecore::fail("no display");
    std::vector<Monitor> out;
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(to_monitor(m));
    }
    return out;
  });
}

Result<std::optional<Monitor>> GtkWindowLayer::primary_monitor() {
  using R = std::optional<Monitor>;
  return ask<R>(shared_, []() -> Result<R> {
    GdkDisplay* display = display_or_null();
    if (display == nullptr) return livecore::fail("no display");
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    if (m == nullptr) return R{};
    return R(to_monitor(m));
  });
}

Result<std::optional<Monitor>> GtkWindowLayer::monitor_from_point(double x, double y) {
  auto all = monitors();
  if (!all) return std::unexpected(all.error());
  for (const auto& m : *all) {
    if (m.contains(x, y)) return std::optional<Monitor>(m);
  }
  return std::optional<Monitor>{};
}

Result<CursorPosition> GtkWindowLayer::cursor_position() {
  auto& s = *shared_;
  // On the UI thread, and when there was no display to follow, GDK's own connection answers.
  if (s.on_ui() || !s.display_known) {
    return ask<CursorPosition>(shared_, []() -> Result<CursorPosition> {
      GdkDisplay* display = display_or_null();
      if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
        return livecore::fail("cursor position: not an X11 display");
      }
      return query_pointer(GDK_DISPLAY_XDISPLAY(display));
    });
  }
  std::lock_guard lock(s.xmu);
  if (s.pointer_closed) return closed_error();
  if (!s.x11_display) return livecore::fail("cursor position: not an X11 display");
  if (s.pointer_display == nullptr) {
    s.pointer_display = XOpenDisplay(s.x11_display->c_str());
    if (s.pointer_display == nullptr) {
      return livecore::fail("cursor position: cannot open display " + *s.x11_display);
    }
  }
  return query_pointer(s.pointer_display);
}

}  // namespace orvek::platform
