// The router on the headless shell: exact names, argument refusals, sync and async answers, and the commands
// answered in the router's own folder.

#include <gtest/gtest.h>

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "fixture.hpp"
#include "livecore/log.hpp"
#include "src/platform/credential_store.hpp"
#include "support/fake_rest_service.hpp"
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
  // Arguments nested past the JSON reader's limit are refused as a whole.
  EXPECT_EQ(f.call("report_error", R"({"kind":"x","props":)" + std::string(100, '[') + std::string(100, ']') + "}"),
            refused("invalid args `kind` for command `report_error`: JSON nested deeper than 64 levels"));
}

TEST(Router, AsyncAndBlockingCallsAnswerFromTheirOwnThreads) {
  AppFixture f;
  // Commands on local data, commands that wait on the service and the sign-ins each have threads of their own.
  struct Case {
    std::string command, thread;
  };
  for (const auto& c : {Case{"history_list", "orvek-local"}, Case{"history_get", "orvek-local"},
                        Case{"support_diagnostics", "orvek-local"}, Case{"byok_list", "orvek-service"},
                        Case{"get_me", "orvek-service"}, Case{"files_list", "orvek-service"},
                        Case{"auth_providers", "orvek-signin"}}) {
    auto answer = f.shell->invoke(c.command, R"({"id":"m1","presetId":"p1"})");
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.command;
    EXPECT_EQ(answer.get().thread, c.thread) << c.command;
  }

  // Many overlapping calls of asynchronous and blocking commands are each answered once, each with its own
  // meeting.
  for (std::string id : {"m1", "m2"}) ASSERT_TRUE(history::history_begin_meeting(*f.state->history, id, "en", "ru", id));
  std::vector<std::pair<std::string, std::future<shell::HeadlessShell::Answer>>> answers;
  for (int i = 0; i < 30; ++i) {
    const std::string id = i % 3 == 0 ? "m1" : "m2";
    answers.emplace_back(i % 3 == 2 ? "" : id,
                         f.shell->invoke(i % 3 == 2 ? "auth_providers" : "history_get", R"({"id":")" + id + R"("})"));
  }
  for (auto& [id, a] : answers) {
    ASSERT_EQ(a.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto answer = a.get();
    ASSERT_TRUE(answer.ok) << answer.text;
    if (id.empty()) {
      EXPECT_EQ(answer.text, R"({"google":false,"apple":false})");
    } else {
      EXPECT_NE(answer.text.find(R"("id":")" + id + '"'), std::string::npos) << id << ": " << answer.text;
      EXPECT_NE(answer.text.find(R"("presetName":")" + id + '"'), std::string::npos) << id << ": " << answer.text;
    }
  }
}

TEST(Router, ASlowServiceAndWaitingSignInsHoldUpNoOtherCommand) {
  AppFixture f;
  orvek::testing::FakeRestService svc;
  // The service takes a minute over its own-key list (until it stops, at the end of the test).
  auto slow = orvek::testing::Reply::json(200, nlohmann::json{{"keys", nlohmann::json::array()}});
  slow.delay = std::chrono::seconds(60);
  svc.on("GET", "/byok/keys", slow);
  svc.on("GET", "/auth/providers", orvek::testing::Reply::json(200, {{"google", true}, {"apple_desktop", true}}));
  auto credentials = std::make_shared<platform::MemoryCredentialStore>();
  credentials->put(api::kTokensService, api::kTokensAccount, api::Tokens{"a", "r"}.to_json());
  f.state->api = std::make_shared<api::ApiClient>(svc.base_url(), credentials);
  f.state->api_base = svc.base_url();

  // More waiting service calls and browser sign-ins than a fixed pool of four holds.
  constexpr std::size_t kHeld = 6;
  std::vector<std::future<shell::HeadlessShell::Answer>> held;
  for (std::size_t i = 0; i < kHeld; ++i) held.push_back(f.shell->invoke("byok_list"));
  for (std::size_t i = 0; i < kHeld; ++i) held.push_back(f.shell->invoke("auth_apple"));
  ASSERT_TRUE(svc.wait_for_requests(4));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (f.shell->opened_urls().size() < kHeld && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Every sign-in has opened the browser and waits there.
  EXPECT_EQ(f.shell->opened_urls().size(), kHeld);

  // Local commands and the sign-in methods on offer still answer.
  EXPECT_EQ(f.call("history_list"), ok("[]"));
  EXPECT_EQ(f.call("history_search", R"({"q":"x"})"), ok("[]"));
  EXPECT_EQ(f.call("auth_providers"), ok(R"({"google":false,"apple":true})"));

  // The user gives up every sign-in in the browser; the service ends its slow answers as it stops.
  for (const auto& url : f.shell->opened_urls()) {
    const auto port = url.substr(url.rfind('=') + 1);
    httplib::Client browser("127.0.0.1", std::stoi(port));
    browser.Get("/?error=access_denied");
  }
  for (std::size_t i = kHeld; i < held.size(); ++i) {
    ASSERT_EQ(held[i].wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(held[i].get(), refused("sign-in was cancelled in the browser"));
  }
}

TEST(Router, RefusalsAndLogsQuoteAtMost200CharactersOfWhatAPageSent) {
  AppFixture f;
  const std::string huge = "\u00e9" + std::string(1024 * 1024, 'x');
  const std::string cut = "\u00e9" + std::string(199, 'x');
  EXPECT_EQ(f.call(huge), refused("Command " + cut + " not found"));
  EXPECT_EQ(f.call("set_overlay_opacity", nlohmann::json{{"opacity", huge}}.dump()),
            refused("invalid args `opacity` for command `set_overlay_opacity`: invalid type: string \"" + cut +
                    "\", expected u32"));
  EXPECT_EQ(f.call("set_feature", nlohmann::json{{"name", huge}, {"on", true}}.dump()),
            refused("unknown feature " + cut));
  EXPECT_EQ(f.call("byok_delete_key", nlohmann::json{{"provider", huge}}.dump()), refused("unknown provider " + cut));
  livecore::log::Capture logs;
  EXPECT_EQ(f.call("set_input_device", nlohmann::json{{"device", huge}}.dump()), ok("null"));
  const auto logged = logs.find("preferred microphone");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("device"), cut);
  EXPECT_EQ(f.call("set_input_device", R"({"device":""})"), ok("null"));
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

// Before start-up has handed the state over, the commands that never refuse answer as an application with
// default settings and no session would: the readers their defaults, the stops nothing.
TEST(Router, CommandsThatNeverRefuseAnswerBeforeTheStateIsHandedOver) {
  AppFixture early(std::make_shared<shell::HeadlessShell>(), false);
  AppFixture ready;  // default settings, no session
  auto answer_of = [&](const std::string& command) {
    auto a = ready.call(command);
    EXPECT_TRUE(a.ok) << command << ": " << a.text;
    return a.text;
  };
  struct Case {
    std::string command, args, answer;
  };
  const Case cases[] = {
      {"regenerate", R"({"id":"s1","mode":"shorter"})", "null"},
      {"stop_session", "{}", "null"},
      {"pause_session", "{}", "null"},
      {"resume_session", "{}", "null"},
      {"request_suggestion", R"({"hint":"price"})", "null"},
      {"auth_logout", "{}", "null"},
      {"report_error", R"({"kind":"render"})", "null"},
      {"track_upgrade_clicked", R"({"surface":"banner"})", "null"},
      {"set_input_device", R"({"device":""})", "null"},
      {"audio_test_stop", "{}", "null"},
      {"set_overlay_opacity", R"({"opacity":85})", "null"},
      {"overlay_set_regions", R"({"rects":[]})", "null"},
      {"request_microphone_permission", "{}", "null"},
      {"engine_state", "{}", R"("idle")"},
      {"get_settings", "{}", answer_of("get_settings")},
      {"stt_status", "{}", answer_of("stt_status")},
      {"models_status", "{}", answer_of("models_status")},
      {"overlay_interactive", "{}", "false"},
      {"auth_google_available", "{}", "false"},
      {"permissions_status", "{}", answer_of("permissions_status")},
  };
  for (const auto& c : cases) EXPECT_EQ(early.call(c.command, c.args), ok(c.answer)) << c.command;
  // Nothing was stopped, paused or shown.
  EXPECT_TRUE(early.shell->events().empty());
  EXPECT_TRUE(early.shell->tray_titles().empty());
  // The others still wait for the state.
  EXPECT_EQ(early.call("set_feature", R"({"name":"transcript","on":true})"),
            refused("the application is still starting"));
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
