#pragma once
// The analytics client: anonymous usage events collected in memory and sent in batches to the PostHog
// capture API ({host}/capture/) by the flusher thread "orvek-telemetry", every 30 s.
//
// Analytics are configured by the environment alone (POSTHOG_KEY, POSTHOG_HOST); without a key the client
// exists but records and sends nothing. The user's usage-statistics switch is `telemetry_set_enabled`.
//
// Recording from code without the application state at hand (the sound test, the fatal-error handler):
//
//   if (auto t = orvek::telemetry::global_telemetry()) {
//     orvek::telemetry::Properties p;
//     orvek::telemetry::add_bool_property(p, "ok", ok);
//     orvek::telemetry::telemetry_capture(*t, "sound_test_result", std::move(p));
//   }

#include "src/telemetry/events.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvek::telemetry {

// At most this many records wait to be sent; the oldest is dropped to make room.
inline constexpr std::size_t kPendingMax = 500;

struct TelemetryOptions {
  std::chrono::milliseconds flush_period{30'000};
  std::chrono::milliseconds request_timeout{10'000};
  // Wall clock for the records' timestamps.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

class Telemetry {
 public:
  Telemetry(std::string endpoint, std::optional<std::string> api_key, std::string distinct_id, bool enabled,
            TelemetryOptions options);
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  // The capture URL: the analytics host followed by "/capture/".
  const std::string endpoint;
  // The project key; absent means analytics are off for the run.
  const std::optional<std::string> api_key;
  const TelemetryOptions options;

  // Records waiting to be sent, oldest first (a copy).
  [[nodiscard]] std::vector<nlohmann::json> pending_records() const;
  [[nodiscard]] std::string distinct_id() const;
  [[nodiscard]] Properties super_properties() const;
  [[nodiscard]] bool enabled() const noexcept { return enabled_.load(); }

 private:
  friend void telemetry_flusher(std::shared_ptr<Telemetry> telemetry);
  friend void telemetry_send_batch(const Telemetry& telemetry, std::vector<nlohmann::json> batch);
  friend void telemetry_flush(Telemetry& telemetry);
  friend void telemetry_shutdown(Telemetry& telemetry);
  friend void telemetry_set_enabled(Telemetry& telemetry, bool on);
  friend void telemetry_capture(Telemetry& telemetry, std::string_view event, Properties properties);
  friend void telemetry_identify(Telemetry& telemetry, std::string_view id);
  friend void telemetry_reset_distinct_id(Telemetry& telemetry, std::string id);
  friend void telemetry_set_super_property(Telemetry& telemetry, std::string_view key, std::string_view value);

  // Every lock is taken with a bounded wait, so a thread that failed while holding one cannot block the
  // fatal-error path; what cannot get its lock is dropped.
  mutable std::timed_mutex distinct_id_mutex_;
  std::string distinct_id_;
  mutable std::timed_mutex super_mutex_;
  Properties super_properties_;
  mutable std::timed_mutex queue_mutex_;
  std::vector<nlohmann::json> pending_;
  bool shutdown_ = false;
  std::condition_variable_any wake_;
  std::atomic<bool> enabled_;
};

// Builds the client from POSTHOG_KEY / POSTHOG_HOST, starts the flusher when a key exists and fills the
// process-wide copy (the first call wins). Never fails.
std::shared_ptr<Telemetry> telemetry_init(std::string_view version, std::string anonymous_id, bool enabled,
                                          TelemetryOptions options = {});

// Builds a client for a given endpoint and key without touching the environment or the process-wide copy;
// starts the flusher when a key is given.
std::shared_ptr<Telemetry> telemetry_start(std::string endpoint, std::optional<std::string> api_key,
                                           std::string_view version, std::string anonymous_id, bool enabled,
                                           TelemetryOptions options = {});

// The analytics host from POSTHOG_HOST (trimmed, trailing "/" removed) or the built-in default.
std::string posthog_host();

// The process-wide copy; empty until `telemetry_init` ran.
std::shared_ptr<Telemetry> global_telemetry();

// Body of the thread "orvek-telemetry".
void telemetry_flusher(std::shared_ptr<Telemetry> telemetry);
// At most one POST of the batch; the batch is discarded afterwards (no retry).
void telemetry_send_batch(const Telemetry& telemetry, std::vector<nlohmann::json> batch);
// Sends everything pending now, on the caller's thread.
void telemetry_flush(Telemetry& telemetry);
// Marks shutdown, wakes the flusher and flushes on the caller's thread.
void telemetry_shutdown(Telemetry& telemetry);
// The usage-statistics switch; switching off drops what is pending.
void telemetry_set_enabled(Telemetry& telemetry, bool on);

// Queues one event record; does nothing without a key or while switched off.
void telemetry_capture(Telemetry& telemetry, std::string_view event, Properties properties);
// Makes a qualifying user id (1-64 bytes after trimming, no white space, no "@") the distinct id.
void telemetry_identify(Telemetry& telemetry, std::string_view id);
// Makes the id the distinct id, unchanged.
void telemetry_reset_distinct_id(Telemetry& telemetry, std::string id);
// Adds or replaces one super property through `add_property`.
void telemetry_set_super_property(Telemetry& telemetry, std::string_view key, std::string_view value);

// UTC RFC 3339 with +00:00 and a fraction of 0, 3, 6 or 9 digits, as short as the time allows.
std::string format_timestamp(std::chrono::system_clock::time_point when);

}  // namespace orvek::telemetry
