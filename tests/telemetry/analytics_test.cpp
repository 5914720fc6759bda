/*
 * Drives the telemetry client against a local fake HTTP service and checks both what it queues and
 * what it sends. Events are captured into a pending queue, which a flush, a shutdown or the
 * background flusher turns into one POST to /capture/. Most tests hold the flusher back with a
 * one-hour period, so a request appears only when the test asks for it and the queue can be
 * inspected in between. Log captures confirm the outcomes that leave no request behind, such as a
 * dropped batch or a refused id.
 */
#include "src/telemetry/telemetry.hpp"

#include "livecore/log.hpp"
#include "support/fake_rest_service.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orvek::telemetry {
namespace {

using namespace std::chrono;
using livecore::log::Capture;
using orvek::testing::FakeRestService;
using orvek::testing::Reply;

constexpr std::string_view kTarget = "orvek_desktop_lib::telemetry";

sys_time<nanoseconds> at(int h, int m, int s, nanoseconds frac = nanoseconds{0}) {
  return sys_days{year{2025} / 3 / 7} + hours{h} + minutes{m} + seconds{s} + frac;
}

// A client whose flusher never fires on its own during the test, with a fixed wall clock.
std::shared_ptr<Telemetry> make_client(const FakeRestService& svc, std::optional<std::string> key = "phc_test",
                                       bool enabled = true) {
  TelemetryOptions opt;
  opt.flush_period = hours(1);
  // The fixed clock is what lets a whole request body, timestamps included, be compared as one
  // string.
  opt.now = [] { return time_point_cast<system_clock::duration>(at(14, 5, 9)); };
  return telemetry_start(svc.base_url() + "/capture/", std::move(key), "0.1.4", "anon-1", enabled, opt);
}

// The fraction is printed with no digits, or with three, six or nine, whichever is the shortest
// that loses nothing. 250 ms gives .250, while 1500 µs is 1.5 ms and needs six digits, .001500.
// Leading zeros stay, so 5 ms is .005.
TEST(Timestamp, FractionAsShortAsTheTimeAllows) {
  const std::pair<sys_time<nanoseconds>, const char*> cases[] = {
      {at(14, 5, 9), "2025-03-07T14:05:09+00:00"},
      {at(14, 5, 9, milliseconds(250)), "2025-03-07T14:05:09.250+00:00"},
      {at(14, 5, 9, milliseconds(5)), "2025-03-07T14:05:09.005+00:00"},
      {at(14, 5, 9, microseconds(1500)), "2025-03-07T14:05:09.001500+00:00"},
      {at(14, 5, 9, nanoseconds(100)), "2025-03-07T14:05:09.000000100+00:00"},
      {at(14, 5, 9, nanoseconds(987654300)), "2025-03-07T14:05:09.987654300+00:00"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(format_timestamp(time_point_cast<system_clock::duration>(t)), want);
}

// Pins the exact bytes, including the alphabetical order of the property keys. The user id is
// fixed at capture time: app_launched was captured before the identify call and keeps anon-1,
// while quota_exceeded carries usr_42, although both leave in the same flush.
TEST(Analytics, BatchBodyByteForByte) {
  FakeRestService svc;
  auto t = make_client(svc);
  Properties p;
  add_bool_property(p, "first_run", true);
  add_string_property(p, "plan", "trial");  // the super property wins
  // The value is trimmed and lowercased, so " PRO " goes out as "pro" and replaces the event's own
  // "trial".
  telemetry_set_super_property(*t, "plan", " PRO ");
  telemetry_capture(*t, "app_launched", std::move(p));
  telemetry_identify(*t, "  usr_42  ");
  telemetry_capture(*t, "quota_exceeded", {});
  telemetry_flush(*t);

  ASSERT_EQ(svc.count("POST", "/capture/"), 1u);
  const auto req = svc.requests("POST", "/capture/")[0];
  EXPECT_EQ(req.body,
            R"({"api_key":"phc_test","batch":[)"
            R"({"event":"app_launched","properties":{"$lib":"orvek-desktop","app_version":"0.1.4","distinct_id":"anon-1",)"
            R"("first_run":true,"plan":"pro","platform":"linux"},"timestamp":"2025-03-07T14:05:09+00:00"},)"
            R"({"event":"quota_exceeded","properties":{"$lib":"orvek-desktop","app_version":"0.1.4","distinct_id":"usr_42",)"
            R"("plan":"pro","platform":"linux"},"timestamp":"2025-03-07T14:05:09+00:00"}]})");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_FALSE(req.has_header("Authorization"));
  EXPECT_TRUE(t->pending_records().empty());
}

TEST(Analytics, OneAttemptNoRetry) {
  for (int status : {400, 500}) {
    FakeRestService svc;
    svc.on("POST", "/capture/", Reply::text(status, "no"));
    Capture cap;
    livecore::log::set_level(livecore::log::Level::Trace);
    auto t = make_client(svc);
    telemetry_capture(*t, "a", {});
    telemetry_flush(*t);
    // The failed batch has already left the queue, so this second flush has nothing to send and
    // the request count stays at 1.
    telemetry_flush(*t);
    EXPECT_EQ(svc.count(), 1u);
    const auto dropped = cap.find("telemetry batch dropped", kTarget);
    ASSERT_EQ(dropped.size(), 1u);
    // The log record has to name the HTTP status, so 400 and 500 can be told apart in the log.
    EXPECT_NE(dropped[0].field("error")->find(std::to_string(status)), std::string::npos);
    EXPECT_EQ(dropped[0].field("count"), "1");
  }
  // An unreachable endpoint: dropped as well.
  int dead_port = 0;
  { FakeRestService gone; dead_port = gone.port(); }
  TelemetryOptions opt;
  opt.flush_period = hours(1);
  Capture cap;
  // The port belonged to a fake service that has already been destroyed, so the connection itself
  // fails and no HTTP status ever arrives.
  auto t = telemetry_start("http://127.0.0.1:" + std::to_string(dead_port) + "/capture/", "k", "0.1.4", "anon", true, opt);
  telemetry_capture(*t, "a", {});
  telemetry_flush(*t);
  EXPECT_EQ(cap.count("telemetry batch dropped", kTarget), 1u);
  EXPECT_TRUE(t->pending_records().empty());
}

// Turning telemetry off empties the queue at once and makes later captures no-ops, so the flush
// finds nothing. The drop message is tied to the change from on to off, not to the queue holding
// events: repeating "off" leaves the count at 1, and a real on-to-off change with an empty queue
// raises it to 2.
TEST(Analytics, SwitchOffDropsQueueAndSendsNothing) {
  FakeRestService svc;
  Capture cap;
  auto t = make_client(svc);
  telemetry_capture(*t, "a", {});
  telemetry_set_enabled(*t, false);
  EXPECT_TRUE(t->pending_records().empty());
  EXPECT_EQ(cap.count("telemetry off: queued events dropped", kTarget), 1u);
  telemetry_capture(*t, "b", {});
  EXPECT_TRUE(t->pending_records().empty());
  telemetry_flush(*t);
  EXPECT_EQ(svc.count(), 0u);
  // Identity changes still take effect while off.
  telemetry_identify(*t, "User_42");
  telemetry_set_enabled(*t, false);  // storing the same value again does nothing
  EXPECT_EQ(cap.count("telemetry off: queued events dropped", kTarget), 1u);
  telemetry_set_enabled(*t, true);
  telemetry_set_enabled(*t, false);  // off with nothing pending: logged all the same
  EXPECT_EQ(cap.count("telemetry off: queued events dropped", kTarget), 2u);
  telemetry_set_enabled(*t, true);
  telemetry_capture(*t, "c", {});
  ASSERT_EQ(t->pending_records().size(), 1u);
  // The id was set while telemetry was off, yet the first event after switching on carries it.
  EXPECT_EQ(t->pending_records()[0]["properties"]["distinct_id"], "User_42");
}

// Without a key, captures are discarded on arrival, and a shutdown with an empty queue makes no
// request.
TEST(Analytics, WithoutKeyNothingIsRecorded) {
  FakeRestService svc;
  auto t = make_client(svc, std::nullopt);
  telemetry_capture(*t, "a", {});
  EXPECT_TRUE(t->pending_records().empty());
  telemetry_shutdown(*t);
  EXPECT_EQ(svc.count(), 0u);
}

// Both queued events travel in a single batch. Shutdown does not close the client to new events: a
// later capture is still queued, but it leaves only with an explicit flush.
TEST(Analytics, ShutdownSendsWhatIsQueuedAndLaterRecordsWaitForAFlush) {
  FakeRestService svc;
  auto t = make_client(svc);
  telemetry_capture(*t, "a", {});
  telemetry_capture(*t, "b", {});
  telemetry_shutdown(*t);  // sends on this thread before returning
  ASSERT_EQ(svc.count("POST", "/capture/"), 1u);
  EXPECT_EQ(svc.requests()[0].json()["batch"].size(), 2u);
  telemetry_capture(*t, "late", {});
  EXPECT_EQ(t->pending_records().size(), 1u);
  telemetry_flush(*t);
  EXPECT_EQ(svc.requests().back().json()["batch"][0]["event"], "late");
}

TEST(Analytics, FlusherSendsOnItsPeriod) {
  FakeRestService svc;
  TelemetryOptions opt;
  // With a 10 ms period and no explicit flush, the request can only come from the background
  // flusher. Reading the first request's first event also relies on empty ticks sending nothing.
  opt.flush_period = milliseconds(10);
  auto t = telemetry_start(svc.base_url() + "/capture/", "k", "0.1.4", "anon", true, opt);
  telemetry_capture(*t, "tick", {});
  ASSERT_TRUE(svc.wait_for_requests(1));
  EXPECT_EQ(svc.requests()[0].json()["batch"][0]["event"], "tick");
  telemetry_shutdown(*t);
}

// When the queue is full, the oldest event gives way to the new one. Events numbered 1 to 501
// therefore leave 2 to 501, exactly 500.
TEST(Analytics, PendingIsBoundedAtFiveHundred) {
  FakeRestService svc;
  auto t = make_client(svc);
  for (int i = 1; i <= 501; ++i) {
    Properties p;
    add_int_property(p, "utterances", i);
    telemetry_capture(*t, "e", std::move(p));
  }
  const auto pending = t->pending_records();
  ASSERT_EQ(pending.size(), 500u);
  EXPECT_EQ(pending.front()["properties"]["utterances"], 2);
  EXPECT_EQ(pending.back()["properties"]["utterances"], 501);
}

TEST(Analytics, IdentifyRules) {
  FakeRestService svc;
  auto t = make_client(svc);
  Capture cap;
  livecore::log::set_level(livecore::log::Level::Trace);
  // The length limit is 64 bytes, not characters: é takes two bytes in UTF-8, so 32 of them make
  // 64 and pass, while 33 make 66 and are refused.
  std::string e32, e33;
  for (int i = 0; i < 32; ++i) e32 += "\u00e9";
  e33 = e32 + "\u00e9";
  const std::pair<std::string, bool> cases[] = {
      {"  usr_42  ", true}, {"", false},          {"   ", false},          {std::string(64, 'a'), true},
      {std::string(65, 'a'), false}, {e32, true}, {e33, false},          {"a b", false},
      {"a\tb", false},      {"a\u00a0b", false},  {"a@b.c", false},      {"User_42", true},
  };
  for (const auto& [id, accepted] : cases) {
    // Each case starts from a known id and an empty log, so neither an id accepted earlier nor an
    // earlier refusal can satisfy the checks below.
    telemetry_reset_distinct_id(*t, "before");
    cap.clear();
    telemetry_identify(*t, id);
    if (accepted) {
      EXPECT_NE(t->distinct_id(), "before") << id;
    } else {
      EXPECT_EQ(t->distinct_id(), "before") << id;
      EXPECT_EQ(cap.count("telemetry: refused a distinct_id that is not a user id", kTarget), 1u) << id;
      // The record must carry no fields, which keeps the refused value, possibly an e-mail
      // address, out of them.
      EXPECT_TRUE(cap.find("telemetry: refused a distinct_id that is not a user id")[0].fields.empty());
    }
  }
  telemetry_identify(*t, "  usr_42  ");
  EXPECT_EQ(t->distinct_id(), "usr_42");
  telemetry_identify(*t, "User_42");
  // Unlike the plan value, an id keeps its letter case.
  EXPECT_EQ(t->distinct_id(), "User_42");

  telemetry_set_super_property(*t, "plan", " PRO ");
  // A refused value leaves the earlier one in place, so "plan" stays "pro"; the unaccepted name
  // "tier" is not stored at all.
  telemetry_set_super_property(*t, "plan", "pro plan");
  telemetry_set_super_property(*t, "tier", "x");
  const auto supers = t->super_properties();
  EXPECT_EQ(std::get<std::string>(supers.at("plan")), "pro");
  EXPECT_FALSE(supers.contains("tier"));
}

// The variables must be set before telemetry_init, which reads them. The check on the process-wide
// client also needs this to be the first telemetry_init call in the process, because later calls
// do not replace it.
TEST(Analytics, InitReadsTheEnvironment) {
  FakeRestService svc;
  setenv("POSTHOG_KEY", "  phc_env \n", 1);
  setenv("POSTHOG_HOST", (" " + svc.base_url() + "/// ").c_str(), 1);
  Capture cap;
  TelemetryOptions opt;
  opt.flush_period = hours(1);
  auto first = telemetry_init("0.1.4", "anon-1", true, opt);
  // Surrounding spaces and all trailing slashes are removed from the host before the path is
  // appended, so "/// " does not end up inside the endpoint.
  EXPECT_EQ(first->endpoint, svc.base_url() + "/capture/");
  EXPECT_EQ(first->api_key, "phc_env");
  const auto start = cap.find("telemetry: POSTHOG_KEY decides this; privacy.telemetry can turn it off", kTarget);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].field("posthog"), "true");
  EXPECT_EQ(start[0].field("enabled"), "true");
  EXPECT_EQ(start[0].field("host"), svc.base_url());
  telemetry_capture(*first, "a", {});
  telemetry_shutdown(*first);
  EXPECT_EQ(svc.requests()[0].json()["api_key"], "phc_env");

  // Blank key: no analytics; the process-wide copy keeps the first client.
  setenv("POSTHOG_KEY", "   ", 1);
  setenv("POSTHOG_HOST", "///", 1);
  cap.clear();
  auto second = telemetry_init("0.1.4", "anon-2", true, opt);
  EXPECT_FALSE(second->api_key);
  EXPECT_EQ(cap.find("telemetry: POSTHOG_KEY decides this; privacy.telemetry can turn it off")[0].field("posthog"), "false");
  // "///" is empty once its slashes are stripped, so it falls back to the default host just as an
  // unset variable does.
  EXPECT_EQ(posthog_host(), "https://eu.i.posthog.com");
  EXPECT_EQ(global_telemetry(), first);
  unsetenv("POSTHOG_HOST");
  EXPECT_EQ(posthog_host(), "https://eu.i.posthog.com");
  setenv("POSTHOG_HOST", "https://example.test/ingest/", 1);
  // Only the trailing slash goes; a path within the host value is kept.
  EXPECT_EQ(posthog_host(), "https://example.test/ingest");
}

}  // namespace
}  // namespace orvek::telemetry
