#pragma once
// The shell's window layer: the operations the core performs on its windows, addressed by label
// ("main", "overlay", "prompter"). Positions and sizes are physical screen pixels.
//
// Every call is carried out on the UI thread. A query made on another thread waits for the UI thread's
// answer; a command made on another thread is queued and reports only whether it could be queued.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "livecore/error.hpp"

namespace orvek::platform {

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct CursorPosition {
  double x = 0;
  double y = 0;
};

// One display: origin and full size in physical pixels, its scale factor, and its work area: the part of it that
// windows are meant to use (the full area less the desktop's panels and docks), in physical pixels too.
struct Monitor {
  PhysicalPosition origin;
  PhysicalSize size;
  double scale = 1.0;
  PhysicalPosition work_origin;
  PhysicalSize work_size;

  // Whether the point (physical pixels) lies on this monitor: origin <= p < origin + size on both axes.
  [[nodiscard]] bool contains(double px, double py) const {
    const double left = origin.x;
    const double top = origin.y;
    return px >= left && px < left + static_cast<double>(size.width) && py >= top &&
           py < top + static_cast<double>(size.height);
  }
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// Text of the error every operation gives for a label that names no window.
inline constexpr std::string_view kWindowNotFound = "window not found";
// Enabling capture exclusion where the platform has no way to do it.
inline constexpr std::string_view kCaptureExclusionUnavailable = "capture exclusion is not available on this platform";

class WindowLayer {
 public:

  virtual ~WindowLayer() = default;

  // Whether a window with this label exists.
  [[nodiscard]] virtual bool has_window(std::string_view label) = 0;

  virtual livecore::Result<void> show(std::string_view label) = 0;
  virtual livecore::Result<void> hide(std::string_view label) = 0;
  virtual livecore::Result<bool> is_visible(std::string_view label) = 0;
  virtual livecore::Result<void> set_focus(std::string_view label) = 0;
  virtual livecore::Result<void> set_resizable(std::string_view label, bool resizable) = 0;
  virtual livecore::Result<void> set_always_on_top(std::string_view label, bool on) = 0;
  virtual livecore::Result<void> set_visible_on_all_workspaces(std::string_view label, bool on) = 0;
  // true: mouse clicks pass through the window to whatever lies below.
  virtual livecore::Result<void> set_ignore_cursor_events(std::string_view label, bool ignore) = 0;
  // Exclusion from screen capture and screen sharing.
  virtual livecore::Result<void> set_content_protection(std::string_view label, bool on) = 0;
  virtual livecore::Result<void> set_size(std::string_view label, PhysicalSize size) = 0;
  virtual livecore::Result<void> set_position(std::string_view label, PhysicalPosition position) = 0;
  virtual livecore::Result<PhysicalPosition> outer_position(std::string_view label) = 0;
  virtual livecore::Result<PhysicalSize> outer_size(std::string_view label) = 0;
  virtual livecore::Result<double> scale_factor(std::string_view label) = 0;
  // Runs a script in the window's page.
  virtual livecore::Result<void> eval_script(std::string_view label, std::string_view script) = 0;

  // The monitor the window is on (none when there is no monitor at all).
  virtual livecore::Result<std::optional<Monitor>> current_monitor(std::string_view label) = 0;
  virtual livecore::Result<std::optional<Monitor>> primary_monitor() = 0;
  // The monitor containing the point (physical pixels), by `Monitor::contains`.
  virtual livecore::Result<std::optional<Monitor>> monitor_from_point(double x, double y) = 0;
  virtual livecore::Result<std::vector<Monitor>> monitors() = 0;
  // The global mouse cursor position in physical pixels.
  virtual livecore::Result<CursorPosition> cursor_position() = 0;

  // Calls `changed` each time a window may have been shown or hidden (or registered), on the thread where that
  // happened, with no lock of the layer held; `is_visible` answers afresh by then. One listener: a later call
  // replaces it.
  virtual void on_visibility_change(std::function<void()> changed) = 0;
};

}  // namespace orvek::platform
