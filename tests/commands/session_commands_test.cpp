// Starting a meeting from the page, the permission report and the device list, through the router: the start
// against the application made by `setup_app` with a real engine and the fake service, the others on the
// headless fixture with an in-memory sound system.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "session/session_harness.hpp"
#include "support/fake_audio_backend.hpp"

namespace orvek::commands {
namespace {

using nlohmann::json;
using orvek::testing::Reply;
using testing::ok;
using testing::refused;

struct StartSession : ::testing::Test, orvek::testing::SessionHarness {
  std::shared_ptr<Router> router;

  void SetUp() override {
    start();
    CommandEnv env;
    env.app = app;
    router = std::make_shared<Router>(std::move(env));
    shell->set_command_handler(Router::handler(router));
  }
  void TearDown() override {
    shell->set_command_handler({});
    router.reset();
  }

  // Waits until the meeting end has let go of the handle; the router holds it too.
  bool meeting_ended() {
    return orvek::testing::eventually([&] { return app.use_count() <= 2; });
  }

  shell::HeadlessShell::Answer call(const std::string& command, const std::string& args = "{}") {
    auto answer = shell->invoke(command, args);
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {false, "<no answer>"};
    return answer.get();
  }

  // Starts with the arguments, checks what the service was asked for, and ends the meeting again.
  json start_and_stop(const std::string& args) {
    const auto before = service.rest().count("POST", "/meetings");
    EXPECT_EQ(call("start_session", args), ok("null")) << args;
    EXPECT_EQ(service.rest().count("POST", "/meetings"), before + 1);
    const json sent = service.rest().requests("POST", "/meetings").back().json();
    EXPECT_EQ(call("stop_session"), ok("null"));
    EXPECT_TRUE(meeting_ended());
    return sent;
  }
};

TEST_F(StartSession, ArgumentsReachTheMeetingStart) {
  EXPECT_EQ(call("start_session"),
            refused("invalid args `targetLang` for command `start_session`: "
                    "command start_session missing required key targetLang"));
  EXPECT_EQ(service.rest().count("POST", "/meetings"), 0u);

  // Absent, null and empty all leave the choice of language to recognition.
  for (const char* args : {R"({"targetLang":"en"})", R"({"targetLang":"en","sourceLang":null})",
                           R"({"targetLang":"en","sourceLang":""})"}) {
    const json sent = start_and_stop(args);
    EXPECT_FALSE(sent.contains("source_lang")) << args;
    EXPECT_FALSE(sent.contains("preset_id")) << args;
    EXPECT_EQ(sent["target_lang"], "en");
  }
  EXPECT_EQ(start_and_stop(R"({"targetLang":"ru","sourceLang":"fr"})")["source_lang"], "fr");
}

TEST_F(StartSession, SecondStartIsRefused) {
  EXPECT_EQ(call("start_session", R"({"targetLang":"en"})"), ok("null"));
  EXPECT_EQ(call("start_session", R"({"targetLang":"de"})"), refused("already running"));
  EXPECT_EQ(service.rest().count("POST", "/meetings"), 1u);
  EXPECT_EQ(call("stop_session"), ok("null"));
  EXPECT_TRUE(meeting_ended());
}

TEST_F(StartSession, MeetingsCarryTheCachedPresetName) {
  service.rest().on("GET", "/presets", Reply::json(200, json::array({{{"id", "pa"}, {"name", "Alpha"}}})));
  ASSERT_TRUE(call("presets_list").ok);
  service.rest().on("PUT", "/presets/pa", Reply::json(200, {{"id", "pa"}, {"name", "Alpha 2"}}));
  ASSERT_TRUE(call("presets_save", R"({"preset":{"id":"pa","name":"Alpha 2"}})").ok);
  service.rest().on("DELETE", "/presets/pa", Reply::empty());
  ASSERT_EQ(call("presets_delete", R"({"id":"pa"})"), ok("null"));

  EXPECT_EQ(start_and_stop(R"({"targetLang":"en","presetId":"pa"})")["preset_id"], "pa");
  EXPECT_EQ(rows("SELECT preset_name FROM meetings"), (std::vector<std::vector<std::string>>{{"Alpha 2"}}));
}

// ---- permissions and devices

struct Devices : ::testing::Test {
  std::shared_ptr<orvek::testing::FakeAudioBackend> audio = std::make_shared<orvek::testing::FakeAudioBackend>();
  testing::AppFixture f;

  void SetUp() override {
    f.app->set_audio_backend(audio);
    f.state->telemetry = std::make_shared<telemetry::Telemetry>("http://127.0.0.1:9/capture/", "key", "anon-1", true,
                                                                telemetry::TelemetryOptions{});
  }
};

TEST_F(Devices, PermissionsAreGrantedAndRecordedOncePerRun) {
  const auto both_granted = ok(R"({"microphone":"granted","systemAudio":"granted"})");
  EXPECT_EQ(f.call("permissions_status"), both_granted);
  EXPECT_EQ(f.call("permissions_status"), both_granted);
  const auto records = f.state->telemetry->pending_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["event"], "permission_granted");
  EXPECT_EQ(records[0]["properties"]["kind"], "mic");
  EXPECT_EQ(records[0]["properties"]["granted"], true);
  EXPECT_EQ(records[1]["properties"]["kind"], "system_audio");
}

TEST_F(Devices, DeviceListByName) {
  const platform::StreamConfig config{48000, 1};
  audio->add_input("alsa.1", std::string("USB Mic"), config);
  audio->add_input("alsa.2", std::nullopt, config);  // a name that cannot be read
  audio->add_input("alsa.3", std::string("USB Mic"), config);
  audio->add_output("out.1", std::string("Speakers"), config);
  audio->set_default_output(std::string("out.1"));
  EXPECT_EQ(f.call("list_audio_devices"),
            ok(R"({"inputs":[{"id":"USB Mic","name":"USB Mic","default":false,"isDefault":false},)"
               R"({"id":"USB Mic","name":"USB Mic","default":false,"isDefault":false}],)"
               R"("outputs":[{"id":"Speakers","name":"Speakers","default":true,"isDefault":true}]})"));
  audio->set_default_input(std::string("alsa.1"));
  const auto inputs = json::parse(f.call("list_audio_devices").text)["inputs"];
  EXPECT_EQ(inputs[0]["default"], true);
  EXPECT_EQ(inputs[1]["isDefault"], true);

  audio->fail_output_enumeration(std::string("gone"));
  EXPECT_EQ(f.call("list_audio_devices"), refused("output devices"));
  audio->fail_input_enumeration(std::string("gone"));
  EXPECT_EQ(f.call("list_audio_devices"), refused("input devices"));
}

}  // namespace
}  // namespace orvek::commands
