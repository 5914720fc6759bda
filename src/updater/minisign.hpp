#pragma once
// Verification of minisign signatures on OpenSSL 3: Ed25519 over the file's BLAKE2b-512 hash (algorithm
// "ED", what current minisign writes), and the global signature over the signature and the trusted comment.
// Legacy signatures ("Ed", over the file itself) are refused.

#include "livecore/error.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvek::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Accepts the base64 of the two-line public-key file (as the updater is configured), the file text itself,
// or its bare key line.
livecore::Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// Verifies the file against a signature given as the base64 of the signature file (or the file text
// itself). Returns the trusted comment on success.
livecore::Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature,
                                              const std::filesystem::path& file);

// Whether the trusted comment carries the tab-separated token "version:{version}", compared exactly.
bool comment_names_version(std::string_view trusted_comment, std::string_view version);

// Strict base64 (standard alphabet, padding required, unused bits zero); nothing on invalid input.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace orvek::updater
