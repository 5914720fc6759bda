#include "src/platform/url_opener.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/temp_dir.hpp"

namespace orvek::platform {
namespace {

// A stand-in xdg-open on PATH that records its arguments, one a line, and exits with $FAKE_XDG_EXIT.
class XdgUrlOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto script = dir_ / "xdg-open";
    testing::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$FAKE_XDG_OUT\"\nexit \"${FAKE_XDG_EXIT:-0}\"\n");
    ::chmod(script.c_str(), 0755);
    ::setenv("PATH", (dir_.path().string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("FAKE_XDG_OUT", (dir_ / "args").c_str(), 1);
  }
  testing::TempDir dir_;
};

TEST_F(XdgUrlOpenerTest, TheAddressArrivesWholeAsOneArgument) {
  const std::string url = "http://127.0.0.1:5/a?x=1&y=2 3;echo $HOME|'\"`id`";
  XdgUrlOpener opener;
  ASSERT_TRUE(opener.open_url(url));
  EXPECT_EQ(testing::read_file(dir_ / "args"), "1\n" + url + "\n");
}

TEST_F(XdgUrlOpenerTest, FailuresAreReported) {
  XdgUrlOpener opener;
  ::setenv("FAKE_XDG_EXIT", "3", 1);
  auto failed = opener.open_url("https://example.org/");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "the browser did not start (exit 3)");

  ::setenv("PATH", (dir_.path() / "empty").c_str(), 1);
  auto missing = opener.open_url("https://example.org/");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "could not launch the browser");
  EXPECT_TRUE(missing.error().cause);
}

TEST_F(XdgUrlOpenerTest, AnOpenerStillRunningAfterTheWaitCountsAsOpenedAndIsReapedLater) {
  // Without a desktop environment xdg-open runs the browser in the foreground until the browser ends.
  const auto script = dir_ / "xdg-open";
  testing::write_file(script, "#!/bin/sh\necho $$ > \"$FAKE_XDG_PID\"\n"
                              "while [ ! -e \"$FAKE_XDG_GATE\" ]; do sleep 0.02; done\n");
  ::chmod(script.c_str(), 0755);
  ::setenv("FAKE_XDG_PID", (dir_ / "pid").c_str(), 1);
  ::setenv("FAKE_XDG_GATE", (dir_ / "gate").c_str(), 1);
  std::mutex mu;
  std::condition_variable cv;
  bool returned = false;
  // Ends the opener in any case, so a wait that is not bounded shows as a failure rather than a hang.
  std::thread backstop([&] {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return returned; });
    testing::write_file(dir_ / "gate", "");
  });

  XdgUrlOpener opener(std::chrono::milliseconds(100));
  auto opened = opener.open_url("https://example.org/");
  const bool gate_open = std::filesystem::exists(dir_ / "gate");
  {
    std::lock_guard lock(mu);
    returned = true;
  }
  cv.notify_all();
  backstop.join();
  EXPECT_TRUE(opened);
  EXPECT_FALSE(gate_open) << "open_url waited until the opener ended";

  // The opener is reaped once it ends: no zombie stays behind.
  const pid_t pid = std::stoi(testing::read_file(dir_ / "pid"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(::kill(pid, 0), 0) << "the opener was not reaped";
}

TEST(XdgUrlOpenerWait, IsTwoSecondsByDefault) { EXPECT_EQ(XdgUrlOpener().wait(), std::chrono::seconds(2)); }

}  // namespace
}  // namespace orvek::platform
