#pragma once
// The user's own AI-provider keys: kept in the credential store (service "app.orvek.desktop.byok", one account per
// provider) and sealed for the service in the OBK1 envelope.
//
// OBK1 layout (then standard base64 with padding):
//   "OBK1" | ephemeral X25519 public key (32) | AES-GCM nonce (12) | ciphertext (n) | tag (16)
// The AES-256 key is HKDF-SHA256 (no salt) of the X25519 shared secret with the info
// "OBK1" | ephemeral public key | service public key; the associated data is "OBK1".

#include <array>
#include <string>
#include <string_view>

#include "livecore/error.hpp"
#include "src/platform/credential_store.hpp"

namespace orvek::api {

inline constexpr std::string_view kByokService = "app.orvek.desktop.byok";

// The providers a user may bring a key for, in this order.
inline constexpr std::string_view kByokProviders[] = {"anthropic", "deepl", "gemini", "groq", "openai"};

// True exactly for the providers of `kByokProviders`.
bool is_byok_provider(std::string_view provider);

// Whether the store holds a readable key for the provider; failures count as no.
bool byok_keyring_has(platform::CredentialStore& store, std::string_view provider);
// Stores the key text exactly as given, replacing an earlier one.
livecore::Result<void> byok_keyring_set(platform::CredentialStore& store, std::string_view provider,
                                        std::string_view key);
// Removes the provider's key; failures (a missing entry included) are ignored.
void byok_keyring_delete(platform::CredentialStore& store, std::string_view provider);

// Seals the key text to the service's X25519 public key (standard base64 of 32 bytes, surrounding white space
// allowed) with a fresh ephemeral key and nonce. Returns the envelope as standard base64.
livecore::Result<std::string> seal_provider_key(std::string_view server_public_key, std::string_view key);

// The same with a given ephemeral private key and nonce; sealing must never reuse them, so only tests call this.
livecore::Result<std::string> seal_provider_key_with(std::string_view server_public_key, std::string_view key,
                                                     const std::array<unsigned char, 32>& ephemeral_private,
                                                     const std::array<unsigned char, 12>& nonce);

}  // namespace orvek::api
