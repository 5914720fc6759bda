/*
 * Filters and converts the properties attached to analytics events. The typed helpers and
 * properties_from_json all go through add_property, which checks the key first and then the value,
 * and stores strings in the normalized form machine_token returns. merge_properties and
 * properties_to_json check nothing again: they rely on maps that were filled this way.
 */
#include "src/telemetry/events.hpp"

#include "livecore/log.hpp"
#include "src/encoding/text.hpp"

#include <cmath>
#include <limits>

namespace orvek::telemetry {
namespace {

constexpr std::string_view kEventsTarget = "orvek_desktop_lib::telemetry::events";

bool token_char(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == ':' || c == '_';
}

}  // namespace

bool is_allowed_key(std::string_view key) noexcept {
  for (const std::string_view listed : PROPERTY_ALLOWLIST) {
    if (listed.size() == key.size() && listed == key) return true;
  }
  return false;
}

// "  Net.Timeout " becomes "net.timeout", while "not found" is refused for its inner space. Text
// is rejected, never shortened or repaired beyond trimming and lower-casing.
std::optional<std::string> machine_token(std::string_view input) {
  const std::string_view trimmed = encoding::text::trim_white_space(input);
  if (trimmed.empty()) return std::nullopt;
  std::string token(trimmed);
  for (char& c : token) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (encoding::text::count_chars(token) > 32) return std::nullopt;
  for (const char c : token) {
    if (!token_char(c)) return std::nullopt;
  }
  return token;
}

// A refused property leaves the map as it was, including an older value under the same key. The
// log entries name the key but not the value, which may be free text.
bool add_property(Properties& props, std::string_view key, PropValue value) {
  if (!is_allowed_key(key)) {
    livecore::log::debug(kEventsTarget, "telemetry: property dropped (not on the allowlist)",
                         {{"key", encoding::text::quote(key)}});
    return false;
  }
  if (auto* s = std::get_if<std::string>(&value)) {
    auto token = machine_token(*s);
    if (!token) {
      livecore::log::debug(kEventsTarget, "telemetry: property dropped (not a machine token)",
                           {{"key", encoding::text::quote(key)}});
      return false;
    }
    *s = std::move(*token);
  } else if (const auto* f = std::get_if<double>(&value)) {
    // JSON has no form for NaN or infinity, so they are dropped here.
    if (!std::isfinite(*f)) return false;
  }
  // The map's transparent comparison finds a string_view without building a string; one is
  // allocated only for a new key.
  auto it = props.find(key);
  if (it != props.end()) {
    it->second = std::move(value);
  } else {
    props.emplace(std::string(key), std::move(value));
  }
  return true;
}

// The result of add_property is ignored on purpose of chaining: a refused property is skipped and
// the next call still works on the same map.
Properties& add_string_property(Properties& props, std::string_view key, std::string_view value) {
  add_property(props, key, PropValue(std::in_place_index<0>, std::string(value)));
  return props;
}

Properties& add_int_property(Properties& props, std::string_view key, std::int64_t value) {
  add_property(props, key, PropValue(std::in_place_index<1>, value));
  return props;
}

Properties& add_bool_property(Properties& props, std::string_view key, bool value) {
  add_property(props, key, PropValue(std::in_place_index<3>, value));
  return props;
}

Properties merge_properties(Properties first, const Properties& second) {
  for (const auto& [key, value] : second) first.insert_or_assign(key, value);
  return first;
}

Properties properties_from_json(const nlohmann::json& value) {
  Properties props;
  if (!value.is_object()) return props;
  // nlohmann::json keeps object members ordered by name.
  for (const auto& [name, member] : value.items()) {
    PropValue v;
    if (member.is_boolean()) {
      // The alternative is chosen by index in each branch, so no implicit conversion between bool,
      // integer and double can pick another one.
      v = PropValue(std::in_place_index<3>, member.get<bool>());
    } else if (member.is_number_unsigned()) {
      const auto u = member.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        v = PropValue(std::in_place_index<1>, static_cast<std::int64_t>(u));
      } else {
        // 9223372036854775808, one above the int64 maximum, is kept as a double; numbers this
        // large may lose their low digits.
        v = PropValue(std::in_place_index<2>, static_cast<double>(u));
      }
    } else if (member.is_number_integer()) {
      v = PropValue(std::in_place_index<1>, member.get<std::int64_t>());
    } else if (member.is_number_float()) {
      v = PropValue(std::in_place_index<2>, member.get<double>());
    } else if (member.is_string()) {
      v = PropValue(std::in_place_index<0>, member.get<std::string>());
    } else {
      continue;  // null, arrays and objects are skipped
    }
    add_property(props, name, std::move(v));
  }
  return props;
}

nlohmann::json properties_to_json(const Properties& props) {
  // Starting from an explicit object makes an empty map come out as {} and not as null.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : props) {
    std::visit([&](const auto& v) { out[key] = v; }, value);
  }
  return out;
}

}  // namespace orvek::telemetry
