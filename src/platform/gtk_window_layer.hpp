#pragma once
// The window layer over GTK 3 on X11.
//
// Click-through empties the window's X input shape, always-on-top and every-workspace are the window manager
// hints (_NET_WM_STATE_ABOVE, sticky), the cursor is read with XQueryPointer. Positions and sizes are physical
// pixels: GTK's application pixels times the window's (integer) scale factor. Screen-capture exclusion has no
// X11 counterpart: enabling it fails with `kCaptureExclusionUnavailable`, disabling it succeeds. A window the
// layer hides is shown again where it was (or where it was placed while hidden), also under a window manager.
//
// The layer is made on the UI thread (the thread that runs GTK's main loop) and carries out every call there.
// From another thread a query waits for the UI thread's answer and a command is queued, reporting only whether
// it could be queued. After `close` every call from another thread fails.
//
// The queries that the hit test makes many times a second are answered from another thread without waking the
// UI thread: the cursor position over an X connection of the layer's own, and a window's visibility and scale
// factor from copies the UI thread keeps up to date. A window's outer position comes from the copy of the UI
// thread's last answer while the window stays mapped and has not been configured since (moved, resized, or
// its frame changed); after such a change the next query asks the UI thread once. The copies are used only
// while none of the layer's tasks is queued or running, so a query still sees every command queued before it.

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/platform/window_layer.hpp"

namespace orvek::platform {

inline constexpr std::string_view kWindowLayerClosed = "window layer closed";
inline constexpr std::string_view kNoPage = "window has no page";

class GtkWindowLayer final : public WindowLayer {
 public:
  // Runs a script in a window's page (the shell's web view); without one `eval_script` fails with kNoPage.
  using ScriptRunner = std::function<livecore::Result<void>(std::string_view script)>;

  // Call on the UI thread, after GTK is initialised.
  GtkWindowLayer();
  ~GtkWindowLayer() override;
  GtkWindowLayer(const GtkWindowLayer&) = delete;
  GtkWindowLayer& operator=(const GtkWindowLayer&) = delete;

  // Registers a window under a label (UI thread). The layer holds a reference and forgets the window when it is
  // destroyed.
  void add_window(std::string label, GtkWindow* window, ScriptRunner run_script = {});
  void remove_window(std::string_view label);
  // The registered window (UI thread), or nullptr.
  GtkWindow* window(std::string_view label);

  // Refuses further calls from other threads and fails the queries still waiting. Call when the UI loop ends.
  void close();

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
  livecore::Result<void> set_size(std::string_view label, PhysicalSize size) override;
  livecore::Result<void> set_position(std::string_view label, PhysicalPosition position) override;
  livecore::Result<PhysicalPosition> outer_position(std::string_view label) override;
  livecore::Result<PhysicalSize> outer_size(std::string_view label) override;
  livecore::Result<double> scale_factor(std::string_view label) override;
  livecore::Result<void> eval_script(std::string_view label, std::string_view script) override;
  livecore::Result<std::optional<Monitor>> current_monitor(std::string_view label) override;
  livecore::Result<std::optional<Monitor>> primary_monitor() override;
  livecore::Result<std::optional<Monitor>> monitor_from_point(double x, double y) override;
  livecore::Result<std::vector<Monitor>> monitors() override;
  livecore::Result<CursorPosition> cursor_position() override;
  void on_visibility_change(std::function<void()> changed) override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace orvek::platform
