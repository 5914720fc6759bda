/*
 * Sets up, shows, hides and places the two overlay windows through the window layer.
 * `overlay_create` makes them click-through and clears the shared `force_interactive` flag before
 * it starts the hit-test thread, which reads that flag on each tick; `set_interactive` changes it
 * later. Visibility follows the session view, while placement tries the saved bounds first and
 * then a default spot on a chosen monitor. A window that does not exist is skipped, but
 * `apply_stealth` fails when neither exists.
 */
#include "src/overlay/overlay.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>

#include "livecore/log.hpp"
#include "livecore/thread_name.hpp"
#include "src/encoding/text.hpp"
#include "src/overlay/hit_test.hpp"
#include "src/overlay/regions.hpp"
#include "src/shell/app_config.hpp"

namespace orvek::overlay {

namespace {

constexpr std::string_view kBothLabels[] = {kOverlayLabel, kPrompterLabel};


// A product in physical pixels, truncated toward zero and clamped to the type's range; NaN counts as 0.
template <class T>
T to_pixels(double value) {
  // NaN fails both range comparisons below and would otherwise reach the cast, which is undefined
  // for it.
  if (std::isnan(value)) return 0;
  const double t = std::trunc(value);
  // The limits are tested before the cast because converting an out-of-range double to an integer
  // is undefined. For `uint32_t`, -5.0 gives 0 and 5e9 gives 4294967295.
  if (t <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (t >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(t);
}

std::int32_t clamp_i32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Adds in 64 bits so that the sum cannot overflow before it is clamped: 2147483647 + 10 stays
// 2147483647.
std::int32_t add_origin(std::int32_t origin, std::int32_t offset) {
  return clamp_i32(static_cast<std::int64_t>(origin) + offset);
}

// The least outer size of the window `label` in logical pixels: the shell's for "prompter", the overlay's for every
// other label (as with the default placement).
std::pair<int, int> least_size(std::string_view label) {
  const std::string_view own = label == kPrompterLabel ? kPrompterLabel : kOverlayLabel;
  for (const auto& config : shell::kWindows) {
    if (config.label == own) return {config.min_width, config.min_height};
  }
  return {1, 1};
}

// A rectangle in physical pixels, wide enough for any sum of a coordinate and a size.
struct Area {
  std::int64_t x, y, width, height;

  // Touching edges count as inside: an area 1920 wide at x 0 holds one 380 wide at x 1540, since
  // 1540 + 380 = 1920.
  [[nodiscard]] bool holds(const Area& inner) const {
    return inner.x >= x && inner.y >= y && inner.x + inner.width <= x + width && inner.y + inner.height <= y + height;
  }
};

Area work_area(const platform::Monitor& m) {
  return {m.work_origin.x, m.work_origin.y, m.work_size.width, m.work_size.height};
}

// The monitor for the default placement; none when there is no monitor at all.
livecore::Result<std::optional<platform::Monitor>> default_monitor(platform::WindowLayer& windows,
                                                                   std::string_view label) {
  // The monitor under the centre of the main window comes first. A failed query here is not
  // reported; the search moves on to the label's current monitor and then the primary one.
  if (windows.has_window(kMainLabel)) {
    auto pos = windows.outer_position(kMainLabel);
    auto size = pos ? windows.outer_size(kMainLabel) : livecore::Result<platform::PhysicalSize>{};
    if (pos && size) {
      const std::int64_t cx = static_cast<std::int64_t>(pos->x) + size->width / 2;
      const std::int64_t cy = static_cast<std::int64_t>(pos->y) + size->height / 2;
      auto under_main = windows.monitor_from_point(static_cast<double>(cx), static_cast<double>(cy));
      if (under_main && *under_main) return *under_main;
    }
  }
  auto current = windows.current_monitor(label);
  auto primary = windows.primary_monitor();
  // An error from either query ends the search, even if the other one found a monitor.
  if (!current) return std::unexpected(current.error());
  if (!primary) return std::unexpected(primary.error());
  if (*current) return *current;
  return *primary;
}

}  // namespace

// Only the presence of a valid UTF-8 value matters, not its content, so "0" also requests the
// demo.
bool overlay_demo_requested() {
  const char* value = std::getenv("ORVEK_OVERLAY_DEMO");
  return value != nullptr && encoding::text::is_valid_utf8(value);
}

livecore::Result<void> overlay_create(const OverlayApp& app) {
  auto& windows = *app.windows;
  for (auto label : kBothLabels) {
    if (!windows.has_window(label)) continue;
    // Must match the hit tester, which starts each window as not interactive and calls the layer
    // only on a change. A window left taking clicks here would not be corrected until its wanted
    // mode had changed to interactive and back.
    if (auto r = windows.set_ignore_cursor_events(label, true); !r) return r;
    if (auto r = windows.set_always_on_top(label, true); !r) return r;
    if (auto r = windows.set_visible_on_all_workspaces(label, true); !r) {
      livecore::log::warn(kLogTarget, "overlay: could not join every Space",
                          {{"error", r.error().message}, {"label", label}});
    }
  }

  // Cleared before the thread starts, because a leftover true would make visible windows take
  // clicks from the first tick.
  force_interactive.store(false);

  // Only logged, because this also fails when no overlay window exists, and that must not stop the
  // setup.
  if (auto r = apply_stealth(app, false); !r) {
    livecore::log::warn(kLogTarget, "stealth not applied", {{"error", r.error().message}});
  }

  if (app.start_hit_test) {
    try {
      // The detached thread runs a loop that never returns, so it owns a copy of `app` instead of
      // holding the caller's reference.
      livecore::spawn_named(std::string(kHitThreadName), [copy = app]() mutable { hit_test_loop(std::move(copy)); })
          .detach();
    } catch (const std::system_error& e) {
      livecore::log::warn(kLogTarget, "hit-test thread not started", {{"error", e.what()}});
    }
  }

  if (overlay_demo_requested() && windows.has_window(kOverlayLabel)) {
    if (auto r = windows.eval_script(kOverlayLabel, kDemoScript); !r) return r;
    if (auto r = windows.show(kOverlayLabel); !r) return r;
  }
  return {};
}

// Stops at the first failure, so the overlay may already have the new setting while the prompter
// keeps the old one.
livecore::Result<void> apply_stealth(const OverlayApp& app, bool on) {
  bool any = false;
  for (auto label : kBothLabels) {
    if (!app.windows->has_window(label)) continue;
    any = true;
    if (auto r = app.windows->set_content_protection(label, on); !r) return r;
  }
  if (!any) return livecore::fail(std::string(kNoOverlayWindow));
  return {};
}

void set_window_visible(const OverlayApp& app, std::string_view label, bool visible) {
  if (!app.windows->has_window(label)) return;
  if (visible) {
    (void)app.windows->show(label);
  } else {
    (void)app.windows->hide(label);
  }
}

void hide_overlays(const OverlayApp& app) {
  for (auto label : kBothLabels) set_window_visible(app, label, false);
}

// Without a callback or a view the windows stay as they are. Otherwise each needs a running
// session and its own flag: running with `transcript` true and `prompter` false shows the overlay
// and hides the prompter, and a stopped session hides both.
void sync_overlay_windows(const OverlayApp& app) {
  if (!app.session_view) return;
  const auto view = app.session_view();
  if (!view) return;
  set_window_visible(app, kOverlayLabel, view->running && view->transcript);
  set_window_visible(app, kPrompterLabel, view->running && view->prompter);
}

// One visible window is enough for the toggle to hide both; a failed visibility query counts as
// hidden. Revealing goes through the session view, so with no session running nothing is shown.
void toggle_overlays(const OverlayApp& app) {
  auto shown = [&](std::string_view label) {
    if (!app.windows->has_window(label)) return false;
    auto visible = app.windows->is_visible(label);
    return visible && *visible;
  };
  if (shown(kOverlayLabel) || shown(kPrompterLabel)) {
    hide_overlays(app);
    return;
  }
  if (app.events) app.events->emit("overlay_reveal", "null");
  sync_overlay_windows(app);
}

// Stores the flag but does not switch click handling itself; the hit tester does that for visible
// windows on its next tick. After a change to false, a window can still take clicks while the
// cursor is over a region or within `kHitGrace` of the last hit.
livecore::Result<void> set_interactive(const OverlayApp& app, bool interactive) {
  force_interactive.store(interactive);
  for (auto label : kBothLabels) {
    if (!app.windows->has_window(label)) continue;
    if (auto r = app.windows->set_resizable(label, true); !r) return r;
    if (interactive) {
      auto visible = app.windows->is_visible(label);
      // Only a visible window is focused, and a failure is ignored because the mode does not
      // depend on focus.
      if (visible && *visible) (void)app.windows->set_focus(label);
    }
  }
  if (app.events) app.events->emit("overlay_interactive", interactive_payload(interactive));
  return {};
}

std::string interactive_payload(bool interactive) {
  return interactive ? R"({"interactive":true})" : R"({"interactive":false})";
}

livecore::Result<void> place_window(const OverlayApp& app, std::string_view label,
                                    const std::optional<settings::Bounds>& saved) {
  auto& windows = *app.windows;
  if (!windows.has_window(label)) return {};

  if (saved) {
    auto monitors = windows.monitors();
    if (auto fitted = monitors ? fit_bounds(label, *saved, *monitors) : std::nullopt) {
      if (auto r = windows.set_size(label, {fitted->width, fitted->height}); !r) return r;
      return windows.set_position(label, {fitted->x, fitted->y});
    }
  }

  auto chosen = default_monitor(windows, label);
  if (!chosen) return std::unexpected(chosen.error());
  // With no monitor at all the window stays where it is, and this counts as success.
  if (!*chosen) return {};
  const platform::Monitor& m = **chosen;

  // The layout is worked out in logical pixels and scaled back at the end. A 2880 by 1800 monitor
  // at scale 2 gives W 1440 and H 900, so the prompter sits at x 1036, y 162, which is 2072 and
  // 324 physical pixels from the monitor's origin.
  const double s = m.scale;
  const double W = m.size.width / s;
  const double H = m.size.height / s;
  double width, height, x, y;
  if (label == kPrompterLabel) {
    width = 380;
    height = 320;
    x = W - 380 - 24;
    y = 0.18 * H;
  } else {
    // 46% of the monitor's width, kept within 480 to 820: W 1440 gives 662.4, W 1000 gives 480 and
    // W 1920 gives 820.
    width = std::min(std::max(0.46 * W, 480.0), 820.0);
    height = 230;
    x = (W - width) / 2;
    y = H - 230 - 96;
  }

  const platform::PhysicalSize size{to_pixels<std::uint32_t>(width * s), to_pixels<std::uint32_t>(height * s)};
  if (auto r = windows.set_size(label, size); !r) return r;
  // The offsets are relative to the monitor, so its origin is added: 2072 on a monitor that starts
  // at x -2880 becomes -808.
  const platform::PhysicalPosition position{add_origin(m.origin.x, to_pixels<std::int32_t>(x * s)),
                                            add_origin(m.origin.y, to_pixels<std::int32_t>(y * s))};
  return windows.set_position(label, position);
}

// Looks first for a work area that holds the saved rectangle where it is, enlarged to the least
// size if needed. Failing that, the monitor under the saved centre takes it, resized and moved to
// fit. None means the centre is on no monitor or the least size does not fit there, and
// `place_window` then uses the default placement.
std::optional<settings::Bounds> fit_bounds(std::string_view label, const settings::Bounds& saved,
                                           const std::vector<platform::Monitor>& monitors) {
  const auto [least_width, least_height] = least_size(label);
  // The least size on a monitor, in its physical pixels (a fraction of a pixel rounds up; a scale below 1, or not a
  // number, counts as 1). Beyond 2^32 no work area holds it.
  auto least_on = [&](const platform::Monitor& m) {
    const double s = m.scale >= 1.0 ? m.scale : 1.0;
    auto physical = [s](int logical) {
      return static_cast<std::int64_t>(std::min(std::ceil(logical * s), 4294967296.0));
    };
    return std::pair{physical(least_width), physical(least_height)};
  };
  for (const auto& m : monitors) {
    const auto [w, h] = least_on(m);
    // The enlarged size is what gets tested: a saved width of 200 with a least width of 300 is
    // checked as 300 from the same x, so a window near the right edge can fail here and be moved
    // below.
    const Area wanted{saved.x, saved.y, std::max<std::int64_t>(saved.width, w),
                      std::max<std::int64_t>(saved.height, h)};
    if (work_area(m).holds(wanted)) {
      return settings::Bounds{saved.x, saved.y, static_cast<std::uint32_t>(wanted.width),
                              static_cast<std::uint32_t>(wanted.height)};
    }
  }

  const double cx = saved.x + 0.5 * saved.width;
  const double cy = saved.y + 0.5 * saved.height;
  const auto under = std::find_if(monitors.begin(), monitors.end(), [&](const auto& m) { return m.contains(cx, cy); });
  if (under == monitors.end()) return std::nullopt;
  const Area work = work_area(*under);
  const auto [w, h] = least_on(*under);
  // Also keeps the clamps below valid, since `std::clamp` is undefined when the lower limit
  // exceeds the upper.
  if (w > work.width || h > work.height) return std::nullopt;
  const std::int64_t width = std::clamp<std::int64_t>(saved.width, w, work.width);
  const std::int64_t height = std::clamp<std::int64_t>(saved.height, h, work.height);
  // The width is already at most the work area's, so the upper limit cannot fall below `work.x`. A
  // window 600 wide saved at x 1000 in a work area 1440 wide from 0 moves to 840.
  const std::int64_t x = std::clamp<std::int64_t>(saved.x, work.x, work.x + work.width - width);
  const std::int64_t y = std::clamp<std::int64_t>(saved.y, work.y, work.y + work.height - height);
  return settings::Bounds{clamp_i32(x), clamp_i32(y), static_cast<std::uint32_t>(width),
                          static_cast<std::uint32_t>(height)};
}

// A missing window or a failed query gives none, so a caller does not get a partly filled
// rectangle.
std::optional<settings::Bounds> window_bounds(const OverlayApp& app, std::string_view label) {
  if (!app.windows->has_window(label)) return std::nullopt;
  auto pos = app.windows->outer_position(label);
  if (!pos) return std::nullopt;
  auto size = app.windows->outer_size(label);
  if (!size) return std::nullopt;
  return settings::Bounds{pos->x, pos->y, size->width, size->height};
}

}  // namespace orvek::overlay
