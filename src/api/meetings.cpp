// Meetings, own provider keys and support tickets at the service.

#include <fmt/format.h>

#include "src/api/client.hpp"
#include "src/encoding/text.hpp"
#include "src/platform/platform_constants.hpp"

namespace orvek::api {

// Optional values that are absent or empty are left out of the body, so the service sees no key
// instead of an empty string. A failed request is passed on unchanged, while an answer that does
// not parse as a meeting gains the context "meeting response".
Result<MeetingResp> ApiClient::api_start_meeting(std::string_view target_lang,
                                                 std::optional<std::string_view> source_lang,
                                                 std::optional<std::string_view> preset_id) {
  Json body = Json::object();
  body["platform_hint"] = std::string(platform::kMeetingPlatformHint);
  if (preset_id && !preset_id->empty()) body["preset_id"] = std::string(*preset_id);
  if (source_lang && !source_lang->empty()) body["source_lang"] = std::string(*source_lang);
  body["target_lang"] = std::string(target_lang);
  auto answer = api_request("POST", "/meetings", body);
  if (!answer) return std::unexpected(answer.error());
  auto meeting = MeetingResp::from_value(*answer);
  if (!meeting) return std::unexpected(meeting.error().context("meeting response"));
  return meeting;
}

Result<MeetingEndResp> ApiClient::api_end_meeting(std::string_view meeting_id, std::uint64_t duration_sec,
                                                  const std::optional<std::vector<TranscriptLine>>& transcript) {
  Json body = Json::object();
  body["duration_sec"] = duration_sec;
  // An empty transcript is treated like an absent one: the key is omitted and the duration is
  // still sent.
  if (transcript && !transcript->empty()) body["transcript"] = transcript_to_value(*transcript);
  // Encoding keeps a slash within the id from adding a path segment and so reaching another route.
  auto answer = api_request("POST", fmt::format("/meetings/{}/end", path_segment(meeting_id)), body);
  if (!answer) return std::unexpected(answer.error());
  return MeetingEndResp::from_server_json(*answer);
}

Result<std::string> ApiClient::api_byok_public_key() {
  auto answer = api_request("GET", "/byok/pubkey");
  if (!answer) return std::unexpected(answer.error());
  const std::string alg = json::lenient_string(*answer, "alg");
  // The scheme is checked before the key is read, so a key meant for another envelope is never
  // handed to the caller for sealing.
  if (alg != kByokAlg) {
    return livecore::fail(
        fmt::format("this server uses an envelope this build does not speak ({})", encoding::text::quote(alg)));
  }
  std::string key = json::lenient_string(*answer, "public_key");
  // An empty key counts as a failure here, so a successful result holds at least one character.
  if (key.empty()) return livecore::fail("server returned no BYOK public key");
  return key;
}

Result<std::vector<ProviderKey>> ApiClient::api_list_provider_keys() {
  auto answer = api_request("GET", "/byok/keys");
  if (!answer) return std::unexpected(answer.error());
  std::vector<ProviderKey> keys;
  const Json* list = json::find(*answer, "keys");
  // An answer without a "keys" array gives an empty list and not an error; only a failed request
  // makes this operation fail.
  if (list != nullptr && list->is_array()) {
    for (const auto& item : *list) {
      // The members are filled by position, so reordering the fields of ProviderKey means changing
      // this line and the similar return in `api_put_provider_key`.
      keys.push_back(ProviderKey{json::lenient_string(item, "provider"), json::lenient_string(item, "hint"), true,
                                 false, json::lenient_string(item, "updated_at")});
    }
  }
  return keys;
}

Result<ProviderKey> ApiClient::api_put_provider_key(std::string_view provider, std::string_view sealed_key) {
  Json body = Json::object();
  // The key is forwarded as given: sealing it with the service's public key has to happen before
  // this call.
  body["ciphertext"] = std::string(sealed_key);
  body["provider"] = std::string(provider);
  auto answer = api_request("PUT", "/byok/keys", body);
  if (!answer) return std::unexpected(answer.error());
  // The provider is taken from the argument and not from the answer, which supplies the hint and
  // the update time.
  return ProviderKey{std::string(provider), json::lenient_string(*answer, "hint"), true, false,
                     json::lenient_string(*answer, "updated_at")};
}

Result<void> ApiClient::api_delete_provider_key(std::string_view provider) {
  auto answer = api_request("DELETE", fmt::format("/byok/keys/{}", path_segment(provider)));
  // Success carries no value, so the content of the answer is dropped; an answer that is not JSON
  // has already failed inside `api_request`.
  if (!answer) return std::unexpected(answer.error());
  return {};
}

Result<std::string> ApiClient::api_send_support_ticket(std::string_view subject, std::string_view message) {
  Json body = Json::object();
  body["message"] = std::string(message);
  body["subject"] = std::string(subject);
  auto answer = api_request("POST", "/support/tickets", body);
  if (!answer) return std::unexpected(answer.error());
  // The id is not checked, so the ticket counts as sent once the request succeeds, whatever the id
  // holds.
  return json::lenient_string(*answer, "id");
}

}  // namespace orvek::api
