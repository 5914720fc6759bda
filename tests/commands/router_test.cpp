// The router on the headless shell: exact names, argument refusals, sync and async answers, and the commands
// answered in the router's own folder.

#include <gtest/gtest.h>

#include <thread>

#include "fixture.hpp"
#include "livecore/log.hpp"
#include "src/audio/mic.hpp"
#include "src/overlay/regions.hpp"

namespace orvek::commands {
namespace {

using testing::AppFixture;
using testing::ok;
using testing::refused;

TEST(Router, NamesMatchExactlyAndUnknownNamesAreNotFound) {
  AppFixture f;
  for (std::string name : {"Request_microphone_permission", "request_microphone_permission ", "REQUEST", "",
                           "window.set_size", "get_me\t"}) {
    EXPECT_EQ(f.call(name), refused("Command " + name + " not found")) << name;
  }
  EXPECT_EQ(f.call("request_microphone_permission"), ok("null"));
  // The router itself reports the name as not handled and answers nothing.
  auto reply = std::make_shared<shell::Reply>([](bool, std::string) {});
  EXPECT_FALSE(f.router->invoke_handler({"Get_me", "{}", "main", reply}));
  EXPECT_FALSE(reply->answered());
}

TEST(Router, ArgumentRefusalsComeBeforeTheBody) {
  AppFixture f;
  EXPECT_EQ(f.call("set_overlay_opacity", R"({"opacity":0.85})"),
            refused("invalid args `opacity` for command `set_overlay_opacity`: invalid type: floating point "
                    "`0.85`, expected u32"));
  EXPECT_EQ(f.call("set_overlay_opacity", R"({"opacity":85})"), ok("null"));
  // An asynchronous command reads its arguments in its task and refuses from there.
  EXPECT_EQ(f.call("history_get", "{}"),
            refused("invalid args `id` for command `history_get`: command history_get missing required key id"));
  EXPECT_EQ(f.call("set_input_device", "not json"),
            refused("command set_input_device expected a value for key device but the IPC call used a bytes "
                    "payload"));
}

TEST(Router, AsyncAndBlockingCallsAnswerFromTheirOwnThreads) {
  AppFixture f;
  // Many overlapping calls of asynchronous and blocking commands are each answered once.
  std::vector<std::future<shell::HeadlessShell::Answer>> answers;
  for (int i = 0; i < 20; ++i) {
    answers.push_back(f.shell->invoke(i % 2 ? "history_get" : "auth_providers", R"({"id":"m1"})"));
  }
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(a.get().text.size() > 0);
  }
}

TEST(Router, SixSmallCommands) {
  AppFixture f;
  EXPECT_EQ(f.call("request_microphone_permission", R"({"x":1})"), ok("null"));
  EXPECT_TRUE(f.shell->events().empty());

  livecore::log::Capture capture;
  EXPECT_EQ(f.call("set_overlay_opacity", R"({"opacity":85})"), ok("null"));
  auto records = capture.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().target, "orvek_desktop_lib");
  EXPECT_EQ(records.back().message, "overlay opacity");
  EXPECT_EQ(records.back().level, livecore::log::Level::Debug);
  EXPECT_EQ(records.back().field("opacity"), "85");

  overlay::force_interactive.store(true);
  EXPECT_EQ(f.call("overlay_interactive"), ok("true"));
  overlay::force_interactive.store(false);
  EXPECT_EQ(f.call("overlay_interactive"), ok("false"));

  EXPECT_EQ(f.call("audio_test_stop"), ok("null"));  // also when no sound test runs

  EXPECT_EQ(f.call("set_input_device", R"({"device":"USB Mic"})"), ok("null"));
  EXPECT_EQ(audio::preferred_mic(), "USB Mic");
  EXPECT_EQ(f.call("set_input_device", R"({"device":""})"), ok("null"));
  EXPECT_EQ(audio::preferred_mic(), std::nullopt);
}

TEST(Router, GoogleSignInAvailableOnlyWithIdAndSecret) {
  struct Case {
    std::string id, secret, answer;
  };
  for (const auto& c : {Case{"", "", "false"}, Case{"id", "", "false"}, Case{"", "secret", "false"},
                        Case{"id", "secret", "true"}}) {
    AppFixture f(std::make_shared<shell::HeadlessShell>(), false);
    auto state = std::make_shared<app::AppState>();
    state->google_client_id = c.id;
    state->google_client_secret = c.secret;
    f.app->manage(state);
    EXPECT_EQ(f.call("auth_google_available"), ok(c.answer)) << c.id << "/" << c.secret;
  }
}

}  // namespace
}  // namespace orvek::commands
