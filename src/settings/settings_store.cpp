/*
 * Loads and saves the settings and a few single values through the shared JSON store, and applies
 * settings to login start, page events and window placement. The storage functions reach the file
 * through `open_store` and so work on the same in-memory values: what one sets, the next sees,
 * even if writing it failed. `save_settings` reports storage errors, while the others fall back to
 * a usable result. Saving applies nothing by itself; the apply and emit functions work from the
 * arguments the caller passes.
 */
#include "src/settings/settings_store.hpp"

#include <openssl/rand.h>

#include <array>
#include <random>

#include <fmt/format.h>

#include "livecore/log.hpp"
#include "src/settings/json_file_store.hpp"

namespace orvek::settings {

using livecore::Result;

namespace {

Result<std::shared_ptr<JsonFileStore>> open_store(const SettingsApp& app) {
  // Without `paths`, loading gives defaults and `store_flag_once` gives false.
  if (!app.paths) return livecore::fail("no application data folder");
  return JsonFileStore::open(*app.paths, kStoreFile);
}

// Reads one member of a stored record alone; a member that does not read leaves `out` as it was.
template <class T, class F>
void keep_if_readable(const Json& record, std::string_view key, T& out, F read) {
  const Json* value = json::find(record, key);
  if (value == nullptr) return;
  auto r = read(*value);
  // Assigned after a complete read, so a section that fails midway leaves no half-read values
  // behind.
  if (r) out = std::move(*r);
}

}  // namespace

// Gives "anon-" and 16 random bytes in UUID form, 41 characters together.
std::string new_anonymous_id() {
  std::array<unsigned char, 16> b{};
  // The system's random device stands in when OpenSSL's generator fails.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;
    for (auto& byte : b) byte = static_cast<unsigned char>(rd());
  }
  // The high four bits become 4: 0xAB turns into 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  // The top two bits become 10: 0xFF turns into 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 10
  std::string hex;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return "anon-" + hex;
}

Settings load_settings(const SettingsApp& app) {
  auto store = open_store(app);
  if (!store) {
    livecore::log::warn(kLogTarget, "settings store unavailable", {{"error", store.error().message}});
    return Settings::defaults();
  }
  const auto stored = (*store)->get(kSettingsKey);
  if (!stored) return Settings::defaults();
  auto whole = Settings::from_value(*stored);
  if (whole) return std::move(*whole);

  livecore::log::warn(kLogTarget, "settings.json has fields this build cannot read; keeping what parses");
  Settings s = Settings::defaults();
  // The array form has no keys to look up, so an unreadable array gives the defaults throughout.
  if (!stored->is_object()) return s;
  keep_if_readable(*stored, "languages", s.languages, [](const Json& v) { return Languages::from_value(v); });
  keep_if_readable(*stored, "features", s.features, [](const Json& v) { return Features::from_value(v); });
  // Sections are kept or dropped whole: with {"opacity":"high","fontSize":20} the font size also
  // returns to 15, while the other sections are unaffected.
  keep_if_readable(*stored, "overlay", s.overlay, [](const Json& v) { return Overlay::from_value(v); });
  keep_if_readable(*stored, "ai", s.ai, [](const Json& v) { return Ai::from_value(v); });
  keep_if_readable(*stored, "privacy", s.privacy, [](const Json& v) { return Privacy::from_value(v); });
  keep_if_readable(*stored, "callDetection", s.call_detection, call_detection_from_value);
  keep_if_readable(*stored, "autostart", s.autostart, [](const Json& v) { return json::read_bool(v); });
  return s;
}

Result<void> save_settings(const SettingsApp& app, const Settings& settings) {
  auto store = open_store(app);
  if (!store) return std::unexpected(store.error());
  // A stored record the load could not read whole gave way to defaults: the file holding it is copied aside before
  // this record replaces it, and the save fails when the copy cannot be made.
  if (const auto stored = (*store)->get(kSettingsKey); stored && !Settings::from_value(*stored)) {
    auto copied = (*store)->copy_aside_once();
    if (!copied) return std::unexpected(copied.error());
    if (*copied) {
      livecore::log::warn(kLogTarget, "settings with values this build cannot read copied aside",
                          {{"copied_to", (*copied)->filename().string()}});
    }
  }
  (*store)->set(std::string(kSettingsKey), settings.to_value());
  // When this fails the new record stays in memory: later loads in this process return it, though
  // the file still holds the old one.
  return (*store)->save();
}

// True when the flag was not yet set. Without a store it gives false, so a one-time action is
// skipped rather than repeated at each start.
bool store_flag_once(const SettingsApp& app, std::string_view key) {
  auto store = open_store(app);
  if (!store) return false;
  const auto value = (*store)->get(key);
  // A stored value other than true counts as not set and is overwritten.
  if (value && value->is_boolean() && value->get<bool>()) return false;
  (*store)->set(std::string(key), true);
  (void)(*store)->save();
  return true;
}

// Without a store, each call returns a fresh id that is not kept.
std::string telemetry_anonymous_id(const SettingsApp& app) {
  auto store = open_store(app);
  if (!store) return new_anonymous_id();
  const auto value = (*store)->get(kAnonymousIdKey);
  // A value of another type or an empty string counts as missing and is replaced.
  if (value && value->is_string() && !value->get_ref<const std::string&>().empty()) {
    return value->get<std::string>();
  }
  std::string id = new_anonymous_id();
  (*store)->set(std::string(kAnonymousIdKey), id);
  (void)(*store)->save();
  return id;
}

std::string reset_telemetry_anonymous_id(const SettingsApp& app) {
  // Made before the store is opened, so the caller gets a new id even when it cannot be stored.
  std::string id = new_anonymous_id();
  if (auto store = open_store(app)) {
    (*store)->set(std::string(kAnonymousIdKey), id);
    (void)(*store)->save();
  }
  return id;
}

void apply_autostart(const SettingsApp& app, bool wanted) {
  if (!app.launch_at_login) return;
  const auto enabled = app.launch_at_login->is_enabled();
  // A failed query counts as off: enabling is then still tried, while disabling is skipped.
  if ((enabled && *enabled) == wanted) return;
  auto r = wanted ? app.launch_at_login->enable() : app.launch_at_login->disable();
  if (!r) {
    livecore::log::warn(kLogTarget, "autostart not applied", {{"error", r.error().message}, {"enabled", wanted}});
  }
}

void emit_settings_events(const SettingsApp& app, const Settings& settings) {
  if (!app.events) return;
  // The page gets this payload with sorted keys, and "features" below in declaration order.
  app.events->emit("overlay_settings", json::dump(settings.overlay.to_value()));
  app.events->emit("features", settings.features.serialize());
}

void apply_overlay_settings(const SettingsApp& app, const Settings& settings, bool reset) {
  if (!app.place_window) return;
  const std::pair<std::string_view, const std::optional<Bounds>*> windows[] = {
      {"overlay", &settings.overlay.bounds}, {"prompter", &settings.overlay.prompter_bounds}};
  for (const auto& [label, bounds] : windows) {
    // With `reset` both windows get an empty rectangle, whatever is saved.
    auto r = app.place_window(label, reset ? std::optional<Bounds>{} : *bounds);
    // A failure is logged and the loop goes on, so trouble with the overlay does not keep the
    // prompter from being placed.
    if (!r) livecore::log::warn(kLogTarget, "overlay not placed", {{"error", r.error().message}, {"label", label}});
  }
}

}  // namespace orvek::settings
