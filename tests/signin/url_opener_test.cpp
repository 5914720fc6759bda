#include "src/platform/url_opener.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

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

}  // namespace
}  // namespace orvek::platform
