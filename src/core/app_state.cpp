/*
 * Gives the rest of the program its shared parts through one application handle, and holds small
 * helpers for status words, bounded queues and time text. The replaceable parts sit behind one
 * mutex; getters return shared pointers, so a part is used after the lock is released. The overlay
 * and settings bundles are assembled from these parts on request, and the settings bundle builds
 * on the overlay one.
 */
#include "src/core/app_state.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace orvek::app {

std::string_view status_name(EngineStatus status) {
  switch (status) {
    case EngineStatus::Idle: return "idle";
    case EngineStatus::Connecting: return "connecting";
    case EngineStatus::Listening: return "listening";
    case EngineStatus::Reconnecting: return "reconnecting";
    case EngineStatus::Stopped: return "stopped";
  }
  // Reached only by a value outside the enumeration. With no default case, the compiler can warn
  // when a new status is not handled.
  return "idle";
}

// Pause shows only over listening: a paused session that is reconnecting reads "reconnecting".
std::string status_text(EngineStatus status, bool paused) {
  if (status == EngineStatus::Listening && paused) return "paused";
  return std::string(status_name(status));
}

// Drops the oldest entries until there is room for one more. With a limit of 3, a full queue
// shrinks to 2 and ends at 3 again. The limit must be at least 1.
void push_recent_error(std::deque<RecentError>& queue, RecentError entry) {
  while (queue.size() > kRecentErrorsMax - 1) queue.pop_front();
  queue.push_back(std::move(entry));
}

void push_local_stt(std::deque<std::uint32_t>& queue, std::uint32_t ms) {
  while (queue.size() >= kLocalSttMax) queue.pop_front();
  queue.push_back(ms);
}

// Flooring removes the fraction, so 12:00:59.999 gives 12:00:59Z. The system clock counts in UTC,
// which makes the fixed Z correct.
std::string utc_seconds_text(std::chrono::system_clock::time_point at) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(at));
}

// A null clock means the system clock. The shell has no such fallback and must not be null, as the
// methods below use it directly.
AppHandle::AppHandle(std::shared_ptr<shell::Shell> shell, std::shared_ptr<livecore::Clock> clock)
    : shell_(std::move(shell)), clock_(clock ? std::move(clock) : livecore::system_clock()) {}

std::shared_ptr<AppState> AppHandle::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

void AppHandle::manage(std::shared_ptr<AppState> state) {
  std::lock_guard lock(mu_);
  // The first state stays for good; a later call changes nothing.
  if (!state_) state_ = std::move(state);
}

void AppHandle::set_audio_backend(std::shared_ptr<platform::AudioBackend> backend) {
  std::lock_guard lock(mu_);
  audio_ = std::move(backend);
}

std::shared_ptr<platform::AudioBackend> AppHandle::audio_backend() const {
  std::lock_guard lock(mu_);
  return audio_;
}

void AppHandle::set_credential_store(std::shared_ptr<platform::CredentialStore> store) {
  std::lock_guard lock(mu_);
  credentials_ = std::move(store);
}

std::shared_ptr<platform::CredentialStore> AppHandle::credential_store() const {
  std::lock_guard lock(mu_);
  return credentials_;
}

void AppHandle::set_event_sink(std::shared_ptr<AppEventSink> sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

std::shared_ptr<AppEventSink> AppHandle::event_sink() const {
  std::lock_guard lock(mu_);
  return sink_;
}

void AppHandle::set_events(std::shared_ptr<platform::EventBroadcaster> events) {
  std::lock_guard lock(mu_);
  events_ = std::move(events);
}

std::shared_ptr<platform::EventBroadcaster> AppHandle::events() const {
  {
    std::lock_guard lock(mu_);
    if (events_) return events_;
  }
  // The shell is asked outside the lock, and only when no broadcaster was set.
  return shell_->broadcaster();
}

overlay::OverlayApp AppHandle::overlay_app() const {
  overlay::OverlayApp app;
  app.windows = shell_->windows();
  app.events = events();
  app.clock = clock_;
  app.start_hit_test = overlay_hit_test_;
  // The view may outlive the handle, so it holds a weak pointer and returns nothing once the
  // handle is gone. This needs a handle owned by a shared pointer.
  std::weak_ptr<const AppHandle> weak = weak_from_this();
  app.session_view = [weak]() -> std::optional<overlay::SessionView> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    auto state = self->state();
    if (!state) return std::nullopt;
    overlay::SessionView view;
    view.running = state->engine && state->engine->is_running();
    const auto features = state->settings.with([](const settings::Settings& s) { return s.features; });
    view.transcript = features.transcript;
    view.prompter = features.prompter;
    return view;
  };
  return app;
}

settings::SettingsApp AppHandle::settings_app() const {
  settings::SettingsApp app;
  app.paths = shell_->paths();
  app.events = events();
  app.launch_at_login = shell_->launch_at_login();
  auto overlays = overlay_app();
  // The overlay bundle is captured by copy because the function is called after this method has
  // returned.
  app.place_window = [overlays](std::string_view label, const std::optional<settings::Bounds>& saved) {
    return overlay::place_window(overlays, label, saved);
  };
  return app;
}

livecore::Result<void> AppHandle::emit(std::string_view event, std::string payload_json) const {
  return events()->emit(event, std::move(payload_json));
}

}  // namespace orvek::app
