#pragma once
// Base64 text: the standard alphabet with "=" padding, and the URL-safe alphabet without padding.

#include <span>
#include <string>
#include <string_view>

#include "livecore/error.hpp"

namespace orvek::encoding {

std::string base64_encode(std::span<const unsigned char> bytes);
std::string base64url_encode_unpadded(std::span<const unsigned char> bytes);

// Strict standard base64: the length is a multiple of 4, "=" only as the final padding, no other characters,
// and the unused bits of the last symbol are zero. Fails with a description of the first fault.
livecore::Result<std::string> base64_decode_canonical(std::string_view text);

}  // namespace orvek::encoding
