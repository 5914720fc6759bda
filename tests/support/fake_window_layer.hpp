#pragma once
// An in-memory window layer for unit tests: windows by label with every property the core sets, monitors,
// a cursor, a log of the calls made, and failures injected per operation and label.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/platform/window_layer.hpp"

namespace orvek::testing {

struct FakeWindow {
  bool visible = false;
  bool focused = false;
  bool resizable = false;
  bool always_on_top = false;
  bool all_workspaces = false;
  bool ignore_cursor_events = false;
  bool content_protection = false;
  platform::PhysicalPosition position;
  platform::PhysicalSize size{100, 100};
  double scale = 1.0;
  // Index into the layer's monitors; none means "the monitor containing the window's centre".
  std::optional<std::size_t> monitor;
  std::vector<std::string> scripts;
};

class FakeWindowLayer final : public platform::WindowLayer {
 public:
  // Windows and monitors.
  FakeWindow& add_window(const std::string& label, FakeWindow window = {});
  void remove_window(const std::string& label);
  FakeWindow window(const std::string& label) const;
  void set_window(const std::string& label, const FakeWindow& window);
  void set_monitors(std::vector<platform::Monitor> monitors, std::optional<std::size_t> primary = 0);
  void set_cursor(double x, double y);
  void set_cursor_error(std::string message);

  // Makes `op` (the method's name, e.g. "set_size") fail with `message`, for one label or (empty) for all.
  void fail(const std::string& op, const std::string& label, std::string message);
  void clear_failures();

  // Calls made so far, as "op label" or "op label args"; queries are logged too.
  std::vector<std::string> calls() const;
  // Calls of one operation.
  std::vector<std::string> calls(std::string_view op) const;
  void clear_calls();

  bool has_window(std::string_view label) override;
  livecore::Result<void> show(std::string_view label) override;
  livecore::Result<void> hide(std::string_view label) override;
  livecore::Result<bool> is_visible(std::string_view label) override;
  livecore::Result<void> set_focus(std::string_view label) override;
  livecore::Result<void> set_resizable(std::string_view label, bool resizable) override;
  livecore::Result<void> set_always_on_top(std::string_view label, bool on) override;
  livecore::Result<void> set_visible_on_all_workspaces(std::string_view label, bool on) override;
  livecore::Result<void> set_ignore_cursor_events(std::string_view label, bool ignore) override;
  livecore::Result<void> set_content_protection(std::string_view label, bool on) override;
  livecore::Result<void> set_size(std::string_view label, platform::PhysicalSize size) override;
  livecore::Result<void> set_position(std::string_view label, platform::PhysicalPosition position) override;
  livecore::Result<platform::PhysicalPosition> outer_position(std::string_view label) override;
  livecore::Result<platform::PhysicalSize> outer_size(std::string_view label) override;
  livecore::Result<double> scale_factor(std::string_view label) override;
  livecore::Result<void> eval_script(std::string_view label, std::string_view script) override;
  livecore::Result<std::optional<platform::Monitor>> current_monitor(std::string_view label) override;
  livecore::Result<std::optional<platform::Monitor>> primary_monitor() override;
  livecore::Result<std::optional<platform::Monitor>> monitor_from_point(double x, double y) override;
  livecore::Result<std::vector<platform::Monitor>> monitors() override;
  livecore::Result<platform::CursorPosition> cursor_position() override;
  // Told after show, hide, add_window and set_window.
  void on_visibility_change(std::function<void()> changed) override;

 private:
  void tell_visibility();
  // Logs the call and gives the injected failure, if any. Caller holds mu_.
  std::optional<livecore::Error> enter(std::string_view op, std::string_view label, std::string args = {});
  template <class F>
  livecore::Result<void> mutate(std::string_view op, std::string_view label, std::string args, F&& change);
  template <class T, class F>
  livecore::Result<T> query(std::string_view op, std::string_view label, F&& read);
  // The window, or nullptr. Caller holds mu_.
  FakeWindow* find(std::string_view label);

  mutable std::mutex mu_;
  std::map<std::string, FakeWindow, std::less<>> windows_;
  std::vector<platform::Monitor> monitors_;
  std::optional<std::size_t> primary_;
  platform::CursorPosition cursor_;
  std::optional<std::string> cursor_error_;
  std::map<std::pair<std::string, std::string>, std::string> failures_;
  std::vector<std::string> calls_;
  std::function<void()> visibility_listener_;
};

}  // namespace orvek::testing
