#pragma once
// The crash-reporting client of the Sentry service over the HTTP layer: the DSN, and events completed, filtered
// and sent as envelopes from one sending thread with a bounded queue and a flush with a time limit.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvek::telemetry {

// The log target of crash reporting.
inline constexpr std::string_view kCrashLogTarget = "orvek_desktop_lib::telemetry::crash";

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

}  // namespace orvek::telemetry
