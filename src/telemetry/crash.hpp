#pragma once
// Crash reporting to the Sentry service: a small client over the HTTP layer (DSN, events sent as envelopes from one
// sending thread, bounded queue, flush with a time limit), the before-send filter `scrub_crash_event`, and
// the two producers of crash events: the fatal-error hook and the front-end error reporter.
//
// Every event passes `scrub_crash_event` on the capturing thread before it is queued; nothing leaves
// unscrubbed. Events are JSON objects in the service's event format.

#include "src/telemetry/fatal.hpp"
#include "src/telemetry/telemetry.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace orvek::telemetry {

// A Sentry DSN: {scheme}://{public_key}[:{secret_key}]@{host}[:{port}]{path}/{project_id}
struct Dsn {
  std::string scheme;
  std::string public_key;
  std::string secret_key;
  std::string host;  // with ":port" when given
  std::string path;  // "" or "/prefix" without trailing "/"
  std::string project_id;

  static std::optional<Dsn> parse(std::string_view text);
  // {scheme}://{host}{path}/api/{project}/envelope/
  [[nodiscard]] std::string envelope_url() const;
  // The value of the X-Sentry-Auth header.
  [[nodiscard]] std::string auth_header(std::string_view client) const;
};

struct CrashSettings {
  std::string release;
  std::string environment = "production";
  double sample_rate = 1.0;
  bool attach_stacktrace = true;
  std::function<std::optional<nlohmann::json>(nlohmann::json)> before_send;
  std::optional<std::string> server_name;  // none: the computer's name
  bool send_default_pii = false;
  bool auto_session_tracking = false;
  bool debug = false;
  std::chrono::milliseconds shutdown_timeout{2'000};
  std::size_t max_breadcrumbs = 100;
  std::size_t queue_capacity = 64;
  std::chrono::milliseconds request_timeout{10'000};
};

class CrashClient : public std::enable_shared_from_this<CrashClient> {
 public:
  // Starts the client and its sending thread.
  static std::shared_ptr<CrashClient> start(Dsn dsn, CrashSettings settings);
  ~CrashClient();

  // Completes the event (id, time, release, environment, contexts, stack trace of this thread when the event
  // has none), runs the before-send filter and queues what it returns. Returns the event id.
  std::string capture_event(nlohmann::json event);
  // Waits until everything queued has been sent, at most `timeout` (the shutdown time-out when none).
  bool flush(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Sends what is queued (within the shutdown time-out) and stops the sending thread.
  void close();

  [[nodiscard]] const Dsn& dsn() const { return dsn_; }
  [[nodiscard]] const CrashSettings& settings() const { return settings_; }

 private:
  struct State;
  CrashClient(Dsn dsn, CrashSettings settings);
  Dsn dsn_;
  CrashSettings settings_;
  std::shared_ptr<State> state_;
};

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
