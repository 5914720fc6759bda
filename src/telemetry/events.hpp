#pragma once
// Analytics event properties. A property enters a map only through `add_property`, which accepts keys on
// PROPERTY_ALLOWLIST and values that pass the value rules (strings must be machine tokens, floats finite), so
// no free text can reach an analytics event.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvek::telemetry {

// One property value: String, Int, Float or Bool, in that order.
using PropValue = std::variant<std::string, std::int64_t, double, bool>;

// Properties of one event, ordered by key bytes.
using Properties = std::map<std::string, PropValue, std::less<>>;

inline constexpr std::array<std::string_view, 24> PROPERTY_ALLOWLIST = {
    "ok",           "plan",         "kind",         "locale",       "method",       "reason",
    "granted",      "surface",      "platform",     "stt_mode",     "level_db",     "first_run",
    "utterances",   "error_code",   "app_version",  "source_lang",  "target_lang",  "preset_used",
    "duration_sec", "auto_suggest", "overlay_mode", "minutes_left", "suggestions_shown",
    "suggestions_accepted",
};

// Whether the key is on the allow-list (exact, case-sensitive). Allocates nothing.
bool is_allowed_key(std::string_view key) noexcept;

// Trimmed, ASCII-lower-cased text of 1-32 characters from [0-9a-z-.:_], or nothing.
std::optional<std::string> machine_token(std::string_view text);

// Stores the property when the key is allowed and the value passes; true when stored.
bool add_property(Properties& props, std::string_view key, PropValue value);

Properties& add_string_property(Properties& props, std::string_view key, std::string_view value);
Properties& add_int_property(Properties& props, std::string_view key, std::int64_t value);
Properties& add_bool_property(Properties& props, std::string_view key, bool value);

// Every entry of `second` inserted over `first` (the second map wins on equal keys).
Properties merge_properties(Properties first, const Properties& second);

// Properties from the members of a JSON object (anything else gives an empty map).
Properties properties_from_json(const nlohmann::json& value);

// The map as a JSON object, members in key order.
nlohmann::json properties_to_json(const Properties& props);

}  // namespace orvek::telemetry
