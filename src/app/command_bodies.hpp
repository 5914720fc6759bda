#pragma once
// The bodies of the shell's synchronous commands (settings and feature switches, capture exclusion, overlay
// layout, status readers, speech models, sound test, permission page, sign-out, links, front-end reports) and
// the operations the tray and the account commands share with them. Each runs on the calling thread and takes
// the state's locks one at a time.
//
// A settings change is made in memory and then saved. When `set_settings` or `set_feature` cannot save, the
// previous record (and the previous usage-statistics switch) is put back before the store's error is answered,
// so the page, which rolls back on a refusal, and the core agree.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "livecore/error.hpp"
#include "src/app/app_state.hpp"
#include "src/models/model_store.hpp"
#include "src/overlay/regions.hpp"
#include "src/settings/settings.hpp"

namespace orvek::app {

inline constexpr std::string_view kOnlyHttpLinks = "only http(s) links are opened";
inline constexpr std::string_view kSoundTestSessionBusy = "busy: stop the session before running the sound test";
// The providers whose own keys sign-out removes, in this order.
inline constexpr std::string_view kOwnKeyProviders[] = {"anthropic", "deepl", "gemini", "groq", "openai"};

// ---- settings and feature switches
std::string get_settings(AppState& state);  // the page form
livecore::Result<void> set_settings(const App& app, AppState& state, settings::Settings next);
// The five switches after the change ("unknown feature {name}" for any other name).
livecore::Result<settings::Features> set_feature(const App& app, AppState& state, std::string_view name, bool on);
// Flips one switch from the tray; unknown names and a missing state do nothing.
void toggle_feature(const App& app, std::string_view name);
// Engine, "features" event, overlay windows and the tray's check items follow the switches.
void apply_features(const App& app, const settings::Features& features);

// ---- capture exclusion
livecore::Result<void> set_stealth(const App& app, AppState& state, bool enabled);
void apply_stealth_setting(const App& app);

// ---- overlay layout
void overlay_set_regions(std::string_view window, std::vector<overlay::Rect> rects);
livecore::Result<void> save_overlay_bounds(const App& app, AppState& state, std::string_view window);
livecore::Result<void> reset_overlay_layout(const App& app, AppState& state);
livecore::Result<void> set_overlay_interactive(const App& app, bool interactive);
// Emits "overlay_settings" with the overlay section as it is in memory now.
void emit_overlay_settings(const App& app, AppState& state);

// ---- status readers and speech models
std::string engine_state(AppState& state);
std::string stt_status(AppState& state);                       // SttStatus as JSON text
std::string models_status(const models::ModelStore& models);  // list of ModelInfo as JSON text
livecore::Result<void> models_delete(AppState& state, models::ModelStore& models, std::string_view id);

// ---- sound test, permission page
// Refused while a session runs or a start is in progress ("busy: stop the session before running the sound test").
livecore::Result<void> audio_test_start(const App& app, AppState& state);
livecore::Result<void> open_permission_settings(std::string_view kind);

// ---- account and system
void auth_logout(const App& app, AppState& state);
// Starts the desktop's opener for an http(s) link without waiting for it.
livecore::Result<void> open_external(std::string_view url);
void report_error(AppState& state, std::string_view kind, std::optional<std::string> name,
                  std::optional<std::string> location, const std::optional<nlohmann::json>& props);
void track_upgrade_clicked(AppState& state, std::string_view surface);

// The device name sent with a sign-in: PRETTY_HOSTNAME of the machine-info file, else the host name, else
// "Linux"; never empty.
std::string computer_name();
std::string computer_name_from(const std::filesystem::path& machine_info, std::string_view host_name);

}  // namespace orvek::app
