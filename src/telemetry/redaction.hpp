#pragma once
// Redaction of text that leaves the computer with a support ticket (log lines and the log path): values of
// secret-looking keys, e-mail addresses, known API-key and token forms, long random-looking strings, and the
// user's home directory. Pure functions, no state.

#include <optional>
#include <string>
#include <string_view>

namespace orvek::telemetry {

inline constexpr std::string_view kRedactedMarker = "<redacted>";
inline constexpr std::string_view kEmailMarker = "<email>";

// One log line (without its line end): every whitespace-separated piece redacted, whitespace kept. A piece can
// make the ones after it secret: the word after "key:", "key =>" or a known authorization scheme, the rest of a
// quoted secret value ('"' or '\''), the rest of a cookie or authorization header. A field as the log writer
// writes it (key="value", '"' and '\' escaped) is judged whole: a secret key's value is replaced, any other
// value is unescaped, redacted as lines of its own and escaped again.
std::string redact_line(std::string_view line);

// One piece: a body and at most one trailing whitespace character, which is kept.
std::string redact_token(std::string_view piece);

// One piece without whitespace, judged by its key (key:value / key=value) first, else by its value; members of
// compact JSON with a secret-looking key lose their values.
std::string redact_secrets(std::string_view token);

// The marker replacing a whole bare value, or nothing when the value stays.
std::optional<std::string> redact_value(std::string_view value);

// Every occurrence of the home directory (trailing "/" ignored) replaced by "~".
std::string replace_home_dir(std::string_view text, std::string_view home_dir);

}  // namespace orvek::telemetry
