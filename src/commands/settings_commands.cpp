// The settings record and the feature switches.
//
// A change is made in memory and then saved. When the save fails, the previous record (and the previous
// usage-statistics switch) is put back before the store's error is answered, so the page, which rolls back on a
// refusal, and the core agree.

#include "src/core/settings_actions.hpp"
#include "src/commands/bodies.hpp"
#include "src/settings/settings_store.hpp"
#include "src/telemetry/telemetry.hpp"

namespace orvek::commands::bodies {

Outcome get_settings(const Call& call, const Args&) {
  if (!call.state) return answer_json(settings::Settings::defaults().serialize());
  return answer_json(call.state->settings.get().serialize());
}

Outcome set_settings(const Call& call, const Args& args) {
  if (!call.state) return state_not_ready();
  const app::App& app = call.env.app;
  auto& state = *call.state;
  // Rectangles the monitors cannot show are bounded before anything keeps them.
  const settings::Settings next =
      app::bound_new_overlay_rectangles(app, state.settings.get(), args.settings("settings"));
  const settings::Settings previous = state.settings.exchange(next);
  const bool previous_telemetry = state.telemetry ? state.telemetry->enabled() : previous.privacy.telemetry;
  if (state.telemetry) telemetry::telemetry_set_enabled(*state.telemetry, next.privacy.telemetry);

  const auto settings_app = app->settings_app();
  if (auto saved = settings::save_settings(settings_app, next); !saved) {
    state.settings.set(previous);
    if (state.telemetry) telemetry::telemetry_set_enabled(*state.telemetry, previous_telemetry);
    return refusal(saved.error());
  }
  settings::emit_settings_events(settings_app, next);
  if (next.features != previous.features) app::apply_features(app, next.features);
  if (next.autostart != previous.autostart) settings::apply_autostart(settings_app, next.autostart);
  return answer_null();
}

Outcome set_feature(const Call& call, const Args& args) {
  if (!call.state) return state_not_ready();
  auto features = app::set_feature(call.env.app, *call.state, args.text("name"), args.boolean("on"));
  if (!features) return refusal(features.error());
  return answer_json(features->serialize());
}

}  // namespace orvek::commands::bodies
