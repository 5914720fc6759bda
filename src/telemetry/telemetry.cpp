/*
 * Collects usage events in memory and posts them in batches to a capture endpoint.
 * telemetry_capture turns an event into a JSON record and appends it to a bounded queue; the
 * flusher thread, telemetry_flush and telemetry_shutdown each take the whole queue by swapping it
 * out and pass it to telemetry_send_batch, so no queue lock is held during a request. The queue,
 * the super properties and the distinct id have separate mutexes. Callers other than the flusher
 * wait for these only a bounded time and then give up the operation, so telemetry loses data
 * rather than hanging the program.
 */
#include "src/telemetry/telemetry.hpp"

#include "livecore/guard.hpp"
#include "livecore/log.hpp"
#include "livecore/thread_name.hpp"
#include "src/encoding/text.hpp"
#include "src/platform/platform_constants.hpp"
#include "src/telemetry/http_post.hpp"

#include <fmt/format.h>

#include <ctime>
#include <system_error>
#include <thread>

#ifndef ORVEK_POSTHOG_DEFAULT_HOST
#define ORVEK_POSTHOG_DEFAULT_HOST "https://eu.i.posthog.com"
#endif

namespace orvek::telemetry {
namespace {

constexpr std::string_view kTarget = "orvek_desktop_lib::telemetry";
// Locks are held for microseconds; a wait this long means the holder failed while holding it.
constexpr auto kLockBound = std::chrono::seconds(1);

using Guard = std::unique_lock<std::timed_mutex>;

// The returned guard may not own the mutex. Callers must test owns_lock() before touching the data
// it protects.
Guard bounded_lock(std::timed_mutex& m) {
  Guard g(m, std::defer_lock);
  (void)g.try_lock_for(kLockBound);
  return g;
}

// Guards global_slot, which keeps the first instance made by telemetry_init.
std::mutex global_mutex;
std::shared_ptr<Telemetry> global_slot;

}  // namespace

Telemetry::Telemetry(std::string endpoint_, std::optional<std::string> api_key_, std::string distinct_id, bool enabled,
                     TelemetryOptions options_)
    : endpoint(std::move(endpoint_)),
      api_key(std::move(api_key_)),
      options(std::move(options_)),
      distinct_id_(std::move(distinct_id)),
      enabled_(enabled) {}

// Returns a copy. An empty result means either an empty queue or a lock not obtained in time; the
// two getters below have the same ambiguity.
std::vector<nlohmann::json> Telemetry::pending_records() const {
  auto g = bounded_lock(queue_mutex_);
  if (!g.owns_lock()) return {};
  return pending_;
}

std::string Telemetry::distinct_id() const {
  auto g = bounded_lock(distinct_id_mutex_);
  if (!g.owns_lock()) return {};
  return distinct_id_;
}

Properties Telemetry::super_properties() const {
  auto g = bounded_lock(super_mutex_);
  if (!g.owns_lock()) return {};
  return super_properties_;
}

// Trailing slashes are cut because telemetry_init appends "/capture/" to the result. A setting of
// only spaces or slashes falls back to the default host.
std::string posthog_host() {
  const std::string raw = env_text("POSTHOG_HOST");
  std::string_view host = encoding::text::trim_white_space(raw);
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  if (host.empty()) return ORVEK_POSTHOG_DEFAULT_HOST;
  return std::string(host);
}

std::shared_ptr<Telemetry> telemetry_start(std::string endpoint, std::optional<std::string> api_key,
                                           std::string_view version, std::string anonymous_id, bool enabled,
                                           TelemetryOptions options) {
  auto t = std::make_shared<Telemetry>(std::move(endpoint), std::move(api_key), std::move(anonymous_id), enabled,
                                       std::move(options));
  telemetry_set_super_property(*t, "platform", platform::kOsName);
  telemetry_set_super_property(*t, "app_version", version);
  // Without a key no thread is needed, since telemetry_capture then queues nothing.
  if (t->api_key) {
    try {
      // The lambda holds its own shared_ptr, so the detached thread keeps the object alive after
      // the caller lets go of it, until the loop sees shutdown_.
      std::thread flusher = livecore::spawn_named("orvek-telemetry", [t] { telemetry_flusher(t); });
      flusher.detach();
    } catch (const std::system_error& e) {
      // Start-up goes on without the thread. Events still queue, up to the limit, and leave
      // through telemetry_flush or telemetry_shutdown.
      livecore::log::warn(kTarget, "telemetry flusher not started", {{"error", e.what()}});
    }
  }
  return t;
}

std::shared_ptr<Telemetry> telemetry_init(std::string_view version, std::string anonymous_id, bool enabled,
                                          TelemetryOptions options) {
  const std::string raw_key = env_text("POSTHOG_KEY");
  const std::string_view key = encoding::text::trim_white_space(raw_key);
  std::optional<std::string> api_key;
  if (!key.empty()) api_key = std::string(key);
  const std::string host = posthog_host();
  // Only the presence of the key is logged, not its text.
  livecore::log::info(kTarget, "telemetry: POSTHOG_KEY decides this; privacy.telemetry can turn it off",
                      {{"posthog", api_key.has_value()}, {"enabled", enabled}, {"host", host}});
  auto t = telemetry_start(host + "/capture/", std::move(api_key), version, std::move(anonymous_id), enabled,
                           std::move(options));
  {
    std::lock_guard g(global_mutex);
    // A later call still returns its own new instance, but the slot keeps the first.
    if (!global_slot) global_slot = t;
  }
  return t;
}

std::shared_ptr<Telemetry> global_telemetry() {
  // Filled once at start-up; the fatal-error path must not wait forever on this lock either.
  std::unique_lock g(global_mutex, std::defer_lock);
  // std::mutex has no timed lock, so this polls: up to 1000 tries with at least 1 ms between them,
  // about a second or more in total. The caller gets null if that fails or if nothing has been
  // stored yet.
  for (int i = 0; i < 1000 && !g.try_lock(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!g.owns_lock()) return nullptr;
  return global_slot;
}

void telemetry_flusher(std::shared_ptr<Telemetry> t) {
  // A send that throws is logged, and the next batch goes in its time.
  livecore::LoopGuard guard("telemetry flush");
  while (true) {
    std::vector<nlohmann::json> batch;
    bool shutdown = false;
    {
      // A plain blocking lock, because wait_for requires a mutex that is really held and
      // bounded_lock cannot promise that.
      Guard g(t->queue_mutex_);
      // There is no predicate: a timeout, a notify and a spurious wake-up all just send what is
      // queued. telemetry_capture does not notify, so a record normally waits for the period to
      // end.
      t->wake_.wait_for(g, t->options.flush_period);
      batch.swap(t->pending_);
      // Read under the same lock as the swap, so records queued before shutdown was marked are in
      // this batch or were already taken. The batch is sent before the loop returns.
      shutdown = t->shutdown_;
    }
    guard.pass([&] { telemetry_send_batch(*t, std::move(batch)); });
    if (shutdown) return;
  }
}

void telemetry_send_batch(const Telemetry& t, std::vector<nlohmann::json> batch) {
  // enabled_ is tested again here because telemetry may have been turned off after the batch left
  // the queue, where telemetry_set_enabled can no longer clear it.
  if (!t.api_key || batch.empty() || !t.enabled_.load()) return;
  const std::size_t count = batch.size();
  nlohmann::json body = nlohmann::json::object();
  body["api_key"] = *t.api_key;
  // The replace handler used in the dump below swaps invalid UTF-8 for the replacement character;
  // the default handler would throw and lose the batch.
  body["batch"] = std::move(batch);
  // "api_key" sorts before "batch", so the byte-ordered object writes them in the required order.
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const PostOutcome r = http_post(t.endpoint, text, {"Content-Type: application/json"}, t.options.request_timeout);
  // Either outcome ends the batch: a failed one is not queued again.
  if (r.ok()) {
    livecore::log::debug(kTarget, "telemetry batch sent", {{"count", count}});
  } else {
    livecore::log::debug(kTarget, "telemetry batch dropped", {{"error", r.error}, {"count", count}});
  }
}

// Sends on the calling thread, which waits for the request to finish. If the lock is not obtained,
// the records stay queued for the next flush.
void telemetry_flush(Telemetry& t) {
  std::vector<nlohmann::json> batch;
  {
    auto g = bounded_lock(t.queue_mutex_);
    if (!g.owns_lock()) return;
    batch.swap(t.pending_);
  }
  telemetry_send_batch(t, std::move(batch));
}

void telemetry_shutdown(Telemetry& t) {
  // The pending records are taken in the same step that marks shutdown, before the flusher is woken, so
  // they are sent on this thread before it returns (a woken flusher could otherwise take them and still be
  // sending when the process exits).
  std::vector<nlohmann::json> batch;
  {
    auto g = bounded_lock(t.queue_mutex_);
    if (g.owns_lock()) {
      t.shutdown_ = true;
      batch.swap(t.pending_);
    }
  }
  t.wake_.notify_all();
  telemetry_send_batch(t, std::move(batch));
}

void telemetry_set_enabled(Telemetry& t, bool on) {
  // The flag changes before the queue is cleared, so captures that start from now on are refused.
  // exchange returns the old value, so only a real change from on to off clears and logs.
  const bool previous = t.enabled_.exchange(on);
  if (previous && !on) {
    auto g = bounded_lock(t.queue_mutex_);
    if (g.owns_lock()) t.pending_.clear();
    livecore::log::info(kTarget, "telemetry off: queued events dropped");
  }
}

// Writes UTC with the shortest of 0, 3, 6 or 9 fraction digits that loses nothing: 250,000,000 ns
// gives ".250", 250,000 ns gives ".000250" and 1,500 ns gives ".000001500". A whole second gets no
// fraction.
std::string format_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(when.time_since_epoch()).count();
  if (ns < 0) ns = 0;  // before 1970: clamped
  const std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  const auto frac = static_cast<long>(ns % 1'000'000'000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = base;
  if (frac == 0) {
  } else if (frac % 1'000'000 == 0) {
    out += fmt::format(".{:03}", frac / 1'000'000);
  } else if (frac % 1'000 == 0) {
    out += fmt::format(".{:06}", frac / 1'000);
  } else {
    out += fmt::format(".{:09}", frac);
  }
  out += "+00:00";
  return out;
}

// The three locks are taken one after another and never nested, so they cannot deadlock with each
// other. Failing to get any of them drops the event.
void telemetry_capture(Telemetry& t, std::string_view event, Properties properties) {
  if (!t.api_key || !t.enabled_.load()) return;
  Properties supers;
  {
    auto g = bounded_lock(t.super_mutex_);
    if (!g.owns_lock()) return;
    supers = t.super_properties_;
  }
  nlohmann::json props = properties_to_json(merge_properties(std::move(properties), supers));
  {
    auto g = bounded_lock(t.distinct_id_mutex_);
    if (!g.owns_lock()) return;
    // Set after the merge, as is "$lib" below, so a property of the same name cannot override it.
    props["distinct_id"] = t.distinct_id_;
  }
  props["$lib"] = "orvek-desktop";
  nlohmann::json record = nlohmann::json::object();
  record["event"] = std::string(event);
  record["properties"] = std::move(props);
  // The time of capture, not of sending, which may come a whole flush period later.
  record["timestamp"] = format_timestamp(t.options.now());
  auto g = bounded_lock(t.queue_mutex_);
  if (!g.owns_lock()) return;
  // A full queue gives up its oldest record to make room, so its size stays at kPendingMax. That
  // limit must be at least 1, as erasing from an empty vector is undefined.
  if (t.pending_.size() >= kPendingMax) t.pending_.erase(t.pending_.begin());
  t.pending_.push_back(std::move(record));
}

void telemetry_identify(Telemetry& t, std::string_view id) {
  const std::string_view trimmed = encoding::text::trim_white_space(id);
  // The limit is 64 bytes, not characters. Refusing '@' keeps e-mail addresses from becoming ids,
  // and the loop refuses inner whitespace: " user42 " is stored as "user42", while "a b" is
  // refused and the former id stays.
  bool qualifies = !trimmed.empty() && trimmed.size() <= 64 && trimmed.find('@') == std::string_view::npos;
  for (std::size_t pos = 0; qualifies && pos < trimmed.size();) {
    if (encoding::text::is_white_space(encoding::text::next_char(trimmed, pos))) qualifies = false;
  }
  if (!qualifies) {
    livecore::log::debug(kTarget, "telemetry: refused a distinct_id that is not a user id");
    return;
  }
  auto g = bounded_lock(t.distinct_id_mutex_);
  if (g.owns_lock()) t.distinct_id_ = std::string(trimmed);
}

// Takes the id as given, without the checks of telemetry_identify. Records already queued keep the
// id they were captured with.
void telemetry_reset_distinct_id(Telemetry& t, std::string id) {
  auto g = bounded_lock(t.distinct_id_mutex_);
  if (g.owns_lock()) t.distinct_id_ = std::move(id);
}

// Affects later captures only, since each record copies the properties when it is made.
void telemetry_set_super_property(Telemetry& t, std::string_view key, std::string_view value) {
  auto g = bounded_lock(t.super_mutex_);
  if (g.owns_lock()) add_string_property(t.super_properties_, key, value);
}

}  // namespace orvek::telemetry
