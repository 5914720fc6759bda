// setup_app on the headless shell: the state it assembles, the start analytics, the history on disk or in
// memory, what it hands the shell; and the exit event with and without a meeting.

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "support/app_harness.hpp"
#include "livecore/log.hpp"
#include "src/core/tray.hpp"
#include "src/history/history.hpp"
#include "src/startup/run.hpp"
#include "support/fake_source.hpp"
#include "support/pulse_daemon.hpp"

namespace orvek::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(SetupApp, AssemblesTheStateAndReportsTheFirstStartOnce) {
  PulseDaemon pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  AppHarness h(std::make_shared<platform::PulseBackend>(pulse.server()));
  // The blanks and the line break around the id must be trimmed. The harness unsets the secret,
  // which therefore reads as an empty string.
  h.env.set("GOOGLE_OAUTH_CLIENT_ID", "  client-id \n");
  ASSERT_TRUE(h.setup());

  auto state = h.state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->api_base, h.service.base_url());
  EXPECT_EQ(state->google_client_id, "client-id");
  EXPECT_EQ(state->google_client_secret, "");
  // The harness put a pair of tokens into the in-memory credential store before setup, which is
  // why the client starts signed in.
  EXPECT_TRUE(state->api && state->api->api_is_signed_in());
  EXPECT_FALSE(state->meeting.get().has_value());
  EXPECT_TRUE(state->presets.get().empty());
  EXPECT_FALSE(state->local_model.get().has_value());
  EXPECT_TRUE(state->local_stt_ms.get().empty());
  EXPECT_TRUE(state->recent_errors.get().empty());
  EXPECT_EQ(state->reported_permissions.get().microphone.value, "unknown");
  EXPECT_EQ(state->reported_permissions.get().system_audio.value, "unknown");
  EXPECT_EQ(state->status.get(), app::EngineStatus::Idle);
  EXPECT_FALSE(state->paused.get());
  EXPECT_EQ(state->settings.get(), settings::Settings::defaults());
  EXPECT_FALSE(state->engine->is_running());
  EXPECT_TRUE(fs::exists(h.dir / "data" / "history.db"));

  // The harness sets the flush period to an hour, so both events are still queued and can be read
  // in order.
  EXPECT_EQ(h.analytics_events(), (std::vector<std::string>{"app_installed", "app_launched"}));
  EXPECT_EQ(h.telemetry->pending_records().back()["properties"]["first_run"], true);
  EXPECT_EQ(h.shell->payloads("overlay_settings").size(), 1u);
  EXPECT_EQ(h.shell->payloads("features"),
            (std::vector<std::string>{R"({"transcript":true,"translation":true,"prompter":true,"prompterAuto":true,"recording":true})"}));
  ASSERT_TRUE(h.shell->tray());
  EXPECT_EQ(h.shell->tray()->id, "main");
  EXPECT_EQ(h.shell->shortcuts(), app::global_shortcuts());
  // The id packs two numbers: 8193 in the upper 16 bits and 37 in the lower ones, 536936485 in
  // all.
  EXPECT_EQ(h.shell->shortcuts()[0].id(), (8192u + 1u) * 65536u + 37u);
  // The overlays are click-through, above the others and hidden.
  auto overlay = std::static_pointer_cast<shell::HeadlessWindows>(h.shell->windows())->window("overlay");
  ASSERT_TRUE(overlay);
  EXPECT_TRUE(overlay->ignore_cursor_events);
  EXPECT_TRUE(overlay->always_on_top);
  EXPECT_FALSE(overlay->visible);

  // The second start of the program: no "app_installed", `first_run` false.
  h.teardown();
  h.make_shell();
  ASSERT_TRUE(h.setup());
  EXPECT_EQ(h.analytics_events(), (std::vector<std::string>{"app_launched"}));
  EXPECT_EQ(h.telemetry->pending_records().back()["properties"]["first_run"], false);
}

TEST(SetupApp, EmptySourceLanguageMeansDetection) {
  AppHarness h;
  fs::create_directories(h.dir / "data");
  // Written before setup, which reads it. The empty source must survive loading and not be
  // replaced by a default language.
  write_file(h.dir / "data" / "settings.json", R"({"settings":{"languages":{"source":"","target":"de"}}})");
  ASSERT_TRUE(h.setup());
  EXPECT_EQ(h.state()->settings.get().languages.target, "de");
  EXPECT_EQ(h.state()->settings.get().languages.source, "");
}

// Overlay rectangles in the settings file that no screen holds: the overlays are placed where the monitor (the
// headless one: 1920 x 1080, less a panel of 40 rows at the bottom) shows them, and the file keeps what was saved.
TEST(SetupApp, OverlayRectanglesFromTheFileAreBoundedToTheMonitor) {
  AppHarness h;
  fs::create_directories(h.dir / "data");
  // The overlay's stored rectangle runs from -40000 to 40400 on both axes and so covers the whole
  // monitor, while the prompter's starts at 25536, far beyond the right and bottom edges.
  const std::string stored = R"({"overlay":{"bounds":{"x":-40000,"y":-40000,"width":80400,"height":80400},)"
                             R"("prompterBounds":{"x":25536,"y":25536,"width":32767,"height":32767}}})";
  write_file(h.dir / "data" / "settings.json", R"({"settings":)" + stored + "}");
  ASSERT_TRUE(h.setup());
  auto windows = std::static_pointer_cast<shell::HeadlessWindows>(h.shell->windows());
  EXPECT_EQ(windows->window("overlay")->position, (platform::PhysicalPosition{0, 0}));
  // The height is 1080 less the panel's 40 rows, so the overlay fills exactly the usable area.
  EXPECT_EQ(windows->window("overlay")->size, (platform::PhysicalSize{1920, 1040}));
  // The prompter ends at 1516 + 380 = 1896 across and 194 + 320 = 514 down, both inside 1920 x
  // 1040.
  EXPECT_EQ(windows->window("prompter")->position, (platform::PhysicalPosition{1516, 194}));
  EXPECT_EQ(windows->window("prompter")->size, (platform::PhysicalSize{380, 320}));
  // Compared as parsed JSON, so key order and spacing do not matter, only that the bounded
  // rectangles were not written back.
  EXPECT_EQ(nlohmann::json::parse(read_file(h.dir / "data" / "settings.json"))["settings"],
            nlohmann::json::parse(stored));
}

TEST(SetupApp, UnopenableHistoryFallsBackToMemory) {
  AppHarness h;
  const fs::path db = h.dir / "data" / "history.db";
  fs::create_directories(db);  // a folder where the file should be
  // The capture must exist before setup runs, because the error is logged during it.
  livecore::log::Capture capture;
  ASSERT_TRUE(h.setup());
  auto records = capture.find("history db unavailable", "orvek_desktop_lib");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, livecore::log::Level::Error);
  EXPECT_EQ(records[0].field("path"), db.string());
  EXPECT_TRUE(records[0].field("error").has_value());
  auto state = h.state();
  ASSERT_TRUE(state->history);
  // Start-up succeeded in spite of the error, so the fallback has to be a working store: a meeting
  // is written and read back.
  ASSERT_TRUE(history::history_begin_meeting(*state->history, "m-mem", "", "ru", ""));
  auto page = history::history_list_page(*state->history, std::nullopt, std::nullopt);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->size(), 1u);
  EXPECT_TRUE(fs::is_directory(db));
}

// Each failure gets a harness of its own, since a failed setup is final for its handle here. The
// shell's message must reach the caller unchanged.
TEST(SetupApp, FailuresOfTrayOrShortcutsEndStartUp) {
  {
    AppHarness h;
    h.shell->fail_tray("tray unavailable");
    auto r = h.setup();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "tray unavailable");
  }
  {
    AppHarness h;
    h.shell->fail_shortcuts("key already grabbed");
    auto r = h.setup();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "key already grabbed");
  }
}

// The loop on its own thread: setup, then exit; returns when `run` has returned.
struct LoopRun {
  // A future from std::async waits for its task when destroyed. Tests declare LoopRun after the
  // harness, so it goes first and takes its handle copies along; the harness's teardown waits for
  // such copies to disappear.
  std::future<int> code;
  void start(AppHarness& h) {
    // The lambdas hold copies of the handle and the options, but make_telemetry inside the options
    // points back to the harness, which must therefore outlive the loop.
    auto app = h.app;
    auto opts = h.options();
    code = std::async(std::launch::async, [shell = h.shell, app, opts] {
      return shell->run([app, opts](shell::Shell&) { return startup::setup_app(app, opts); },
                        [app](shell::Shell&, const shell::RunEvent& e) { startup::on_run_event(app, e); });
    });
  }
};

TEST(ExitEvent, WaitsForTheMeetingEndAtMostTheBound) {
  AppHarness h;
  // The bound is far below the 3 s the service takes to answer, so the exit has to give up on the
  // meeting end.
  h.app->set_meeting_end_wait(400ms);
  LoopRun loop;
  loop.start(h);
  ASSERT_TRUE(h.shell->wait_running(10s));
  // setup_app runs inside the loop, so the state is fetched only after wait_running has returned.
  auto state = h.state();
  // The harness's default audio backend points at a socket that does not exist, so two silent
  // sources are registered before the session starts.
  state->engine->register_source(0, FakeSource::silent(1.0));
  state->engine->register_source(1, FakeSource::silent(1.0));
  ASSERT_TRUE(app::begin_session(h.app, *state, "ru", std::nullopt, std::nullopt));
  // The service answers the meeting end long after the bound.
  Reply never = Reply::json(200, {});
  never.delay = 3s;
  h.service.rest().on("POST", "/meetings/m1/end", never);

  const auto asked = std::chrono::steady_clock::now();
  h.shell->exit(0);
  ASSERT_EQ(loop.code.wait_for(20s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(loop.code.get(), 0);
  // The lower limit shows that the exit did wait for the meeting end, for the whole bound.
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5s);
  // The exit does not stay for the slow answer, so the counts below are read only once three
  // requests have arrived.
  EXPECT_TRUE(h.service.rest().wait_for_requests(3));
  EXPECT_EQ(h.service.rest().count("POST", "/meetings/m1/end"), 1u);
  // Analytics were sent at shutdown.
  EXPECT_GE(h.service.rest().count("POST", "/capture/"), 1u);
}

TEST(ExitEvent, WithoutAMeetingThereIsNoWaitAndAnalyticsAreFlushed) {
  AppHarness h;
  // The bound is longer than the 5 s allowed below, so an exit that waited it out without a
  // meeting would fail the test.
  h.app->set_meeting_end_wait(10s);
  LoopRun loop;
  loop.start(h);
  ASSERT_TRUE(h.shell->wait_running(10s));
  const auto asked = std::chrono::steady_clock::now();
  h.shell->exit(0);
  ASSERT_EQ(loop.code.wait_for(20s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_EQ(h.service.rest().count("POST", "/capture/"), 1u);
  auto batch = h.service.rest().requests("POST", "/capture/")[0].json();
  EXPECT_NE(batch.dump().find("app_launched"), std::string::npos);
  // The analytics batch is the only request of the whole run, so no meeting end was sent.
  EXPECT_EQ(h.service.rest().count(), 1u);
}

// The process ends without closing the history: the exit event leaves every meeting in history.db itself, so
// that the file a user copies holds them, and no WAL beside it.
TEST(ExitEvent, LeavesTheMeetingsInTheHistoryFileItself) {
  AppHarness h;
  LoopRun loop;
  loop.start(h);
  ASSERT_TRUE(h.shell->wait_running(10s));
  auto& history = *h.state()->history;
  ASSERT_TRUE(history::history_begin_meeting(history, "m-kept", "", "ru", ""));
  ASSERT_TRUE(history::history_record_utterance(history, "m-kept", "u1", "speaker", 0, 900, "kept in the file", "S1"));
  ASSERT_TRUE(history::history_end_meeting(history, "m-kept", 60));
  const fs::path db = h.dir / "data" / "history.db";
  const fs::path wal = db.string() + "-wal";
  // The rows must still be in the WAL at this point; otherwise the check after the exit would
  // prove nothing.
  ASSERT_GT(fs::file_size(wal), 0u);

  h.shell->exit(0);
  ASSERT_EQ(loop.code.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(loop.code.get(), 0);
  // Either outcome is accepted, a removed WAL or an emptied one. The message is evaluated only on
  // failure, when the file exists, so its file_size has something to measure.
  EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0) << fs::file_size(wal) << " bytes in the WAL";
  TempDir copy{"orvek-history-copy"};
  // Only the main file is copied, so rows left in the WAL would be missing when the copy is
  // opened.
  fs::copy_file(db, copy / "history.db");
  auto copied = history::history_open(copy / "history.db");
  ASSERT_TRUE(copied) << copied.error().chain();
  auto page = history::history_list_page(**copied, std::nullopt, std::nullopt);
  ASSERT_TRUE(page) << page.error().chain();
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].id, "m-kept");
  // The text comes from the utterance, which shows that more than the meeting's own row reached
  // the file.
  EXPECT_EQ((*page)[0].first_line, "kept in the file");
}

TEST(CommandEnv, EveryEventPassesTheNameCheckAndTheModelStoreIsMade) {
  auto shell = std::make_shared<shell::HeadlessShell>();
  auto app = std::make_shared<app::AppHandle>(shell);
  const auto env = startup::command_env(app, std::nullopt);
  EXPECT_EQ(env.app, app);
  EXPECT_TRUE(env.models);

  // The handle's emit and the broadcaster the settings and overlay writers take both go through the check.
  for (const auto& emit : std::vector<std::function<livecore::Result<void>(std::string_view)>>{
           [&](std::string_view name) { return app->emit(name, "null"); },
           [&](std::string_view name) { return app->settings_app().events->emit(name, "null"); },
           [&](std::string_view name) { return app->overlay_app().events->emit(name, "null"); }}) {
    auto refused = emit("no_such_event");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "unknown event no_such_event");
    EXPECT_TRUE(emit("overlay_reveal").has_value());
  }
  const auto events = shell->events();
  // One accepted event per path gives three; the three refused ones never reached the shell.
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_EQ(e.name, "overlay_reveal");
}

}  // namespace
}  // namespace orvek::testing
