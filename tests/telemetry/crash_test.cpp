#include "src/telemetry/crash.hpp"

#include "livecore/log.hpp"
#include "support/fake_rest_service.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orvek::telemetry {
namespace {

using json = nlohmann::json;
using livecore::log::Capture;
using orvek::testing::FakeRestService;
using orvek::testing::RecordedRequest;

constexpr std::string_view kCrashTarget = "orvek_desktop_lib::telemetry::crash";

// The event item of an envelope: header line, item header line, payload line.
json envelope_event(const RecordedRequest& req) {
  const auto first = req.body.find('\n');
  const auto second = req.body.find('\n', first + 1);
  const auto third = req.body.find('\n', second + 1);
  const json item = json::parse(req.body.substr(first + 1, second - first - 1));
  const std::string payload = req.body.substr(second + 1, third - second - 1);
  EXPECT_EQ(item["type"], "event");
  EXPECT_EQ(item["length"], payload.size());
  return json::parse(payload);
}

TEST(Dsn, ParsesValidAndRefusesMalformed) {
  auto d = Dsn::parse("https://abc123@o1.ingest.example.io:8443/prefix/42");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->envelope_url(), "https://o1.ingest.example.io:8443/prefix/api/42/envelope/");
  EXPECT_EQ(d->auth_header("c/1"), "Sentry sentry_version=7, sentry_client=c/1, sentry_key=abc123");
  d = Dsn::parse("http://pub:sec@127.0.0.1/7");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->envelope_url(), "http://127.0.0.1/api/7/envelope/");
  EXPECT_NE(d->auth_header("c").find("sentry_secret=sec"), std::string::npos);
  for (const char* bad : {"", "not a dsn", "ftp://k@host/1", "https://host/1", "https://@host/1", "https://k@host",
                          "https://k@host/", "https://k@/1", "https://k@host:port/1", "https://k@ho st/1",
                          "https//k@host/1"}) {
    EXPECT_FALSE(Dsn::parse(bad)) << bad;
  }
}

TEST(ScrubCrashEvent, RemovesFreeTextFields) {
  const json full = {{"message", "user typed this"},
                     {"logentry", {{"message", "x"}}},
                     {"breadcrumbs", {{"values", {{{"message", "click"}}}}}},
                     {"request", {{"url", "https://x"}}},
                     {"user", {{"email", "a@b.c"}}},
                     {"server_name", "janes-laptop"},
                     {"extra", {{"k", "v"}}},
                     {"level", "error"},
                     {"release", "orvek-desktop@0.1.4"},
                     {"contexts", {{"os", {{"name", "Linux"}}}}}};
  struct Case {
    const char* name;
    json in;
    json exception_out;  // null: no exception member expected
  };
  auto with = [&](json extra) {
    json e = full;
    e.update(extra);
    return e;
  };
  const Case cases[] = {
      {"tagged keeps its values",
       with({{"tags", {{"orvek_scrubbed", "1"}}}, {"exception", {{"values", {{{"type", "panic"}, {"value", "panic at a:1:2 (payload: str)"}}}}}}}),
       {{"values", {{{"type", "panic"}, {"value", "panic at a:1:2 (payload: str)"}}}}}},
      {"untagged: every value redacted, types kept",
       with({{"exception", {{"values", {{{"type", "A"}, {"value", "secret"}}, {{"type", "B"}}}}}}}),
       {{"values", {{{"type", "A"}, {"value", "redacted"}}, {{"type", "B"}, {"value", "redacted"}}}}}},
      {"tag in other case does not count",
       with({{"tags", {{"Orvek_Scrubbed", "1"}}}, {"exception", {{"values", {{{"type", "A"}, {"value", "s"}}}}}}}),
       {{"values", {{{"type", "A"}, {"value", "redacted"}}}}}},
      {"untagged without exceptions", full, nullptr},
  };
  for (const auto& c : cases) {
    const auto out = scrub_crash_event(c.in);
    ASSERT_TRUE(out) << c.name;
    for (const char* gone : {"message", "logentry", "request", "user", "server_name"}) {
      EXPECT_FALSE(out->contains(gone)) << c.name << " " << gone;
    }
    EXPECT_EQ((*out)["breadcrumbs"]["values"], json::array()) << c.name;
    EXPECT_EQ((*out)["extra"], json::object()) << c.name;
    EXPECT_EQ((*out)["level"], "error");
    EXPECT_EQ((*out)["contexts"], full["contexts"]);
    if (c.exception_out.is_null()) {
      EXPECT_FALSE(out->contains("exception")) << c.name;
    } else {
      EXPECT_EQ((*out)["exception"], c.exception_out) << c.name;
    }
    if (c.in.contains("tags")) {
      EXPECT_EQ((*out)["tags"], c.in["tags"]) << c.name;
    }
  }
}

TEST(CrashInit, UnsetOrBlankDsnLeavesReportingOff) {
  for (const char* value : {static_cast<const char*>(nullptr), "", "   "}) {
    if (value) {
      setenv("SENTRY_DSN", value, 1);
    } else {
      unsetenv("SENTRY_DSN");
    }
    Capture cap;
    EXPECT_FALSE(crash_init("0.1.4"));
    EXPECT_EQ(cap.count("crash reporting: SENTRY_DSN unset, Sentry disabled", kCrashTarget), 1u);
    EXPECT_FALSE(bound_crash_client());
  }
}

TEST(CrashInit, MalformedDsnIsLoggedWithoutItsValueAndReportingStaysOff) {
  setenv("SENTRY_DSN", "https://supersecretkey@", 1);
  Capture cap;
  EXPECT_FALSE(crash_init("0.1.4"));
  EXPECT_FALSE(bound_crash_client());
  ASSERT_EQ(cap.count("crash reporting: SENTRY_DSN is not a valid DSN, Sentry disabled", kCrashTarget), 1u);
  for (const auto& r : cap.records()) {
    EXPECT_EQ(livecore::log::format_line(r).find("supersecretkey"), std::string::npos);
  }
}

TEST(CrashInit, SendsScrubbedEventsAsEnvelopes) {
  FakeRestService svc;
  setenv("SENTRY_DSN", ("  http://pubkey@127.0.0.1:" + std::to_string(svc.port()) + "/42 \n").c_str(), 1);
  Capture cap;
  auto guard = crash_init("0.1.4");
  ASSERT_TRUE(guard);
  const auto enabled = cap.find("crash reporting: Sentry enabled", kCrashTarget);
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0].field("release"), "0.1.4");

  // An event the program did not build: stripped and redacted on the way out.
  capture_crash_event({{"message", "free text"},
                       {"user", {{"id", "1"}}},
                       {"exception", {{"values", {{{"type", "std::runtime_error"}, {"value", "secret"}}}}}}});
  ASSERT_TRUE(bound_crash_client()->flush());
  ASSERT_EQ(svc.count("POST", "/api/42/envelope/"), 1u);
  const auto req = svc.requests()[0];
  EXPECT_NE(req.header("X-Sentry-Auth").find("sentry_key=pubkey"), std::string::npos);
  EXPECT_EQ(req.header("Content-Type"), "application/x-sentry-envelope");
  const json ev = envelope_event(req);
  EXPECT_EQ(ev["release"], "orvek-desktop@0.1.4");
  EXPECT_EQ(ev["environment"], "production");
  EXPECT_FALSE(ev.contains("server_name"));
  EXPECT_FALSE(ev.contains("message"));
  EXPECT_FALSE(ev.contains("user"));
  EXPECT_EQ(ev["exception"]["values"][0]["value"], "redacted");
  EXPECT_EQ(ev["exception"]["values"][0]["type"], "std::runtime_error");
  EXPECT_EQ(ev["event_id"].get<std::string>().size(), 32u);
  EXPECT_TRUE(ev["contexts"].contains("os"));
  // No stack trace of its own: the reporting thread's is attached.
  EXPECT_FALSE(ev["threads"]["values"][0]["stacktrace"]["frames"].empty());
  EXPECT_FALSE(req.body.find("free text") != std::string::npos || req.body.find("secret") != std::string::npos);
}

TEST(CrashInit, EventsDropWhileUsageStatisticsAreOff) {
  FakeRestService analytics;
  FakeRestService crash;
  setenv("SENTRY_DSN", ("http://k@127.0.0.1:" + std::to_string(crash.port()) + "/1").c_str(), 1);
  unsetenv("POSTHOG_KEY");  // the filter looks only at the switch
  auto guard = crash_init("0.1.4");
  ASSERT_TRUE(guard);
  std::size_t sent = 0;
  if (!global_telemetry()) {
    // Before the analytics client exists, nothing is dropped.
    capture_crash_event({{"level", "error"}});
    ASSERT_TRUE(bound_crash_client()->flush());
    EXPECT_EQ(crash.count(), ++sent);
  }

  // The filter reads the process-wide client, which an earlier test in this process may have made: the switch
  // is driven on that one and put back afterwards.
  telemetry_init("0.1.4", "anon", false);
  const auto t = global_telemetry();
  ASSERT_TRUE(t);
  const bool was_enabled = t->enabled();
  telemetry_set_enabled(*t, false);
  capture_crash_event({{"level", "error"}, {"tags", {{"orvek_scrubbed", "1"}}}});
  ASSERT_TRUE(bound_crash_client()->flush());
  EXPECT_EQ(crash.count(), sent);
  telemetry_set_enabled(*t, true);
  capture_crash_event({{"level", "error"}});
  ASSERT_TRUE(bound_crash_client()->flush());
  EXPECT_EQ(crash.count(), sent + 1);
  telemetry_set_enabled(*t, was_enabled);
}

TEST(ReportUiError, TokensCrashEventAndAnalytics) {
  FakeRestService crash;
  FakeRestService analytics;
  setenv("SENTRY_DSN", ("http://k@127.0.0.1:" + std::to_string(crash.port()) + "/1").c_str(), 1);
  auto guard = crash_init("0.1.4");
  ASSERT_TRUE(guard);
  TelemetryOptions opt;
  opt.flush_period = std::chrono::hours(1);
  auto t = telemetry_start(analytics.base_url() + "/capture/", "k", "0.1.4", "anon", true, opt);

  struct Case {
    const char* kind;
    const char* name;
    const char* location;
    json props;
    const char* type;
    const char* value;
    json analytics;  // expected own properties (super properties left out)
  };
  const std::string kind33(33, 'k');
  const Case cases[] = {
      {"render_error", "TypeError", "main", nullptr, "typeerror", "render_error at main",
       {{"kind", "render_error"}, {"error_code", "typeerror"}, {"reason", "main"}}},
      {"render_error", "error", "unknown", nullptr, "error", "render_error at unknown",
       {{"kind", "render_error"}, {"error_code", "error"}, {"reason", "unknown"}}},
      {kind33.c_str(), "Type Error", "main", nullptr, "unknown", "unknown at main",
       {{"kind", "unknown"}, {"error_code", "unknown"}, {"reason", "main"}}},
      {"render_error", "TypeError", "main", {{"reason", "boundary"}, {"ok", false}}, "typeerror", "render_error at main",
       {{"kind", "render_error"}, {"error_code", "typeerror"}, {"reason", "boundary"}, {"ok", false}}},
      {"render_error", "TypeError", "main", {{"reason", "Not A Token"}, {"component", "x"}, {"kind", "x"}}, "typeerror",
       "render_error at main", {{"kind", "x"}, {"error_code", "typeerror"}, {"reason", "main"}}},
      {"render_error", "TypeError", "main", json::array({1}), "typeerror", "render_error at main",
       {{"kind", "render_error"}, {"error_code", "typeerror"}, {"reason", "main"}}},
  };
  for (const auto& c : cases) {
    crash.clear_requests();
    Capture cap;
    report_ui_error(*t, c.kind, c.name, c.location, c.props.is_null() ? nullptr : &c.props);
    const auto line = cap.find("ui error reported", kCrashTarget);
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].level, livecore::log::Level::Error);
    EXPECT_EQ(line[0].field("error"), c.type);

    ASSERT_TRUE(bound_crash_client()->flush());
    ASSERT_EQ(crash.count(), 1u) << c.value;
    const json ev = envelope_event(crash.requests()[0]);
    EXPECT_EQ(ev["level"], "error");
    EXPECT_EQ(ev["exception"]["values"][0]["type"], c.type);
    EXPECT_EQ(ev["exception"]["values"][0]["value"], c.value);
    EXPECT_EQ(ev["tags"]["orvek_scrubbed"], "1");
    EXPECT_EQ(ev["tags"]["location"], machine_token(c.location).value_or("unknown"));
    EXPECT_EQ(ev["tags"]["kind"], machine_token(c.kind).value_or("unknown"));

    const auto pending = t->pending_records();
    ASSERT_FALSE(pending.empty());
    json props = pending.back()["properties"];
    EXPECT_EQ(pending.back()["event"], "app_crash");
    for (const char* k : {"$lib", "distinct_id", "platform", "app_version"}) props.erase(k);
    EXPECT_EQ(props, c.analytics) << c.value;
  }
  EXPECT_EQ(analytics.count(), 0u);  // queued, not sent
}

}  // namespace
}  // namespace orvek::telemetry
