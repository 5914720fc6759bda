/*
 * Turns the body of an update response into a release manifest, stopping at the first problem with
 * a message that says what was wrong. The text is parsed once with a check for repeated member
 * names; version, notes, date and packages are then read from the result in that order. Members it
 * does not know are ignored. Dates are checked by character position, and digits are tested before
 * they are turned into numbers.
 */
#include "src/updater/manifest.hpp"

#include <nlohmann/json.hpp>

#include "src/encoding/text.hpp"
#include "src/json/strict_reader.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace orvek::updater {
namespace {

using json = nlohmann::json;

// Parses JSON and refuses an object that names a member twice.
livecore::Result<json> parse_without_duplicates(std::string_view body) {
  // Keeps one set of names per open object, so the same name may occur in different objects:
  // {"a":1,"b":{"a":2}} passes, {"a":1,"a":2} does not. The parser alone would accept the repeat
  // and keep one value.
  if (orvek::json::nests_deeper_than(body)) return livecore::fail("the response is not valid JSON");
  std::vector<std::set<std::string>> keys;
  std::string duplicate;
  json value = json::parse(
      body.begin(), body.end(),
      [&](int /*depth*/, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) {
          keys.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
          if (!keys.empty()) keys.pop_back();
        } else if (event == json::parse_event_t::key && !keys.empty()) {
          const std::string k = parsed.get<std::string>();
          // Only the first repeat is remembered for the message; parsing goes on to the end.
          if (!keys.back().insert(k).second && duplicate.empty()) duplicate = k;
        }
        return true;
      },
      /*allow_exceptions=*/false);
  // With exceptions off, bad syntax shows up as a discarded value.
  if (value.is_discarded()) return livecore::fail("the response is not valid JSON");
  if (!duplicate.empty()) return livecore::fail(fmt::format("duplicate field `{}`", encoding::text::quote(duplicate)));
  return value;
}

bool digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return false;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// The range must have passed digits() first; at most four digits are read here, so the int cannot
// overflow.
int number(std::string_view s, std::size_t pos, std::size_t n) {
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

}  // namespace

// The size test (19 characters of date and time plus at least one of zone) makes the fixed
// positions below readable.
bool is_rfc3339(std::string_view s) {
  // YYYY-MM-DD(T|t| )hh:mm:ss[.frac](Z|z|±hh:mm)
  if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2)) return false;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  if (!digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2)) return false;
  const int year = number(s, 0, 4), month = number(s, 5, 2), day = number(s, 8, 2);
  if (month < 1 || month > 12 || day < 1) return false;
  // February has 29 here; the leap test then refuses 1900-02-29 and accepts 2000-02-29.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return false;
  // Second 60 is let through for leap seconds, at any time of day.
  if (number(s, 11, 2) > 23 || number(s, 14, 2) > 59 || number(s, 17, 2) > 60) return false;
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return false;
  }
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) return pos + 1 == s.size();
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    // Sign, two digits, colon and two digits are six characters and must end the text; +02:00
    // passes, +0200 does not.
    return pos + 6 == s.size() && digits(s, pos + 1, 2) && s[pos + 3] == ':' && digits(s, pos + 4, 2) &&
           number(s, pos + 1, 2) <= 23 && number(s, pos + 4, 2) <= 59;
  }
  return false;
}

livecore::Result<ReleaseManifest> parse_release_manifest(std::string_view body) {
  auto parsed = parse_without_duplicates(body);
  if (!parsed) return std::unexpected(parsed.error());
  const json& m = *parsed;
  if (!m.is_object()) return livecore::fail("the response is not a JSON object");

  ReleaseManifest out;
  const json* version = nullptr;
  // `version` wins when both are present, even if its value then turns out to be invalid.
  if (m.contains("version")) {
    version = &m["version"];
  } else if (m.contains("name")) {
    version = &m["name"];
  }
  if (version == nullptr) return livecore::fail("missing field `version`");
  if (!version->is_string()) return livecore::fail("invalid type for `version`: expected a string");
  std::string_view v = version->get_ref<const std::string&>();
  while (v.starts_with('v')) v.remove_prefix(1);
  // Leading v letters are gone by now, so v1.2.3 is read as 1.2.3; the error below quotes the
  // original text.
  auto semver = SemVer::parse(v);
  if (!semver) {
    const std::string& text = version->get_ref<const std::string&>();
    return livecore::fail(fmt::format("invalid value for `version`: {}", encoding::text::quote(text)));
  }
  out.version = std::move(*semver);

  // A null counts as absent, here and for the date below.
  if (m.contains("notes") && !m["notes"].is_null()) {
    if (!m["notes"].is_string()) return livecore::fail("invalid type for `notes`: expected a string");
    out.notes = m["notes"].get<std::string>();
  }
  if (m.contains("pub_date") && !m["pub_date"].is_null()) {
    if (!m["pub_date"].is_string()) return livecore::fail("invalid type for `pub_date`: expected a string");
    const std::string d = m["pub_date"].get<std::string>();
    if (!is_rfc3339(d)) {
      return livecore::fail(fmt::format("invalid value for `pub_date`: {}", encoding::text::quote(d)));
    }
    out.pub_date = d;
  }

  // Unlike the notes, a null here is an error. An empty object is accepted and leaves no packages.
  if (m.contains("platforms")) {
    const json& platforms = m["platforms"];
    if (!platforms.is_object()) return livecore::fail("invalid type for `platforms`: expected an object");
    for (const auto& [key, entry] : platforms.items()) {
      // One bad entry refuses the whole manifest, whichever platform it is for.
      if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
          !entry["signature"].is_string()) {
        return livecore::fail(fmt::format("invalid entry for platform `{}`: expected `url` and `signature` strings",
                                          encoding::text::quote(key)));
      }
      out.platforms.emplace(key, ReleasePackage{entry["url"].get<std::string>(), entry["signature"].get<std::string>()});
    }
  } else {
    if (!m.contains("url") || !m["url"].is_string()) return livecore::fail("the `url` field was not set on the updater response");
    if (!m.contains("signature") || !m["signature"].is_string()) {
      return livecore::fail("the `signature` field was not set on the updater response");
    }
    out.platforms.emplace("", ReleasePackage{m["url"].get<std::string>(), m["signature"].get<std::string>()});
  }
  return out;
}

}  // namespace orvek::updater
