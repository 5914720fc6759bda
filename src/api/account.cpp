// Sign-in and account operations of the service client.

#include <fmt/format.h>

#include "src/api/client.hpp"
#include "src/platform/platform_constants.hpp"

namespace orvek::api {

namespace {

// The device record sent with every sign-in exchange.
Json device_record(std::string_view device_name) {
  Json device = Json::object();
  device["name"] = std::string(device_name);
  device["platform"] = std::string(platform::kOsName);
  return device;
}

}  // namespace

// Judges the request by its status alone: a body that arrives with a status below 400 is not read,
// so success carries no data. A transport failure and a status of 400 or more both come back as an
// error that starts with the request's name.
Result<void> ApiClient::api_request_code(std::string_view email) {
  Json body = Json::object();
  body["email"] = std::string(email);
  auto res = send_unauthorised("POST", "/auth/magic", body);
  if (!res) return livecore::fail(fmt::format("POST /auth/magic: {}", res.error().message));
  if (res->status >= 400) {
    return livecore::fail(fmt::format("POST /auth/magic: {}", status_failure(base_ + "/auth/magic", res->status)));
  }
  return {};
}

// Shared last stage of the three sign-ins below: it posts the body, checks the answer, stores the
// tokens and loads the profile. The prefix starts the transport, status and parse errors, while
// no_token_text is used whole.
Result<Me> ApiClient::exchange(std::string_view path, const Json& body, std::string_view prefix,
                               std::optional<std::string_view> unavailable_text, std::string_view no_token_text) {
  auto res = send_unauthorised("POST", path, body);
  if (!res) return livecore::fail(fmt::format("{}: {}", prefix, res.error().message));
  // This has to come before the general check, which would otherwise report 503 as a plain http
  // error. api_verify_code passes no text, so its 503 does take that general path.
  if (res->status == 503 && unavailable_text) return livecore::fail(std::string(*unavailable_text));
  if (res->status >= 400) {
    return livecore::fail(fmt::format("{}: http {}: {}", prefix, res->status, body_excerpt(res->body, 160)));
  }
  const auto answer = read_answer(*res);
  if (!answer) return livecore::fail(fmt::format("{}: {}", prefix, answer.error().message));
  Tokens tokens{json::lenient_string(*answer, "access"), json::lenient_string(*answer, "refresh")};
  // An empty access token must not reach the store, because a held pair counts as signed in
  // whatever its text is.
  if (tokens.access.empty()) return livecore::fail(std::string(no_token_text));
  // The tokens have to be stored first, since api_get_me goes through api_request, which sends the
  // held access token. A profile request that fails afterwards does not undo the store here.
  api_store_tokens(tokens);
  return api_get_me();
}

Result<Me> ApiClient::api_verify_code(std::string_view email, std::string_view code, std::string_view device_name) {
  Json body = Json::object();
  body["code"] = std::string(code);
  body["device"] = device_record(device_name);
  body["email"] = std::string(email);
  return exchange("/auth/magic/verify", body, "verify", std::nullopt, "verify: no access token in response");
}

Result<Me> ApiClient::api_google_exchange(std::string_view id_token, std::string_view device_name) {
  Json body = Json::object();
  body["device"] = device_record(device_name);
  body["id_token"] = std::string(id_token);
  return exchange("/auth/google", body, "google sign-in", "Sign in with Google is not enabled on this server yet",
                  "google sign-in: no access token in response");
}

Result<Me> ApiClient::api_apple_exchange(std::string_view handoff, std::string_view device_name) {
  Json body = Json::object();
  body["device"] = device_record(device_name);
  body["handoff"] = std::string(handoff);
  return exchange("/auth/apple/exchange", body, "apple sign-in", "Sign in with Apple is not enabled on this server yet",
                  "apple sign-in: no access token in response");
}

// Sent without a token, so it also works before anyone has signed in.
Result<AuthProviders> ApiClient::api_auth_providers() {
  auto res = send_unauthorised("GET", "/auth/providers", std::nullopt);
  if (!res) return livecore::fail(fmt::format("auth providers: {}", res.error().message));
  if (res->status >= 400) {
    return livecore::fail(fmt::format("auth providers: {}", status_failure(base_ + "/auth/providers", res->status)));
  }
  const auto answer = read_answer(*res);
  if (!answer) return livecore::fail(fmt::format("auth providers: {}", answer.error().message));
  return AuthProviders{json::lenient_bool(*answer, "google"), json::lenient_bool(*answer, "apple_desktop")};
}

// Needs held tokens, and inherits from api_request the single refresh and retry after a 401.
Result<Me> ApiClient::api_get_me() {
  auto answer = api_request("GET", "/me");
  if (!answer) return std::unexpected(answer.error());
  const Json* found_e = json::find(*answer, "entitlement");
  const Json* found_u = json::find(*answer, "user");
  // A missing object is replaced by JSON null, so the readers below have a value to work on
  // instead of a null pointer.
  const Json e = found_e != nullptr ? *found_e : Json(nullptr);
  const Json u = found_u != nullptr ? *found_u : Json(nullptr);

  // The id is taken over only when it is present and not empty; otherwise the earlier one stays.
  // The lock ends with this block, as user_id_ is the only shared state touched here.
  if (auto id = json::lenient_optional_string(u, "id"); id && !id->empty()) {
    std::lock_guard lock(user_mu_);
    user_id_ = *id;
  }
  Me me;
  me.email = json::lenient_string(u, "email");
  me.plan = json::lenient_string(e, "plan", "free");
  me.minutesUsed = json::lenient_i64(e, "minutes_used", 0);
  me.minutesLimit = json::lenient_i64(e, "minutes_limit", 40);
  me.periodEnd = json::lenient_optional_string(e, "period_end");
  return me;
}

}  // namespace orvek::api
