/*
 * Converts the settings records from JSON to C++ and back. A reader starts from a default-built
 * record, lists its members as names tied to fields and lets `json::read_record` fill them; nested
 * records use their own readers, so an error deep inside fails the outermost read. The writers are
 * templates over the JSON type, which lets the stored form and the page form share one member
 * list. Names must match between readers and writers, and the order in a reader's list matters
 * because the array form is read by position.
 */
#include "src/settings/settings.hpp"

#include <fmt/format.h>

namespace orvek::settings {

using json::Member;
using json::OrderedJson;

namespace {

// Chooses the reader from the field's C++ type at compile time. The `false` marks the member as
// optional: when the key is missing, the default already in `out` stays.
template <class T>
Member field(std::string_view name, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return json::member(name, false, out, [](const Json& v) { return json::read_string(v); });
  } else if constexpr (std::is_same_v<T, bool>) {
    return json::member(name, false, out, [](const Json& v) { return json::read_bool(v); });
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return json::member(name, false, out, [](const Json& v) { return json::read_u32(v); });
  } else {
    // A field of another type, such as double, stops the build here until it gets a reader of its
    // own.
    static_assert(std::is_same_v<T, std::int32_t>);
    return json::member(name, false, out, [](const Json& v) { return json::read_i32(v); });
  }
}

// A nested record member read with its own reader.
template <class T, class F>
Member section(std::string_view name, T& out, F read) {
  // Optional like `field`: a missing section leaves the nested record at its defaults.
  return json::member(name, false, out, read);
}

// The field may be empty, but a rectangle that is present must be complete: {"x":1,"y":2} is
// rejected, and the overlay holding it with it.
Result<std::optional<Bounds>> read_optional_bounds(const Json& value) {
  return json::read_optional<Bounds>(value, [](const Json& v) { return Bounds::from_value(v); });
}

// With Json the keys come out as height, width, x, y; with OrderedJson as x, y, width, height.
template <class J>
J bounds_value(const Bounds& b) {
  J out = J::object();
  out["x"] = b.x;
  out["y"] = b.y;
  out["width"] = b.width;
  out["height"] = b.height;
  return out;
}

// Both writers share the member list; the JSON type decides the key order (byte order or insertion order).
template <class J>
J features_value(const Features& f) {
  J out = J::object();
  out["transcript"] = f.transcript;
  out["translation"] = f.translation;
  out["prompter"] = f.prompter;
  out["prompterAuto"] = f.prompter_auto;
  out["recording"] = f.recording;
  return out;
}

template <class J>
J overlay_value(const Overlay& o) {
  J out = J::object();
  out["mode"] = o.mode;
  out["opacity"] = o.opacity;
  out["fontSize"] = o.font_size;
  out["autoHideSec"] = o.auto_hide_sec;
  out["theme"] = o.theme;
  // An absent rectangle is left out rather than written as null; reading the missing key gives an
  // empty optional again.
  if (o.bounds) out["bounds"] = bounds_value<J>(*o.bounds);
  if (o.prompter_bounds) out["prompterBounds"] = bounds_value<J>(*o.prompter_bounds);
  out["stealth"] = o.stealth;
  return out;
}

// Nested objects use the same J, so the chosen key order holds at each level. A new setting must
// be added here and in its reader: one left out here returns to its default at the next load.
template <class J>
J settings_value(const Settings& s) {
  J out = J::object();
  J languages = J::object();
  languages["source"] = s.languages.source;
  languages["target"] = s.languages.target;
  out["languages"] = std::move(languages);
  out["features"] = features_value<J>(s.features);
  out["overlay"] = overlay_value<J>(s.overlay);
  J ai = J::object();
  ai["autoSuggest"] = s.ai.auto_suggest;
  ai["style"] = s.ai.style;
  ai["sttMode"] = s.ai.stt_mode;
  out["ai"] = std::move(ai);
  J privacy = J::object();
  privacy["sendTranscriptForSummary"] = s.privacy.send_transcript_for_summary;
  privacy["telemetry"] = s.privacy.telemetry;
  out["privacy"] = std::move(privacy);
  // Stored as a word, so reordering the enum does not change the meaning of stored settings.
  out["callDetection"] = std::string(call_detection_word(s.call_detection));
  out["autostart"] = s.autostart;
  return out;
}

}  // namespace

// Missing keys keep their defaults: {"source":"en"} gives source "en" and target "ru".
Result<Languages> Languages::from_value(const Json& value) {
  Languages r;
  const Member members[] = {field("source", r.source), field("target", r.target)};
  if (auto ok = json::read_record(value, "Languages", members); !ok) return std::unexpected(ok.error());
  return r;
}

Result<Features> Features::from_value(const Json& value) {
  Features r;
  // The order counts for the array form: [true,false,true,true,true] turns translation off.
  const Member members[] = {field("transcript", r.transcript), field("translation", r.translation),
                            field("prompter", r.prompter), field("prompterAuto", r.prompter_auto),
                            field("recording", r.recording)};
  if (auto ok = json::read_record(value, "Features", members); !ok) return std::unexpected(ok.error());
  return r;
}

// The ordered type makes the text begin with "transcript"; sorted keys would begin with
// "prompter".
std::string Features::serialize() const { return json::dump(features_value<OrderedJson>(*this)); }

Result<Bounds> Bounds::from_value(const Json& value) {
  Bounds r;
  // The `true` makes a member required, since a default of 0 would pass for a real coordinate or
  // size. Positions are signed because a monitor left of or above the origin has negative
  // coordinates.
  const Member members[] = {
      json::member("x", true, r.x, [](const Json& v) { return json::read_i32(v); }),
      json::member("y", true, r.y, [](const Json& v) { return json::read_i32(v); }),
      json::member("width", true, r.width, [](const Json& v) { return json::read_u32(v); }),
      json::member("height", true, r.height, [](const Json& v) { return json::read_u32(v); })};
  if (auto ok = json::read_record(value, "Bounds", members); !ok) return std::unexpected(ok.error());
  return r;
}

Result<Overlay> Overlay::from_value(const Json& value) {
  Overlay r;
  const Member members[] = {field("mode", r.mode),
                            field("opacity", r.opacity),
                            field("fontSize", r.font_size),
                            field("autoHideSec", r.auto_hide_sec),
                            field("theme", r.theme),
                            section("bounds", r.bounds, read_optional_bounds),
                            section("prompterBounds", r.prompter_bounds, read_optional_bounds),
                            field("stealth", r.stealth)};
  if (auto ok = json::read_record(value, "Overlay", members); !ok) return std::unexpected(ok.error());
  return r;
}

Json Overlay::to_value() const { return overlay_value<Json>(*this); }

Result<Ai> Ai::from_value(const Json& value) {
  Ai r;
  const Member members[] = {field("autoSuggest", r.auto_suggest), field("style", r.style),
                            field("sttMode", r.stt_mode)};
  if (auto ok = json::read_record(value, "Ai", members); !ok) return std::unexpected(ok.error());
  return r;
}

Result<Privacy> Privacy::from_value(const Json& value) {
  Privacy r;
  const Member members[] = {field("sendTranscriptForSummary", r.send_transcript_for_summary),
                            field("telemetry", r.telemetry)};
  if (auto ok = json::read_record(value, "Privacy", members); !ok) return std::unexpected(ok.error());
  return r;
}

namespace {

// The match is exact and case-sensitive, so "Auto" is rejected; the error is given the accepted
// words.
Result<CallDetection> call_detection_from_word(const std::string& word) {
  if (word == "off") return CallDetection::Off;
  if (word == "ask") return CallDetection::Ask;
  if (word == "auto") return CallDetection::Auto;
  return std::unexpected(json::unknown_variant(word, {"off", "ask", "auto"}));
}

}  // namespace

// {"ask":null} reads as "ask" does. The order of the checks decides the error: {"maybe":1} is
// refused for its unknown word, {"ask":1} for its value.
Result<CallDetection> call_detection_from_value(const Json& value) {
  if (value.is_string()) return call_detection_from_word(value.get_ref<const std::string&>());
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "string or map"));
  // Also rejects an empty object, so `begin` below points at a real member.
  if (value.size() != 1) return std::unexpected(json::invalid_value(value, "map with a single key"));
  auto it = value.begin();
  auto variant = call_detection_from_word(it.key());
  if (!variant) return variant;
  // A unit variant carries no value.
  if (!it.value().is_null()) return std::unexpected(json::invalid_type(it.value(), "unit variant"));
  return *variant;
}

// The words must match those in `call_detection_from_word`, or a saved record would not read back.
// Ask shares the final return, which also gives the function a result for a value outside the
// enum.
std::string_view call_detection_word(CallDetection value) {
  switch (value) {
    case CallDetection::Off:
      return "off";
    case CallDetection::Auto:
      return "auto";
    case CallDetection::Ask:
      break;
  }
  return "ask";
}

// All or nothing: a string in `overlay.opacity` fails the whole record. `load_settings` relies on
// that error to start reading section by section.
Result<Settings> Settings::from_value(const Json& value) {
  Settings r;
  const Member members[] = {
      section("languages", r.languages, [](const Json& v) { return Languages::from_value(v); }),
      section("features", r.features, [](const Json& v) { return Features::from_value(v); }),
      section("overlay", r.overlay, [](const Json& v) { return Overlay::from_value(v); }),
      section("ai", r.ai, [](const Json& v) { return Ai::from_value(v); }),
      section("privacy", r.privacy, [](const Json& v) { return Privacy::from_value(v); }),
      section("callDetection", r.call_detection, call_detection_from_value),
      field("autostart", r.autostart)};
  if (auto ok = json::read_record(value, "Settings", members); !ok) return std::unexpected(ok.error());
  return r;
}

Result<Settings> Settings::from_command_arg(const Json& args) {
  const Json* arg = json::find(args, "settings");
  // The key itself is required although the record's members are optional: {} fails, while
  // {"settings":{}} gives the defaults.
  if (arg == nullptr) return livecore::fail("command set_settings missing required key settings");
  auto read = from_value(*arg);
  if (!read) {
    return livecore::fail(
        fmt::format("invalid args `settings` for command `set_settings`: {}", read.error().message));
  }
  return read;
}

Json Settings::to_value() const { return settings_value<Json>(*this); }

// Uses the same member list as `to_value`, but the text starts with "languages", where the sorted
// form starts with "ai".
std::string Settings::serialize() const { return json::dump(settings_value<OrderedJson>(*this)); }

}  // namespace orvek::settings
