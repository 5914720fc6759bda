#include "src/api/provider_keys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>

#include "src/platform/process_spawn.hpp"
#include "support/temp_dir.hpp"

namespace orvek::api {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// RFC 7748 section 6.1 key pairs: Bob stands for the service, Alice for the fixed ephemeral key.
constexpr std::string_view kServicePrivateHex = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr std::string_view kServicePublicHex = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr std::string_view kEphemeralPrivateHex = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr std::string_view kEphemeralPublicHex = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Base64 by OpenSSL, apart from the code under test.
std::string b64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string unb64(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  std::size_t len = static_cast<std::size_t>(n);
  if (text.ends_with("==")) len -= 2;
  else if (text.ends_with("=")) len -= 1;
  out.resize(len);
  return out;
}

template <std::size_t N>
std::array<unsigned char, N> array_of(const std::string& bytes) {
  std::array<unsigned char, N> out{};
  std::copy_n(bytes.begin(), N, out.begin());
  return out;
}

// Runs tests/support/open_obk1.js with Node; its output file's contents, or nothing when it failed.
std::optional<std::string> run_node(std::vector<std::string> args) {
  static const auto node = platform::find_program("node");
  if (!node) return std::nullopt;
  testing::TempDir dir;
  const auto out = dir / "out";
  std::vector<std::string> argv = {node->string(), std::string(ORVEK_SOURCE_DIR) + "/tests/support/open_obk1.js"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(out.string());
  auto code = platform::run_and_wait(argv);
  if (!code || *code != 0) return std::nullopt;
  return testing::read_file(out);
}

std::optional<std::string> node_open(const std::string& envelope) {
  return run_node({"open", b64(from_hex(kServicePrivateHex)), envelope});
}

const std::string kServicePublicB64 = b64(from_hex(kServicePublicHex));

TEST(ProviderKeyTest, OnlyTheFiveProvidersAreAccepted) {
  for (const char* id : {"anthropic", "deepl", "gemini", "groq", "openai"}) EXPECT_TRUE(is_byok_provider(id)) << id;
  for (const char* id : {"OpenAI", " openai", "openai ", "", "mistral"}) EXPECT_FALSE(is_byok_provider(id)) << id;
}

TEST(ProviderKeyTest, KeysLiveInTheCredentialStorePerProvider) {
  platform::MemoryCredentialStore store;
  EXPECT_FALSE(byok_keyring_has(store, "openai"));
  ASSERT_TRUE(byok_keyring_set(store, "openai", " sk-1 \n"));
  ASSERT_TRUE(byok_keyring_set(store, "openai", " sk-2 \n"));
  EXPECT_EQ(store.peek("app.orvek.desktop.byok", "openai"), " sk-2 \n");
  EXPECT_TRUE(byok_keyring_has(store, "openai"));
  EXPECT_FALSE(byok_keyring_has(store, "groq"));

  byok_keyring_delete(store, "openai");
  EXPECT_FALSE(byok_keyring_has(store, "openai"));
  byok_keyring_delete(store, "openai");  // nothing there: nothing happens

  store.put("app.orvek.desktop.byok", "deepl", "k");
  store.fail_with("locked");
  EXPECT_FALSE(byok_keyring_has(store, "deepl"));
  auto stored = byok_keyring_set(store, "deepl", "k2");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message, "keychain write for deepl: locked");
  byok_keyring_delete(store, "deepl");  // ignored
  EXPECT_EQ(store.peek("app.orvek.desktop.byok", "deepl"), "k");
}

TEST(ProviderKeyTest, TheServiceKeyMustBeCanonicalBase64Of32Bytes) {
  const std::string key32 = from_hex(kServicePublicHex);
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {kServicePublicB64 + "\n", ""},
      {"  " + kServicePublicB64 + "\r\n", ""},
      {kServicePublicB64.substr(0, kServicePublicB64.size() - 1), "server public key is not base64"},  // no "="
      {"#" + kServicePublicB64.substr(1), "server public key is not base64"},
      {kServicePublicB64.substr(0, 42) + "9=", "server public key is not base64"},  // non-zero trailing bits
      {b64(key32.substr(0, 31)), "server public key is not 32 bytes"},
      {b64(key32 + "x"), "server public key is not 32 bytes"},
      {"", "server public key is not 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto sealed = seal_provider_key(c.text, "sk-test");
    if (c.error.empty()) {
      EXPECT_TRUE(sealed) << sealed.error().message;
    } else {
      ASSERT_FALSE(sealed);
      EXPECT_EQ(sealed.error().message, c.error);
    }
  }
}

TEST(ProviderKeyTest, EnvelopesHaveTheLayoutAndDifferEveryTime) {
  for (std::size_t n : {0u, 1u, 2u, 3u, 51u}) {
    const std::string key(n, 'k');
    auto sealed = seal_provider_key(kServicePublicB64, key);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), 4 * ((64 + n + 2) / 3)) << n;
    const std::string raw = unb64(*sealed);
    ASSERT_EQ(raw.size(), 64 + n);
    EXPECT_EQ(raw.substr(0, 4), "OBK1");
  }
  const std::string a = unb64(*seal_provider_key(kServicePublicB64, "sk-same"));
  const std::string b = unb64(*seal_provider_key(kServicePublicB64, "sk-same"));
  EXPECT_NE(a.substr(4, 32), b.substr(4, 32));   // ephemeral key
  EXPECT_NE(a.substr(36, 12), b.substr(36, 12));  // nonce
  EXPECT_NE(a.substr(48), b.substr(48));          // ciphertext and tag
}

TEST(ProviderKeyTest, NodeOpensOurEnvelopesAndRejectsAnyChangedByte) {
  const std::string key = "sk-\xC3\xA9t\xC3\xA9-0123456789";
  auto sealed = seal_provider_key(kServicePublicB64, key);
  ASSERT_TRUE(sealed);
  const auto opened = node_open(*sealed);
  ASSERT_TRUE(opened) << "node could not open the envelope";
  EXPECT_EQ(*opened, key);

  const std::string raw = unb64(*sealed);
  for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{40}, std::size_t{50}, raw.size() - 1}) {
    std::string changed = raw;
    changed[at] ^= 0x01;
    EXPECT_FALSE(node_open(b64(changed))) << "byte " << at;
  }
}

TEST(ProviderKeyTest, AFixedKeyAndNonceGiveTheSameEnvelopeAsNode) {
  const auto eph = array_of<32>(from_hex(kEphemeralPrivateHex));
  const auto nonce = array_of<12>(from_hex("000102030405060708090a0b"));
  const std::string key = "sk-ant-api03-fixed";
  auto ours = seal_provider_key_with(kServicePublicB64, key, eph, nonce);
  ASSERT_TRUE(ours);
  EXPECT_EQ(unb64(*ours).substr(4, 32), from_hex(kEphemeralPublicHex));
  const auto theirs =
      run_node({"seal", kServicePublicB64, b64(from_hex(kEphemeralPrivateHex)), b64(from_hex("000102030405060708090a0b")), b64(key)});
  ASSERT_TRUE(theirs) << "node could not seal";
  EXPECT_EQ(*ours, *theirs);
  EXPECT_EQ(node_open(*ours), key);
}

TEST(ProviderKeyTest, ASmallOrderServiceKeyIsRefused) {
  auto sealed = seal_provider_key(b64(std::string(32, '\0')), "sk");
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().message, "x25519: server public key is not usable");
}

}  // namespace
}  // namespace orvek::api
