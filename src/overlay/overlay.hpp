#pragma once
// The two overlay windows, "overlay" (live transcript) and "prompter" (suggestions): set-up, showing and
// hiding, forced interactivity, capture exclusion and placement on a monitor with remembered bounds.
// Operations on both windows take "overlay" first, then "prompter".

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "livecore/clock.hpp"
#include "livecore/error.hpp"
#include "src/platform/event_broadcast.hpp"
#include "src/platform/window_layer.hpp"
#include "src/settings/settings.hpp"

namespace orvek::overlay {

inline constexpr std::string_view kLogTarget = "orvek_desktop_lib::overlay";
inline constexpr std::string_view kOverlayLabel = "overlay";
inline constexpr std::string_view kPrompterLabel = "prompter";
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kNoOverlayWindow = "no overlay window";
inline constexpr std::string_view kDemoScript = "if(!location.search.includes('demo=1')){location.search='?demo=1'}";

// What the overlays follow: whether a session runs and the feature switches of the two windows.
struct SessionView {
  bool running = false;
  bool transcript = false;
  bool prompter = false;
};

// What the overlay operations reach of the application.
struct OverlayApp {
  std::shared_ptr<platform::WindowLayer> windows;
  std::shared_ptr<platform::EventBroadcaster> events;
  std::shared_ptr<livecore::Clock> clock;  // monotonic time of the hit test
  // The session and feature state; none while the application state is not yet in place.
  std::function<std::optional<SessionView>()> session_view;
  // Whether `overlay_create` starts the hit-test thread.
  bool start_hit_test = true;
};

// Set-up at start: click-through, always on top and every workspace for both windows, the force flag cleared,
// capture exclusion off, the hit-test thread started, and the demo page when ORVEK_OVERLAY_DEMO is set.
livecore::Result<void> overlay_create(const OverlayApp& app);

// Capture exclusion on or off for both windows. "no overlay window" when neither exists.
livecore::Result<void> apply_stealth(const OverlayApp& app, bool on);

// Shows or hides one window when it exists; failures are ignored.
void set_window_visible(const OverlayApp& app, std::string_view label, bool visible);
void hide_overlays(const OverlayApp& app);
// Hides both when either is visible; otherwise sends "overlay_reveal" and shows what the session calls for.
void toggle_overlays(const OverlayApp& app);
// Shows each overlay window whose feature is on while a session runs, and hides the others.
void sync_overlay_windows(const OverlayApp& app);

// Sets the force-interactive flag, makes both windows resizable (focusing visible ones when interactive) and
// sends "overlay_interactive".
livecore::Result<void> set_interactive(const OverlayApp& app, bool interactive);
// The payload of "overlay_interactive".
std::string interactive_payload(bool interactive);

// Places the window at its saved rectangle as the monitors show it (`fit_bounds`), else at its default spot. A
// failed monitor query for the saved rectangle counts as none fitting.
livecore::Result<void> place_window(const OverlayApp& app, std::string_view label,
                                    const std::optional<settings::Bounds>& saved);

// The saved rectangle of the window `label` as the monitors can show it, in physical pixels. Its size is never
// below the window's least size (the shell's, in logical pixels times the monitor's scale). A rectangle that then
// lies whole inside one monitor's work area is kept as it is. Any other goes to the monitor under its centre: its
// size bounded to that monitor's work area and its position moved just far enough to lie inside it. None when no
// monitor lies under the centre or its work area cannot hold the least size: the window takes its default spot.
std::optional<settings::Bounds> fit_bounds(std::string_view label, const settings::Bounds& saved,
                                           const std::vector<platform::Monitor>& monitors);

// The window's outer position and size, or none when it is missing or a query fails.
std::optional<settings::Bounds> window_bounds(const OverlayApp& app, std::string_view label);

// Whether ORVEK_OVERLAY_DEMO is set to valid UTF-8 text (the empty text included).
bool overlay_demo_requested();

}  // namespace orvek::overlay
