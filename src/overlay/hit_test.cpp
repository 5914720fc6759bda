#include "src/overlay/hit_test.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "livecore/guard.hpp"
#include "src/overlay/regions.hpp"

namespace orvek::overlay {

HitTester::HitTester(std::shared_ptr<platform::WindowLayer> windows, std::shared_ptr<livecore::Clock> clock)
    : windows_(std::move(windows)), clock_(clock ? std::move(clock) : livecore::system_clock()) {}

std::optional<bool> HitTester::interactive(std::string_view label) const {
  auto it = states_.find(label);
  if (it == states_.end()) return std::nullopt;
  return it->second.interactive;
}

void HitTester::tick() {
  const bool forced = force_interactive.load();
  // Asked once per tick, and only once a window needs it: a tick without a visible window asks nothing of the
  // display.
  std::optional<livecore::Result<platform::CursorPosition>> cursor_answer;

  for (std::string_view label : {kOverlayLabel, kPrompterLabel}) {
    if (!windows_->has_window(label)) continue;
    const auto visible = windows_->is_visible(label);
    if (!visible || !*visible) continue;
    if (!cursor_answer) cursor_answer = windows_->cursor_position();
    const auto& cursor = *cursor_answer;

    const auto position = windows_->outer_position(label);
    const auto scale = windows_->scale_factor(label);

    bool hit = false;
    if (cursor && position && scale) {
      const auto rects = interactive_regions(label);
      const double s = *scale;
      if (rects && s > 0) {
        const double px = (cursor->x - position->x) / s;
        const double py = (cursor->y - position->y) / s;
        for (const auto& r : *rects) {
          if (r.contains(px, py)) {
            hit = true;
            break;
          }
        }
      }
    }

    const auto now = clock_->now();
    auto [it, created] = states_.try_emplace(std::string(label), HitState{false, now});
    HitState& state = it->second;

    bool wanted;
    if (hit) {
      state.last_hit = now;
      wanted = true;
    } else if (forced) {
      wanted = true;
    } else {
      wanted = now - state.last_hit < kHitGrace;
    }

    if (wanted != state.interactive) {
      // A failure is not retried until the wanted mode changes again.
      (void)windows_->set_ignore_cursor_events(label, !wanted);
      state.interactive = wanted;
    }
  }
}

struct HitTestPace::Signal {
  mutable std::mutex mu;
  std::condition_variable changed;
  std::uint64_t generation = 0;  // counts the layer's reports
  bool waiting = false;
};

HitTestPace::HitTestPace(std::shared_ptr<platform::WindowLayer> windows)
    : windows_(std::move(windows)), signal_(std::make_shared<Signal>()) {
  windows_->on_visibility_change([signal = signal_] {
    {
      std::lock_guard lock(signal->mu);
      ++signal->generation;
    }
    signal->changed.notify_all();
  });
}

bool HitTestPace::overlay_shown() const {
  for (std::string_view label : {kOverlayLabel, kPrompterLabel}) {
    if (!windows_->has_window(label)) continue;
    const auto visible = windows_->is_visible(label);
    if (visible && *visible) return true;
  }
  return false;
}

bool HitTestPace::next(const Pause& pause) {
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(signal_->mu);
      seen = signal_->generation;
    }
    // A window shown after this look has moved the generation on, and the wait below returns at once.
    if (overlay_shown()) break;
    std::unique_lock lock(signal_->mu);
    signal_->waiting = true;
    signal_->changed.wait(lock, [&] { return signal_->generation != seen; });
    signal_->waiting = false;
  }
  return pause(kHitPollInterval);
}

bool HitTestPace::waiting() const {
  std::lock_guard lock(signal_->mu);
  return signal_->waiting;
}

void run_hit_test(HitTester& tester, HitTestPace& pace, const HitTestPace::Pause& pause) {
  while (pace.next(pause)) tester.tick();
}

void hit_test_loop(OverlayApp app) {
  HitTester tester(app.windows, app.clock);
  HitTestPace pace(app.windows);
  const HitTestPace::Pause sleep = [](std::chrono::milliseconds interval) {
    std::this_thread::sleep_for(interval);
    return true;
  };
  // A look that throws is logged (once for each kind of error), and the looks go on.
  livecore::LoopGuard guard("overlay hit test");
  for (;;) guard.pass([&] { run_hit_test(tester, pace, sleep); });  // the sleep never says to stop
}

}  // namespace orvek::overlay
