#pragma once
// The user's settings: one plain value record with its defaults and its JSON forms.
//
// Forms: the stored form (`Settings::to_value`, objects sorted by key at every level), the page form
// (`Settings::serialize`, members in declaration order), and the strict readers used for both. Readers accept
// each record as a JSON object or as an array of its members in declaration order; missing keys take their
// defaults, except inside a `Bounds`, where all four members are required.

#include <cstdint>
#include <optional>
#include <string>

#include "livecore/error.hpp"
#include "src/json/strict_reader.hpp"

namespace orvek::settings {

using json::Json;
using livecore::Result;

struct Languages {
  std::string source;         // empty: detect automatically
  std::string target = "ru";  // the user's language

  static Result<Languages> from_value(const Json& value);
  friend bool operator==(const Languages&, const Languages&) = default;
};

struct Features {
  bool transcript = true;
  bool translation = true;
  bool prompter = true;
  bool prompter_auto = true;
  bool recording = true;

  static Result<Features> from_value(const Json& value);
  // The "features" payload: members in declaration order.
  [[nodiscard]] std::string serialize() const;
  friend bool operator==(const Features&, const Features&) = default;
};

// A saved window rectangle: outer position and outer size in physical pixels.
struct Bounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  static Result<Bounds> from_value(const Json& value);
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

struct Overlay {
  std::string mode = "stacked";
  std::uint32_t opacity = 85;
  std::uint32_t font_size = 15;
  std::uint32_t auto_hide_sec = 8;
  std::string theme = "dark";
  std::optional<Bounds> bounds;           // window "overlay"
  std::optional<Bounds> prompter_bounds;  // window "prompter"
  bool stealth = false;

  static Overlay defaults() { return Overlay{}; }
  static Result<Overlay> from_value(const Json& value);
  // The "overlay_settings" payload: keys sorted; absent rectangles left out.
  [[nodiscard]] Json to_value() const;
  friend bool operator==(const Overlay&, const Overlay&) = default;
};

struct Ai {
  bool auto_suggest = true;
  std::string style = "short";
  std::string stt_mode = "auto";

  static Ai defaults() { return Ai{}; }
  static Result<Ai> from_value(const Json& value);
  friend bool operator==(const Ai&, const Ai&) = default;
};

struct Privacy {
  bool send_transcript_for_summary = true;
  bool telemetry = true;

  static Result<Privacy> from_value(const Json& value);
  friend bool operator==(const Privacy&, const Privacy&) = default;
};

// What happens when a call is detected: nothing, the page is asked, or a session starts by itself.
enum class CallDetection { Off, Ask, Auto };

// Accepts "off", "ask", "auto", or an object with exactly one of these names as its only key and null as value.
Result<CallDetection> call_detection_from_value(const Json& value);
std::string_view call_detection_word(CallDetection value);

struct Settings {
  Languages languages;
  Features features;
  Overlay overlay;
  Ai ai;
  Privacy privacy;
  CallDetection call_detection = CallDetection::Ask;
  bool autostart = false;

  static Settings defaults() { return Settings{}; }
  static Result<Settings> from_value(const Json& value);
  // The argument object of `set_settings`: its key "settings" read as a whole record, rejections in the
  // command texts.
  static Result<Settings> from_command_arg(const Json& args);

  // The stored form: a JSON value whose objects are sorted by key.
  [[nodiscard]] Json to_value() const;
  // The page form (reply of `get_settings`): JSON text in declaration order.
  [[nodiscard]] std::string serialize() const;
  friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace orvek::settings
