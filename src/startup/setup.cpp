#include "src/startup/setup.hpp"

#include <cstdlib>

#include "livecore/log.hpp"
#include "src/api/signin_text.hpp"
#include "src/core/call_detection.hpp"
#include "src/core/event_sink.hpp"
#include "src/core/session.hpp"
#include "src/core/tray.hpp"
#include "src/audio/mic.hpp"
#include "src/history/history.hpp"
#include "src/audio/system_audio.hpp"
#include "src/platform/pulse_backend.hpp"
#include "src/settings/settings_store.hpp"
#include "src/telemetry/events.hpp"

namespace orvek::startup {

namespace log = livecore::log;
using app::kLogTarget;

std::string service_base(const char* orvek_api) {
  std::string base = orvek_api != nullptr ? std::string(orvek_api) : std::string(kDefaultApiBase);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string websocket_base(std::string_view service_base) {
  std::string ws(service_base);
  if (auto at = ws.find("http"); at != std::string::npos) ws.replace(at, 4, "ws");
  return ws + "/ws";
}

livecore::Result<void> setup_app(const app::App& app, const SetupOptions& options) {
  // The service's address: ORVEK_API, else the built-in one; the session address follows from it.
  const std::string base = service_base(std::getenv("ORVEK_API"));
  const std::string ws_base = websocket_base(base);
  // The engine, idle until a meeting starts.
  livecore::EngineConfig config;
  config.ws_url = ws_base;
  config.client_version = std::string(app::kAppVersion);
  config.target_lang = "ru";
  config.silence_end_ms = 300;
  if (options.drain_deadline) config.drain_deadline = *options.drain_deadline;
  auto engine = std::make_shared<livecore::Engine>(std::move(config));
  // Engine events reach the pages, the history and the watchdogs through the sink.
  auto sink = std::make_shared<app::AppEventSink>(app);
  engine->set_event_sink(sink);
  app->set_event_sink(sink);
  // Both capture sources read from one sound system, which the device list and the sound test share.
  auto audio = options.audio ? options.audio : std::make_shared<platform::PulseBackend>();
  app->set_audio_backend(audio);
  engine->register_source(livecore::kChannelSpeaker, std::make_unique<audio::SystemAudioSource>(audio));
  engine->register_source(livecore::kChannelMic, std::make_unique<audio::MicSource>(audio));
  // Settings and analytics: the analytics client starts with the stored usage-statistics switch.
  const auto settings_app = app->settings_app();
  settings::Settings loaded = settings::load_settings(settings_app);
  std::string anonymous_id = settings::telemetry_anonymous_id(settings_app);
  auto telemetry = options.make_telemetry
                       ? options.make_telemetry(app::kAppVersion, std::move(anonymous_id), loaded.privacy.telemetry)
                       : telemetry::telemetry_init(app::kAppVersion, std::move(anonymous_id), loaded.privacy.telemetry);
  // The history: its file in the data folder, else a store in memory for this run (meetings are then told that
  // they are not saved).
  std::filesystem::path history_path = "history.db";
  if (auto dir = app->shell().paths()->app_data_dir()) history_path = *dir / "history.db";
  std::shared_ptr<history::History> history;
  std::optional<std::string> history_in_memory;
  if (auto opened = history::history_open(history_path)) {
    history = std::move(*opened);
  } else {
    log::error(kLogTarget, "history db unavailable",
               {{"error", opened.error().chain()}, {"path", history_path.string()}});
    auto memory = history::history_open_in_memory();
    if (!memory) return livecore::fail("in-memory history");
    history = std::move(*memory);
    history_in_memory = opened.error().chain();
  }
  // The engine starts with the languages the user chose last.
  std::optional<std::string> source;
  if (!loaded.languages.source.empty()) source = loaded.languages.source;
  engine->set_languages(source, loaded.languages.target);
  // The service client keeps its sign-in in the credential store, which the own provider keys share.
  auto credentials =
      options.credentials ? options.credentials : std::make_shared<platform::SecretServiceCredentialStore>();
  app->set_credential_store(credentials);
  auto api = std::make_shared<api::ApiClient>(base, credentials);
  // The one application state, handed over only once complete: commands called before this are refused as
  // "still starting".
  auto state = std::make_shared<app::AppState>();
  state->engine = engine;
  state->api = api;
  state->api_base = base;
  state->google_client_id = api::env_trimmed("GOOGLE_OAUTH_CLIENT_ID");
  state->google_client_secret = api::env_trimmed("GOOGLE_OAUTH_CLIENT_SECRET");
  state->history = history;
  state->history_in_memory = std::move(history_in_memory);
  state->telemetry = telemetry;
  state->settings.set(loaded);
  app->manage(state);
  // Analytics: the installation once, every launch.
  if (telemetry) {
    const bool first_run = settings::store_flag_once(settings_app, settings::kInstallReportedKey);
    if (first_run) telemetry::telemetry_capture(*telemetry, "app_installed", {});
    telemetry::Properties p;
    telemetry::add_bool_property(p, "first_run", first_run);
    telemetry::telemetry_capture(*telemetry, "app_launched", std::move(p));
  }
  // A microphone lost or regained reaches the session.
  std::weak_ptr<app::AppHandle> weak = app;
  audio::set_mic_status_handler([weak](bool lost) {
    if (auto a = weak.lock()) app::on_mic_status(a, lost);
  });
  // The overlay windows, placed as saved; the pages learn the settings; login start follows its switch.
  if (auto r = overlay::overlay_create(app->overlay_app()); !r) return r;
  settings::apply_overlay_settings(settings_app, loaded, false);
  settings::emit_settings_events(settings_app, loaded);
  settings::apply_autostart(settings_app, loaded.autostart);
  // The tray, whose check items show the switches just loaded.
  if (auto r = app::build_tray(app); !r) return r;
  // Call detection reads the state, so it starts once the state is in place.
  app::start_call_detection(app);
  // Global shortcuts; a desktop that refuses them fails start-up.
  if (auto r = app->shell().register_shortcuts(
          app::global_shortcuts(),
          [weak](const shell::Shortcut& shortcut, shell::ShortcutState pressed) {
            if (auto a = weak.lock()) app::on_global_shortcut(a, shortcut, pressed);
          });
      !r) {
    return r;
  }
  return {};
}

void on_run_event(const app::App& app, const shell::RunEvent& event) {
  if (event.kind != shell::RunEvent::Kind::Exit) return;
  app::on_exit_event(app);
  // The process ends without closing the history: the meetings go into its file now, once the meeting end has
  // been written.
  if (auto state = app->state(); state && state->history) history::history_checkpoint(*state->history);
  log::flush();
}

}  // namespace orvek::startup
