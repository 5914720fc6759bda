/*
 * Turns the text a page sent into typed values that a command body looks up by key.
 * Payload::from_text parses the text, read_arguments reads one value per declared spec, and Args
 * keeps specs and values side by side, paired by index. Bad input from the page comes back as an
 * Error, while a body that reads against its own declaration gets an exception.
 */
#include "src/commands/arguments.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace orvek::commands {

namespace {

Error invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

// Moves a reader's typed result into the variant, so a std::uint32_t of 7 stays a std::uint32_t
// and does not become the signed alternative.
template <class T>
Result<ArgValue> wrap(Result<T> r) {
  if (!r) return std::unexpected(r.error());
  return ArgValue(std::move(*r));
}

// Each case must produce the alternative that the matching Args reader asks std::get for. A new
// ArgType needs a case here and in arg_type_name.
Result<ArgValue> convert(ArgType type, const Json& value) {
  switch (type) {
    case ArgType::Text:
      return wrap(json::read_string(value));
    case ArgType::Boolean:
      return wrap(json::read_bool(value));
    case ArgType::Integer:
      return wrap(json::read_i64(value));
    case ArgType::Unsigned:
      return wrap(json::read_u32(value));
    case ArgType::Json:
      return ArgValue(value);
    case ArgType::Settings:
      return wrap(settings::Settings::from_value(value));
    case ArgType::Preset:
      return wrap(api::Preset::from_value(value));
    case ArgType::Rects:
      return wrap(json::read_seq<overlay::Rect>(value, [](const Json& item) { return overlay::Rect::from_value(item); }));
  }
  // Reached only when `type` matches none of the cases.
  return std::unexpected(Error("unknown argument type"));
}

}  // namespace

std::string_view arg_type_name(ArgType type) {
  switch (type) {
    case ArgType::Text:
      return "text";
    case ArgType::Boolean:
      return "boolean";
    case ArgType::Integer:
      return "integer";
    case ArgType::Unsigned:
      return "unsigned";
    case ArgType::Json:
      return "json";
    case ArgType::Settings:
      return "Settings";
    case ArgType::Preset:
      return "Preset";
    case ArgType::Rects:
      return "Rect[]";
  }
  return "?";
}

Payload Payload::from_text(std::string_view text) {
  if (text.empty()) return Payload{Json::object(), false};
  auto parsed = json::parse(text);
  if (!parsed) {
    Payload raw{Json(), true};
    // Only the depth error keeps its text; other parse errors leave a plain raw payload.
    if (parsed.error().has_kind(json::kTooDeep)) raw.refusal = parsed.error().message;
    return raw;
  }
  return Payload{std::move(*parsed), false};
}

Result<ArgValue> read_argument(std::string_view command, const ArgSpec& spec, const Payload& payload) {
  // Tested before `raw`, because a payload nested too deep sets both and would otherwise be
  // reported as bytes.
  if (payload.refusal) return std::unexpected(invalid_args(command, spec.key, *payload.refusal));
  if (payload.raw) {
    return std::unexpected(Error(fmt::format(
        "command {} expected a value for key {} but the IPC call used a bytes payload", command, spec.key)));
  }
  const Json* value = json::find(payload.object, spec.key);
  if (value == nullptr) {
    if (spec.optional) return ArgValue{};
    return std::unexpected(
        invalid_args(command, spec.key, fmt::format("command {} missing required key {}", command, spec.key)));
  }
  // Null counts as absent only for optional arguments. A required one goes on to its reader, and a
  // required Json argument keeps the null as its value.
  if (spec.optional && value->is_null()) return ArgValue{};
  auto read = convert(spec.type, *value);
  if (!read) return std::unexpected(invalid_args(command, spec.key, read.error().message));
  return read;
}

// The command name and the specs are views, not copies, so what they point to must outlive this
// object.
Args::Args(std::string_view command, std::span<const ArgSpec> specs, std::vector<ArgValue> values)
    : command_(command), specs_(specs), values_(std::move(values)) {}

const ArgValue& Args::declared(std::string_view key, ArgType type, bool optional) const {
  for (std::size_t i = 0; i < specs_.size() && i < values_.size(); ++i) {
    const ArgSpec& spec = specs_[i];
    if (spec.key != key) continue;
    // Checking `optional` as well makes a wrong reader fail even in calls where the value happens
    // to be present.
    if (spec.type != type || spec.optional != optional) {
      throw std::logic_error(fmt::format("command {} reads argument {} as {}{}, its table row declares {}{}",
                                         command_, key, optional ? "optional " : "", arg_type_name(type),
                                         spec.optional ? "optional " : "", arg_type_name(spec.type)));
    }
    return values_[i];
  }
  throw std::logic_error(
      fmt::format("command {} reads argument {}, which its table row does not declare", command_, key));
}

Result<Args> read_arguments(std::string_view command, std::span<const ArgSpec> specs, const Payload& payload) {
  std::vector<ArgValue> values;
  values.reserve(specs.size());
  // With no declared arguments the loop does not run, so even a raw payload is accepted.
  for (const auto& spec : specs) {
    auto v = read_argument(command, spec, payload);
    if (!v) return std::unexpected(v.error());
    values.push_back(std::move(*v));
  }
  return Args(command, specs, std::move(values));
}

}  // namespace orvek::commands
