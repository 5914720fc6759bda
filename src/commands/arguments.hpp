#pragma once
// Reading a command's declared arguments from the JSON argument object a page sent.
//
// Refusals, word for word:
//   "invalid args `{key}` for command `{cmd}`: command {cmd} missing required key {key}"
//   "invalid args `{key}` for command `{cmd}`: {reason}"       ({reason}: the JSON or record reader's text)
//   "command {cmd} expected a value for key {key} but the IPC call used a bytes payload"
//   "invalid args `{key}` for command `{cmd}`: JSON nested deeper than 64 levels"
// The first argument that cannot be read decides; later ones are not looked at.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "livecore/error.hpp"
#include "src/api/records.hpp"
#include "src/json/strict_reader.hpp"
#include "src/overlay/regions.hpp"
#include "src/settings/settings.hpp"

namespace orvek::commands {

using json::Json;
using livecore::Error;
using livecore::Result;

enum class ArgType : std::uint8_t {
  Text,      // a JSON string
  Boolean,   // true or false
  Integer,   // a JSON integer that fits a signed 64-bit integer
  Unsigned,  // a JSON integer from 0 to 4294967295
  Json,      // any JSON value, unchanged
  Settings,  // the settings record
  Preset,    // the preset record in the page's form
  Rects,     // an array of interactive regions
};

// The type's name in the contract file.
std::string_view arg_type_name(ArgType type);

struct ArgSpec {
  std::string_view key;  // camelCase JSON key
  ArgType type;
  bool optional = false;  // a missing key and JSON null both mean absent
};

// The argument object of one call. `raw` stands for a payload that is not JSON text at all (raw bytes).
struct Payload {
  Json object;
  bool raw = false;
  std::optional<std::string> refusal{};  // why JSON text was refused (nested too deep); every argument fails with it

  // "" counts as "{}"; text that does not parse as JSON is a raw payload.
  static Payload from_text(std::string_view text);
};

// One read argument; absent optional arguments are monostate.
using ArgValue = std::variant<std::monostate, std::string, bool, std::int64_t, std::uint32_t, Json,
                              settings::Settings, api::Preset, std::vector<overlay::Rect>>;

// The read arguments of one call, looked up by their key. A body may read only what its table row declares: a
// key the row does not declare, another type than the declared one, or a required reader (`text`) on an optional
// argument or an optional reader (`opt_text`) on a required one throws std::logic_error naming the command and
// the key, a fault of the body that its first call shows.
class Args {
 public:
  Args() = default;
  Args(std::string_view command, std::span<const ArgSpec> specs, std::vector<ArgValue> values);

  [[nodiscard]] std::size_t size() const { return values_.size(); }

  [[nodiscard]] const std::string& text(std::string_view key) const { return get<std::string>(key, ArgType::Text); }
  [[nodiscard]] std::optional<std::string> opt_text(std::string_view key) const {
    return opt<std::string>(key, ArgType::Text);
  }
  [[nodiscard]] bool boolean(std::string_view key) const { return get<bool>(key, ArgType::Boolean); }
  [[nodiscard]] std::optional<bool> opt_boolean(std::string_view key) const {
    return opt<bool>(key, ArgType::Boolean);
  }
  [[nodiscard]] std::int64_t integer(std::string_view key) const {
    return get<std::int64_t>(key, ArgType::Integer);
  }
  [[nodiscard]] std::uint32_t unsigned32(std::string_view key) const {
    return get<std::uint32_t>(key, ArgType::Unsigned);
  }
  [[nodiscard]] std::optional<std::uint32_t> opt_unsigned32(std::string_view key) const {
    return opt<std::uint32_t>(key, ArgType::Unsigned);
  }
  [[nodiscard]] std::optional<Json> opt_json(std::string_view key) const { return opt<Json>(key, ArgType::Json); }
  [[nodiscard]] const settings::Settings& settings(std::string_view key) const {
    return get<settings::Settings>(key, ArgType::Settings);
  }
  [[nodiscard]] const api::Preset& preset(std::string_view key) const { return get<api::Preset>(key, ArgType::Preset); }
  [[nodiscard]] const std::vector<overlay::Rect>& rects(std::string_view key) const {
    return get<std::vector<overlay::Rect>>(key, ArgType::Rects);
  }

 private:
  // The value of `key`, once the row is seen to declare it with `type` and `optional`.
  const ArgValue& declared(std::string_view key, ArgType type, bool optional) const;

  template <class T>
  const T& get(std::string_view key, ArgType type) const {
    return std::get<T>(declared(key, type, false));
  }
  template <class T>
  std::optional<T> opt(std::string_view key, ArgType type) const {
    if (const T* v = std::get_if<T>(&declared(key, type, true))) return *v;
    return std::nullopt;
  }

  std::string_view command_;
  std::span<const ArgSpec> specs_;
  std::vector<ArgValue> values_;  // in the order of `specs_`
};

// Reads every declared argument of `command` in order.
Result<Args> read_arguments(std::string_view command, std::span<const ArgSpec> specs, const Payload& payload);

// One argument; the refusal texts above.
Result<ArgValue> read_argument(std::string_view command, const ArgSpec& spec, const Payload& payload);

}  // namespace orvek::commands
