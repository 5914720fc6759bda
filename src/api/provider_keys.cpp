/*
 * Provider keys are kept in the credential store and encrypted here to the service's public key.
 * Both sealing entry points end in `seal`, which derives a shared secret from an ephemeral private
 * key and the service key, turns it into an AES key, and encrypts the provider key into one
 * envelope. The entry points differ only in where the ephemeral key and nonce come from. No state
 * is kept between calls, and the derived secrets are wiped when `seal` returns, on its error paths
 * too.
 */
#include "src/api/provider_keys.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "src/encoding/base64.hpp"
#include "src/encoding/text.hpp"

namespace orvek::api {

using livecore::fail;
using livecore::Result;

namespace {

// These four bytes serve three times in `seal`: as the start of the envelope, as the start of the
// HKDF info and as the associated data. Changing them therefore changes the derived key and the
// authentication tag as well as the visible prefix.
constexpr std::string_view kTag = "OBK1";
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

// The three deleters let `unique_ptr` own OpenSSL objects, so every early return in `seal` frees
// what was created before it.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Overwrites a secret with zeros when it goes out of scope.
template <std::size_t N>
struct Secret {
  std::array<unsigned char, N> bytes{};
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Callers get no result to check: either the buffer is filled or the process ends. A key or nonce
// can therefore never go on as the zeros it was initialised with.
void random_bytes(unsigned char* out, std::size_t len) {
  if (RAND_bytes(out, static_cast<int>(len)) != 1) std::abort();  // no secure randomness: nothing safe to do
}

// Both raw pointers must address full buffers, 32 bytes for the private key and 12 for the nonce,
// because their lengths are not passed. A key and nonce pair must not serve for two messages,
// since AES-GCM loses its secrecy and integrity when a nonce repeats under one key.
Result<std::string> seal(std::string_view server_public_key, std::string_view key, const unsigned char* eph_priv,
                         const unsigned char* nonce) {
  auto decoded = encoding::base64_decode_canonical(encoding::text::trim_white_space(server_public_key));
  if (!decoded) return fail(decoded.error().context("server public key is not base64"));
  if (decoded->size() != kKeyBytes) return fail("server public key is not 32 bytes");
  // This points into `decoded`, which has to stay alive and unchanged until the info block has
  // been built.
  const auto* server_pub = reinterpret_cast<const unsigned char*>(decoded->data());

  Pkey ephemeral(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, eph_priv, kKeyBytes));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, server_pub, kKeyBytes));
  if (!ephemeral || !peer) return fail("x25519: key could not be loaded");
  // The public half travels in the envelope, because the receiver needs it to compute the same
  // shared secret. It is not secret, so a plain array holds it.
  std::array<unsigned char, kKeyBytes> eph_pub{};
  std::size_t pub_len = eph_pub.size();
  if (EVP_PKEY_get_raw_public_key(ephemeral.get(), eph_pub.data(), &pub_len) != 1 || pub_len != kKeyBytes) {
    return fail("x25519: public key could not be computed");
  }

  Secret<kKeyBytes> shared;
  {
    PkeyCtx ctx(EVP_PKEY_CTX_new(ephemeral.get(), nullptr));
    std::size_t len = shared.bytes.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
      return fail("x25519: key agreement could not start");
    }
    // OpenSSL refuses a peer key of small order (the shared secret would be all zeros).
    if (EVP_PKEY_derive(ctx.get(), shared.bytes.data(), &len) != 1 || len != kKeyBytes) {
      return fail("x25519: server public key is not usable");
    }
  }

  // Both public keys enter the derivation, which ties the AES key to this pair of parties. The
  // receiver must rebuild the same 68 bytes in the same order: 4 + 32 + 32.
  std::vector<unsigned char> info;
  info.reserve(kTag.size() + 2 * kKeyBytes);
  info.insert(info.end(), kTag.begin(), kTag.end());
  info.insert(info.end(), eph_pub.begin(), eph_pub.end());
  info.insert(info.end(), server_pub, server_pub + kKeyBytes);

  Secret<kKeyBytes> aes_key;
  {
    // The raw X25519 output is not used as a cipher key directly; HKDF first turns it into uniform
    // key bytes.
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    std::size_t len = aes_key.bytes.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), shared.bytes.data(), static_cast<int>(shared.bytes.size())) != 1 ||
        EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.data(), static_cast<int>(info.size())) != 1 ||
        EVP_PKEY_derive(ctx.get(), aes_key.bytes.data(), &len) != 1 || len != kKeyBytes) {
      return fail("hkdf expand");
    }
  }

  std::vector<unsigned char> envelope;
  envelope.reserve(kTag.size() + kKeyBytes + kNonceBytes + key.size() + kTagBytes);
  envelope.insert(envelope.end(), kTag.begin(), kTag.end());
  envelope.insert(envelope.end(), eph_pub.begin(), eph_pub.end());
  envelope.insert(envelope.end(), nonce, nonce + kNonceBytes);
  // The ciphertext starts at 4 + 32 + 12 = 48. GCM output is as long as its input, so a 40-byte
  // key fills bytes 48 to 87, the tag takes 88 to 103, and the envelope has 104 bytes.
  const std::size_t cipher_at = envelope.size();
  envelope.resize(cipher_at + key.size() + kTagBytes);

  CipherCtx cipher(EVP_CIPHER_CTX_new());
  int out_len = 0;
  int final_len = 0;
  const auto* aad = reinterpret_cast<const unsigned char*>(kTag.data());
  const auto* plain = reinterpret_cast<const unsigned char*>(key.data());
  // The order of calls matters: cipher first, then nonce length, then key and nonce, then
  // associated data before plaintext. The update with a null output only authenticates the tag
  // text, and its `out_len` is overwritten by the next update. The GCM tag can be read only after
  // the final call.
  if (!cipher || EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(cipher.get(), nullptr, nullptr, aes_key.bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(cipher.get(), nullptr, &out_len, aad, static_cast<int>(kTag.size())) != 1 ||
      EVP_EncryptUpdate(cipher.get(), envelope.data() + cipher_at, &out_len, plain, static_cast<int>(key.size())) != 1 ||
      EVP_EncryptFinal_ex(cipher.get(), envelope.data() + cipher_at + out_len, &final_len) != 1 ||
      static_cast<std::size_t>(out_len + final_len) != key.size() ||
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          envelope.data() + cipher_at + key.size()) != 1) {
    return fail("aes-gcm seal");
  }
  return encoding::base64_encode(envelope);
}

}  // namespace

// The comparison is exact and case-sensitive. The names repeat `kByokProviders`, so a new provider
// has to be added in both places.
bool is_byok_provider(std::string_view provider) {
  return provider == "anthropic" || provider == "deepl" || provider == "gemini" || provider == "groq" ||
         provider == "openai";
}

bool byok_keyring_has(platform::CredentialStore& store, std::string_view provider) {
  auto secret = store.get(kByokService, provider);
  if (!secret) return false;
  // The lookup hands back the whole secret although only its presence matters, so this copy is
  // wiped before it is released.
  OPENSSL_cleanse(secret->data(), secret->size());
  return true;
}

Result<void> byok_keyring_set(platform::CredentialStore& store, std::string_view provider, std::string_view key) {
  if (auto stored = store.set(kByokService, provider, key); !stored) {
    // The message names the provider and the store's error but leaves out the key text.
    return fail(fmt::format("keychain write for {}: {}", provider, stored.error().message));
  }
  return {};
}

void byok_keyring_delete(platform::CredentialStore& store, std::string_view provider) {
  (void)store.remove(kByokService, provider);
}

Result<std::string> seal_provider_key(std::string_view server_public_key, std::string_view key) {
  // X25519 accepts any 32 bytes as a private key, so random bytes need no further check. The array
  // is wiped once `seal` has returned.
  Secret<kKeyBytes> ephemeral;
  std::array<unsigned char, kNonceBytes> nonce{};
  random_bytes(ephemeral.bytes.data(), ephemeral.bytes.size());
  random_bytes(nonce.data(), nonce.size());
  return seal(server_public_key, key, ephemeral.bytes.data(), nonce.data());
}

Result<std::string> seal_provider_key_with(std::string_view server_public_key, std::string_view key,
                                           const std::array<unsigned char, 32>& ephemeral_private,
                                           const std::array<unsigned char, 12>& nonce) {
  return seal(server_public_key, key, ephemeral_private.data(), nonce.data());
}

}  // namespace orvek::api
