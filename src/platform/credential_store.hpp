#pragma once
// The credential store: one secret text per (service, account) pair. On Linux it is the Secret Service
// (gnome-keyring, KWallet) through libsecret; tests use the in-memory store.

#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "livecore/error.hpp"

namespace orvek::platform {

// The error kind of a lookup or deletion whose entry does not exist.
inline constexpr std::string_view kNoCredentialEntry = "no_entry";

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret of the entry. A missing entry fails with kind kNoCredentialEntry; a store that cannot be reached
  // fails with the store's description.
  virtual livecore::Result<std::string> get(std::string_view service, std::string_view account) = 0;
  // Creates or replaces the entry.
  virtual livecore::Result<void> set(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // Deletes the entry; deleting an entry that does not exist fails with kind kNoCredentialEntry.
  virtual livecore::Result<void> remove(std::string_view service, std::string_view account) = 0;
};

// The "no matching entry" error.
livecore::Error no_credential_entry();

// The Secret Service through libsecret. Entries are stored in the default collection with the attributes
// "service" and "account" and a label "{service}/{account}".
class SecretServiceCredentialStore final : public CredentialStore {
 public:
  livecore::Result<std::string> get(std::string_view service, std::string_view account) override;
  livecore::Result<void> set(std::string_view service, std::string_view account, std::string_view secret) override;
  livecore::Result<void> remove(std::string_view service, std::string_view account) override;
};

// Entries in memory; every operation can be made to fail, to test the callers' handling. Thread-safe.
class MemoryCredentialStore final : public CredentialStore {
 public:
  livecore::Result<std::string> get(std::string_view service, std::string_view account) override;
  livecore::Result<void> set(std::string_view service, std::string_view account, std::string_view secret) override;
  livecore::Result<void> remove(std::string_view service, std::string_view account) override;

  // While set, every operation fails with this text (not a missing entry).
  void fail_with(std::string message);
  void stop_failing();
  // The stored secret, bypassing any failure switch; nothing when absent.
  [[nodiscard]] std::optional<std::string> peek(std::string_view service, std::string_view account) const;
  // Stores an entry, bypassing any failure switch.
  void put(std::string_view service, std::string_view account, std::string_view secret);

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::optional<std::string> failure_;
};

}  // namespace orvek::platform
