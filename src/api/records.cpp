/*
 * Each record is converted between its C++ form and the JSON of the service, the page or the
 * credential store. Strict readers bind the fields of a local record to a member table and return
 * either the filled record or the reader's error, while lenient readers fetch field by field and
 * always return a record. Writers build an `OrderedJson` where the key order is part of the
 * output, and a sorted `Json` otherwise. `Preset` passes through both worlds, so its field names
 * and its style are translated on the way in and out.
 */
#include "src/api/records.hpp"

#include <fmt/format.h>

namespace orvek::api {

using json::Member;

// The kind, not the message, is what `is_rate_limited` looks for, so the error is still recognised
// beneath added context.
Error rate_limited() { return Error("rate limited", std::string(kRateLimited)); }

// ---------------------------------------------------------------------------------------------------------------
// Tokens

Result<Tokens> Tokens::from_map(std::string_view text) {
  Tokens t;
  // The table refers to the fields of `t`, so reading fills `t` in place. Its order is also the
  // order of the array form: ["a","b"] gives access "a" and refresh "b". On failure the partly
  // filled record is dropped.
  const Member members[] = {json::required("access", t.access), json::required("refresh", t.refresh)};
  if (auto ok = json::read_record_text(text, "Tokens", members); !ok) return std::unexpected(ok.error());
  return t;
}

std::string Tokens::to_json() const {
  OrderedJson o = OrderedJson::object();
  o["access"] = access;
  o["refresh"] = refresh;
  return json::dump(o);
}

// ---------------------------------------------------------------------------------------------------------------
// Me

std::string Me::to_json_vec() const {
  OrderedJson o = OrderedJson::object();
  o["email"] = email;
  o["plan"] = plan;
  o["minutesUsed"] = minutesUsed;
  o["minutesLimit"] = minutesLimit;
  o["periodEnd"] = json::value_or_null(periodEnd);
  return json::dump(o);
}

// Holds the same data as `to_json_vec`, but `Json` sorts its keys, so written out they run email,
// minutesLimit, minutesUsed, periodEnd, plan.
Json Me::to_value() const {
  Json o = Json::object();
  o["email"] = email;
  o["plan"] = plan;
  o["minutesUsed"] = minutesUsed;
  o["minutesLimit"] = minutesLimit;
  o["periodEnd"] = periodEnd ? Json(*periodEnd) : Json(nullptr);
  return o;
}

// ---------------------------------------------------------------------------------------------------------------
// GlossaryEntry

Result<GlossaryEntry> GlossaryEntry::from_value(const Json& value) {
  GlossaryEntry g;
  const Member members[] = {json::required("term", g.term), json::required("translation", g.translation)};
  if (auto ok = json::read_record(value, "GlossaryEntry", members); !ok) return std::unexpected(ok.error());
  return g;
}

OrderedJson GlossaryEntry::serialize() const {
  OrderedJson o = OrderedJson::object();
  o["term"] = term;
  o["translation"] = translation;
  return o;
}

// ---------------------------------------------------------------------------------------------------------------
// Preset

std::string style_for_service(std::string_view style) {
  if (style == "detailed" || style == "formal" || style == "friendly") return std::string(style);
  return "concise";
}

Preset Preset::from_server_json(const Json& value) {
  Preset p;
  p.id = json::lenient_string(value, "id");
  p.name = json::lenient_string(value, "name");
  p.goal = json::lenient_string(value, "goal");
  p.role = json::lenient_string(value, "my_role");
  p.about = json::lenient_string(value, "counterpart");
  p.counterpartLang = json::lenient_string(value, "source_lang");
  p.instructions = json::lenient_string(value, "instructions");
  p.updatedAt = json::lenient_string(value, "updated_at");
  // The service's "concise" is the page's "short", and a missing style gets the same value. Other
  // styles pass unchanged, even ones that `style_for_service` will later replace.
  if (auto style = json::lenient_optional_string(value, "style")) {
    p.style = *style == "concise" ? "short" : *style;
  } else {
    p.style = "short";
  }
  if (const Json* g = json::find(value, "glossary")) {
    // The glossary is taken whole or not at all: one entry that fails the strict reader leaves the
    // list empty, while the rest of the preset is still returned.
    auto entries = json::read_seq<GlossaryEntry>(*g, [](const Json& v) { return GlossaryEntry::from_value(v); });
    if (entries) p.glossary = std::move(*entries);
  }
  return p;
}

Result<Preset> Preset::from_value(const Json& value) {
  Preset p;
  // Optional members that are absent keep the defaults of `p`, here empty strings and an empty
  // glossary. The table order decides which field each element of the array form fills, so
  // reordering it would change how arrays are read.
  const Member members[] = {
      json::optional("id", p.id),
      json::required("name", p.name),
      json::optional("goal", p.goal),
      json::optional("role", p.role),
      json::optional("about", p.about),
      json::optional("style", p.style),
      json::optional("counterpartLang", p.counterpartLang),
      json::member("glossary", false, p.glossary,
                   [](const Json& v) {
                     return json::read_seq<GlossaryEntry>(v, [](const Json& e) { return GlossaryEntry::from_value(e); });
                   }),
      json::optional("instructions", p.instructions),
      json::optional("updatedAt", p.updatedAt),
  };
  if (auto ok = json::read_record(value, "Preset", members); !ok) return std::unexpected(ok.error());
  return p;
}

Result<Preset> Preset::from_command_arg(const Json& args) {
  const Json* arg = json::find(args, "preset");
  // An absent argument and an unreadable one give different messages; the second carries the
  // strict reader's text.
  if (arg == nullptr) return livecore::fail("command presets_save missing required key preset");
  auto p = from_value(*arg);
  if (!p) return livecore::fail(fmt::format("invalid args `preset` for command `presets_save`: {}", p.error().message));
  return p;
}

// The insertion order is the order of the keys in the output, so a new field belongs at the place
// where it should be written.
OrderedJson Preset::serialize() const {
  OrderedJson o = OrderedJson::object();
  o["id"] = id;
  o["name"] = name;
  o["goal"] = goal;
  o["role"] = role;
  o["about"] = about;
  o["style"] = style;
  o["counterpartLang"] = counterpartLang;
  o["glossary"] = json::array_of(glossary, [](const GlossaryEntry& e) { return e.serialize(); });
  o["instructions"] = instructions;
  o["updatedAt"] = updatedAt;
  return o;
}

std::string Preset::to_json_vec() const { return json::dump(serialize()); }

// Three fields change name: `about` is sent as "counterpart", `role` as "my_role" and
// `counterpartLang` as "source_lang", matching what `from_server_json` reads. The id and the
// update time are left out of the body.
Json Preset::to_service_body() const {
  Json body = Json::object();
  body["counterpart"] = about;
  body["glossary"] = glossary_to_value(glossary);
  body["goal"] = goal;
  body["instructions"] = instructions;
  body["my_role"] = role;
  body["name"] = name;
  body["source_lang"] = counterpartLang;
  body["style"] = style_for_service(style);
  return body;
}

// ---------------------------------------------------------------------------------------------------------------
// PresetFile

PresetFile PresetFile::from_server_json(const Json& value) {
  PresetFile f;
  // The identifier may come as "id" or as "file_id"; the second is consulted only when the first
  // yields no string. With neither, the id is whatever `lenient_string` gives for a missing key.
  if (auto id = json::lenient_optional_string(value, "id")) {
    f.id = *id;
  } else {
    f.id = json::lenient_string(value, "file_id");
  }
  f.filename = json::lenient_string(value, "filename");
  f.mime = json::lenient_string(value, "mime");
  f.size = json::lenient_i64(value, "size", 0);
  f.status = json::lenient_string(value, "status", "processing");
  f.reason = json::lenient_optional_string(value, "reason");
  return f;
}

OrderedJson PresetFile::serialize() const {
  OrderedJson o = OrderedJson::object();
  o["id"] = id;
  o["filename"] = filename;
  o["mime"] = mime;
  o["size"] = size;
  o["status"] = status;
  // An absent reason leaves the key out altogether, whereas `Me` writes null for an absent
  // `periodEnd`.
  if (reason) o["reason"] = *reason;
  return o;
}

std::string PresetFile::to_json_vec() const { return json::dump(serialize()); }

// ---------------------------------------------------------------------------------------------------------------
// MeetingResp, MeetingEndResp

Result<MeetingResp> MeetingResp::from_value(const Json& value) {
  MeetingResp m;
  // The order of the three members fixes the array form: meeting id, then address, then token.
  const Member members[] = {json::required("meeting_id", m.meeting_id), json::required("ws_url", m.ws_url),
                            json::required("ws_token", m.ws_token)};
  if (auto ok = json::read_record(value, "MeetingResp", members); !ok) return std::unexpected(ok.error());
  return m;
}

// A missing summary or minute count does not make the end of a meeting fail; the minutes then
// count as 0.
MeetingEndResp MeetingEndResp::from_server_json(const Json& value) {
  MeetingEndResp r;
  r.summary = json::lenient_string(value, "summary");
  r.minutes_billed = json::lenient_i64(value, "minutes_billed", 0);
  return r;
}

// ---------------------------------------------------------------------------------------------------------------
// ProviderKey, AuthProviders, TranscriptLine

OrderedJson ProviderKey::serialize() const {
  OrderedJson o = OrderedJson::object();
  o["provider"] = provider;
  o["hint"] = hint;
  o["proxy"] = proxy;
  o["local"] = local;
  o["updatedAt"] = updatedAt;
  return o;
}

std::string ProviderKey::to_json_vec() const { return json::dump(serialize()); }

std::string AuthProviders::to_json_vec() const {
  OrderedJson o = OrderedJson::object();
  o["google"] = google;
  o["apple"] = apple;
  return json::dump(o);
}

// These keys stay in snake_case because the object goes to the service rather than to the page.
Json TranscriptLine::serialize() const {
  Json o = Json::object();
  o["channel"] = channel;
  o["text"] = text;
  o["t_start_ms"] = t_start_ms;
  o["t_end_ms"] = t_end_ms;
  return o;
}

Json glossary_to_value(const std::vector<GlossaryEntry>& glossary) {
  // Starting from an explicit array makes an empty glossary come out as [] instead of null.
  // `transcript_to_value` does the same for an empty transcript.
  Json a = Json::array();
  for (const auto& e : glossary) a.push_back(Json{{"term", e.term}, {"translation", e.translation}});
  return a;
}

Json transcript_to_value(const std::vector<TranscriptLine>& lines) {
  Json a = Json::array();
  for (const auto& l : lines) a.push_back(l.serialize());
  return a;
}

}  // namespace orvek::api
