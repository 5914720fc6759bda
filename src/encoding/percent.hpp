#pragma once
// Percent-encoding of text put into an address or a form body, and its decoding.

#include <string>
#include <string_view>

namespace orvek::encoding {

// A query value or other URI component: ASCII letters, digits, "-", ".", "_", "~" are kept; every other byte
// becomes "%XX" (upper-case hexadecimal).
std::string percent_encode(std::string_view text);

// One path segment: encoded as `percent_encode`, and the segments "." and ".." are escaped whole, so the
// segment cannot reach another resource.
std::string path_segment(std::string_view text);

// An application/x-www-form-urlencoded value: ASCII letters, digits and "*-._" kept, space as "+", every
// other byte "%XX".
std::string form_encode(std::string_view text);

// "%XX" gives the byte XX (hexadecimal digits in either case); a "%" without two hexadecimal digits after it
// is kept as it is, and so is every other byte. The result is bytes: whether they are UTF-8 is the caller's
// question.
std::string percent_decode(std::string_view text);

// An application/x-www-form-urlencoded value (a query value): "+" gives a space, then as `percent_decode`
// ("%2B" stays a plus sign).
std::string form_decode(std::string_view text);

}  // namespace orvek::encoding
