// The shell's synchronous command bodies through the router, against the application state on the headless
// shell with its settings file in a temporary folder.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "src/api/client.hpp"
#include "src/api/provider_keys.hpp"
#include "src/api/device_name.hpp"
#include "src/history/history.hpp"
#include "src/overlay/regions.hpp"
#include "src/platform/credential_store.hpp"
#include "src/platform/platform_constants.hpp"
#include "src/settings/settings_store.hpp"
#include "support/fake_ws_service.hpp"
#include "support/temp_dir.hpp"

namespace orvek::commands {
namespace {

using nlohmann::json;
using orvek::testing::read_file;
using orvek::testing::TempDir;
using orvek::testing::write_file;
using testing::ok;
using testing::refused;

// An application whose settings live in a temporary folder, with analytics that queue (nothing is sent), an
// in-memory history and credential store, and a service client that is signed out.
struct Bodies : ::testing::Test {
  // Declared first and so destroyed last: the application in f is gone before the folder that
  // holds its settings file.
  TempDir dir;
  // The application and the service client are given this same object, so a test can put keys in
  // directly and see what a command removed.
  std::shared_ptr<platform::MemoryCredentialStore> credentials = std::make_shared<platform::MemoryCredentialStore>();
  // Created in SetUp and not here, because the shell it is built on needs the folder's path first.
  std::unique_ptr<testing::AppFixture> f;

  // The shell has to know its paths before the application is built on it. The state's services
  // are then replaced before a test makes its first call, so no command runs against the ones the
  // fixture came with.
  void SetUp() override {
    shell::HeadlessShell::Options options;
    options.paths = std::make_shared<platform::FixedPathService>(dir.path());
    auto headless = std::make_shared<shell::HeadlessShell>(options);
    f = std::make_unique<testing::AppFixture>(headless);
    f->app->set_credential_store(credentials);
    // A new client for each test, so the first pending record a test finds is one that it caused
    // itself.
    f->state->telemetry =
        std::make_shared<telemetry::Telemetry>("http://127.0.0.1:9/capture/", "key", "anon-1", true,
                                               telemetry::TelemetryOptions{});
    f->state->history = *history::history_open_in_memory();
    f->state->api = std::make_shared<api::ApiClient>("http://127.0.0.1:9", credentials);
  }

  // The record as a page sees it, from the running application. Comparing it with stored_settings
  // shows whether memory and file agree; an unset rectangle is null here but has no key in the
  // file.
  json settings() { return json::parse(f->call("get_settings").text); }
  // Reads the file itself, so something must have been saved before. at() throws if the record is
  // not under "settings".
  json stored_settings() { return json::parse(read_file(dir / "settings.json")).at("settings"); }
  // Saving fails from now on: the settings file's place is taken by a folder that is not empty.
  void block_settings_file() {
    // The file has to go first, since create_directories cannot make a folder where a file is. If
    // nothing has been saved yet, remove just returns false.
    std::filesystem::remove(dir / "settings.json");
    std::filesystem::create_directories(dir / "settings.json" / "x");
  }
  // In the order they were emitted, so back() is the latest since the last clear_events.
  std::vector<std::string> payloads(std::string_view event) { return f->shell->payloads(event); }
};

TEST_F(Bodies, FeatureSwitches) {
  EXPECT_EQ(f->call("set_feature", R"({"name":"prompterAuto","on":false})"),
            ok(R"({"transcript":true,"translation":true,"prompter":true,"prompterAuto":false,"recording":true})"));
  // prompterAuto is still false in this answer: each call changes one switch and answers with the
  // whole set.
  EXPECT_EQ(f->call("set_feature", R"({"name":"recording","on":false})"),
            ok(R"({"transcript":true,"translation":true,"prompter":true,"prompterAuto":false,"recording":false})"));
  EXPECT_EQ(stored_settings()["features"]["recording"], false);
  EXPECT_EQ(payloads("features").back(),
            R"({"transcript":true,"translation":true,"prompter":true,"prompterAuto":false,"recording":false})");
  // Names are matched exactly: a capital letter, a trailing space or an underscore spelling is
  // refused, and the refusal repeats the name as it was sent.
  for (std::string name : {"Transcript", "transcript ", "prompter_auto", ""}) {
    EXPECT_EQ(f->call("set_feature", json{{"name", name}, {"on", true}}.dump()), refused("unknown feature " + name));
  }
  // Refused while the arguments are read, before the switch is touched, so transcript is still
  // true below.
  EXPECT_EQ(f->call("set_feature", R"({"name":"transcript","on":"yes"})").ok, false);
  EXPECT_EQ(settings()["features"]["transcript"], true);
}

TEST_F(Bodies, SetSettingsSavesEmitsAndAppliesChanges) {
  // The command takes a whole record, so the test edits a copy of the current one and sends
  // everything back.
  auto next = settings();
  next["autostart"] = true;
  // Drops earlier events, so the counts below belong to the next call alone.
  f->shell->clear_events();
  EXPECT_EQ(f->call("set_settings", json{{"settings", next}}.dump()), ok("null"));
  EXPECT_EQ(payloads("overlay_settings").size(), 1u);
  EXPECT_EQ(payloads("features").size(), 1u);  // no switch changed: no second "features"
  EXPECT_EQ(stored_settings()["autostart"], true);

  next["features"]["translation"] = false;
  f->shell->clear_events();
  EXPECT_EQ(f->call("set_settings", json{{"settings", next}}.dump()), ok("null"));
  // A save emits "features" once in any case, as the previous block shows, and a changed switch
  // adds the second.
  EXPECT_EQ(payloads("features").size(), 2u);
  EXPECT_EQ(settings(), next);
}

// The rectangles a page sends are bounded to the screen (the headless monitor: 1920 x 1080, less a panel of 40 rows
// at the bottom) before they are stored and announced: one partly on the monitor is moved and cut to its work area,
// one on no monitor is dropped (the window takes its default spot). One that lies on it is kept as sent, and one the
// page sends back as the store holds it stays as stored.
TEST_F(Bodies, SetSettingsBoundsNewOverlayRectanglesToTheScreen) {
  auto next = settings();
  // This one spans -40000 to 40400 on both axes (-40000 + 80400) and so covers the monitor. The
  // prompter's starts at 25536, beyond both 1920 and 1080, and touches nothing.
  next["overlay"]["bounds"] = {{"x", -40000}, {"y", -40000}, {"width", 80400}, {"height", 80400}};
  next["overlay"]["prompterBounds"] = {{"x", 25536}, {"y", 25536}, {"width", 32767}, {"height", 32767}};
  f->shell->clear_events();
  EXPECT_EQ(f->call("set_settings", json{{"settings", next}}.dump()), ok("null"));
  // The height is 1080 less the 40 rows of the panel.
  const json work_area = {{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1040}};
  EXPECT_EQ(settings()["overlay"]["bounds"], work_area);
  // A dropped rectangle reads as null through the command, but its key is left out of the file and
  // of the event.
  EXPECT_TRUE(settings()["overlay"]["prompterBounds"].is_null());
  EXPECT_EQ(stored_settings()["overlay"]["bounds"], work_area);
  EXPECT_FALSE(stored_settings()["overlay"].contains("prompterBounds"));
  ASSERT_EQ(payloads("overlay_settings").size(), 1u);
  const auto announced = json::parse(payloads("overlay_settings")[0]);
  EXPECT_EQ(announced["bounds"], work_area);
  EXPECT_FALSE(announced.contains("prompterBounds"));

  // Read again to pick up the bounded rectangle, so the new prompter rectangle is the one
  // difference sent.
  next = settings();
  // Ends at 740 across and 500 down, inside the 1920 x 1040 work area, so it must come back
  // unchanged.
  next["overlay"]["prompterBounds"] = {{"x", 100}, {"y", 200}, {"width", 640}, {"height", 300}};
  EXPECT_EQ(f->call("set_settings", json{{"settings", next}}.dump()), ok("null"));
  EXPECT_EQ(settings(), next);

  // Saved on a monitor that is not there now: the page's next save of the record keeps it for that monitor's return.
  f->state->settings.with([](settings::Settings& s) { s.overlay.bounds = settings::Bounds{3000, 100, 400, 300}; });
  // Read after the store was changed, so the record sent carries the same rectangle the store
  // holds. It starts at x 3000, past the monitor's 1920, and would be dropped if it counted as
  // new; the theme is the one real change.
  next = settings();
  next["overlay"]["theme"] = "light";
  EXPECT_EQ(f->call("set_settings", json{{"settings", next}}.dump()), ok("null"));
  EXPECT_EQ(settings(), next);
  EXPECT_EQ(stored_settings()["overlay"]["bounds"], (json{{"x", 3000}, {"y", 100}, {"width", 400}, {"height", 300}}));
}

TEST_F(Bodies, FailedSaveRestoresTheRecordAndTheUsageSwitch) {
  const auto before = settings();
  // Placed after the snapshot: from here the running record can change, but no save can succeed.
  block_settings_file();

  auto next = before;
  // The usage switch acts outside the record as well, on the telemetry client, so a rollback has
  // to undo both. The language is a plain field beside it.
  next["privacy"]["telemetry"] = false;
  next["languages"]["target"] = "de";
  auto answer = f->call("set_settings", json{{"settings", next}}.dump());
  EXPECT_FALSE(answer.ok);
  EXPECT_FALSE(answer.text.empty());
  EXPECT_EQ(settings(), before);
  EXPECT_TRUE(f->state->telemetry->enabled());
  // Nothing was announced, so pages do not show values that were then taken back. No earlier call
  // in this test emits this event, so an empty list is exact.
  EXPECT_TRUE(payloads("overlay_settings").empty());

  // The file is still blocked, and a single switch has to roll back just as the whole record does.
  answer = f->call("set_feature", R"({"name":"translation","on":false})");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(settings(), before);
}

TEST_F(Bodies, StealthIsRefusedOnLinuxAndNotLeftOn) {
  auto answer = f->call("set_stealth", R"({"enabled":true})");
  EXPECT_EQ(answer, refused(std::string(platform::kCaptureExclusionUnavailable)));
  EXPECT_EQ(settings()["overlay"]["stealth"], false);
  // The file is checked as well, so that the next start does not read stealth as on after a
  // refusal.
  EXPECT_EQ(stored_settings()["overlay"]["stealth"], false);
  ASSERT_FALSE(payloads("overlay_settings").empty());
  // The last event says false, which corrects a page that already shows the switch as on.
  EXPECT_EQ(json::parse(payloads("overlay_settings").back())["stealth"], false);
  // Switching it off works and is stored.
  EXPECT_EQ(f->call("set_stealth", R"({"enabled":false})"), ok("null"));
}

TEST_F(Bodies, RegionsAreStoredUnderTheCallingWindow) {
  // Gives another window its own list, so the check below can tell whether the command wrote to
  // the wrong one. These lists are reached through free functions and not through f.
  overlay::set_interactive_regions("overlay", {{1, 1, 1, 1}});
  // The last argument is the label of the calling window. The payload names no window, so the
  // label alone decides which list is replaced.
  EXPECT_EQ(f->call("overlay_set_regions", R"({"rects":[{"x":10,"y":20.5,"w":100,"h":30}]})", "prompter"), ok("null"));
  EXPECT_EQ(overlay::interactive_regions("prompter"), (std::vector<overlay::Rect>{{10, 20.5, 100, 30}}));
  EXPECT_EQ(overlay::interactive_regions("overlay"), (std::vector<overlay::Rect>{{1, 1, 1, 1}}));
  // A bad rectangle leaves the stored list as it was.
  EXPECT_FALSE(f->call("overlay_set_regions", R"({"rects":[{"x":"10","y":0,"w":1,"h":1}]})", "prompter").ok);
  EXPECT_EQ(overlay::interactive_regions("prompter"), (std::vector<overlay::Rect>{{10, 20.5, 100, 30}}));
}

TEST_F(Bodies, BoundsAreSavedFromTheCallingWindowAndResetClearsBoth) {
  auto windows = f->shell->windows();
  ASSERT_TRUE(windows->set_position("main", {40, 50}));
  ASSERT_TRUE(windows->set_size("main", {800, 600}));
  // Only the position is set; the 520 x 260 expected below is the size the headless prompter
  // window already has.
  ASSERT_TRUE(windows->set_position("prompter", {7, 8}));

  // The caller's label picks the field: main writes bounds, prompter writes prompterBounds. The
  // geometry comes from the window, as the payload is empty.
  EXPECT_EQ(f->call("save_overlay_bounds", "{}", "main"), ok("null"));
  EXPECT_EQ(settings()["overlay"]["bounds"], (json{{"x", 40}, {"y", 50}, {"width", 800}, {"height", 600}}));
  EXPECT_EQ(json::parse(payloads("overlay_settings").back())["bounds"],
            (json{{"height", 600}, {"width", 800}, {"x", 40}, {"y", 50}}));
  EXPECT_EQ(f->call("save_overlay_bounds", "{}", "prompter"), ok("null"));
  EXPECT_EQ(settings()["overlay"]["prompterBounds"], (json{{"x", 7}, {"y", 8}, {"width", 520}, {"height", 260}}));
  EXPECT_TRUE(stored_settings()["overlay"].contains("prompterBounds"));

  f->shell->clear_events();
  EXPECT_EQ(f->call("reset_overlay_layout"), ok("null"));
  EXPECT_TRUE(settings()["overlay"]["bounds"].is_null());
  EXPECT_TRUE(settings()["overlay"]["prompterBounds"].is_null());
  ASSERT_EQ(payloads("overlay_settings").size(), 1u);
  // Six fields is the count with both rectangles unset, so adding a field to this event changes
  // the number.
  EXPECT_EQ(json::parse(payloads("overlay_settings")[0]).size(), 6u);

  // Done last, because no later save in this test could succeed.
  block_settings_file();
  EXPECT_FALSE(f->call("save_overlay_bounds", "{}", "overlay").ok);
}

TEST_F(Bodies, StatusReaders) {
  f->state->paused.set(true);  // no session: the status name, not "paused"
  EXPECT_EQ(f->call("engine_state"), ok(R"("idle")"));
  // paused is still set from above, and without a session the status name goes on being reported.
  f->state->status.set(app::EngineStatus::Reconnecting);
  EXPECT_EQ(f->call("engine_state"), ok(R"("reconnecting")"));
  EXPECT_EQ(f->call("stt_status"),
            ok(R"({"mode":"auto","effective":"cloud","reason":"unsupported_build","supported":false,"appleSilicon":false,"ramBytes":0})"));
}

TEST_F(Bodies, LinksOnlyHttpAndNeverThroughAShell) {
  // A stand-in opener on PATH writes the argument it was given.
  const auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  const auto seen = dir / "opened.txt";
  // The script writes to a .tmp name and then renames it, so the wait below cannot find a
  // half-written file. printf '%s' adds no newline and interprets nothing in the argument.
  write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + seen.string() + ".tmp' && mv '" + seen.string() +
                                   ".tmp' '" + seen.string() + "'\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

  for (std::string url : {"HTTPS://example.com", "javascript:alert(1)", "file:///etc/passwd", "ftp://x", "", "https:/x"}) {
    EXPECT_EQ(f->call("open_external", json{{"url", url}}.dump()), refused("only http(s) links are opened")) << url;
  }
  // Has a space, &, $(...), |, ; and backticks, each of which a shell would act on. The link can
  // arrive whole as one argument only if no shell parses it.
  const std::string link = "https://example.com/a?b=1&c=$(touch x)|y;z`w`";
  EXPECT_EQ(f->call("open_external", json{{"url", link}}.dump()), ok("null"));
  // The command answers without waiting for the opener, so the file is polled for up to 200 x 20
  // ms, about four seconds.
  for (int i = 0; i < 200 && !std::filesystem::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(read_file(seen), link);
  setenv("PATH", old_path.c_str(), 1);
}

TEST_F(Bodies, SignOutClearsTokensKeysHistoryAndRenewsTheAnalyticsId) {
  f->state->api->api_store_tokens(api::Tokens{"access", "refresh"});
  ASSERT_TRUE(f->state->api->api_is_signed_in());
  // Each provider in the list gets a key, so the check after sign-out would notice one that was
  // left behind.
  for (auto provider : api::kByokProviders) ASSERT_TRUE(api::byok_keyring_set(*credentials, provider, "sk"));
  ASSERT_TRUE(history::history_begin_meeting(*f->state->history, "m1", "en", "ru", ""));

  for (int round = 0; round < 2; ++round) {  // the second time while signed out
    // Read at the start of each round, so the second sign-out must change the id again and not
    // keep the one from the first.
    const std::string before = f->state->telemetry->distinct_id();
    EXPECT_EQ(f->call("auth_logout"), ok("null"));
    EXPECT_FALSE(f->state->api->api_is_signed_in());
    for (auto provider : api::kByokProviders) EXPECT_FALSE(api::byok_keyring_has(*credentials, provider));
    EXPECT_TRUE(history::history_list_page(*f->state->history, std::nullopt, std::nullopt)->empty());
    EXPECT_NE(f->state->telemetry->distinct_id(), before);
    EXPECT_TRUE(f->state->telemetry->distinct_id().starts_with("anon-"));
    // The plan falls back to free along with the id. std::get throws if the property is not held
    // as a string.
    EXPECT_EQ(std::get<std::string>(f->state->telemetry->super_properties().at("plan")), "free");
  }
}

TEST_F(Bodies, RestartNeverAnswers) {
  auto answer = f->shell->invoke("restart_app");
  EXPECT_TRUE(f->shell->restart_requested());
  // A promise destroyed without a value makes its future ready with an error, so ready does not
  // mean answered. The time limit turns a handle that is still held into a failure instead of a
  // hang.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_THROW(answer.get(), std::future_error);  // the handle was dropped unused
}

TEST_F(Bodies, ReportsAndUpgradeClicksReachAnalytics) {
  EXPECT_EQ(f->call("track_upgrade_clicked", R"({"surface":"banner"})"), ok("null"));
  EXPECT_EQ(f->call("report_error", R"({"kind":"render","props":{"a":1}})"), ok("null"));
  auto pending = f->state->telemetry->pending_records();
  ASSERT_FALSE(pending.empty());
  // Records are listed oldest first, so the click comes before anything the error report may add.
  // For the report itself only the answer is checked.
  EXPECT_EQ(pending[0]["event"], "upgrade_clicked");
  EXPECT_EQ(pending[0]["properties"]["surface"], "banner");
}

TEST_F(Bodies, PermissionPageForSystemSoundTellsTheLinuxTruth) {
  // Three spellings of the same permission, and each must reach the same refusal.
  for (std::string kind : {"screenAudio", "systemAudio", "system_audio"}) {
    EXPECT_EQ(f->call("open_permission_settings", json{{"kind", kind}}.dump()),
              refused("Linux has no system-audio permission to open"));
  }
}

TEST_F(Bodies, SpeechModels) {
  auto list = json::parse(f->call("models_status").text);
  ASSERT_TRUE(list.is_array());
  ASSERT_FALSE(list.empty());
  // Taken from the list and not written out, so the test does not depend on which models are
  // offered.
  const std::string id = list[0]["id"];
  EXPECT_EQ(list[0]["downloaded"], false);
  EXPECT_EQ(f->call("models_delete", R"({"id":"nope"})"), refused("unknown model nope"));

  // The model in use is cleared from the state's slot when its file is deleted; another one stays.
  const std::filesystem::path file = list[0]["path"].get<std::string>();
  // Nothing has been downloaded in the temporary folder, so the model's folder may not exist yet.
  std::filesystem::create_directories(file.parent_path());
  write_file(file, "model");
  // Stands for a different model in use: deleting the listed one must leave this path in the slot.
  f->state->local_model.set("/elsewhere/other.bin");
  EXPECT_EQ(f->call("models_delete", json{{"id", id}}.dump()), ok("null"));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(f->state->local_model.get(), "/elsewhere/other.bin");
  // The first delete removed the file, so it is written again. The slot now holds the same path as
  // the list gives, and that match is what clears it.
  write_file(file, "model");
  f->state->local_model.set(file.string());
  EXPECT_EQ(f->call("models_delete", json{{"id", id}}.dump()), ok("null"));
  EXPECT_EQ(f->state->local_model.get(), std::nullopt);
}

TEST(ComputerName, PrettyNameElseHostNameElseLinux) {
  TempDir dir;
  struct Case {
    const char* file;  // null: no file
    const char* host;
    const char* answer;
  };
  // The rows walk down the order of choice: the pretty name, then the host name, then "Linux".
  // Quotes around the value are removed and \" inside them becomes a plain quote. A name of blanks
  // counts as none, and so does one that is not valid UTF-8, such as a lone \xe9 or \xff.
  const Case cases[] = {
      {"PRETTY_HOSTNAME=\"Anna's Laptop\"\nICON_NAME=computer\n", "host-1", "Anna's Laptop"},
      {"PRETTY_HOSTNAME=Workstation\n", "host-1", "Workstation"},
      {"PRETTY_HOSTNAME=\"  \"\n", "host-1", "host-1"},
      {"ICON_NAME=computer\n", "host-1", "host-1"},
      {"PRETTY_HOSTNAME=\"say \\\"hi\\\"\"\n", "host-1", "say \"hi\""},
      {nullptr, "host-1", "host-1"},
      // A name that is not text, and no usable name at all: the sign-in still sends a name.
      {"PRETTY_HOSTNAME=Caf\xe9\n", "host-1", "host-1"},
      {nullptr, "", "Linux"},
      {nullptr, " \t", "Linux"},
      {"PRETTY_HOSTNAME=\"  \"\n", "", "Linux"},
      {"ICON_NAME=computer\n", "h\xff", "Linux"},
  };
  for (const auto& c : cases) {
    const auto path = dir / "machine-info";
    // The path is shared by the rows, so the previous row's file has to go or a row with no file
    // would read it.
    std::filesystem::remove(path);
    if (c.file) write_file(path, c.file);
    EXPECT_EQ(api::computer_name_from(path, c.host), c.answer) << (c.file ? c.file : "(none)") << " / " << c.host;
  }
  // Reads the machine the test runs on, whose name is unknown, so only general properties can be
  // checked.
  EXPECT_FALSE(api::computer_name().empty());
  EXPECT_NE(api::computer_name(), "Mac");
}

}  // namespace
}  // namespace orvek::commands

namespace orvek::commands {
namespace {

TEST(BodiesWithSession, SoundTestRefusedAndPauseShownWhileASessionRuns) {
  // Declared before the application so that it is destroyed after it, and the engine does not
  // outlive the server it talks to.
  orvek::testing::FakeWsService service;
  testing::AppFixture f;
  livecore::EngineConfig config;
  config.ws_url = service.url();
  config.target_lang = "ru";
  f.state->engine = std::make_shared<livecore::Engine>(config);
  // An assertion, because the refusal and the "paused" answer below both depend on a session that
  // is really running.
  ASSERT_TRUE(f.state->engine->start_session("m-1", "t"));

  EXPECT_EQ(f.call("audio_test_start"), testing::refused("busy: stop the session before running the sound test"));
  f.state->status.set(app::EngineStatus::Listening);
  EXPECT_EQ(f.call("engine_state"), testing::ok(R"("listening")"));
  // The status is still Listening, and "paused" takes its place because a session runs.
  // StatusReaders shows the same flag without one, where it has no effect.
  f.state->paused.set(true);
  EXPECT_EQ(f.call("engine_state"), testing::ok(R"("paused")"));
  // Ends the session while the service is still there, before the locals are destroyed.
  f.state->engine->stop_session();
}

}  // namespace
}  // namespace orvek::commands
