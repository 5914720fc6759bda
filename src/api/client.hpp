#pragma once
// The client of the Orvek service's REST interface.
//
// Authorised requests carry "Authorization: Bearer {access}"; a 401 buys one token refresh and one retry;
// refreshes are serialised; a 429 is an error whose cause has the kind "rate_limited" (`is_rate_limited`).
// The sign-in tokens live in the credential store (service "app.orvek.desktop", account "tokens") and in memory.
// Every operation blocks; callers run them on worker threads. Any thread may call any operation.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/api/http_agent.hpp"
#include "src/api/records.hpp"
#include "src/encoding/percent.hpp"
#include "src/platform/credential_store.hpp"

namespace orvek::api {

inline constexpr std::string_view kLogTarget = "orvek_desktop_lib::api";
// Credential-store entry of the sign-in tokens.
inline constexpr std::string_view kTokensService = "app.orvek.desktop";
inline constexpr std::string_view kTokensAccount = "tokens";
// The only key-sealing scheme this build speaks.
inline constexpr std::string_view kByokAlg = "x25519-hkdf-sha256-aes256gcm";
// Largest document upload: 20 MiB.
inline constexpr std::uint64_t kMaxUploadBytes = 20'971'520;

class ApiClient {
 public:
  // Builds the client for `base` (every trailing "/" removed) and reads the stored tokens from `store`; an entry
  // that is missing, unreadable or unparsable means signed out, and is not reported. `store` may be null (no
  // credential store: nothing is read or written). `agent` defaults to the process-wide agent, taken on the first
  // request.
  ApiClient(std::string_view base, std::shared_ptr<platform::CredentialStore> store,
            std::shared_ptr<HttpAgent> agent = nullptr);

  [[nodiscard]] const std::string& base() const { return base_; }
  // The agent every request of this client goes through.
  HttpAgent& agent();
  [[nodiscard]] const std::shared_ptr<platform::CredentialStore>& credential_store() const { return store_; }

  // ---- transport
  // The authorised JSON request: `method` is "GET", "POST", "PUT" or "DELETE"; `path` begins with "/". Gives the
  // answer as JSON (null for 204 or an empty body); an answer that is not JSON is the request's error.
  Result<Json> api_request(std::string_view method, std::string_view path, const std::optional<Json>& body = std::nullopt);
  // Renews the token pair after `stale_access` was refused; does nothing when another caller already did. The new
  // pair is committed only if no sign-out or sign-in replaced the tokens while the refresh was in flight.
  Result<void> api_refresh(std::string_view stale_access);
  // Stores the tokens in the credential store and in memory; nothing deletes the entry and forgets them. A refresh
  // still in flight from before does not commit its answer over them.
  void api_store_tokens(const std::optional<Tokens>& tokens);
  void api_sign_out();
  [[nodiscard]] std::optional<std::string> api_access_token() const;
  [[nodiscard]] std::optional<std::string> api_user_id() const;
  [[nodiscard]] bool api_is_signed_in() const;

  // ---- sign-in and account (the /auth requests carry no token)
  Result<void> api_request_code(std::string_view email);
  Result<Me> api_verify_code(std::string_view email, std::string_view code, std::string_view device_name);
  Result<Me> api_google_exchange(std::string_view id_token, std::string_view device_name);
  Result<Me> api_apple_exchange(std::string_view handoff, std::string_view device_name);
  Result<AuthProviders> api_auth_providers();
  Result<Me> api_get_me();

  // ---- presets and documents
  Result<std::vector<Preset>> api_list_presets();
  Result<Preset> api_save_preset(const Preset& preset);
  Result<void> api_delete_preset(std::string_view preset_id);
  Result<std::vector<PresetFile>> api_list_files(std::string_view preset_id);
  Result<PresetFile> api_upload_file(std::string_view preset_id, const std::filesystem::path& path);
  Result<void> api_delete_file(std::string_view preset_id, std::string_view file_id);

  // ---- meetings, own provider keys, support tickets
  Result<MeetingResp> api_start_meeting(std::string_view target_lang, std::optional<std::string_view> source_lang,
                                        std::optional<std::string_view> preset_id);
  Result<MeetingEndResp> api_end_meeting(std::string_view meeting_id, std::uint64_t duration_sec,
                                         const std::optional<std::vector<TranscriptLine>>& transcript);
  Result<std::string> api_byok_public_key();
  Result<std::vector<ProviderKey>> api_list_provider_keys();
  Result<ProviderKey> api_put_provider_key(std::string_view provider, std::string_view sealed_key);
  Result<void> api_delete_provider_key(std::string_view provider);
  Result<std::string> api_send_support_ticket(std::string_view subject, std::string_view message);

 private:
  // A request without the bearer token, to `base` + `path`.
  Result<HttpResponse> send_unauthorised(std::string_view method, std::string_view path, const std::optional<Json>& body);
  Result<Me> exchange(std::string_view path, const Json& body, std::string_view prefix,
                      std::optional<std::string_view> unavailable_text, std::string_view no_token_text);

  std::string base_;
  std::shared_ptr<platform::CredentialStore> store_;
  std::mutex agent_mu_;
  std::shared_ptr<HttpAgent> agent_;

  // Replaces the tokens in the credential store and in memory; the caller holds `commit_mu_`.
  void write_tokens(const std::optional<Tokens>& tokens);

  // Serialises every change of the tokens (credential store and memory together), so a refresh can commit its
  // pair only while the generation it started from still holds. Order: refresh_lock_, commit_mu_, tokens_mu_.
  std::mutex commit_mu_;
  mutable std::mutex tokens_mu_;
  std::optional<Tokens> tokens_;
  std::uint64_t generation_ = 0;  // changes with every replacement of the tokens
  mutable std::mutex user_mu_;
  std::optional<std::string> user_id_;
  std::mutex refresh_lock_;
};

// An id put into a path, percent-encoded as one path segment (see src/encoding/percent.hpp).
using encoding::path_segment;

// Reading an answer with a status below 400: null for 204 and for a body of white space or nothing; a body that
// is not JSON fails with "the answer is not JSON" ("the answer is JSON nested deeper than 64 levels" when that is
// what is wrong with it). Every operation of the client reads its answers here.
Result<Json> read_answer(const HttpResponse& response);

// Document upload pieces.
std::string mime_for_file_name(std::string_view file_name);
// The multipart form with one part named "file"; `file_name` has CR, LF and '"' removed here.
std::string multipart_body(std::string_view boundary, std::string_view file_name, std::string_view mime,
                           std::string_view bytes);
// "orvek" followed by the nanoseconds since 1970 (0 before it).
std::string multipart_boundary();

}  // namespace orvek::api
