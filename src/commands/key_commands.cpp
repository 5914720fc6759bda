// The user's own AI-provider keys: held in this computer's credential store and, sealed, by the service. The
// plain key is never logged, never sent and never answered.

#include <algorithm>

#include "livecore/log.hpp"
#include "src/api/client.hpp"
#include "src/api/provider_keys.hpp"
#include "src/commands/bodies.hpp"
#include "src/encoding/text.hpp"
#include "src/platform/platform_constants.hpp"

namespace orvek::commands::bodies {

namespace {

constexpr std::string_view kKeyEmpty = "the key is empty";
constexpr std::string_view kKeyTooLong = "that does not look like a provider key (over 512 characters)";
constexpr std::string_view kSignInFirst = "sign in first: the key is stored against your account";
// Measured in bytes on the trimmed key: 512 bytes pass and 513 are refused.
constexpr std::size_t kMaxKeyBytes = 512;

// Returns from the calling body when the state or its client is missing, and otherwise declares
// `client`. Like any macro with a declaration in it, it must stand alone and once in a scope.
#define ORVEK_NEED_API(call)                                         \
  if (!(call).state || !(call).state->api) return state_not_ready(); \
  api::ApiClient& client = *(call).state->api

// The name comes from the page, so it is quoted before it goes into a message.
std::string unknown_provider(std::string_view provider) {
  return "unknown provider " + encoding::text::quote(provider);
}

// The credential store of the application, else the service client's.
std::shared_ptr<platform::CredentialStore> local_store(const Call& call, api::ApiClient& client) {
  // The handle is tested before use, as it may be empty. The result can still be null, so callers
  // check it or go through local_has.
  if (auto store = call.env.app ? call.env.app->credential_store() : nullptr) return store;
  return client.credential_store();
}

// No store counts as no local key.
bool local_has(platform::CredentialStore* store, std::string_view provider) {
  return store != nullptr && api::byok_keyring_has(*store, provider);
}

}  // namespace

Outcome byok_list(const Call& call, const Args&) {
  ORVEK_NEED_API(call);
  // Signed out, the list is empty and the local store is not asked, even if it holds keys.
  if (!client.api_is_signed_in()) return answer_json("[]");
  auto listed = client.api_list_provider_keys();
  if (!listed) return refusal(listed.error());
  const auto store = local_store(call, client);
  std::vector<api::ProviderKey> keys = std::move(*listed);
  // The service cannot know what this computer holds, so the flag is filled in here for each key
  // it listed.
  for (auto& key : keys) key.local = local_has(store.get(), key.provider);
  // The second pass adds providers whose key is held only on this computer. If the service lists
  // one provider and the local store holds that one and another, the first is skipped as listed
  // and the second gets a row of its own.
  for (auto provider : api::kByokProviders) {
    const bool listed_here = std::any_of(keys.begin(), keys.end(), [&](const api::ProviderKey& k) {
      return k.provider == provider;
    });
    if (!listed_here && local_has(store.get(), provider)) {
      // The hint and the update time stay empty, since both come from the service.
      keys.push_back(api::ProviderKey{std::string(provider), "", false, true, ""});
    }
  }
  // The added rows stand at the end until this sort puts them among the others by provider name.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const api::ProviderKey& a, const api::ProviderKey& b) { return a.provider < b.provider; });
  return answer_json(json::dump(json::array_of(keys, [](const api::ProviderKey& key) { return key.serialize(); })));
}

Outcome byok_set_key(const Call& call, const Args& args) {
  ORVEK_NEED_API(call);
  const std::string& provider = args.text("provider");
  // Tested before any store or network call, so an unknown name leaves no entry behind.
  if (!api::is_byok_provider(provider)) return livecore::fail(unknown_provider(provider));
  // The trimmed key is what gets measured, stored and sealed. A key of blanks alone becomes empty
  // and is refused on the next line.
  const std::string_view key = encoding::text::trim_white_space(args.text("key"));
  if (key.empty()) return livecore::fail(std::string(kKeyEmpty));
  if (key.size() > kMaxKeyBytes) return livecore::fail(std::string(kKeyTooLong));
  // The last check before the first write: a signed-out user is refused with nothing stored
  // locally.
  if (!client.api_is_signed_in()) return livecore::fail(std::string(kSignInFirst));

  // Kept locally first; the steps after it leave the local entry in place when they fail.
  const auto store = local_store(call, client);
  if (!store) return livecore::fail("keychain write for " + provider + ": no credential store");
  if (auto written = api::byok_keyring_set(*store, provider, key); !written) return refusal(written.error());
  auto public_key = client.api_byok_public_key();
  if (!public_key) return refusal(public_key.error());
  // Sealing uses the public key just fetched from the service, and only the sealed form goes into
  // the upload below.
  auto sealed = api::seal_provider_key(*public_key, key);
  if (!sealed) return refusal(sealed.error());
  auto stored = client.api_put_provider_key(provider, *sealed);
  if (!stored) {
    const std::string error = stored.error().message;
    livecore::log::warn(app::kLogTarget, "byok: server did not accept the sealed key",
                        {{"provider", provider}, {"error", error}});
    // The page receives the fixed prefix followed by the service's own message.
    return livecore::fail(std::string(platform::kOwnKeyServerRefusedPrefix) + error);
  }
  livecore::log::info(app::kLogTarget, "byok key configured", {{"provider", provider}});
  const api::ProviderKey answer{provider, stored->hint, true, false, stored->updatedAt};
  return answer_json(answer.to_json_vec());
}

Outcome byok_delete_key(const Call& call, const Args& args) {
  ORVEK_NEED_API(call);
  const std::string& provider = args.text("provider");
  if (!api::is_byok_provider(provider)) return livecore::fail(unknown_provider(provider));
  // The local entry goes first and without regard to sign-in, so a signed-out user can still
  // remove a key from this computer.
  if (const auto store = local_store(call, client)) api::byok_keyring_delete(*store, provider);
  if (client.api_is_signed_in()) {
    // A failure on the service is logged and the page still gets `null`. The provider can then
    // show up again in byok_list, because the service may still list it.
    if (auto r = client.api_delete_provider_key(provider); !r) {
      livecore::log::warn(app::kLogTarget, "byok: server delete failed",
                          {{"provider", provider}, {"error", r.error().message}});
    }
  }
  return answer_null();
}

}  // namespace orvek::commands::bodies
