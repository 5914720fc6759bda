#pragma once
// The setup callback that builds every service and the one application state, and the run-event handler.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/core/app_state.hpp"
#include "src/platform/audio_backend.hpp"
#include "src/platform/credential_store.hpp"

namespace orvek::startup {

// The service's built-in base address; the build may set another.
#ifndef ORVEK_DEFAULT_API
#define ORVEK_DEFAULT_API "https://api.orvek.app"
#endif
inline constexpr std::string_view kDefaultApiBase = ORVEK_DEFAULT_API;

// ORVEK_API unchanged when set (no trimming; empty stays empty), else the built-in base; every trailing "/"
// removed.
std::string service_base(const char* orvek_api);
// The first "http" becomes "ws", then "/ws" is appended.
std::string websocket_base(std::string_view service_base);

// What `setup_app` takes from outside; each empty member gets the real one.
struct SetupOptions {
  std::shared_ptr<platform::AudioBackend> audio;              // default: the PulseAudio backend
  std::shared_ptr<platform::CredentialStore> credentials;     // default: the Secret Service
  // Builds the analytics client from (version, anonymous id, enabled); default `telemetry_init`.
  std::function<std::shared_ptr<telemetry::Telemetry>(std::string_view, std::string, bool)> make_telemetry;
  // How long an engine stop may take to deliver the last audio; default the engine's own.
  std::optional<std::chrono::milliseconds> drain_deadline;
};

// Builds every service and hands the state over, on the main thread inside the shell's loop, before the first
// page can call a command. The error ends start-up.
livecore::Result<void> setup_app(const app::App& app, const SetupOptions& options = {});

// The shell's run events: on the exit event, stop the session, end the meeting with the bounded wait, shut
// analytics down and copy the history's WAL into its file; every other event is left to the shell.
void on_run_event(const app::App& app, const shell::RunEvent& event);

}  // namespace orvek::startup
