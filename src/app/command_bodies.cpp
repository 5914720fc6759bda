/*
 * These are the bodies behind the page's commands and the tray's switches: they change shared
 * state, save it and pass the effect on to the engine, the windows, the tray and the page.
 * Settings changes go through `state.settings`, are written with `save_settings`, and are applied
 * or announced afterwards. Feature changes meet in `apply_features`, so the page and the tray show
 * the same values whichever side made the change. Functions that take only `App` fetch the state
 * themselves and do nothing when there is none yet. The remaining functions report status, run the
 * sound test, sign out and find the computer's name.
 */
#include "src/app/command_bodies.hpp"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <nlohmann/json.hpp>

#include "livecore/log.hpp"
#include "src/api/provider_keys.hpp"
#include "src/app/session.hpp"
#include "src/audio/audio_test.hpp"
#include "src/audio/devices.hpp"
#include "src/encoding/text.hpp"
#include "src/history/history.hpp"
#include "src/json/strict_reader.hpp"
#include "src/models/records.hpp"
#include "src/overlay/overlay.hpp"
#include "src/platform/platform_constants.hpp"
#include "src/platform/process_spawn.hpp"
#include "src/settings/settings_store.hpp"
#include "src/telemetry/crash.hpp"
#include "src/telemetry/events.hpp"

namespace orvek::app {

namespace {

using livecore::Result;
using settings::Features;
using settings::Settings;

// The switch of `features` named `name`, or null for a name that is not one of the five.
bool* feature_switch(Features& features, std::string_view name) {
  if (name == "transcript") return &features.transcript;
  if (name == "translation") return &features.translation;
  if (name == "prompter") return &features.prompter;
  if (name == "prompterAuto") return &features.prompter_auto;
  if (name == "recording") return &features.recording;
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Settings and feature switches

std::string get_settings(AppState& state) { return state.settings.get().serialize(); }

Result<void> set_settings(const App& app, AppState& state, Settings next) {
  // The new record goes in before it is saved, and the old one comes out in the same step, ready
  // for a rollback or for comparing what changed.
  Settings previous = state.settings.exchange(next);
  // With a telemetry client, its live switch is remembered rather than the stored setting, so a
  // rollback restores what was really in effect even if the two differed.
  const bool previous_telemetry = state.telemetry ? state.telemetry->enabled() : previous.privacy.telemetry;
  if (state.telemetry) telemetry::telemetry_set_enabled(*state.telemetry, next.privacy.telemetry);

  const auto settings_app = app->settings_app();
  if (auto saved = settings::save_settings(settings_app, next); !saved) {
    // Put the old record and the old usage-statistics switch back: the page rolls back on this refusal.
    state.settings.set(previous);
    if (state.telemetry) telemetry::telemetry_set_enabled(*state.telemetry, previous_telemetry);
    return std::unexpected(saved.error());
  }
  // Reached only after a successful save, so listeners do not hear of settings that are then
  // withdrawn. The costlier effects follow only for parts that differ: a change of `autostart`
  // alone does not touch the features.
  settings::emit_settings_events(settings_app, next);
  if (next.features != previous.features) apply_features(app, next.features);
  if (next.autostart != previous.autostart) settings::apply_autostart(settings_app, next.autostart);
  return {};
}

// Changes one switch and saves within a single `with` call, then applies the returned copy. An
// unknown name or a failed save returns an error before anything is applied.
Result<Features> set_feature(const App& app, AppState& state, std::string_view name, bool on) {
  const auto settings_app = app->settings_app();
  auto changed = state.settings.with([&](Settings& s) -> Result<Features> {
    Settings previous = s;
    bool* sw = feature_switch(s.features, name);
    if (sw == nullptr) return livecore::fail("unknown feature " + encoding::text::quote(name));
    *sw = on;
    if (auto saved = settings::save_settings(settings_app, s); !saved) {
      // The whole record is put back, so memory again matches what was there before the failed
      // save.
      s = std::move(previous);
      return std::unexpected(saved.error());
    }
    return s.features;
  });
  if (!changed) return changed;
  apply_features(app, *changed);
  return changed;
}

// Returns nothing, so an unknown name is silently ignored. In contrast to `set_feature`, a failed
// save is only logged: the flipped switch stays in memory and is still applied.
void toggle_feature(const App& app, std::string_view name) {
  auto state = app->state();
  if (!state) return;
  const auto settings_app = app->settings_app();
  auto features = state->settings.with([&](Settings& s) -> std::optional<Features> {
    bool* sw = feature_switch(s.features, name);
    if (sw == nullptr) return std::nullopt;
    *sw = !*sw;
    if (auto saved = settings::save_settings(settings_app, s); !saved) {
      livecore::log::warn(kLogTarget, "settings not saved", {{"error", saved.error().message}});
    }
    return s.features;
  });
  if (features) apply_features(app, *features);
}

// Pushes a set of switches outwards without storing it; callers have already put it in the
// settings. The engine takes only the translation and prompter switches, and it is skipped when
// there is no state or no engine.
void apply_features(const App& app, const Features& features) {
  if (auto state = app->state(); state && state->engine) {
    state->engine->set_features(features.translation, features.prompter, features.prompter_auto);
  }
  (void)app->emit("features", features.serialize());
  sync_overlay_windows(app);
  // The item ids are "f_" followed by the names that `feature_switch` knows. The last argument is
  // true for four items, but for `f_prompterAuto` it follows the prompter switch, on which
  // automatic prompting depends.
  auto& shell = app->shell();
  (void)shell.set_tray_check("f_transcript", features.transcript, true);
  (void)shell.set_tray_check("f_translation", features.translation, true);
  (void)shell.set_tray_check("f_prompter", features.prompter, true);
  (void)shell.set_tray_check("f_prompterAuto", features.prompter_auto, features.prompter);
  (void)shell.set_tray_check("f_recording", features.recording, true);
}

// ---------------------------------------------------------------------------------------------------------------
// Capture exclusion

void emit_overlay_settings(const App& app, AppState& state) {
  // The overlay part is copied out first, so the conversion and the event work on the copy and not
  // inside the `with` call.
  const auto overlay = state.settings.with([](const Settings& s) { return s.overlay; });
  (void)app->emit("overlay_settings", json::dump(overlay.to_value()));
}

// Stores and saves the switch before applying it, and takes it back if applying fails. For
// example, going from off to on with a failing apply saves on, then off, and announces off. The
// returned result is that of applying; a failed save is only logged.
Result<void> set_stealth(const App& app, AppState& state, bool enabled) {
  const auto settings_app = app->settings_app();
  auto save_copy = [&] {
    const Settings copy = state.settings.get();
    if (auto saved = settings::save_settings(settings_app, copy); !saved) {
      livecore::log::warn(kLogTarget, "settings: stealth not saved", {{"error", saved.error().message}});
    }
  };
  const bool previous = state.settings.with([&](Settings& s) { return std::exchange(s.overlay.stealth, enabled); });
  save_copy();
  auto applied = overlay::apply_stealth(app->overlay_app(), enabled);
  // When the value did not change there is nothing to take back, so a failing apply then leaves
  // the stored switch alone.
  if (!applied && previous != enabled) {
    // The page rolls the switch back on this refusal; the stored switch follows it.
    state.settings.with([&](Settings& s) { s.overlay.stealth = previous; });
    save_copy();
  }
  emit_overlay_settings(app, state);
  return applied;
}

// Applies the stored switch to the windows as they are now. A failure is logged at debug level and
// leaves the setting as it is, so a later call can try again.
void apply_stealth_setting(const App& app) {
  auto state = app->state();
  if (!state) return;
  const bool stealth = state->settings.with([](const Settings& s) { return s.overlay.stealth; });
  if (auto r = overlay::apply_stealth(app->overlay_app(), stealth); !r) {
    livecore::log::debug(kLogTarget, "stealth not applied yet", {{"error", r.error().message}});
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Overlay layout

void overlay_set_regions(std::string_view window, std::vector<overlay::Rect> rects) {
  overlay::set_interactive_regions(std::string(window), std::move(rects));
}

Result<void> save_overlay_bounds(const App& app, AppState& state, std::string_view window) {
  auto bounds = overlay::window_bounds(app->overlay_app(), window);
  // Without bounds to read there is nothing to remember: the call succeeds, saves nothing and
  // sends no event.
  if (!bounds) return {};
  const auto settings_app = app->settings_app();
  auto saved = state.settings.with([&](Settings& s) {
    // Only the prompter's label selects the prompter bounds; any other label writes to the main
    // overlay's.
    if (window == overlay::kPrompterLabel) s.overlay.prompter_bounds = bounds;
    else s.overlay.bounds = bounds;
    return settings::save_settings(settings_app, s);
  });
  emit_overlay_settings(app, state);
  return saved;
}

// Clears both remembered positions and hands a copy of the saved record to the step that applies
// it. If the save fails, the windows are not rearranged, but the page still receives the current
// overlay settings.
Result<void> reset_overlay_layout(const App& app, AppState& state) {
  const auto settings_app = app->settings_app();
  auto saved = state.settings.with([&](Settings& s) -> Result<Settings> {
    s.overlay.bounds.reset();
    s.overlay.prompter_bounds.reset();
    if (auto r = settings::save_settings(settings_app, s); !r) return std::unexpected(r.error());
    return s;
  });
  if (saved) settings::apply_overlay_settings(settings_app, *saved, true);
  emit_overlay_settings(app, state);
  if (!saved) return std::unexpected(saved.error());
  return {};
}

Result<void> set_overlay_interactive(const App& app, bool interactive) {
  return overlay::set_interactive(app->overlay_app(), interactive);
}

// ---------------------------------------------------------------------------------------------------------------
// Status readers and speech models

std::string engine_state(AppState& state) {
  const bool session = state.engine && state.engine->is_running();
  const bool paused = state.paused.get();
  const EngineStatus status = state.status.get();
  if (session && paused) return "paused";
  return std::string(status_name(status));
}

std::string stt_status(AppState& state) {
  auto mode = state.settings.with([](const Settings& s) { return s.ai.stt_mode; });
  return models::to_json(models::stt_status(std::move(mode))).dump();
}

std::string models_status(const models::ModelStore& models) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& info : models.list_models()) list.push_back(models::to_json(info));
  return json::dump(list);
}

Result<void> models_delete(AppState& state, models::ModelStore& models, std::string_view id) {
  // The deletion comes first, so a refused one leaves the loaded model and the engine untouched.
  if (auto r = models.delete_model(id); !r) return r;
  const auto* entry = models::find_catalog_entry(models.catalog(), id);
  if (entry == nullptr) return {};
  const bool in_use = state.local_model.with([&](std::optional<std::string>& slot) {
    // The slot is compared by its ending with the catalog's file name: "/data/models/a.bin"
    // matches an entry whose file is "a.bin". Only a match empties the slot and takes the local
    // recogniser away from the engine, so deleting another model does not disturb the one in use.
    if (!slot || !std::string_view(*slot).ends_with(entry->file)) return false;
    slot.reset();
    return true;
  });
  if (in_use && state.engine) state.engine->set_local_stt(nullptr);
  return {};
}

// ---------------------------------------------------------------------------------------------------------------
// Sound test and permission page

Result<void> audio_test_start(const App& app, AppState& state) {
  if (state.engine && state.engine->is_running()) return livecore::fail(std::string(kSoundTestSessionBusy));
  audio::AudioTestApp test;
  test.backend = app->audio_backend();
  test.events = app->shell().broadcaster();
  // The callback holds the application weakly, so a sound test does not keep it alive. Once the
  // application or its state is gone, the callback answers that no session is running.
  std::weak_ptr<AppHandle> weak = app;
  test.session_running = [weak] {
    auto handle = weak.lock();
    auto s = handle ? handle->state() : nullptr;
    return s && s->engine && s->engine->is_running();
  };
  auto telemetry = state.telemetry;
  test.telemetry = [telemetry] { return telemetry; };
  // A start that waits on the service counts as a running session. The test starts under the lock of the start
  // flag, so a start that comes at the same moment finds the test running and is refused in its turn.
  return state.session_control.with([&](const SessionControl& control) -> Result<void> {
    if (control.starting) return livecore::fail(std::string(kSoundTestSessionBusy));
    if (auto r = audio::start_audio_test(test); !r) return std::unexpected(r.error());
    return {};
  });
}

Result<void> open_permission_settings(std::string_view kind) { return audio::open_privacy_settings(kind); }

// ---------------------------------------------------------------------------------------------------------------
// Account and system

void auth_logout(const App& app, AppState& state) {
  if (state.api) state.api->api_sign_out();
  if (state.history) {
    if (auto r = history::history_clear_all(*state.history); !r) {
      livecore::log::warn(kLogTarget, "history: could not clear on sign out", {{"error", r.error().message}});
    }
  }
  if (auto store = app->credential_store()) {
    for (auto provider : kOwnKeyProviders) api::byok_keyring_delete(*store, provider);
  }
  // The stored id is renewed even without a telemetry client. With one, the client switches to the
  // new id and to the "free" plan, so later events do not carry the signed-out account's values.
  const std::string id = settings::reset_telemetry_anonymous_id(app->settings_app());
  if (state.telemetry) {
    telemetry::telemetry_reset_distinct_id(*state.telemetry, id);
    telemetry::telemetry_set_super_property(*state.telemetry, "plan", "free");
  }
}

Result<void> open_external(std::string_view url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return livecore::fail(std::string(kOnlyHttpLinks));
  auto opener = platform::find_program("xdg-open");
  if (!opener) return livecore::fail("could not launch the browser: xdg-open not found");
  // One literal argument, no shell; the browser may take its time, so nobody waits for it.
  return platform::spawn_detached({opener->string(), std::string(url)});
}

void report_error(AppState& state, std::string_view kind, std::optional<std::string> name,
                  std::optional<std::string> location, const std::optional<nlohmann::json>& props) {
  if (!state.telemetry) return;
  // An absent name or location is replaced by a fixed word. The properties are passed as a pointer
  // to the caller's object, or null when there are none.
  telemetry::report_ui_error(*state.telemetry, kind, name ? *name : "error", location ? *location : "unknown",
                             props ? &*props : nullptr);
}

void track_upgrade_clicked(AppState& state, std::string_view surface) {
  if (!state.telemetry) return;
  telemetry::Properties props;
  telemetry::add_string_property(props, "surface", surface);
  telemetry::telemetry_capture(*state.telemetry, "upgrade_clicked", std::move(props));
}

namespace {

std::string_view trim(std::string_view s) {
  const auto* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  // A blank input has to leave here, because `substr` throws when its start lies beyond the end.
  // For "  ab " the start is 2 and the last kept position 3, which gives a length of 2.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The value of an environment-style assignment, its quotes removed (machine-info is a shell-compatible file).
std::string unquote(std::string_view value) {
  value = trim(value);
  // At least two characters are required, so that a lone quote is not taken as both the opening
  // and the closing one. Text with unmatched quotes is returned as it stands.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    const char quote = value.front();
    value = value.substr(1, value.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // Within double quotes a backslash is dropped and the next character kept, so "a\"b" yields
      // a"b. Within single quotes backslashes are ordinary text, and a backslash at the very end
      // is kept in both cases.
      if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
      out += value[i];
    }
    return out;
  }
  return std::string(value);
}

}  // namespace

// Takes the first usable `PRETTY_HOSTNAME` value, then the host name, then the fixed fallback, so
// the result comes from the first source that offers a real name. A file that cannot be opened
// just skips the loop, and an unusable assignment does not stop the search through later lines.
std::string computer_name_from(const std::filesystem::path& machine_info, std::string_view host_name) {
  // A name is used when it is text and not blank.
  const auto usable = [](std::string_view name) {
    return encoding::text::is_valid_utf8(name) && !trim(name).empty();
  };
  std::ifstream in(machine_info);
  std::string line;
  while (in && std::getline(in, line)) {
    std::string_view l = trim(line);
    // The line is already trimmed, so indented assignments count, while one commented out with "#"
    // does not match.
    if (!l.starts_with("PRETTY_HOSTNAME=")) continue;
    std::string name = unquote(l.substr(std::string_view("PRETTY_HOSTNAME=").size()));
    if (usable(name)) return std::string(trim(name));
  }
  if (usable(host_name)) return std::string(trim(host_name));
  return std::string(platform::kFallbackComputerName);
}

std::string computer_name() {
  char host[HOST_NAME_MAX + 1] = {};
  // The buffer starts as zeros and its last byte is withheld from the call, so the name is
  // terminated even when it is cut off. A failed call leaves an empty name, which
  // `computer_name_from` passes over.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return computer_name_from(std::string(platform::kMachineInfoFile), host);
}

}  // namespace orvek::app
