/*
 * Keeps windows, monitors and a cursor in memory and answers window calls from them. Operations on
 * a window go through mutate() or query(), which take the lock, let enter() log the call and look
 * for an injected failure, and only then look up the window. Calls about monitors and the cursor
 * use enter() directly. The test's own setup methods and has_window() are not logged. Visibility
 * changes are announced after the lock is released, so the listener may call back into the layer.
 */
#include "support/fake_window_layer.hpp"

#include <fmt/format.h>

namespace orvek::testing {

using livecore::Error;
using livecore::Result;
using platform::Monitor;

FakeWindow& FakeWindowLayer::add_window(const std::string& label, FakeWindow window) {
  FakeWindow* added = nullptr;
  {
    std::lock_guard lock(mu_);
    // Replaces a window that already has this label. Map elements do not move, so the returned
    // reference holds until the label is removed.
    added = &(windows_[label] = std::move(window));
  }
  tell_visibility();
  return *added;
}

void FakeWindowLayer::remove_window(const std::string& label) {
  std::lock_guard lock(mu_);
  windows_.erase(label);
}

FakeWindow FakeWindowLayer::window(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  // A copy, so later changes do not show in it. An unknown label gives a default window, hidden
  // and 100x100; has_window() tells the two apart.
  return it == windows_.end() ? FakeWindow{} : it->second;
}

void FakeWindowLayer::set_window(const std::string& label, const FakeWindow& window) {
  {
    std::lock_guard lock(mu_);
    // Creates the window when the label is new.
    windows_[label] = window;
  }
  tell_visibility();
}

void FakeWindowLayer::set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary) {
  std::lock_guard lock(mu_);
  // The index is stored unchecked; primary_monitor() checks it against the list when asked.
  monitors_ = std::move(monitors);
  primary_ = primary;
}

void FakeWindowLayer::set_cursor(double x, double y) {
  std::lock_guard lock(mu_);
  cursor_ = {x, y};
  // A position set after set_cursor_error() makes cursor_position() succeed again.
  cursor_error_.reset();
}

void FakeWindowLayer::set_cursor_error(std::string message) {
  std::lock_guard lock(mu_);
  cursor_error_ = std::move(message);
}

void FakeWindowLayer::fail(const std::string& op, const std::string& label, std::string message) {
  std::lock_guard lock(mu_);
  // Stays in force for every matching call until clear_failures(); a second message for the same
  // pair replaces the first. The cursor error is kept apart and is not cleared there.
  failures_[{op, label}] = std::move(message);
}

void FakeWindowLayer::clear_failures() {
  std::lock_guard lock(mu_);
  failures_.clear();
}

std::vector<std::string> FakeWindowLayer::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakeWindowLayer::calls(std::string_view op) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) {
    // The operation must match as a whole word: "set_size" finds "set_size main 300x200", while
    // "set" does not. Calls without a label, such as "monitors", are matched by the equal length.
    if (c.starts_with(op) && (c.size() == op.size() || c[op.size()] == ' ')) out.push_back(c);
  }
  return out;
}

void FakeWindowLayer::clear_calls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

// Does not lock, because mu_ is not recursive and the callers already hold it.
std::optional<Error> FakeWindowLayer::enter(std::string_view op, std::string_view label, std::string args) {
  std::string line(op);
  if (!label.empty()) line += fmt::format(" {}", label);
  if (!args.empty()) line += fmt::format(" {}", args);
  // Logged before the failure check, so calls that fail appear in the log too.
  calls_.push_back(std::move(line));
  // A failure set for this label wins over one set for all labels, which is stored under the empty
  // label.
  for (const auto& key : {std::pair<std::string, std::string>{op, label}, {std::string(op), ""}}) {
    auto it = failures_.find(key);
    if (it != failures_.end()) return Error(it->second);
  }
  return std::nullopt;
}

// The pointer is into windows_, so it is to be used only while the caller still holds mu_.
FakeWindow* FakeWindowLayer::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

bool FakeWindowLayer::has_window(std::string_view label) {
  std::lock_guard lock(mu_);
  return find(label) != nullptr;
}

namespace {
std::string flag(bool b) { return b ? "true" : "false"; }
}  // namespace

// An injected failure comes before the not-found error, and a call for an unknown label is still
// logged. `change` runs under mu_, so it must not call a method that locks; it does not run when
// the call fails.
template <class F>
livecore::Result<void> FakeWindowLayer::mutate(std::string_view op, std::string_view label, std::string args,
                                                      F&& change) {
  std::lock_guard lock(mu_);
  if (auto e = enter(op, label, std::move(args))) return std::unexpected(*e);
  FakeWindow* w = find(label);
  if (w == nullptr) return livecore::fail(std::string(platform::kWindowNotFound));
  change(*w);
  return {};
}

// The reading twin of mutate(), with the same order of checks. `read` also runs under mu_, which
// lets current_monitor() use monitors_ directly.
template <class T, class F>
Result<T> FakeWindowLayer::query(std::string_view op, std::string_view label, F&& read) {
  std::lock_guard lock(mu_);
  if (auto e = enter(op, label)) return std::unexpected(*e);
  FakeWindow* w = find(label);
  if (w == nullptr) return livecore::fail(std::string(platform::kWindowNotFound));
  return read(*w);
}

livecore::Result<void> FakeWindowLayer::show(std::string_view label) {
  auto r = mutate("show", label, {}, [](FakeWindow& w) { w.visible = true; });
  // The listener is told even when the call failed or the window was already visible, so it has to
  // read the state itself.
  tell_visibility();
  return r;
}

livecore::Result<void> FakeWindowLayer::hide(std::string_view label) {
  auto r = mutate("hide", label, {}, [](FakeWindow& w) {
    w.visible = false;
    // A hidden window loses focus; show() does not give it back.
    w.focused = false;
  });
  tell_visibility();
  return r;
}

Result<bool> FakeWindowLayer::is_visible(std::string_view label) {
  return query<bool>("is_visible", label, [](FakeWindow& w) { return w.visible; });
}

livecore::Result<void> FakeWindowLayer::set_focus(std::string_view label) {
  // Sets the flag on this window alone: a window focused earlier keeps its own, and a hidden one
  // stays hidden.
  return mutate("set_focus", label, {}, [](FakeWindow& w) { w.focused = true; });
}

livecore::Result<void> FakeWindowLayer::set_resizable(std::string_view label, bool resizable) {
  return mutate("set_resizable", label, flag(resizable), [&](FakeWindow& w) { w.resizable = resizable; });
}

livecore::Result<void> FakeWindowLayer::set_always_on_top(std::string_view label, bool on) {
  return mutate("set_always_on_top", label, flag(on), [&](FakeWindow& w) { w.always_on_top = on; });
}

livecore::Result<void> FakeWindowLayer::set_visible_on_all_workspaces(std::string_view label, bool on) {
  return mutate("set_visible_on_all_workspaces", label, flag(on), [&](FakeWindow& w) { w.all_workspaces = on; });
}

livecore::Result<void> FakeWindowLayer::set_ignore_cursor_events(std::string_view label, bool ignore) {
  return mutate("set_ignore_cursor_events", label, flag(ignore),
                [&](FakeWindow& w) { w.ignore_cursor_events = ignore; });
}

livecore::Result<void> FakeWindowLayer::set_content_protection(std::string_view label, bool on) {
  return mutate("set_content_protection", label, flag(on), [&](FakeWindow& w) { w.content_protection = on; });
}

livecore::Result<void> FakeWindowLayer::set_size(std::string_view label, platform::PhysicalSize size) {
  // Logged as width x height, for example "set_size main 300x200"; set_position() logs "x,y".
  return mutate("set_size", label, fmt::format("{}x{}", size.width, size.height),
                [&](FakeWindow& w) { w.size = size; });
}

livecore::Result<void> FakeWindowLayer::set_position(std::string_view label,
                                                            platform::PhysicalPosition position) {
  return mutate("set_position", label, fmt::format("{},{}", position.x, position.y),
                [&](FakeWindow& w) { w.position = position; });
}

Result<platform::PhysicalPosition> FakeWindowLayer::outer_position(std::string_view label) {
  return query<platform::PhysicalPosition>("outer_position", label, [](FakeWindow& w) { return w.position; });
}

Result<platform::PhysicalSize> FakeWindowLayer::outer_size(std::string_view label) {
  return query<platform::PhysicalSize>("outer_size", label, [](FakeWindow& w) { return w.size; });
}

Result<double> FakeWindowLayer::scale_factor(std::string_view label) {
  return query<double>("scale_factor", label, [](FakeWindow& w) { return w.scale; });
}

livecore::Result<void> FakeWindowLayer::eval_script(std::string_view label, std::string_view script) {
  // The script is not run: its text goes to the call log and to the window's list, in call order.
  return mutate("eval_script", label, std::string(script), [&](FakeWindow& w) { w.scripts.emplace_back(script); });
}

Result<std::optional<Monitor>> FakeWindowLayer::current_monitor(std::string_view label) {
  return query<std::optional<Monitor>>("current_monitor", label, [&](FakeWindow& w) -> std::optional<Monitor> {
    // An explicit index decides alone: when it is outside the list the answer is no monitor,
    // without falling back to the centre.
    if (w.monitor) {
      if (*w.monitor < monitors_.size()) return monitors_[*w.monitor];
      return std::nullopt;
    }
    // The centre of a 101 wide window at x 100 is 150.5; dividing by 2.0 keeps the half. Where
    // monitors overlap, the first in the list wins.
    const double cx = w.position.x + w.size.width / 2.0;
    const double cy = w.position.y + w.size.height / 2.0;
    for (const auto& m : monitors_) {
      if (m.contains(cx, cy)) return m;
    }
    return std::nullopt;
  });
}

Result<std::optional<Monitor>> FakeWindowLayer::primary_monitor() {
  std::lock_guard lock(mu_);
  if (auto e = enter("primary_monitor", {})) return std::unexpected(*e);
  // No primary, or an index past the end, is a successful empty answer and not an error; so is
  // primary 0 with an empty list.
  if (primary_ && *primary_ < monitors_.size()) return monitors_[*primary_];
  return std::optional<Monitor>{};
}

Result<std::optional<Monitor>> FakeWindowLayer::monitor_from_point(double x, double y) {
  std::lock_guard lock(mu_);
  if (auto e = enter("monitor_from_point", {}, fmt::format("{},{}", x, y))) return std::unexpected(*e);
  for (const auto& m : monitors_) {
    if (m.contains(x, y)) return m;
  }
  return std::optional<Monitor>{};
}

Result<std::vector<Monitor>> FakeWindowLayer::monitors() {
  std::lock_guard lock(mu_);
  if (auto e = enter("monitors", {})) return std::unexpected(*e);
  return monitors_;
}

Result<platform::CursorPosition> FakeWindowLayer::cursor_position() {
  std::lock_guard lock(mu_);
  if (auto e = enter("cursor_position", {})) return std::unexpected(*e);
  // Checked after enter(), so a failure injected for "cursor_position" hides this message.
  if (cursor_error_) return livecore::fail(*cursor_error_);
  return cursor_;
}

void FakeWindowLayer::on_visibility_change(std::function<void()> changed) {
  std::lock_guard lock(mu_);
  // There is one listener: a new one replaces the old, and an empty function turns the notices
  // off.
  visibility_listener_ = std::move(changed);
}

void FakeWindowLayer::tell_visibility() {
  std::function<void()> listener;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock and called outside it; calling it with mu_ held would deadlock a
    // listener that asks is_visible().
    listener = visibility_listener_;
  }
  if (listener) listener();
}

}  // namespace orvek::testing
