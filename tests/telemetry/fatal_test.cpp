#include "src/telemetry/crash.hpp"

#include "livecore/log.hpp"
#include "support/fake_rest_service.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace orvek::telemetry {
namespace {

using json = nlohmann::json;
using livecore::log::Capture;
using orvek::testing::FakeRestService;

json envelope_event(const std::string& body) {
  const auto first = body.find('\n');
  const auto second = body.find('\n', first + 1);
  const auto third = body.find('\n', second + 1);
  return json::parse(body.substr(second + 1, third - second - 1));
}

TEST(FatalInfo, PayloadKindAndLocationText) {
  FatalInfo info{"src/history", 120, 9, std::any(static_cast<const char*>("x"))};
  EXPECT_EQ(location_text(info), "src/history:120:9");
  EXPECT_EQ(payload_kind(info.payload), "str");
  EXPECT_EQ(payload_kind(std::any(std::string("built"))), "string");
  EXPECT_EQ(payload_kind(std::any(42)), "other");
  EXPECT_EQ(payload_kind(std::any()), "other");
  // Paths inside the source tree are recorded relative to it.
  const auto here = fatal_info(std::source_location::current(), {});
  EXPECT_EQ(here.file, "tests/telemetry/fatal_test.cpp");
}

TEST(CrashPanicHook, LogsRecordsAndRunsThePreviousHandlerLast) {
  // Neither crash reporting nor analytics configured: the log line, then the previous handler.
  unsetenv("SENTRY_DSN");
  Capture cap;
  std::vector<std::string> order;
  const FatalHandler previous = [&](const FatalInfo& info) {
    order.push_back("previous");
    EXPECT_EQ(info.line, 120u);
  };
  crash_panic_hook(FatalInfo{"src/history", 120, 9, std::any(std::string("user said hello"))}, previous);
  ASSERT_EQ(order, std::vector<std::string>{"previous"});
  const auto line = cap.find("panic", "orvek_desktop_lib::telemetry::crash");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].level, livecore::log::Level::Error);
  EXPECT_EQ(line[0].field("location"), "src/history:120:9");
  EXPECT_EQ(line[0].field("payload_type"), "string");
  for (const auto& r : cap.records()) EXPECT_EQ(livecore::log::format_line(r).find("hello"), std::string::npos);
}

void throw_runtime_error() { throw std::runtime_error("private text"); }
void throws_through_noexcept() noexcept { throw_runtime_error(); }

class FatalDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

const std::source_location kFatalWhere = std::source_location::current();

// The dying child is a fresh run of this program; it reports to the parent's fake endpoints, whose addresses
// it inherits through the environment (the child's own run of the test body does not overwrite them).
TEST_F(FatalDeathTest, HandlerReportsSendsAnalyticsThenRunsThePreviousHandler) {
  FakeRestService crash;
  FakeRestService analytics;
  setenv("ORVEK_TEST_CRASH_DSN", ("http://k@127.0.0.1:" + std::to_string(crash.port()) + "/9").c_str(), 0);
  setenv("ORVEK_TEST_ANALYTICS_HOST", analytics.base_url().c_str(), 0);
  EXPECT_DEATH(
      {
        setenv("SENTRY_DSN", std::getenv("ORVEK_TEST_CRASH_DSN"), 1);
        setenv("POSTHOG_KEY", "phc_k", 1);
        setenv("POSTHOG_HOST", std::getenv("ORVEK_TEST_ANALYTICS_HOST"), 1);
        static auto guard = crash_init("0.1.4");
        set_fatal_handler([](const FatalInfo&) {
          std::fputs("previous handler ran\n", stderr);
        });
        install_crash_panic_hook();
        TelemetryOptions opt;
        opt.flush_period = std::chrono::hours(1);
        telemetry_init("0.1.4", "anon-1", true, opt);
        fatal("the user's words", kFatalWhere);
      },
      "previous handler ran");

  ASSERT_EQ(crash.count("POST", "/api/9/envelope/"), 1u);
  const std::string location = location_text(fatal_info(kFatalWhere, {}));
  EXPECT_TRUE(location.starts_with("tests/telemetry/fatal_test.cpp:"));
  const json ev = envelope_event(crash.requests()[0].body);
  EXPECT_EQ(ev["level"], "fatal");
  EXPECT_EQ(ev["exception"]["values"][0]["type"], "panic");
  EXPECT_EQ(ev["exception"]["values"][0]["value"], "panic at " + location + " (payload: str)");
  EXPECT_EQ(ev["tags"], json({{"orvek_scrubbed", "1"}, {"location", location}}));

  ASSERT_EQ(analytics.count("POST", "/capture/"), 1u);
  const json batch = analytics.requests()[0].json()["batch"];
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0]["event"], "app_crash");
  EXPECT_EQ(batch[0]["properties"]["kind"], "panic");
  EXPECT_EQ(batch[0]["properties"]["reason"], "str");
  EXPECT_EQ(crash.requests()[0].body.find("user's words"), std::string::npos);
}

TEST_F(FatalDeathTest, UncaughtExceptionReachesTheHandler) {
  EXPECT_DEATH(
      {
        unsetenv("SENTRY_DSN");
        install_crash_panic_hook();
        install_terminate_bridge();
        throws_through_noexcept();
      },
      // The default handler, which the hook replaced, runs last and prints locally.
      "fatal error at src/telemetry/fatal.cpp:[0-9]+:[0-9]+: private text");
}

}  // namespace
}  // namespace orvek::telemetry
