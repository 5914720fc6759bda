#include "src/telemetry/redaction.hpp"

#include "src/encoding/text.hpp"

#include <array>
#include <utility>

namespace orvek::telemetry {
namespace {

constexpr std::array<std::string_view, 11> kKeyWords = {"token",         "key",  "secret", "password",
                                                        "passwd",        "authorization", "auth", "bearer",
                                                        "credential",    "refresh",       "access"};

// Lower-cased prefixes of API keys and tokens: OpenAI/Anthropic secret keys (two forms), Groq keys,
// PostHog project keys, classic GitHub personal tokens, Google API keys, and JSON Web Tokens.
constexpr std::array<std::string_view, 7> kTokenPrefixes = {"sk-", "sk_", "gsk_", "phc_", "ghp_", "aiza", "eyj"};

constexpr std::size_t kLongValueChars = 32;
constexpr std::string_view kIdPrefix = "anon-";

bool is_edge(char c) noexcept {
  return c == '"' || c == '\'' || c == '(' || c == ')' || c == ',' || c == '[' || c == ']';
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) noexcept { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_base64_like(char c) noexcept {
  return is_letter(c) || is_digit(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_';
}

bool looks_like_email(std::string_view v) {
  const auto at = v.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view domain = v.substr(at + 1);
  if (domain.empty() || domain.front() == '.' || domain.find('.') == std::string_view::npos) return false;
  return v.back() != '.';
}

bool is_uuid(std::string_view v) {
  constexpr std::array<std::size_t, 5> lengths = {8, 4, 4, 4, 12};
  std::size_t group = 0;
  std::size_t start = 0;
  while (true) {
    const auto dash = v.find('-', start);
    const std::string_view part = v.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (group >= lengths.size() || part.size() != lengths[group]) return false;
    for (const char c : part) {
      if (!is_hex(c)) return false;
    }
    ++group;
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return group == lengths.size();
}


bool is_secret_key(std::string_view key) {
  const std::string lower = ascii_lower(key);
  for (const std::string_view word : kKeyWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Inside a URL query the values of OAuth's "code" and "state" are secret too.
bool is_query_secret_key(std::string_view key) {
  const std::string lower = ascii_lower(key);
  return lower == "code" || lower == "state";
}

bool is_separator(char c) noexcept { return c == ':' || c == '='; }

// Punctuation that can end a sentence right after an e-mail address.
bool is_sentence_end(char c) noexcept { return c == '.' || c == '!' || c == ':'; }

// A piece without its edge characters.
struct Core {
  std::size_t lead = 0;
  std::size_t trail = 0;
  std::string_view text;
};

// Nothing for an empty piece or one made only of edge characters.
std::optional<Core> core_of(std::string_view token) {
  std::size_t lead = 0;
  while (lead < token.size() && is_edge(token[lead])) ++lead;
  if (lead == token.size()) return std::nullopt;
  std::size_t trail = 0;
  while (trail < token.size() - lead && is_edge(token[token.size() - 1 - trail])) ++trail;
  return Core{lead, trail, token.substr(lead, token.size() - lead - trail)};
}

// The piece with its core replaced and its edge characters kept around the replacement.
std::string with_core(std::string_view token, const Core& core, std::string_view replacement) {
  std::string out;
  out.reserve(core.lead + replacement.size() + core.trail);
  out.append(token.substr(0, core.lead));
  out.append(replacement);
  out.append(token.substr(token.size() - core.trail));
  return out;
}

// The value rules, with the punctuation that ends a sentence kept after an e-mail address.
std::optional<std::string> judge_value(std::string_view value) {
  std::size_t end = value.size();
  while (end > 0 && is_sentence_end(value[end - 1])) --end;
  if (end > 0 && end < value.size() && looks_like_email(value.substr(0, end))) {
    return std::string(kEmailMarker) + std::string(value.substr(end));
  }
  return redact_value(value);
}

// One key/value pair, or a bare value: the replacement, or nothing when it stays.
std::optional<std::string> judge_pair(std::string_view part, bool in_query) {
  const auto sep = part.find_first_of(":=");
  if (sep == std::string_view::npos || sep == 0 || sep + 1 == part.size()) return judge_value(part);
  const std::string_view key = part.substr(0, sep);
  if (is_secret_key(key) || (in_query && is_query_secret_key(key))) {
    return std::string(part.substr(0, sep + 1)) + std::string(kRedactedMarker);
  }
  auto marker = judge_value(part.substr(sep + 1));
  if (!marker) return std::nullopt;
  return std::string(part.substr(0, sep + 1)) + *marker;
}

// A core cut into parts at "?", "&" and ";", each pair judged by its own key. Once a "?" has passed, the parts are
// a URL query: each value ends at the next "&" or ";". Before that, the value of a secret-looking key runs to the
// end of the piece, so a password holding those characters is taken out whole.
std::optional<std::string> judge_core(std::string_view core) {
  constexpr std::string_view kDelimiters = "?&;";
  if (core.find_first_of(kDelimiters) == std::string_view::npos) return judge_pair(core, false);
  std::string out;
  bool changed = false;
  bool in_query = false;
  std::size_t pos = 0;
  while (true) {
    const auto end = core.find_first_of(kDelimiters, pos);
    const std::string_view part = core.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    const auto sep = part.find_first_of(":=");
    if (!in_query && sep != std::string_view::npos && sep > 0 && pos + sep + 1 < core.size() &&
        is_secret_key(part.substr(0, sep))) {
      out.append(part.substr(0, sep + 1));
      out.append(kRedactedMarker);
      return out;
    }
    if (auto replaced = judge_pair(part, in_query)) {
      out.append(*replaced);
      changed = true;
    } else {
      out.append(part);
    }
    if (end == std::string_view::npos) break;
    out += core[end];
    in_query = in_query || core[end] == '?';
    pos = end + 1;
  }
  if (!changed) return std::nullopt;
  return out;
}

// What a piece makes its neighbour: the value after "key:" or "key =" split by white space, or the token after
// "Bearer".
enum class Expect { Nothing, Separator, Value, BearerValue };

bool is_bearer(std::string_view core) { return ascii_lower(core) == "bearer"; }

Expect expectation_after(std::string_view core) {
  if (is_bearer(core)) return Expect::BearerValue;
  const auto sep = core.find_first_of(":=");
  if (sep == std::string_view::npos) return is_secret_key(core) ? Expect::Separator : Expect::Nothing;
  if (sep > 0 && sep + 1 == core.size() && is_secret_key(core.substr(0, sep))) return Expect::Value;
  return Expect::Nothing;
}

// One piece without whitespace, judged with what the piece before it expects.
std::string redact_in_line(std::string_view body, Expect& expect) {
  if (body.empty()) return {};  // a run of whitespace: what is expected waits for the next piece
  const auto core = core_of(body);
  if (!core) {
    expect = Expect::Nothing;
    return std::string(body);
  }
  const Expect before = std::exchange(expect, Expect::Nothing);
  switch (before) {
    case Expect::Value:
      if (is_bearer(core->text)) {
        expect = Expect::BearerValue;
        return std::string(body);
      }
      return with_core(body, *core, kRedactedMarker);
    case Expect::BearerValue:
      return with_core(body, *core, kRedactedMarker);
    case Expect::Separator:
      if (core->text.size() == 1 && is_separator(core->text[0])) {
        expect = Expect::Value;
        return std::string(body);
      }
      if (is_separator(core->text[0])) {
        return with_core(body, *core, std::string(1, core->text[0]) + std::string(kRedactedMarker));
      }
      break;
    case Expect::Nothing:
      break;
  }
  expect = expectation_after(core->text);
  return redact_secrets(body);
}

// Where the body of a piece ends: before its first whitespace character.
std::size_t body_end(std::string_view piece) {
  std::size_t pos = 0;
  while (pos < piece.size()) {
    const std::size_t start = pos;
    if (encoding::text::is_white_space(encoding::text::next_char(piece, pos))) return start;
  }
  return piece.size();
}

}  // namespace

std::optional<std::string> redact_value(std::string_view value) {
  if (looks_like_email(value)) return std::string(kEmailMarker);
  const std::string lower = ascii_lower(value);
  for (const std::string_view prefix : kTokenPrefixes) {
    if (lower.starts_with(prefix)) return std::string(kRedactedMarker);
  }
  if (encoding::text::count_chars(value) < kLongValueChars) return std::nullopt;
  std::string_view id = value;
  if (id.starts_with(kIdPrefix)) id.remove_prefix(kIdPrefix.size());
  if (is_uuid(id)) return std::nullopt;
  bool digit = false, letter = false;
  for (const char c : value) {
    if (!is_base64_like(c)) return std::nullopt;
    digit = digit || is_digit(c);
    letter = letter || is_letter(c);
  }
  if (digit && letter) return std::string(kRedactedMarker);
  return std::nullopt;
}

std::string redact_secrets(std::string_view token) {
  const auto core = core_of(token);
  if (!core) return std::string(token);
  const auto replacement = judge_core(core->text);
  if (!replacement) return std::string(token);
  return with_core(token, *core, *replacement);
}

std::string redact_token(std::string_view piece) {
  const std::size_t end = body_end(piece);
  std::string out = redact_secrets(piece.substr(0, end));
  out.append(piece.substr(end));
  return out;
}

std::string redact_line(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  Expect expect = Expect::Nothing;
  std::size_t piece_start = 0;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t start = pos;
    if (encoding::text::is_white_space(encoding::text::next_char(line, pos))) {
      out += redact_in_line(line.substr(piece_start, start - piece_start), expect);
      out.append(line.substr(start, pos - start));
      piece_start = pos;
    }
  }
  if (piece_start < line.size()) out += redact_in_line(line.substr(piece_start), expect);
  return out;
}

std::string replace_home_dir(std::string_view text, std::string_view home_dir) {
  while (!home_dir.empty() && home_dir.back() == '/') home_dir.remove_suffix(1);
  if (home_dir.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const auto hit = text.find(home_dir, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out += '~';
    pos = hit + home_dir.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace orvek::telemetry
