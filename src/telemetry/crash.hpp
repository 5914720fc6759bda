#pragma once
// Crash reporting to the Sentry service: the process-wide client (src/telemetry/crash_client.hpp), the
// before-send filter `scrub_crash_event`, and the two producers of crash events: the fatal-error hook and the
// front-end error reporter.
//
// Every event passes `scrub_crash_event` on the capturing thread before it is queued; nothing leaves
// unscrubbed. Events are JSON objects in the service's event format.

#include "src/telemetry/crash_client.hpp"
#include "src/telemetry/fatal.hpp"
#include "src/telemetry/telemetry.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string_view>

namespace orvek::telemetry {

// Holds the running client; releasing it closes the client.
class CrashGuard {
 public:
  explicit CrashGuard(std::shared_ptr<CrashClient> client) : client_(std::move(client)) {}
  CrashGuard(CrashGuard&&) noexcept = default;
  CrashGuard& operator=(CrashGuard&&) noexcept;
  CrashGuard(const CrashGuard&) = delete;
  CrashGuard& operator=(const CrashGuard&) = delete;
  ~CrashGuard();
  [[nodiscard]] const std::shared_ptr<CrashClient>& client() const { return client_; }

 private:
  std::shared_ptr<CrashClient> client_;
};

// Starts crash reporting from SENTRY_DSN (trimmed) and binds the client process-wide. Nothing when the
// variable is unset or blank, or does not hold a valid DSN (logged without its value).
std::optional<CrashGuard> crash_init(std::string_view version);

// The before-send filter: drops every event while usage statistics are off; removes message, logentry,
// request, user, server_name; empties breadcrumbs and extra; replaces exception values with "redacted"
// unless the event carries the tag "orvek_scrubbed".
std::optional<nlohmann::json> scrub_crash_event(nlohmann::json event);

// The process-wide client, if crash reporting is on.
std::shared_ptr<CrashClient> bound_crash_client();
// Captures through the process-wide client; dropped when none is bound.
void capture_crash_event(nlohmann::json event);

// The handler for fatal internal errors: log line, fatal crash event, "app_crash" sent at once, crash flush
// (at most 2 s), then the previous handler.
void crash_panic_hook(const FatalInfo& info, const FatalHandler& previous);
// Installs `crash_panic_hook` into the fatal-handler slot, holding the handler it replaces.
void install_crash_panic_hook();

// A render error reported by the page: log line, crash event of level error, "app_crash" queued.
void report_ui_error(Telemetry& telemetry, std::string_view kind, std::string_view name, std::string_view location,
                     const nlohmann::json* props);

}  // namespace orvek::telemetry
