/*
 * Changes the feature switches and overlay settings held in the application state, saves them, and
 * passes the result on to the engine, the page, the overlay windows and the tray. A change is made
 * and saved within one access to the shared settings, which hands back a copy; the effects run
 * from that copy once the access is over. Both ways of changing a switch meet in `apply_features`,
 * while overlay changes are announced through `emit_overlay_settings`.
 */
#include "src/core/settings_actions.hpp"

#include <optional>
#include <vector>

#include "livecore/log.hpp"
#include "src/core/session.hpp"
#include "src/encoding/text.hpp"
#include "src/json/strict_reader.hpp"
#include "src/overlay/overlay.hpp"
#include "src/settings/settings_store.hpp"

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

// An unknown name fails before anything is changed. When the save fails, the whole previous
// settings are put back and nothing is applied, so memory, engine and page keep the old switch.
Result<Features> set_feature(const App& app, AppState& state, std::string_view name, bool on) {
  const auto settings_app = app->settings_app();
  auto changed = state.settings.with([&](Settings& s) -> Result<Features> {
    Settings previous = s;
    bool* sw = feature_switch(s.features, name);
    if (sw == nullptr) return livecore::fail("unknown feature " + encoding::text::quote(name));
    *sw = on;
    if (auto saved = settings::save_settings(settings_app, s); !saved) {
      s = std::move(previous);
      return std::unexpected(saved.error());
    }
    return s.features;
  });
  if (!changed) return changed;
  apply_features(app, *changed);
  return changed;
}

// Unlike `set_feature`, a failed save is just logged: the flipped switch stays in memory and is
// still applied. An unknown name does nothing.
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

// The engine gets three of the five switches. `recording` is read by `begin_session`, so flipping
// it during a meeting does not change whether that meeting is recorded.
void apply_features(const App& app, const Features& features) {
  if (auto state = app->state(); state && state->engine) {
    state->engine->set_features(features.translation, features.prompter, features.prompter_auto);
  }
  (void)app->emit("features", features.serialize());
  sync_overlay_windows(app);
  // The automatic prompter's entry passes the prompter switch as its last argument: with prompter
  // off and automatic on, it gets true, then false.
  auto& shell = app->shell();
  (void)shell.set_tray_check("f_transcript", features.transcript, true);
  (void)shell.set_tray_check("f_translation", features.translation, true);
  (void)shell.set_tray_check("f_prompter", features.prompter, true);
  (void)shell.set_tray_check("f_prompterAuto", features.prompter_auto, features.prompter);
  (void)shell.set_tray_check("f_recording", features.recording, true);
}

void apply_stealth_setting(const App& app) {
  auto state = app->state();
  if (!state) return;
  const bool stealth = state->settings.with([](const Settings& s) { return s.overlay.stealth; });
  if (auto r = overlay::apply_stealth(app->overlay_app(), stealth); !r) {
    livecore::log::debug(kLogTarget, "stealth not applied yet", {{"error", r.error().message}});
  }
}

Settings bound_new_overlay_rectangles(const App& app, const Settings& current, Settings next) {
  // The outer optional tells whether the monitors were asked for, the inner result whether that
  // worked. After a failure the new rectangles pass unchanged, with one warning even if both are
  // new.
  std::optional<Result<std::vector<platform::Monitor>>> monitors;  // asked once, when a rectangle is new
  auto bound = [&](std::string_view label, const std::optional<settings::Bounds>& stored,
                   std::optional<settings::Bounds>& sent) {
    // A missing or unchanged rectangle is left alone, so if just the prompter's moved, the first
    // call returns here and the second asks for the monitors.
    if (!sent || sent == stored) return;
    if (!monitors) {
      monitors = app->overlay_app().windows->monitors();
      if (!*monitors) {
        livecore::log::warn(kLogTarget, "overlay bounds not checked", {{"error", (*monitors).error().message}});
      }
    }
    if (*monitors) sent = overlay::fit_bounds(label, *sent, **monitors);
  };
  bound(overlay::kOverlayLabel, current.overlay.bounds, next.overlay.bounds);
  bound(overlay::kPrompterLabel, current.overlay.prompter_bounds, next.overlay.prompter_bounds);
  return next;
}

Result<void> reset_overlay_layout(const App& app, AppState& state) {
  const auto settings_app = app->settings_app();
  auto saved = state.settings.with([&](Settings& s) -> Result<Settings> {
    s.overlay.bounds.reset();
    s.overlay.prompter_bounds.reset();
    if (auto r = settings::save_settings(settings_app, s); !r) return std::unexpected(r.error());
    return s;
  });
  if (saved) settings::apply_overlay_settings(settings_app, *saved, true);
  // Sent after a failed save too, since the rectangles in memory are already cleared by then.
  emit_overlay_settings(app, state);
  if (!saved) return std::unexpected(saved.error());
  return {};
}

void emit_overlay_settings(const App& app, AppState& state) {
  const auto overlay = state.settings.with([](const Settings& s) { return s.overlay; });
  (void)app->emit("overlay_settings", json::dump(overlay.to_value()));
}

}  // namespace orvek::app
