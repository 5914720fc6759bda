/*
 * Holds the session's token pair and sends the service requests that depend on it. A signed
 * request reads the current access token, and on a 401 renews the pair once and tries again. Token
 * changes go through write_tokens under commit_mu_, which updates the credential store and then
 * the copy in memory. Locks nest in the order refresh_lock_, commit_mu_, tokens_mu_; a generation
 * counter lets a refresh notice that the pair was replaced while it waited for its answer.
 */
#include "src/api/client.hpp"

#include <fmt/format.h>

#include "livecore/log.hpp"
#include "src/encoding/text.hpp"

namespace orvek::api {

namespace {

// Request paths begin with a slash and are appended directly, so a base ending in "/" would give
// "//me".
std::string trim_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

}  // namespace

Result<Json> read_answer(const HttpResponse& response) {
  // No content and a blank body both become JSON null, a success, so callers must be ready for a
  // value that is not an object.
  if (response.status == 204) return nullptr;
  if (response.body.find_first_not_of(" \t\r\n") == std::string::npos) return nullptr;
  auto value = json::parse(response.body);
  if (value) return std::move(*value);
  if (value.error().has_kind(json::kTooDeep)) return livecore::fail("the answer is " + value.error().message);
  return livecore::fail("the answer is not JSON");
}

// ---------------------------------------------------------------------------------------------------------------

ApiClient::ApiClient(std::string_view base, std::shared_ptr<platform::CredentialStore> store,
                     std::shared_ptr<HttpAgent> agent)
    : base_(trim_trailing_slashes(base)), store_(std::move(store)), agent_(std::move(agent)) {
  // Without a store the tokens live in memory only. A missing or unusable stored pair simply means
  // starting signed out.
  if (store_) {
    if (auto secret = store_->get(kTokensService, kTokensAccount)) {
      if (auto tokens = Tokens::from_map(*secret)) tokens_ = std::move(*tokens);
    }
  }
  livecore::log::info(kLogTarget, "api client ready", {{"signed_in", tokens_.has_value()}});
}

HttpAgent& ApiClient::agent() {
  // The shared agent is fetched on first use unless one was passed in; the lock keeps two first
  // callers from both assigning it.
  std::lock_guard lock(agent_mu_);
  if (!agent_) agent_ = HttpAgent::shared();
  return *agent_;
}

std::optional<std::string> ApiClient::api_access_token() const {
  std::lock_guard lock(tokens_mu_);
  if (!tokens_) return std::nullopt;
  // Returns a copy, so the caller can go on using it after another thread has replaced the pair.
  return tokens_->access;
}

std::optional<std::string> ApiClient::api_user_id() const {
  std::lock_guard lock(user_mu_);
  return user_id_;
}

bool ApiClient::api_is_signed_in() const {
  std::lock_guard lock(tokens_mu_);
  return tokens_.has_value();
}

// The caller must hold commit_mu_, so that store and memory change in the same order. A failed
// store write is just logged, and the session continues from memory. tokens_mu_ is taken after the
// store call, so readers do not wait for the keychain.
void ApiClient::write_tokens(const std::optional<Tokens>& tokens) {
  if (store_) {
    auto written = tokens ? store_->set(kTokensService, kTokensAccount, tokens->to_json())
                          : store_->remove(kTokensService, kTokensAccount);
    if (!written) {
      livecore::log::warn(kLogTarget, "keychain write failed", {{"error", written.error().message}});
    }
  }
  std::lock_guard lock(tokens_mu_);
  tokens_ = tokens;
  // Counts sign-outs as well as new pairs, so a refresh in flight notices either.
  ++generation_;
}

void ApiClient::api_store_tokens(const std::optional<Tokens>& tokens) {
  std::lock_guard committing(commit_mu_);
  write_tokens(tokens);
}

void ApiClient::api_sign_out() {
  api_store_tokens(std::nullopt);
  std::lock_guard lock(user_mu_);
  user_id_.reset();
}

Result<Json> ApiClient::api_request(std::string_view method, std::string_view path, const std::optional<Json>& body) {
  // The path holds ids a page sent: error texts quote it cut.
  const std::string quoted_path = encoding::text::quote(path);
  // One refresh per call. A second 401 falls through to the general error below instead of
  // looping.
  int allowance = 1;
  std::optional<std::string> body_text;
  if (body) body_text = json::dump(*body);
  for (;;) {
    // Read afresh in each round, so the retry sends the renewed token, or stops if a sign-out came
    // in between.
    auto token = api_access_token();
    if (!token) return livecore::fail("not signed in");
    HttpRequest req{std::string(method), base_ + std::string(path), {{"Authorization", "Bearer " + *token}}, body_text};
    if (body_text) req.headers.emplace_back("Content-Type", "application/json");
    auto res = agent().send(req);
    if (!res) return livecore::fail(fmt::format("{} {}: {}", method, quoted_path, res.error().message));
    if (res->status < 400) {
      auto answer = read_answer(*res);
      if (!answer) return livecore::fail(fmt::format("{} {}: {}", method, quoted_path, answer.error().message));
      return answer;
    }
    if (res->status == 401 && allowance > 0) {
      if (auto refreshed = api_refresh(*token); !refreshed) return std::unexpected(refreshed.error());
      allowance = 0;
      continue;
    }
    if (res->status == 429) return std::unexpected(rate_limited().context(fmt::format("{} {}", method, quoted_path)));
    return livecore::fail(
        fmt::format("{} {}: http {}: {}", method, quoted_path, res->status, body_excerpt(res->body, 200)));
  }
}

// Callers pass the token that was refused. If two threads both fail with token A, the first renews
// it to B; the second then gets the lock, finds B held instead of A, and returns without a
// request.
Result<void> ApiClient::api_refresh(std::string_view stale_access) {
  std::lock_guard refreshing(refresh_lock_);
  std::optional<Tokens> held;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(tokens_mu_);
    held = tokens_;
    generation = generation_;
  }
  // The answer replaces the tokens only when they are still the ones this refresh set out to renew: a sign-out
  // or a new sign-in while it was in flight wins, and the caller's retry reads whatever is held now.
  auto commit = [&](const std::optional<Tokens>& tokens) {
    // Held across both the check and the write, so no other store can slip in between them.
    std::lock_guard committing(commit_mu_);
    {
      std::lock_guard lock(tokens_mu_);
      if (generation_ != generation) return false;
    }
    write_tokens(tokens);
    return true;
  };
  if (held && held->access != stale_access) return {};  // another caller has renewed the pair already
  if (!held) return livecore::fail("not signed in");

  Json body = Json::object();
  body["refresh"] = held->refresh;
  const std::string url = base_ + "/auth/refresh";
  HttpRequest req{"POST", url, {{"Content-Type", "application/json"}}, json::dump(body)};
  auto res = agent().send(req);
  if (!res) return livecore::fail(fmt::format("could not refresh the session: {}", res.error().message));
  if (res->status < 400) {
    const auto answer = read_answer(*res);
    if (!answer) return livecore::fail(fmt::format("could not refresh the session: {}: {}", url, answer.error().message));
    Tokens fresh{json::lenient_string(*answer, "access"), json::lenient_string(*answer, "refresh")};
    // Leaves the held pair untouched, as nothing has been committed yet.
    if (fresh.access.empty()) return livecore::fail("refresh: empty access token");
    // The result can be ignored: if another change won, the retry uses what that change left.
    commit(fresh);
    return {};
  }
  // These statuses mean the refresh token was refused, so the pair is dropped. Other failures,
  // such as a 500 or a lost connection, keep it for a later attempt.
  if (res->status == 400 || res->status == 401 || res->status == 403) {
    if (!commit(std::nullopt)) return {};  // the expired session was already replaced
    return livecore::fail(fmt::format("session expired, sign in again (http {})", res->status));
  }
  return livecore::fail(fmt::format("could not refresh the session: {}", status_failure(url, res->status)));
}

Result<HttpResponse> ApiClient::send_unauthorised(std::string_view method, std::string_view path,
                                                  const std::optional<Json>& body) {
  // Carries no Authorization header and judges no status; callers check the answer themselves.
  HttpRequest req{std::string(method), base_ + std::string(path), {}, std::nullopt};
  if (body) {
    req.body = json::dump(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  return agent().send(req);
}

}  // namespace orvek::api
