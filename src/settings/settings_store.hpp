#pragma once
// The settings store: the `Settings` record and three further keys in "settings.json", the lenient load, and
// applying what lives outside the core (launch at login, overlay placement, the settings events).
// The operations keep no state; each opens the shared store anew.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "livecore/error.hpp"
#include "src/platform/autostart.hpp"
#include "src/platform/event_broadcast.hpp"
#include "src/platform/path_service.hpp"
#include "src/settings/settings.hpp"

namespace orvek::settings {

inline constexpr std::string_view kLogTarget = "orvek_desktop_lib::settings";
inline constexpr std::string_view kStoreFile = "settings.json";
inline constexpr std::string_view kSettingsKey = "settings";
inline constexpr std::string_view kAnonymousIdKey = "telemetryAnonymousId";
inline constexpr std::string_view kInstallReportedKey = "installReported";
inline constexpr std::string_view kFirstSessionReportedKey = "firstSessionReported";

// What the settings operations reach of the application.
struct SettingsApp {
  std::shared_ptr<platform::PathService> paths;  // the store lives in the application data folder
  std::shared_ptr<platform::EventBroadcaster> events;
  std::shared_ptr<platform::LaunchAtLogin> launch_at_login;
  // Places an overlay window at the saved rectangle or at its default spot.
  std::function<livecore::Result<void>(std::string_view label, const std::optional<Bounds>& saved)> place_window;
};

// The stored settings; defaults for what cannot be read, section by section. Never fails, never writes.
Settings load_settings(const SettingsApp& app);
// Writes the record under "settings"; the error's text is the store's reason. When the stored record does not
// read whole (the load gave defaults for some of it), the file is first copied aside once, as the store names its
// set-aside files ("settings.json.bad", then "settings.json.bad.1"…), and a failed copy fails the save.
livecore::Result<void> save_settings(const SettingsApp& app, const Settings& settings);
// True only the first time the key is marked.
bool store_flag_once(const SettingsApp& app, std::string_view key);
// The stored anonymous analytics id, made and stored on first use.
std::string telemetry_anonymous_id(const SettingsApp& app);
// A fresh anonymous id, stored.
std::string reset_telemetry_anonymous_id(const SettingsApp& app);
// Makes launch at login match `wanted`.
void apply_autostart(const SettingsApp& app, bool wanted);
// Broadcasts "overlay_settings" and "features".
void emit_settings_events(const SettingsApp& app, const Settings& settings);
// Places "overlay" and "prompter" at their saved rectangles (none when `reset`).
void apply_overlay_settings(const SettingsApp& app, const Settings& settings, bool reset);

// "anon-" followed by a random version 4 UUID (41 characters).
std::string new_anonymous_id();

}  // namespace orvek::settings
