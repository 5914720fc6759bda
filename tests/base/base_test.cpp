/*
 * Checks the base library's thread naming, exception guards, log capture and formatting, level
 * parsing, error chains and manual clock, and the XDG data path. Tests that check log records
 * create a log::Capture before the logging code runs and search it afterwards. Work on another
 * thread is joined before its results are read, so the plain variables captured by reference need
 * no lock.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ios>
#include <new>
#include <stdexcept>
#include <thread>

#include "livecore/clock.hpp"
#include "livecore/error.hpp"
#include "livecore/guard.hpp"
#include "livecore/log.hpp"
#include "livecore/thread_name.hpp"
#include "src/platform/path_service.hpp"

namespace {

using namespace livecore;

TEST(ThreadName, LongNamesAreCutTo15Bytes) {
  std::string seen;
  auto t = spawn_named("orvek-wasapi-loopback", [&] { seen = current_thread_name(); });
  t.join();
  // The name has 21 bytes; the first 15 remain because Linux allows 16 with the terminating zero.
  EXPECT_EQ(seen, "orvek-wasapi-lo");
  auto u = spawn_named("orvek-core", [&] { seen = current_thread_name(); });
  u.join();
  EXPECT_EQ(seen, "orvek-core");
}

TEST(Guard, ALoopGoesOnLoggingEachKindOnceAndAOneShotJobReportsItsFailure) {
  log::Capture cap;
  int passes = 0;
  std::optional<std::string> job_error;
  auto t = spawn_named("orvek-guarded", [&] {
    LoopGuard guard("test loop");
    // Three kinds: the same type with two texts, and one that is no std::exception.
    const int thrown[] = {1, 2, 1, 2, 3, 1};
    // Kinds 1 and 2 come back after another kind has been logged, so this also shows that the
    // guard remembers more than the latest failure.
    for (int kind : thrown) {
      const bool returned = guard.pass([&] {
        ++passes;
        if (kind == 1) throw std::runtime_error("disk full");
        if (kind == 2) throw 42;
        throw std::runtime_error("no such process");
      });
      EXPECT_FALSE(returned);
    }
    EXPECT_TRUE(guard.pass([] {}));
    job_error = run_guarded("test job", [] { throw std::ios_base::failure("error reading the file"); });
    throw std::logic_error("left the thread");  // spawn_named's own guard takes it
  });
  t.join();
  EXPECT_EQ(passes, 6);
  const auto lines = cap.find("exception escaped", "livecore::guard");
  // Six failing passes give three records, one per kind; run_guarded adds the fourth and the
  // thread's own guard the fifth. The pass that returns normally adds none.
  ASSERT_EQ(lines.size(), 5u);
  for (const auto& line : lines) EXPECT_EQ(line.field("thread"), "orvek-guarded");
  EXPECT_EQ(lines[0].field("entry"), "test loop");
  EXPECT_EQ(lines[0].field("error"), "disk full");
  EXPECT_EQ(lines[1].field("error"), "exception of type int");
  EXPECT_EQ(lines[2].field("error"), "no such process");
  EXPECT_EQ(lines[3].field("entry"), "test job");
  EXPECT_EQ(lines[4].field("entry"), "orvek-guarded");
  EXPECT_EQ(lines[4].field("error"), "left the thread");
  ASSERT_TRUE(job_error.has_value());
  // Only part of the text is compared, since the standard library may add its own error-code text
  // to what().
  EXPECT_NE(job_error->find("error reading the file"), std::string::npos) << *job_error;

  EXPECT_EQ(run_guarded("test job", [] {}), std::nullopt);
  // The lambda needs its explicit int return type: a body that only throws would be deduced as
  // void and could not match the fallback's type.
  EXPECT_EQ(run_guarded_or(-1, "test callback", []() -> int { throw std::bad_alloc(); }), -1);
  EXPECT_EQ(run_guarded_or(-1, "test callback", [] { return 7; }), 7);
  // A bare std::thread calls std::terminate when an exception leaves its function, so the wrapper
  // has to catch it inside the thread.
  std::thread(guarded("test thread", [] { throw std::runtime_error("from a plain thread"); })).join();
  EXPECT_EQ(cap.find("exception escaped", "livecore::guard").back().field("error"), "from a plain thread");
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
  // Only the value with a space gets quotes; the number and the single word stay bare.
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
  // The chain runs from the outermost message to the cause, joined by a colon. The words appear
  // twice because the context text repeats the cause.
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
