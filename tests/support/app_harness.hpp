#pragma once
// The application on the headless shell for tests: a temporary XDG tree, the fake Orvek service on one port
// (ORVEK_API points at it), an in-memory credential store holding a sign-in, analytics sent to the fake service,
// and a hand-moved clock. `setup()` runs the real `setup_app`.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "livecore/clock.hpp"
#include "src/api/client.hpp"
#include "src/core/app_state.hpp"
#include "src/core/session.hpp"
#include "src/audio/mic.hpp"
#include "src/platform/credential_store.hpp"
#include "src/platform/pulse_backend.hpp"
#include "support/headless_shell.hpp"
#include "src/startup/setup.hpp"
#include "src/telemetry/telemetry.hpp"
#include "support/fake_orvek_service.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace orvek::testing {

struct AppHarness {
  TempDir dir{"orvek-app"};
  FakeOrvekService service;
  EnvGuard env;
  std::shared_ptr<livecore::ManualClock> clock = std::make_shared<livecore::ManualClock>();
  std::shared_ptr<platform::MemoryCredentialStore> credentials = std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<platform::AudioBackend> audio;
  std::shared_ptr<shell::HeadlessShell> shell;
  app::App app;
  std::shared_ptr<telemetry::Telemetry> telemetry;
  // How long the engine's stop may take to deliver the last audio (the engine's own default when none).
  std::optional<std::chrono::milliseconds> drain_deadline;

  explicit AppHarness(std::shared_ptr<platform::AudioBackend> audio_backend = nullptr) : audio(std::move(audio_backend)) {
    env.set("ORVEK_API", service.base_url());
    env.set("GOOGLE_OAUTH_CLIENT_ID", std::nullopt);
    env.set("GOOGLE_OAUTH_CLIENT_SECRET", std::nullopt);
    env.set("ORVEK_OVERLAY_DEMO", std::nullopt);
    credentials->put(api::kTokensService, api::kTokensAccount, api::Tokens{"access-1", "refresh-1"}.to_json());
    if (!audio) audio = std::make_shared<platform::PulseBackend>("unix:" + (dir / "no-pulse").string());
    make_shell();
  }

  ~AppHarness() { teardown(); }

  // A new shell and handle over the same folders (a second start of the program).
  void make_shell() {
    shell::HeadlessShell::Options o;
    o.paths = std::make_shared<platform::FixedPathService>(dir / "data");
    o.launch_at_login = std::make_shared<platform::XdgAutostart>(dir / "config", "/usr/bin/orvek");
    shell = std::make_shared<shell::HeadlessShell>(std::move(o));
    app = std::make_shared<app::AppHandle>(shell, clock);
    app->set_overlay_hit_test(false);
  }

  startup::SetupOptions options() {
    startup::SetupOptions o;
    o.audio = audio;
    o.credentials = credentials;
    o.drain_deadline = drain_deadline;
    const std::string endpoint = service.base_url() + "/capture/";
    o.make_telemetry = [this, endpoint](std::string_view version, std::string id, bool enabled) {
      telemetry::TelemetryOptions t;
      t.flush_period = std::chrono::hours(1);
      telemetry = telemetry::telemetry_start(endpoint, "test-key", version, std::move(id), enabled, t);
      return telemetry;
    };
    return o;
  }

  livecore::Result<void> setup() { return startup::setup_app(app, options()); }

  std::shared_ptr<app::AppState> state() const { return app->state(); }

  // Analytics event names queued so far, in order.
  std::vector<std::string> analytics_events() const {
    std::vector<std::string> out;
    if (!telemetry) return out;
    for (const auto& r : telemetry->pending_records()) out.push_back(r.value("event", ""));
    return out;
  }

  // Waits until no worker holds the handle any more (meeting ends, stop threads).
  bool wait_workers(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (app.use_count() > 1) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  void teardown() {
    if (!app) return;
    audio::set_mic_status_handler({});
    if (auto s = app->state()) {
      app::stop_engine(*s);
      if (s->telemetry) telemetry::telemetry_shutdown(*s->telemetry);
    }
    EXPECT_TRUE(wait_workers()) << "handle holders: " << app.use_count();
    app.reset();
    shell.reset();
  }
};

}  // namespace orvek::testing
