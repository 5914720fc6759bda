/*
 * Converts bytes to base64 text and standard base64 back to bytes. Both encoders share one routine
 * and differ in alphabet and padding, while the decoder takes only the standard, padded form.
 * Decoding is strict, so each accepted text is exactly what base64_encode gives for the result.
 */
#include "src/encoding/base64.hpp"

#include <fmt/format.h>

namespace orvek::encoding {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const unsigned char> bytes, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte fills two symbols, the second padded with four zero bits: 0x41 gives 16 and 16, so
    // "QQ==".
    const unsigned v = bytes[i] << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::span<const unsigned char> bytes) { return encode(bytes, kStandard, true); }

std::string base64url_encode_unpadded(std::span<const unsigned char> bytes) {
  return encode(bytes, kUrlSafe, false);
}

livecore::Result<std::string> base64_decode_canonical(std::string_view text) {
  if (text.size() % 4 != 0) return livecore::fail(fmt::format("invalid base64 length {}", text.size()));
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  // At most two "=" are taken as padding; any other one reaches symbol_value and fails there.
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  const std::size_t symbols = text.size() - padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    const int v = symbol_value(text[i]);
    if (v < 0) return livecore::fail(fmt::format("invalid base64 symbol at offset {}", i));
    // Older bits may run off the top of `acc`; only the lowest `bits` are still needed.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Four bits remain after "QQ==" and all are zero, but "QR==" leaves 1 and is refused, so two
  // texts cannot decode to the same bytes.
  if ((acc & ((1u << bits) - 1)) != 0) return livecore::fail("invalid base64: non-zero trailing bits");
  return out;
}

}  // namespace orvek::encoding
