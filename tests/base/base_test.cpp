#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "livecore/clock.hpp"
#include "livecore/error.hpp"
#include "livecore/log.hpp"
#include "livecore/thread_name.hpp"
#include "src/platform/path_service.hpp"

namespace {

using namespace livecore;

TEST(ThreadName, LongNamesAreCutTo15Bytes) {
  std::string seen;
  auto t = spawn_named("orvek-wasapi-loopback", [&] { seen = current_thread_name(); });
  t.join();
  EXPECT_EQ(seen, "orvek-wasapi-lo");
  auto u = spawn_named("orvek-core", [&] { seen = current_thread_name(); });
  u.join();
  EXPECT_EQ(seen, "orvek-core");
}

TEST(Log, CaptureSeesRecordsFromEveryThreadWithFields) {
  log::Capture cap;
  std::thread([] { log::warn("livecore::ws", "outbound full, dropping frame", {{"count", 3}, {"ok", true}}); }).join();
  log::debug("orvek_desktop_lib::history", "below the filter still captured");
  auto hits = cap.find("outbound full, dropping frame", "livecore::ws");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].level, log::Level::Warn);
  EXPECT_EQ(hits[0].field("count"), "3");
  EXPECT_EQ(hits[0].field("ok"), "true");
  EXPECT_EQ(cap.count("below the filter still captured"), 1u);
}

TEST(Log, LineFormatQuotesOnlyWhatNeedsIt) {
  log::Record r{log::Level::Info, "t", "history db unavailable", {{"error", "disk full"}, {"secs", 1.5}, {"code", "x"}}};
  EXPECT_EQ(log::format_line(r), "history db unavailable error=\"disk full\" secs=1.5 code=x");
}

TEST(Log, ParseLevel) {
  EXPECT_EQ(log::parse_level("WARN"), log::Level::Warn);
  EXPECT_EQ(log::parse_level("debug"), log::Level::Debug);
  EXPECT_FALSE(log::parse_level("loud").has_value());
}

TEST(Error, ContextKeepsCauseAndKind) {
  Error base("rate limited", "rate_limited");
  Error outer = base.context("GET /me: rate limited");
  EXPECT_EQ(outer.message, "GET /me: rate limited");
  EXPECT_TRUE(outer.has_kind("rate_limited"));
  EXPECT_EQ(outer.chain(), "GET /me: rate limited: rate limited");
  Result<int> r = fail("nope");
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "nope");
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock c;
  auto t0 = c.now();
  c.advance(std::chrono::milliseconds(350));
  EXPECT_EQ(c.now() - t0, std::chrono::milliseconds(350));
}

TEST(PathService, XdgDataHomeWins) {
  ::setenv("XDG_DATA_HOME", "/tmp/xdg-test", 1);
  auto p = orvek::platform::XdgPathService().app_data_dir();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->string(), "/tmp/xdg-test/app.orvek.desktop");
}

}  // namespace
