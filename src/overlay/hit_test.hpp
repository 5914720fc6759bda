#pragma once
// Click-through hit testing: about 30 times a second the cursor is compared with the regions each visible
// overlay window's page reported. A window takes clicks while the cursor is over a region, for 350 ms after the
// last hit, and while the force-interactive flag is set; otherwise clicks pass through it. The window's
// setting is changed only when the wanted mode changes.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "livecore/clock.hpp"
#include "src/overlay/overlay.hpp"
#include "src/platform/window_layer.hpp"

namespace orvek::overlay {

inline constexpr std::chrono::milliseconds kHitPollInterval{33};
inline constexpr std::chrono::milliseconds kHitGrace{350};
inline constexpr std::string_view kHitThreadName = "orvek-overlay-hit";

class HitTester {
 public:
  HitTester(std::shared_ptr<platform::WindowLayer> windows, std::shared_ptr<livecore::Clock> clock);

  // One pass over "overlay" and then "prompter".
  void tick();

  // What the tester last asked the window to be (true = takes clicks); none before it first saw the window.
  [[nodiscard]] std::optional<bool> interactive(std::string_view label) const;

 private:
  struct HitState {
    bool interactive = false;
    livecore::Clock::time_point last_hit;
  };

  std::shared_ptr<platform::WindowLayer> windows_;
  std::shared_ptr<livecore::Clock> clock_;
  std::map<std::string, HitState, std::less<>> states_;
};

// When the hit test ticks: every kHitPollInterval while an overlay window is shown, not at all while both are
// hidden (nothing in a hidden window can be hit). The window layer tells of every window shown or hidden, which
// starts the ticks again.
class HitTestPace {
 public:
  // Waits one poll interval; false to stop.
  using Pause = std::function<bool(std::chrono::milliseconds)>;

  explicit HitTestPace(std::shared_ptr<platform::WindowLayer> windows);

  // Waits until the next tick is due: `pause(kHitPollInterval)` while an overlay window is shown; while none is,
  // first until one is. False when `pause` says to stop.
  bool next(const Pause& pause);

  // Whether `next` is waiting for an overlay window to be shown.
  [[nodiscard]] bool waiting() const;

 private:
  struct Signal;

  [[nodiscard]] bool overlay_shown() const;

  std::shared_ptr<platform::WindowLayer> windows_;
  std::shared_ptr<Signal> signal_;
};

// Ticks `tester` at the pace of `pace` until `pause` says to stop.
void run_hit_test(HitTester& tester, HitTestPace& pace, const HitTestPace::Pause& pause);

// The body of the thread "orvek-overlay-hit": `run_hit_test` with a real sleep, for ever.
[[noreturn]] void hit_test_loop(OverlayApp app);

}  // namespace orvek::overlay
