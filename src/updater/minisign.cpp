/*
 * Checks a downloaded package against a minisign signature and a public key. Both inputs go
 * through the same text step, which takes the file as it stands or its base64, and are then split
 * into lines whose decoded bytes are cut at fixed offsets. The package is hashed in blocks, the
 * hash is verified with Ed25519, and a second signature ties the trusted comment to the first one.
 * The comment is returned only after both checks pass, so its version token should be compared
 * after that.
 */
#include "src/updater/minisign.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "src/encoding/base64.hpp"

namespace orvek::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space matters: this length is cut off to get the exact comment text that was
// signed.
constexpr std::string_view kTrusted = "trusted comment: ";

// The lines are views into `text`, which must outlive them. A final newline adds no empty line:
// "a\nb\n" gives two.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The text of a minisign file given as its base64 or as itself.
std::optional<std::string> file_text(std::string_view given) {
  given = trim(given);
  // Plain text is recognised by its first words; otherwise the base64 must decode to text that
  // starts with them.
  if (given.starts_with(kUntrusted)) return std::string(given);
  auto decoded = base64_decode(given);
  if (decoded && std::string_view(*decoded).starts_with(kUntrusted)) return decoded;
  return std::nullopt;
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& pk, const std::uint8_t* sig, const std::uint8_t* msg,
                    std::size_t len) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size()), EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing; the message has to be passed in one
  // call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, msg, len) == 1;
}

livecore::Result<std::array<std::uint8_t, 64>> blake2b512_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return livecore::fail("cannot open the downloaded package");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) return livecore::fail("BLAKE2b-512 unavailable");
  std::vector<char> buf(1 << 16);
  // The last block usually comes up short, which fails the read but still sets gcount: 70000 bytes
  // arrive as 65536 and then 4464. An empty file skips the loop body and gets the hash of no data.
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
    if (in.eof()) break;
  }
  if (in.bad()) return livecore::fail("cannot read the downloaded package");
  std::array<std::uint8_t, 64> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != 64) return livecore::fail("BLAKE2b-512 failed");
  return out;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  auto decoded = encoding::base64_decode_canonical(text);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

livecore::Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  std::string key_line;
  if (auto file = file_text(text)) {
    const auto lines = lines_of(*file);
    // The first line is the untrusted comment; the key is on the second.
    if (lines.size() < 2) return livecore::fail("invalid update public key: missing key line");
    key_line = std::string(trim(lines[1]));
  } else {
    key_line = std::string(trim(text));
  }
  if (key_line.empty()) return livecore::fail("no update public key is configured");
  const auto raw = base64_decode(key_line);
  // 2 algorithm bytes, 8 of key id and 32 of key make 42, which gives the offsets 2 and 10 below.
  if (!raw || raw->size() != 42) return livecore::fail("invalid update public key");
  if (raw->substr(0, 2) != "Ed") return livecore::fail("unsupported update public key algorithm");
  MinisignPublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

livecore::Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature,
                                              const std::filesystem::path& file) {
  const auto text = file_text(signature);
  if (!text) return livecore::fail("invalid signature: not a minisign signature");
  const auto lines = lines_of(*text);
  // Four lines are needed: untrusted comment, signature, trusted comment, global signature.
  if (lines.size() < 4 || !lines[2].starts_with(kTrusted)) return livecore::fail("invalid signature: incomplete");
  const auto sig = base64_decode(trim(lines[1]));
  // 2 algorithm bytes, 8 of key id and 64 of signature make 74.
  if (!sig || sig->size() != 74) return livecore::fail("invalid signature: bad signature line");
  // Only the prehashed algorithm: the algorithm bytes are signed by nothing, and the legacy one would let the
  // 64 bytes of a genuine package's digest pass as a package of their own.
  if (std::string_view(*sig).substr(0, 2) != "ED") return livecore::fail("invalid signature: unsupported algorithm");
  // Tells a wrong key apart from an altered package; the signature check below still decides.
  if (std::memcmp(key.key_id.data(), sig->data() + 2, key.key_id.size()) != 0) {
    return livecore::fail("the signature was made with a different key");
  }
  const auto* sig_bytes = reinterpret_cast<const std::uint8_t*>(sig->data() + 10);

  auto hash = blake2b512_of(file);
  if (!hash) return std::unexpected(hash.error());
  const bool ok = ed25519_verify(key.key, sig_bytes, hash->data(), hash->size());
  if (!ok) return livecore::fail("signature verification failed: the package does not match its signature");

  const std::string_view trusted = lines[2].substr(kTrusted.size());
  const auto global = base64_decode(trim(lines[3]));
  if (!global || global->size() != 64) return livecore::fail("invalid signature: bad global signature");
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // prefix, so a comment taken from another signature fails.
  std::string signed_text(sig->data() + 10, 64);
  signed_text.append(trusted);
  if (!ed25519_verify(key.key, reinterpret_cast<const std::uint8_t*>(global->data()),
                      reinterpret_cast<const std::uint8_t*>(signed_text.data()), signed_text.size())) {
    return livecore::fail("signature verification failed: the trusted comment does not match");
  }
  // Returned as a copy, since the view points into the local text.
  return std::string(trusted);
}

bool comment_names_version(std::string_view trusted_comment, std::string_view version) {
  const std::string wanted = "version:" + std::string(version);
  std::size_t pos = 0;
  while (true) {
    const auto tab = trusted_comment.find('\t', pos);
    if (trusted_comment.substr(pos, tab == std::string_view::npos ? std::string_view::npos : tab - pos) == wanted) {
      return true;
    }
    if (tab == std::string_view::npos) return false;
    pos = tab + 1;
  }
}

}  // namespace orvek::updater
