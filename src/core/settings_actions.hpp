#pragma once
// Settings changes that more than one caller makes: the feature switches (the pages and the tray's check items),
// the overlay layout reset (the pages and the tray), capture exclusion applied again (once the account is read),
// and the "overlay_settings" event they send. Each runs on the calling thread and takes the state's locks one at
// a time; a change is made in memory and then saved.

#include <string_view>

#include "livecore/error.hpp"
#include "src/core/app_state.hpp"
#include "src/settings/settings.hpp"

namespace orvek::app {

// Sets one of the five switches and saves; the switches after the change ("unknown feature {name}" for any other
// name). A failed save puts the previous record back and is answered.
livecore::Result<settings::Features> set_feature(const App& app, AppState& state, std::string_view name, bool on);
// Flips one switch from the tray; unknown names and a missing state do nothing, a failed save is only logged.
void toggle_feature(const App& app, std::string_view name);
// Engine, "features" event, overlay windows and the tray's check items follow the switches.
void apply_features(const App& app, const settings::Features& features);

// Applies the stored capture-exclusion switch to the overlay windows; a failure is only logged.
void apply_stealth_setting(const App& app);

// `next` (a record a page sent) with its new overlay rectangles bounded: each that differs from the one `current`
// holds becomes what the monitors can show of it (`overlay::fit_bounds`), or none where they cannot (the window then
// takes its default spot). One that `current` already holds is kept as stored: it may belong to a monitor that is
// away now, and it is bounded where it is placed. When the monitors cannot be asked, `next` is kept as it is.
settings::Settings bound_new_overlay_rectangles(const App& app, const settings::Settings& current,
                                                settings::Settings next);

// Forgets both overlay windows' bounds, saves, places the windows anew and emits "overlay_settings".
livecore::Result<void> reset_overlay_layout(const App& app, AppState& state);
// Emits "overlay_settings" with the overlay section as it is in memory now.
void emit_overlay_settings(const App& app, AppState& state);

}  // namespace orvek::app
