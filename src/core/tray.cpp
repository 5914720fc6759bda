/*
 * Builds the tray menu and carries out what the user picks from it or presses as a global
 * shortcut. The item ids written in tray_config come back through the tray's callback to
 * on_tray_menu, so the strings in both places must agree. Menu items and shortcuts share the
 * helpers that reset the overlay layout and switch the overlays' interactive mode. The application
 * state may be absent when an event arrives, so the paths here that use it check for it first.
 */
#include "src/core/tray.hpp"

#include "src/core/event_sink.hpp"
#include "src/core/session.hpp"
#include "src/core/settings_actions.hpp"
#include "src/overlay/overlay.hpp"
#include "src/overlay/regions.hpp"
#include "src/platform/platform_constants.hpp"

namespace orvek::app {

namespace {

using shell::TrayEntry;

// The check marks are a snapshot of `f` at the time of the call. An id that begins with "f_"
// carries the feature name after the prefix, so "f_prompterAuto" reaches toggle_feature as
// "prompterAuto".
shell::TrayConfig tray_config(const settings::Features& f) {
  shell::TrayConfig config;
  config.id = "main";
  config.tooltip = "Orvek";
  config.menu_on_left_click = true;
  auto item = [](std::string id, std::string_view label) {
    return TrayEntry{TrayEntry::Kind::Item, std::move(id), std::string(label), true, false};
  };
  // Mark and enabled state are independent: with prompter off and prompter_auto on, "Suggest
  // automatically" is passed as checked but not enabled.
  auto check = [](std::string id, std::string label, bool checked, bool enabled = true) {
    return TrayEntry{TrayEntry::Kind::Check, std::move(id), std::move(label), enabled, checked};
  };
  const TrayEntry separator{TrayEntry::Kind::Separator, "", "", true, false};
  config.menu = {
      item("show", "Open Orvek"),
      separator,
      check("f_transcript", "Live transcript", f.transcript),
      check("f_translation", "Translation", f.translation),
      check("f_prompter", "Prompter (what to say)", f.prompter),
      check("f_prompterAuto", "    Suggest automatically", f.prompter_auto, f.prompter),
      check("f_recording", "Record to history", f.recording),
      separator,
      item("overlay", platform::kTrayOverlayLabel),
      item("overlay_reset", platform::kTrayResetLabel),
      item("overlay_move", platform::kTrayScrollBackLabel),
      separator,
      item("quit", "Quit Orvek"),
  };
  return config;
}

// Reads the current forced mode and asks for its opposite, so the same menu item or shortcut turns
// it on and off again. The result is dropped.
void toggle_interactive(const App& app) {
  (void)overlay::set_interactive(app->overlay_app(), !overlay::force_interactive.load());
}

// Does nothing before the state exists, because the reset needs a state to change and save.
void reset_layout(const App& app) {
  if (auto state = app->state()) (void)reset_overlay_layout(app, *state);
}

}  // namespace

livecore::Result<void> build_tray(const App& app) {
  // Before the state exists every switch shows as on.
  settings::Features features;
  features.transcript = features.translation = features.prompter = features.prompter_auto = features.recording = true;
  // Once the state exists, its stored switches replace the defaults set above; they are copied
  // out, so nothing refers to the settings after `with` returns.
  if (auto state = app->state()) features = state->settings.with([](const settings::Settings& s) { return s.features; });
  // The callback holds only a weak reference, so the tray does not keep the application alive; a
  // choice made after it is gone is ignored.
  std::weak_ptr<AppHandle> weak = app;
  return app->shell().create_tray(tray_config(features), [weak](const std::string& id) {
    if (auto a = weak.lock()) on_tray_menu(a, id);
  });
}

void show_main_window(const App& app) {
  auto windows = app->shell().windows();
  // The window service or the main window can be missing, and then the request is dropped.
  if (!windows || !windows->has_window(shell::kMainWindow)) return;
  (void)windows->show(shell::kMainWindow);
  (void)windows->set_focus(shell::kMainWindow);
}

void on_tray_menu(const App& app, const std::string& item_id) {
  if (item_id == "show") {
    show_main_window(app);
  } else if (item_id == "overlay") {
    overlay::toggle_overlays(app->overlay_app());
  } else if (item_id == "overlay_move") {
    toggle_interactive(app);
  } else if (item_id == "overlay_reset") {
    reset_layout(app);
  } else if (item_id.starts_with("f_")) {
    // The view points into `item_id`, which outlives this call.
    toggle_feature(app, std::string_view(item_id).substr(2));
  } else if (item_id == "quit") {
    quit_app(app);
  }
}

// A shortcut added here also needs a branch in on_global_shortcut, which otherwise ignores it.
std::vector<shell::Shortcut> global_shortcuts() {
  constexpr std::uint32_t mods = shell::kModSuper | shell::kModAlt;
  return {{mods, shell::kKeyS}, {mods, shell::kKeySpace}, {mods, shell::kKeyL}, {mods, shell::kKeyP},
          {mods, shell::kKeyO}};
}

void on_global_shortcut(const App& app, const shell::Shortcut& shortcut, shell::ShortcutState state) {
  // One press reports both a press and a release; acting on both would switch a toggle straight
  // back.
  if (state == shell::ShortcutState::Released) return;
  constexpr std::uint32_t mods = shell::kModSuper | shell::kModAlt;
  // The handler's own copy, in the order S, Space, O, L, P; compared by modifiers, identity and key code.
  static const shell::Shortcut kS{mods, shell::kKeyS}, kSpace{mods, shell::kKeySpace}, kO{mods, shell::kKeyO},
      kL{mods, shell::kKeyL}, kP{mods, shell::kKeyP};
  auto is = [&](const shell::Shortcut& s) {
    return shortcut.modifiers == s.modifiers && shortcut.id() == s.id() && shortcut.key == s.key;
  };
  if (is(kS)) {
    overlay::toggle_overlays(app->overlay_app());
  } else if (is(kSpace)) {
    auto st = app->state();
    if (!st) return;
    // The suggestion is requested whether or not the engine runs; only showing the prompter window
    // depends on a running engine.
    request_suggestion(*st, std::nullopt);
    if (st->engine && st->engine->is_running()) {
      overlay::set_window_visible(app->overlay_app(), shell::kPrompterWindow, true);
    }
  } else if (is(kO)) {
    toggle_interactive(app);
  } else if (is(kL)) {
    reset_layout(app);
  } else if (is(kP)) {
    auto st = app->state();
    // Pausing and resuming need a running engine, so the shortcut does nothing outside a session.
    if (!st || !st->engine || !st->engine->is_running()) return;
    // The commands' own pause and resume: a resume also starts both watches' counts afresh.
    if (st->paused.get()) {
      resume_session(app, *st);
    } else {
      pause_session(app, *st);
    }
  }
}

}  // namespace orvek::app
