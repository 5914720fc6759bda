// The overlay windows: their interactive regions, the pointer-through switch, their saved bounds and layout, the
// opacity the page reports, and capture exclusion.

#include "livecore/log.hpp"
#include "src/core/settings_actions.hpp"
#include "src/commands/bodies.hpp"
#include "src/commands/event_bus.hpp"
#include "src/overlay/overlay.hpp"
#include "src/overlay/regions.hpp"
#include "src/settings/settings_store.hpp"

namespace orvek::commands::bodies {

namespace {

// Success becomes `null`; a failure passes its error on as the refusal.
Outcome done(const livecore::Result<void>& r) {
  if (!r) return refusal(r.error());
  return answer_null();
}

}  // namespace

Outcome overlay_set_regions(const Call& call, const Args& args) {
  // The regions are filed under the label of the calling window, which is why this command's row
  // is marked as using the window.
  overlay::set_interactive_regions(std::string(call.window), args.rects("rects"));
  return answer_null();
}

Outcome overlay_interactive(const Call&, const Args&) {
  // Reads the current value of the shared switch and changes nothing.
  return answer_json(overlay::force_interactive.load() ? "true" : "false");
}

Outcome set_overlay_interactive(const Call& call, const Args& args) {
  return done(overlay::set_interactive(call.env.app->overlay_app(), args.boolean("interactive")));
}

Outcome set_overlay_opacity(const Call&, const Args& args) {
  // The page reports its opacity for the log alone; the stored overlay settings keep their value.
  livecore::log::debug(kLogTarget, "overlay opacity", {{"opacity", args.unsigned32("opacity")}});
  return answer_null();
}

Outcome save_overlay_bounds(const Call& call, const Args&) {
  if (!call.state) return state_not_ready();
  const app::App& app = call.env.app;
  auto& state = *call.state;
  auto bounds = overlay::window_bounds(app->overlay_app(), call.window);
  // Without bounds to read, the call ends in `null` and the saved ones stay as they were.
  if (!bounds) return answer_null();
  const auto settings_app = app->settings_app();
  auto saved = state.settings.with([&](settings::Settings& s) {
    // Only the prompter has a slot of its own. A call from any other window writes the main
    // overlay's bounds.
    if (call.window == overlay::kPrompterLabel) s.overlay.prompter_bounds = bounds;
    else s.overlay.bounds = bounds;
    // Saved inside the same access that made the change, so what is written includes the new
    // bounds.
    return settings::save_settings(settings_app, s);
  });
  // Sent even when saving failed, because the settings in memory already hold the new bounds. The
  // failure itself still reaches the page through the return below.
  app::emit_overlay_settings(app, state);
  return done(saved);
}

Outcome reset_overlay_layout(const Call& call, const Args&) {
  if (!call.state) return state_not_ready();
  return done(app::reset_overlay_layout(call.env.app, *call.state));
}

Outcome set_stealth(const Call& call, const Args& args) {
  if (!call.state) return state_not_ready();
  const app::App& app = call.env.app;
  auto& state = *call.state;
  const bool enabled = args.boolean("enabled");
  const auto settings_app = app->settings_app();
  // Writes the settings as they are at the time of the call, so it has to run after each change. A
  // failed write is only a warning and does not decide the command's answer.
  auto save_copy = [&] {
    const settings::Settings copy = state.settings.get();
    if (auto saved = settings::save_settings(settings_app, copy); !saved) {
      livecore::log::warn(app::kLogTarget, "settings: stealth not saved", {{"error", saved.error().message}});
    }
  };
  // Sets the new value and keeps the old one, which the rollback below needs.
  const bool previous =
      state.settings.with([&](settings::Settings& s) { return std::exchange(s.overlay.stealth, enabled); });
  save_copy();
  auto applied = overlay::apply_stealth(app->overlay_app(), enabled);
  // From off to on with a failed apply, the stored value goes back to off and is saved again. When
  // old and new are equal there is nothing to put back, yet the refusal is still returned.
  if (!applied && previous != enabled) {
    // The page rolls the switch back on this refusal; the stored switch follows it.
    state.settings.with([&](settings::Settings& s) { s.overlay.stealth = previous; });
    save_copy();
  }
  // Comes after the rollback, so the windows are told the value that finally holds.
  app::emit_overlay_settings(app, state);
  return done(applied);
}

}  // namespace orvek::commands::bodies
