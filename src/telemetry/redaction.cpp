#include "src/telemetry/redaction.hpp"

#include "src/encoding/percent.hpp"
#include "src/encoding/text.hpp"

#include <array>
#include <utility>

namespace orvek::telemetry {
namespace {

constexpr std::array<std::string_view, 15> kKeyWords = {
    "token",  "key",        "secret",  "password", "passwd",     "authorization", "auth",     "bearer",
    "credential", "refresh", "access", "passphrase", "pwd",      "cookie",        "signature"};

// Authorization schemes, lower-cased, kept before the credential they introduce; an unknown scheme is redacted
// with its credential.
constexpr std::array<std::string_view, 18> kAuthSchemes = {
    "basic", "bearer", "digest", "token", "negotiate", "ntlm", "kerberos", "hoba", "mutual", "oauth", "vapid",
    "dpop", "gnap", "privatetoken", "apikey", "scram-sha-1", "scram-sha-256", "aws4-hmac-sha256"};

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


bool is_word_char(char c) noexcept { return is_letter(c) || is_digit(c) || c == '_' || c == '-'; }

bool is_secret_key(std::string_view key) {
  // A path such as "/auth/refresh" before a colon is not a key.
  if (key.find('/') != std::string_view::npos) return false;
  const std::string lower = ascii_lower(key);
  // The signature of a signed address: "sig", quoted or not.
  const auto first = lower.find_first_not_of("\"'{,");
  if (first != std::string::npos && lower.substr(first, lower.find_last_not_of("\"'") + 1 - first) == "sig") {
    return true;
  }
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

// Where the value starts after the separator at `sep`: past "=>" and ":=", else past the one character.
std::size_t separator_end(std::string_view text, std::size_t sep) {
  if (sep + 1 == text.size()) return sep + 1;
  const bool two = (text[sep] == '=' && text[sep + 1] == '>') || (text[sep] == ':' && text[sep + 1] == '=');
  return two ? sep + 2 : sep + 1;
}

// Whether the text is a separator alone: ":", "=", "=>" or ":=".
bool is_separator_only(std::string_view text) {
  return !text.empty() && is_separator(text[0]) && separator_end(text, 0) == text.size();
}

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

// The known schemes of an Authorization header, whose credential follows as a separate word.
bool is_auth_scheme(std::string_view word) {
  const std::string lower = ascii_lower(word);
  for (const std::string_view scheme : kAuthSchemes) {
    if (lower == scheme) return true;
  }
  return false;
}

bool is_cookie_key(std::string_view key) { return ascii_lower(key).find("cookie") != std::string::npos; }

// The name of an Authorization or Proxy-Authorization header: a plain word, not a quoted JSON key.
bool is_authorization_header(std::string_view key) {
  for (const char c : key) {
    if (!is_word_char(c)) return false;
  }
  return ascii_lower(key).find("authorization") != std::string::npos;
}

// The first `quote` character at or after `from` that no reverse solidus escapes.
std::size_t closing_quote(std::string_view s, std::size_t from, char quote = '"') {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == quote) {
      return i;
    }
  }
  return std::string_view::npos;
}

// The quotation mark ('"' or '\'') that the text opens and does not close (the value goes on after the white
// space), or 0.
char opens_quote(std::string_view raw) {
  if (raw.empty() || (raw.front() != '"' && raw.front() != '\'')) return 0;
  return closing_quote(raw, 1, raw.front()) == std::string_view::npos ? raw.front() : 0;
}

bool has_percent_escape(std::string_view v) {
  for (std::size_t i = 0; i + 2 < v.size(); ++i) {
    if (v[i] == '%' && is_hex(v[i + 1]) && is_hex(v[i + 2])) return true;
  }
  return false;
}

// How many percent-encodings inside each other are judged; a value encoded more often than that is replaced.
constexpr int kMaxDecodings = 4;
thread_local int t_decodings = 0;

// The value rules, with the punctuation that ends a sentence kept after an e-mail address. A percent-encoded
// value is judged as what it encodes too, as a line of its own: a replaced address gives its marker, a secret
// found inside it replaces the whole value.
std::optional<std::string> judge_value(std::string_view value) {
  std::size_t end = value.size();
  while (end > 0 && is_sentence_end(value[end - 1])) --end;
  if (end > 0 && end < value.size() && looks_like_email(value.substr(0, end))) {
    return std::string(kEmailMarker) + std::string(value.substr(end));
  }
  if (auto marker = redact_value(value)) return marker;
  if (!has_percent_escape(value)) return std::nullopt;
  if (t_decodings >= kMaxDecodings) return std::string(kRedactedMarker);
  const std::string decoded = encoding::percent_decode(value);
  if (auto marker = redact_value(decoded)) return marker;
  struct Nested {
    Nested() { ++t_decodings; }
    ~Nested() { --t_decodings; }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;
  } nested;
  if (redact_line(decoded) != decoded) return std::string(kRedactedMarker);
  return std::nullopt;
}

// A URL's "//user:password@host..." with the password replaced, or nothing when it names no password.
std::optional<std::string> redact_user_info(std::string_view scheme, std::string_view value) {
  if (scheme.empty() || !is_letter(scheme.front()) || !value.starts_with("//")) return std::nullopt;
  for (const char c : scheme) {
    if (!is_letter(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  const std::string_view authority = value.substr(2, value.find_first_of("/?#", 2) - 2);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const auto colon = authority.find(':');
  if (colon == std::string_view::npos || colon >= at || colon + 1 == at) return std::nullopt;
  std::string out(value.substr(0, 2 + colon + 1));
  out.append(kRedactedMarker);
  out.append(value.substr(2 + at));
  return out;
}

// One key/value pair, or a bare value: the replacement, or nothing when it stays.
std::optional<std::string> judge_pair(std::string_view part, bool in_query) {
  const auto sep = part.find_first_of(":=");
  if (sep == std::string_view::npos || sep == 0) return judge_value(part);
  const std::size_t value_at = separator_end(part, sep);
  if (value_at == part.size()) return judge_value(part);
  const std::string_view key = part.substr(0, sep);
  const std::string_view value = part.substr(value_at);
  if (is_secret_key(key) || (in_query && is_query_secret_key(key))) {
    // "Authorization:Bearer" keeps the scheme: the credential is the next piece.
    if (is_auth_scheme(value.starts_with('"') ? value.substr(1) : value)) return std::nullopt;
    return std::string(part.substr(0, value_at)) + std::string(kRedactedMarker);
  }
  auto marker = judge_value(value);
  if (!marker) {
    auto user_info = redact_user_info(key, part.substr(sep + 1));
    if (!user_info) return std::nullopt;
    return std::string(part.substr(0, sep + 1)) + *user_info;
  }
  return std::string(part.substr(0, value_at)) + *marker;
}

// A core cut into parts at "?", "#", "&" and ";", each pair judged by its own key. Once a "?" or "#" has passed,
// the parts are a URL query or fragment: each value ends at the next "&" or ";". Before that, the value of a
// secret-looking key runs to the end of the piece, so a password holding those characters is taken out whole.
std::optional<std::string> judge_core(std::string_view core) {
  constexpr std::string_view kDelimiters = "?#&;";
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
    in_query = in_query || core[end] == '?' || core[end] == '#';
    pos = end + 1;
  }
  if (!changed) return std::nullopt;
  return out;
}

// Members of compact JSON written in one piece: each member whose key is secret-looking loses its value (a
// string keeps its quotation marks around the marker). `open`: the piece ends inside such a string value,
// which goes on in the next pieces; `value_next`: it ends with such a key and its colon, the value follows.
struct Members {
  std::string text;
  bool changed = false;
  bool open = false;
  bool value_next = false;
};

Members redact_json_members(std::string_view piece) {
  Members m;
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < piece.size()) {
    if (piece[i] != '"' || (i > 0 && piece[i - 1] != '{' && piece[i - 1] != ',')) {
      ++i;
      continue;
    }
    const auto key_end = closing_quote(piece, i + 1);
    if (key_end == std::string_view::npos) break;
    // A member whose value is not in this piece is left to the pieces after it.
    if (key_end + 2 == piece.size() && piece[key_end + 1] == ':' &&
        is_secret_key(piece.substr(i + 1, key_end - i - 1))) {
      m.value_next = true;
      break;
    }
    if (key_end + 2 >= piece.size() || piece[key_end + 1] != ':' ||
        !is_secret_key(piece.substr(i + 1, key_end - i - 1))) {
      i = key_end + 1;
      continue;
    }
    const std::size_t value = key_end + 2;
    m.text.append(piece.substr(copied, value - copied));
    copied = value;
    if (value < piece.size() && piece[value] == '"') {
      const auto end = closing_quote(piece, value + 1);
      if (end == std::string_view::npos) {
        m.open = true;
        if (is_auth_scheme(piece.substr(value + 1))) break;  // the credential is the next piece
        m.text += '"';
        m.text.append(kRedactedMarker);
        m.changed = true;
        copied = piece.size();
        break;
      }
      m.text += '"';
      m.text.append(kRedactedMarker);
      m.changed = true;
      copied = end;
      i = end + 1;
    } else {
      const auto end = std::min(piece.find_first_of(",}]", value), piece.size());
      m.text.append(kRedactedMarker);
      m.changed = true;
      copied = end;
      i = end;
    }
  }
  m.text.append(piece.substr(copied));
  return m;
}

// What a piece makes the pieces after it: the value after "key:" or "key =" split by white space, the token
// after "Bearer", the rest of a quoted value (in '"' or '\''), the rest of a cookie header, or the value of an
// authorization header: its scheme, then the rest of the line.
enum class Expect {
  Nothing,
  Separator,
  Value,
  BearerValue,
  QuotedValue,
  SingleQuotedValue,
  RestOfLine,
  AuthSeparator,
  AuthValue
};

Expect quoted_value(char quote) { return quote == '\'' ? Expect::SingleQuotedValue : Expect::QuotedValue; }

bool is_bearer(std::string_view core) { return ascii_lower(core) == "bearer"; }

Expect expectation_after(std::string_view token, const Core& core) {
  if (is_bearer(core.text)) return Expect::BearerValue;
  const auto sep = core.text.find_first_of(":=");
  if (sep == std::string_view::npos) {
    if (!is_secret_key(core.text)) return Expect::Nothing;
    return is_authorization_header(core.text) ? Expect::AuthSeparator : Expect::Separator;
  }
  const std::string_view key = core.text.substr(0, sep);
  if (sep == 0 || !is_secret_key(key)) return Expect::Nothing;
  const std::size_t value_at = separator_end(core.text, sep);
  if (const char quote = opens_quote(token.substr(core.lead + value_at))) return quoted_value(quote);
  const bool header = core.text[sep] == ':';
  const bool cookie_header = is_cookie_key(key) && header;
  const bool auth_header = is_authorization_header(key) && header;
  if (value_at == core.text.size()) {
    if (cookie_header) return Expect::RestOfLine;
    return auth_header ? Expect::AuthValue : Expect::Value;
  }
  // "Authorization:Token": the credential, whatever its form, is the rest of the line.
  if (auth_header) return Expect::RestOfLine;
  if (is_auth_scheme(core.text.substr(value_at))) return Expect::BearerValue;
  return cookie_header ? Expect::RestOfLine : Expect::Nothing;
}

// One piece without whitespace, judged alone: its replacement, and what it makes the pieces after it.
std::string judge_piece(std::string_view token, Expect& next) {
  next = Expect::Nothing;
  const auto core = core_of(token);
  if (!core) return std::string(token);
  next = expectation_after(token, *core);
  if (const auto replacement = judge_core(core->text)) return with_core(token, *core, *replacement);
  Members members = redact_json_members(token);
  if (members.open) next = Expect::QuotedValue;
  if (members.value_next) next = Expect::Value;
  return members.changed ? std::move(members.text) : std::string(token);
}

// One piece without whitespace, judged with what the piece before it expects.
std::string redact_in_line(std::string_view body, Expect& expect) {
  if (body.empty()) return {};  // a run of whitespace: what is expected waits for the next piece
  if (expect == Expect::RestOfLine) return std::string(kRedactedMarker);
  if (expect == Expect::QuotedValue || expect == Expect::SingleQuotedValue) {
    // Inside a secret quoted value every piece is value, up to the closing quotation mark.
    const auto close = closing_quote(body, 0, expect == Expect::SingleQuotedValue ? '\'' : '"');
    if (close == std::string_view::npos) return std::string(kRedactedMarker);
    expect = Expect::Nothing;
    if (close == 0) return std::string(body);
    return std::string(kRedactedMarker) + std::string(body.substr(close));
  }
  const auto core = core_of(body);
  if (!core) {
    expect = Expect::Nothing;
    return std::string(body);
  }
  const Expect before = std::exchange(expect, Expect::Nothing);
  switch (before) {
    case Expect::Value:
      if (is_auth_scheme(core->text)) {
        expect = opens_quote(body) ? Expect::QuotedValue : Expect::BearerValue;
        return std::string(body);
      }
      if (const char quote = opens_quote(body)) expect = quoted_value(quote);
      return with_core(body, *core, kRedactedMarker);
    case Expect::AuthValue:
      // A known scheme stays; what follows it, or the whole value after an unknown one, is the credential.
      if (const char quote = opens_quote(body)) {
        expect = quoted_value(quote);
        return is_auth_scheme(core->text) ? std::string(body) : with_core(body, *core, kRedactedMarker);
      }
      expect = Expect::RestOfLine;
      return is_auth_scheme(core->text) ? std::string(body) : with_core(body, *core, kRedactedMarker);
    case Expect::BearerValue:
      return with_core(body, *core, kRedactedMarker);
    case Expect::Separator:
    case Expect::AuthSeparator:
      if (is_separator_only(core->text)) {
        expect = before == Expect::AuthSeparator ? Expect::AuthValue : Expect::Value;
        return std::string(body);
      }
      if (is_separator(core->text[0])) {
        const std::size_t value_at = separator_end(core->text, 0);
        if (const char quote = opens_quote(body.substr(core->lead + value_at))) {
          expect = quoted_value(quote);
        } else if (before == Expect::AuthSeparator) {
          expect = Expect::RestOfLine;
        }
        return with_core(body, *core, std::string(core->text.substr(0, value_at)) + std::string(kRedactedMarker));
      }
      break;
    case Expect::Nothing:
    case Expect::QuotedValue:
    case Expect::SingleQuotedValue:
    case Expect::RestOfLine:
      break;
  }
  return judge_piece(body, expect);
}

// A field as the log writer writes it: `key="value"` at the start of a piece, the key a word of letters, digits,
// "_", "-" and ".", the value with each '"' and '\' escaped by a '\' and a line feed written as '\' 'n', the
// closing quotation mark followed by white space or the end of the line.
struct LogField {
  std::string_view key;
  std::string_view raw;  // between the quotation marks, escaped
  std::size_t end = 0;   // past the closing quotation mark
};

std::optional<LogField> field_at(std::string_view line, std::size_t pos) {
  std::size_t i = pos;
  while (i < line.size() && (is_word_char(line[i]) || line[i] == '.')) ++i;
  if (i == pos || i + 1 >= line.size() || line[i] != '=' || line[i + 1] != '"') return std::nullopt;
  const auto close = closing_quote(line, i + 2);
  if (close == std::string_view::npos) return std::nullopt;
  std::size_t after = close + 1;
  if (after < line.size() && !encoding::text::is_white_space(encoding::text::next_char(line, after))) {
    return std::nullopt;
  }
  return LogField{line.substr(pos, i - pos), line.substr(i + 2, close - i - 2), close + 1};
}

std::string unescape_field(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      out += raw[i];
      continue;
    }
    const char next = raw[++i];
    if (next == 'n') {
      out += '\n';
    } else if (next == '"' || next == '\\') {
      out += next;
    } else {  // not written by the log writer: kept as it stands
      out += '\\';
      out += next;
    }
  }
  return out;
}

std::string escape_field(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The value of a secret key is replaced whole (an authorization scheme before it stays); any other value is
// redacted line by line as log text of its own.
std::string redact_field_value(std::string_view key, std::string_view value) {
  if (value.empty()) return {};
  if (is_secret_key(key)) {
    const auto space = value.find_first_of(" \t");
    if (space != std::string_view::npos && is_auth_scheme(value.substr(0, space)) &&
        value.find_first_not_of(" \t", space) != std::string_view::npos) {
      return std::string(value.substr(0, space + 1)) + std::string(kRedactedMarker);
    }
    return std::string(kRedactedMarker);
  }
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto nl = value.find('\n', pos);
    out += redact_line(value.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) break;
    out += '\n';
    pos = nl + 1;
  }
  return out;
}

// The field with its value redacted and written escaped again; unchanged when nothing in it is secret.
std::string redact_field(const LogField& field) {
  const std::string value = unescape_field(field.raw);
  const std::string redacted = redact_field_value(field.key, value);
  std::string out(field.key);
  out += "=\"";
  out += redacted == value ? std::string(field.raw) : escape_field(redacted);
  out += '"';
  return out;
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
  Expect ignored = Expect::Nothing;
  return judge_piece(token, ignored);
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
  bool at_piece_start = true;
  while (pos < line.size()) {
    // A field of the log writer is judged as a whole, by its key and its unescaped value. Inside a secret value
    // (after "password:", in a quoted secret, in a cookie header) what looks like a field is value.
    if (at_piece_start && expect == Expect::Nothing) {
      if (const auto field = field_at(line, pos)) {
        out += redact_field(*field);
        pos = field->end;
        piece_start = pos;
        at_piece_start = false;
        continue;
      }
    }
    const std::size_t start = pos;
    at_piece_start = encoding::text::is_white_space(encoding::text::next_char(line, pos));
    if (at_piece_start) {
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
