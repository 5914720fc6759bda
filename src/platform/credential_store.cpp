/*
 * Stores secrets by service and account, either in the desktop's Secret Service through blocking
 * libsecret calls or in a mutex-guarded map. Both stores report a missing entry through the same
 * error kind, so callers can tell it from a store that failed. The in-memory one checks a failure
 * switch before it touches its entries in get, set and remove, whereas peek and put ignore the
 * switch.
 */
#include "src/platform/credential_store.hpp"

#include <libsecret/secret.h>

#include <string>

namespace orvek::platform {

namespace {

// Static storage keeps the returned pointer valid for every call. With DONT_MATCH_NAME, lookups go
// by the attributes alone and ignore the schema name stored with an item. The null row ends the
// attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "app.orvek.desktop.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of the error: the message is copied first, then the GError is freed, so callers
// must not use it afterwards. A null error yields "unknown error".
livecore::Error from_gerror(GError* error, std::string_view what) {
  std::string text = std::string(what) + ": " + (error != nullptr && error->message != nullptr ? error->message : "unknown error");
  if (error != nullptr) g_error_free(error);
  return livecore::Error(std::move(text));
}

}  // namespace

livecore::Error no_credential_entry() {
  return livecore::Error("no matching entry found in the credential store", std::string(kNoCredentialEntry));
}

// ---------------------------------------------------------------------------------------------------------------

livecore::Result<std::string> SecretServiceCredentialStore::get(std::string_view service, std::string_view account) {
  // A string_view need not end in a null character, so copies are made for the C calls.
  const std::string s(service), a(account);
  GError* error = nullptr;
  // The attributes are passed as name and value pairs, and the final nullptr ends the list.
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(),
                                              nullptr);
  // The lookup returns null both on failure and when nothing matches. Testing the error first
  // keeps an unreachable service from being reported as a missing entry.
  if (error != nullptr) return std::unexpected(from_gerror(error, "secret service lookup failed"));
  if (secret == nullptr) return std::unexpected(no_credential_entry());
  std::string out(secret);
  // The text returned by libsecret belongs to the caller and is released with its own function,
  // which wipes the memory first.
  secret_password_free(secret);
  return out;
}

livecore::Result<void> SecretServiceCredentialStore::set(std::string_view service, std::string_view account,
                                                         std::string_view secret) {
  const std::string s(service), a(account), value(secret);
  const std::string label = s + "/" + a;
  GError* error = nullptr;
  // An item with the same attributes is replaced, so setting a pair twice leaves one entry. The
  // label is only for display and plays no part in lookups.
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                           &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (error != nullptr) return std::unexpected(from_gerror(error, "secret service store failed"));
  // Covers a refusal that comes without error details.
  if (!ok) return livecore::fail("secret service store failed");
  return {};
}

livecore::Result<void> SecretServiceCredentialStore::remove(std::string_view service, std::string_view account) {
  const std::string s(service), a(account);
  GError* error = nullptr;
  gboolean removed =
      secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  if (error != nullptr) return std::unexpected(from_gerror(error, "secret service delete failed"));
  // False without an error means that nothing matched.
  if (!removed) return std::unexpected(no_credential_entry());
  return {};
}

// ---------------------------------------------------------------------------------------------------------------

livecore::Result<std::string> MemoryCredentialStore::get(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  // The switch comes before the lookup, so a failing store never answers with the missing-entry
  // kind, even for an absent pair.
  if (failure_) return livecore::fail(*failure_);
  auto it = entries_.find({std::string(service), std::string(account)});
  if (it == entries_.end()) return std::unexpected(no_credential_entry());
  return it->second;
}

livecore::Result<void> MemoryCredentialStore::set(std::string_view service, std::string_view account,
                                                  std::string_view secret) {
  std::lock_guard lock(mu_);
  if (failure_) return livecore::fail(*failure_);
  entries_[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

livecore::Result<void> MemoryCredentialStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  if (failure_) return livecore::fail(*failure_);
  // Keys are unique, so erase returns 0 or 1, and 0 means the pair was absent.
  if (entries_.erase({std::string(service), std::string(account)}) == 0) {
    return std::unexpected(no_credential_entry());
  }
  return {};
}

void MemoryCredentialStore::fail_with(std::string message) {
  std::lock_guard lock(mu_);
  // Entries stay untouched while the switch is set and can be read again after stop_failing. A
  // second call replaces the text.
  failure_ = std::move(message);
}

void MemoryCredentialStore::stop_failing() {
  std::lock_guard lock(mu_);
  failure_.reset();
}

std::optional<std::string> MemoryCredentialStore::peek(std::string_view service, std::string_view account) const {
  // The mutex is mutable so that this const method can lock it.
  std::lock_guard lock(mu_);
  auto it = entries_.find({std::string(service), std::string(account)});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void MemoryCredentialStore::put(std::string_view service, std::string_view account, std::string_view secret) {
  std::lock_guard lock(mu_);
  // Overwrites an existing entry. One added while the switch is set becomes visible to get once it
  // is cleared.
  entries_[{std::string(service), std::string(account)}] = std::string(secret);
}

}  // namespace orvek::platform
