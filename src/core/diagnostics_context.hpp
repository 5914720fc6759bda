#pragma once
// What a problem report's diagnostics text is built from: the state of the application at this moment, the
// preferred microphone and the redacted tail of the log file the process writes.

#include <filesystem>
#include <optional>

#include "src/core/app_state.hpp"
#include "src/telemetry/diagnostics.hpp"

namespace orvek::app {

// Never fails: a missing or unreadable log file only leaves the log lines empty. Locks are taken one at a time:
// settings, pause flag, status, meeting, recent errors. `log_file` is the log file the process opened, if any.
telemetry::DiagnosticsContext build_diagnostics_context(const App& app, AppState& state,
                                                        const std::optional<std::filesystem::path>& log_file);

// The machine's architecture as the kernel names it ("x86_64").
std::string machine_arch();

}  // namespace orvek::app
