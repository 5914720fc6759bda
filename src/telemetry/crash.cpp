/*
 * Turns fatal errors and page errors into crash events and filters each one before it is sent.
 * Start-up parses the DSN, starts a client with the scrubber as its before-send hook and binds it
 * in one atomic slot, through which both producers capture. The guard it returns must live as long
 * as reporting is wanted: its destruction empties the slot and closes the client. Each producer
 * also records an "app_crash" usage event.
 */
#include "src/telemetry/crash.hpp"

#include "livecore/log.hpp"
#include "src/encoding/text.hpp"
#include "src/telemetry/http_post.hpp"

#include <fmt/format.h>

#include <atomic>

namespace orvek::telemetry {
namespace {

// Each load yields an owning pointer, so a capture keeps its client alive even while another
// thread clears the slot.
std::atomic<std::shared_ptr<CrashClient>> bound_client;

}  // namespace

CrashGuard& CrashGuard::operator=(CrashGuard&& other) noexcept {
  if (this != &other) {
    // The client held so far moves into a local guard, whose destructor unbinds and closes it on
    // return.
    CrashGuard old(std::move(*this));
    client_ = std::move(other.client_);
  }
  return *this;
}

CrashGuard::~CrashGuard() {
  if (!client_) return;
  // The exchange overwrites its first argument on a mismatch, hence the copy. If a second start
  // has bound client B, destroying the guard of client A leaves B in the slot.
  auto expected = client_;
  bound_client.compare_exchange_strong(expected, nullptr);
  client_->close();
}

std::shared_ptr<CrashClient> bound_crash_client() { return bound_client.load(); }

void capture_crash_event(nlohmann::json event) {
  if (auto c = bound_client.load()) c->capture_event(std::move(event));
}

std::optional<CrashGuard> crash_init(std::string_view version) {
  const std::string raw = env_text("SENTRY_DSN");
  const std::string_view trimmed = encoding::text::trim_white_space(raw);
  if (trimmed.empty()) {
    livecore::log::info(kCrashLogTarget, "crash reporting: SENTRY_DSN unset, Sentry disabled");
    return std::nullopt;
  }
  auto dsn = Dsn::parse(trimmed);
  if (!dsn) {
    livecore::log::warn(kCrashLogTarget, "crash reporting: SENTRY_DSN is not a valid DSN, Sentry disabled");
    return std::nullopt;
  }
  CrashSettings settings;
  settings.release = fmt::format("orvek-desktop@{}", version);
  settings.before_send = scrub_crash_event;
  auto client = CrashClient::start(std::move(*dsn), std::move(settings));
  bound_client.store(client);
  livecore::log::info(kCrashLogTarget, "crash reporting: Sentry enabled", {{"release", version}});
  return CrashGuard(std::move(client));
}

std::optional<nlohmann::json> scrub_crash_event(nlohmann::json event) {
  // With no usage client at all the event goes on; only one that is present and disabled drops it.
  if (auto t = global_telemetry(); t && !t->enabled()) return std::nullopt;
  if (!event.is_object()) return event;
  const bool tagged = event.contains("tags") && event["tags"].is_object() && event["tags"].contains("orvek_scrubbed");
  event.erase("message");
  event.erase("logentry");
  event.erase("request");
  event.erase("user");
  event.erase("server_name");
  if (event.contains("breadcrumbs")) {
    auto& b = event["breadcrumbs"];
    if (b.is_object() && b.contains("values")) {
      b["values"] = nlohmann::json::array();
    } else {
      b = nlohmann::json::array();
    }
  }
  if (event.contains("extra")) event["extra"] = nlohmann::json::object();
  // Tagged events keep their exception text because the producers below compose it themselves. In
  // others the entries may be the field itself or sit under "values"; each keeps its "type" and
  // loses its "value".
  if (!tagged && event.contains("exception")) {
    auto& ex = event["exception"];
    nlohmann::json* list = &ex;
    if (ex.is_object() && ex.contains("values")) list = &ex["values"];
    if (list->is_array()) {
      for (auto& entry : *list) {
        if (entry.is_object()) entry["value"] = "redacted";
      }
    }
  }
  return event;
}

// ---- producers ----

void crash_panic_hook(const FatalInfo& info, const FatalHandler& previous) {
  const std::string location = location_text(info);
  const std::string kind(payload_kind(info.payload));
  livecore::log::error(kCrashLogTarget, "panic", {{"location", location}, {"payload_type", kind}});

  nlohmann::json event = nlohmann::json::object();
  event["level"] = "fatal";
  event["exception"] = {
      {"values", nlohmann::json::array({{{"type", "panic"}, {"value", fmt::format("panic at {} (payload: {})", location, kind)}}})}};
  event["tags"] = {{"orvek_scrubbed", "1"}, {"location", location}};
  capture_crash_event(std::move(event));

  if (auto t = global_telemetry()) {
    Properties props;
    add_string_property(props, "kind", "panic");
    add_string_property(props, "reason", kind);
    telemetry_capture(*t, "app_crash", std::move(props));
    telemetry_flush(*t);
  }
  // Capturing only queued the crash event, so it is flushed here, before the previous handler gets
  // the chance to end the process.
  if (auto c = bound_crash_client()) (void)c->flush();
  if (previous) previous(info);
}

// Call this once: a second call would wrap this hook in another, and each failure would be
// reported twice.
void install_crash_panic_hook() {
  FatalHandler previous = take_fatal_handler();
  set_fatal_handler([previous = std::move(previous)](const FatalInfo& info) { crash_panic_hook(info, previous); });
}

void report_ui_error(Telemetry& telemetry, std::string_view kind, std::string_view name, std::string_view location,
                     const nlohmann::json* props) {
  // Input that yields no token becomes "unknown", so the page's raw text enters neither the log
  // line nor the crash event.
  const std::string kind_token = machine_token(kind).value_or("unknown");
  const std::string name_token = machine_token(name).value_or("unknown");
  const std::string location_token = machine_token(location).value_or("unknown");
  livecore::log::error(kCrashLogTarget, "ui error reported",
                       {{"kind", kind_token}, {"error", name_token}, {"location", location_token}});

  nlohmann::json event = nlohmann::json::object();
  event["level"] = "error";
  event["exception"] = {{"values", nlohmann::json::array({{{"type", name_token},
                                                           {"value", fmt::format("{} at {}", kind_token, location_token)}}})}};
  event["tags"] = {{"orvek_scrubbed", "1"}, {"kind", kind_token}, {"location", location_token}};
  capture_crash_event(std::move(event));

  // The page's extra properties join the usage event only. No flush follows, since the program
  // runs on.
  Properties page = props != nullptr ? properties_from_json(*props) : Properties{};
  Properties own;
  add_string_property(own, "kind", kind_token);
  add_string_property(own, "error_code", name_token);
  add_string_property(own, "reason", location_token);
  telemetry_capture(telemetry, "app_crash", merge_properties(std::move(own), page));
}

}  // namespace orvek::telemetry
