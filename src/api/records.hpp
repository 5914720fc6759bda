#pragma once
// Records exchanged with the Orvek service (snake_case keys) and the page (camelCase keys), with their JSON forms.
//
// Two kinds of reader, never to be mixed up:
//  - lenient readers (`from_server_json`) for records inside service answers: never fail, defaults for anything
//    missing or of the wrong kind;
//  - strict readers (`from_value`, `Tokens::from_map`) for `MeetingResp`, `GlossaryEntry`, `Tokens` and the page's
//    `Preset`: object or array form, the JSON reader's error texts.
// Page writers (`serialize` / `to_json_vec`) keep declaration order; service-form writers build sorted JSON values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "livecore/error.hpp"
#include "src/json/strict_reader.hpp"

namespace orvek::api {

using json::Json;
using json::OrderedJson;
using livecore::Error;
template <class T>
using Result = livecore::Result<T>;

// The error kind of a service answer with status 429. Raised as the cause beneath "{method} {path}".
inline constexpr std::string_view kRateLimited = "rate_limited";
// The `RateLimited` error itself: message "rate limited", kind "rate_limited".
Error rate_limited();
// Whether the error or any cause beneath it is `RateLimited`.
inline bool is_rate_limited(const Error& e) { return e.has_kind(kRateLimited); }

// The sign-in token pair.
struct Tokens {
  std::string access;
  std::string refresh;

  // Reads the credential-store text strictly: an object with both strings (duplicates refused) or an array of
  // exactly those two strings; white space may follow, nothing else.
  static Result<Tokens> from_map(std::string_view text);
  // {"access":…,"refresh":…}, compact.
  [[nodiscard]] std::string to_json() const;

  friend bool operator==(const Tokens&, const Tokens&) = default;
};

// The signed-in account.
struct Me {
  std::string email;
  std::string plan = "free";
  std::int64_t minutesUsed = 0;
  std::int64_t minutesLimit = 40;
  std::optional<std::string> periodEnd;

  // {"email","plan","minutesUsed","minutesLimit","periodEnd"} ("periodEnd": null when absent).
  [[nodiscard]] std::string to_json_vec() const;
  // The same object as a JSON value (keys then in byte order when written).
  [[nodiscard]] Json to_value() const;

  friend bool operator==(const Me&, const Me&) = default;
};

struct GlossaryEntry {
  std::string term;
  std::string translation;

  // Strict: both members required strings; object or two-element array.
  static Result<GlossaryEntry> from_value(const Json& value);
  [[nodiscard]] OrderedJson serialize() const;

  friend bool operator==(const GlossaryEntry&, const GlossaryEntry&) = default;
};

// A meeting preset held by the service.
struct Preset {
  std::string id;
  std::string name;
  std::string goal;
  std::string role;
  std::string about;
  std::string style;
  std::string counterpartLang;
  std::vector<GlossaryEntry> glossary;
  std::string instructions;
  std::string updatedAt;

  // Lenient, from the service form ("my_role", "counterpart", "source_lang", "updated_at"; style "concise" is
  // "short"; a missing or failing glossary is empty).
  static Preset from_server_json(const Json& value);
  // Strict, from the page form: only "name" required.
  static Result<Preset> from_value(const Json& value);
  // Reads the argument "preset" of the command `presets_save` from the command's arguments object. Errors:
  // "invalid args `preset` for command `presets_save`: {reader error}" and
  // "command presets_save missing required key preset".
  static Result<Preset> from_command_arg(const Json& args);

  // Page form, ten keys in declaration order.
  [[nodiscard]] OrderedJson serialize() const;
  [[nodiscard]] std::string to_json_vec() const;
  // The body of a stored preset: eight keys, style normalised for the service.
  [[nodiscard]] Json to_service_body() const;

  friend bool operator==(const Preset&, const Preset&) = default;
};

// The style as the service takes it: "detailed", "formal", "friendly" unchanged, everything else "concise".
std::string style_for_service(std::string_view style);

// A document attached to a preset.
struct PresetFile {
  std::string id;
  std::string filename;
  std::string mime;
  std::int64_t size = 0;
  std::string status = "processing";
  std::optional<std::string> reason;

  static PresetFile from_server_json(const Json& value);
  // {"id","filename","mime","size","status","reason"}; "reason" only when present.
  [[nodiscard]] OrderedJson serialize() const;
  [[nodiscard]] std::string to_json_vec() const;

  friend bool operator==(const PresetFile&, const PresetFile&) = default;
};

// The service's answer to a meeting start.
struct MeetingResp {
  std::string meeting_id;
  std::string ws_url;
  std::string ws_token;

  // Strict: all three required strings; object or three-element array.
  static Result<MeetingResp> from_value(const Json& value);

  friend bool operator==(const MeetingResp&, const MeetingResp&) = default;
};

// The answer to a meeting end.
struct MeetingEndResp {
  std::string summary;
  std::int64_t minutes_billed = 0;

  static MeetingEndResp from_server_json(const Json& value);

  friend bool operator==(const MeetingEndResp&, const MeetingEndResp&) = default;
};

// One own provider key as listed to the page.
struct ProviderKey {
  std::string provider;
  std::string hint;
  bool proxy = false;
  bool local = false;
  std::string updatedAt;

  // {"provider","hint","proxy","local","updatedAt"}.
  [[nodiscard]] OrderedJson serialize() const;
  [[nodiscard]] std::string to_json_vec() const;

  friend bool operator==(const ProviderKey&, const ProviderKey&) = default;
};

// Which browser sign-ins the service offers.
struct AuthProviders {
  bool google = false;
  bool apple = false;

  // {"google","apple"}.
  [[nodiscard]] std::string to_json_vec() const;

  friend bool operator==(const AuthProviders&, const AuthProviders&) = default;
};

// One line of the transcript sent with the end of a meeting.
struct TranscriptLine {
  std::string channel;  // "speaker" or "mic"
  std::string text;     // the recognised text, not its translation
  std::int64_t t_start_ms = 0;
  std::int64_t t_end_ms = 0;

  // A JSON value (object) with "channel", "text", "t_start_ms", "t_end_ms"; written, its keys come out in byte
  // order: channel, t_end_ms, t_start_ms, text.
  [[nodiscard]] Json serialize() const;

  friend bool operator==(const TranscriptLine&, const TranscriptLine&) = default;
};

// Service-form writers.
Json glossary_to_value(const std::vector<GlossaryEntry>& glossary);
Json transcript_to_value(const std::vector<TranscriptLine>& lines);

}  // namespace orvek::api
