/*
 * Replaces secrets in text with markers, working down from a whole line to a bare value.
 * redact_line cuts the line after each whitespace character and joins the results, redact_token
 * sets that whitespace aside, redact_secrets peels off punctuation and splits key from value, and
 * redact_value decides whether a bare value goes. Text that is not replaced comes back byte for
 * byte. replace_home_dir is a separate pass that the other functions do not call.
 */
#include "src/telemetry/support.hpp"

#include "src/telemetry/text.hpp"

#include <array>

namespace orvek::telemetry {
namespace {

// Searched for anywhere inside the lower-cased key, so "X-Api-Key" and "refresh_ms" both match,
// and so does "monkey". An entry with a capital letter would never match.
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
    // The group bound is tested before lengths[group] is read, so a sixth group fails instead of
    // indexing past the array. Too few groups fail at the final count.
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

}  // namespace

std::optional<std::string> redact_value(std::string_view value) {
  if (looks_like_email(value)) return std::string(kEmailMarker);
  // The prefixes are stored in lower case, so the value has to be lowered before the comparison.
  const std::string lower = ascii_lower(value);
  for (const std::string_view prefix : kTokenPrefixes) {
    if (lower.starts_with(prefix)) return std::string(kRedactedMarker);
  }
  // A value of 31 characters stays and one of 32 goes on to the checks below. E-mail addresses and
  // prefixed keys are often shorter, which is why they are tested before this line.
  if (text::count_chars(value) < kLongValueChars) return std::nullopt;
  // A UUID is 36 characters of hex digits and dashes, so the digit-and-letter test below would
  // replace most of them. Bare or after the id prefix, it is kept.
  std::string_view id = value;
  if (id.starts_with(kIdPrefix)) id.remove_prefix(kIdPrefix.size());
  if (is_uuid(id)) return std::nullopt;
  bool digit = false, letter = false;
  for (const char c : value) {
    // One character outside the set, such as ':' or '%', keeps the whole value. Otherwise it needs
    // both a digit and a letter to be replaced, so a long plain word or number stays, but a
    // 35-character path like "/usr/lib/x86_64-linux-gnu/libc.so.6" goes.
    if (!is_base64_like(c)) return std::nullopt;
    digit = digit || is_digit(c);
    letter = letter || is_letter(c);
  }
  if (digit && letter) return std::string(kRedactedMarker);
  return std::nullopt;
}

// Punctuation around the token is put back around the result: ("token=abc") has two edge
// characters on each side and becomes ("token=<redacted>").
std::string redact_secrets(std::string_view token) {
  if (token.empty()) return {};
  std::size_t lead = 0;
  while (lead < token.size() && is_edge(token[lead])) ++lead;
  if (lead == token.size()) return std::string(token);
  std::size_t trail = 0;
  while (trail < token.size() - lead && is_edge(token[token.size() - 1 - trail])) ++trail;
  const std::string_view core = token.substr(lead, token.size() - lead - trail);

  std::optional<std::string> replacement;
  const auto sep = core.find_first_of(":=");
  // Without text on both sides of the first separator there is no pair, and the whole core is
  // judged as a value.
  if (sep != std::string_view::npos && sep > 0 && sep + 1 < core.size()) {
    const std::string_view key = core.substr(0, sep);
    const std::string_view value = core.substr(sep + 1);
    const std::string lower_key = ascii_lower(key);
    bool secret_key = false;
    for (const std::string_view word : kKeyWords) {
      if (lower_key.find(word) != std::string::npos) {
        secret_key = true;
        break;
      }
    }
    std::optional<std::string> marker = secret_key ? std::optional<std::string>(kRedactedMarker) : redact_value(value);
    if (marker) replacement = std::string(core.substr(0, sep + 1)) + *marker;
  } else {
    replacement = redact_value(core);
  }
  if (!replacement) return std::string(token);
  std::string out;
  out.reserve(lead + replacement->size() + trail);
  out.append(token.substr(0, lead));
  out.append(*replacement);
  out.append(token.substr(token.size() - trail));
  return out;
}

// The caller must pass at most one whitespace character, at the end: whatever follows the first
// one is appended without being judged.
std::string redact_token(std::string_view piece) {
  // The piece ends with at most one whitespace character; find where the body ends.
  std::size_t body_end = piece.size();
  std::size_t pos = 0;
  while (pos < piece.size()) {
    const std::size_t start = pos;
    if (text::is_white_space(text::next_char(piece, pos))) {
      body_end = start;
      break;
    }
  }
  std::string out = redact_secrets(piece.substr(0, body_end));
  out.append(piece.substr(body_end));
  return out;
}

std::string redact_line(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t piece_start = 0;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const char32_t c = text::next_char(line, pos);
    if (text::is_white_space(c)) {
      // The piece includes the whitespace just read, so joining the pieces restores the spacing.
      // In a run of spaces, the later ones are pieces with an empty body.
      out += redact_token(line.substr(piece_start, pos - piece_start));
      piece_start = pos;
    }
  }
  if (piece_start < line.size()) out += redact_token(line.substr(piece_start));
  return out;
}

std::string replace_home_dir(std::string_view text, std::string_view home_dir) {
  while (!home_dir.empty() && home_dir.back() == '/') home_dir.remove_suffix(1);
  // An empty needle is found at every position without moving pos, so the loop below would never
  // end. A home directory of "/" also arrives here empty.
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
