// Sign-in (code by e-mail, Google and Apple in the browser), the sign-in methods on offer, the account and
// sign-out.
//
// The two browser sign-ins run as one job each on the router's blocking pool: the browser flow with its limit of
// 180 seconds, then the exchange at the service. The flows' own failures pass unchanged; only a job that breaks
// down itself is reported with the "google sign-in: " or "apple sign-in: " prefix.

#include <chrono>
#include <exception>
#include <functional>

#include "livecore/log.hpp"
#include "src/api/browser_signin.hpp"
#include "src/api/client.hpp"
#include "src/api/device_name.hpp"
#include "src/api/provider_keys.hpp"
#include "src/core/settings_actions.hpp"
#include "src/commands/bodies.hpp"
#include "src/encoding/text.hpp"
#include "src/history/history.hpp"
#include "src/settings/settings_store.hpp"
#include "src/telemetry/events.hpp"
#include "src/telemetry/telemetry.hpp"

namespace orvek::commands::bodies {

using encoding::text::trim_white_space;

namespace {

constexpr std::chrono::seconds kBrowserSignInLimit{180};

#define ORVEK_NEED_API(call)                                         \
  if (!(call).state || !(call).state->api) return state_not_ready(); \
  app::AppState& state = *(call).state

// Opens the sign-in page through the shell.
class ShellUrlOpener final : public platform::UrlOpener {
 public:
  explicit ShellUrlOpener(std::shared_ptr<shell::Shell> shell) : shell_(std::move(shell)) {}
  livecore::Result<void> open_url(std::string_view url) override { return shell_->open_url(url); }

 private:
  std::shared_ptr<shell::Shell> shell_;
};

// Runs a job and turns its breaking down (an exception) into a failure with the prefix.
template <class T>
livecore::Result<T> run_job(std::string_view prefix, const std::function<livecore::Result<T>()>& job) {
  try {
    return job();
  } catch (const std::exception& e) {
    return livecore::fail(std::string(prefix) + e.what());
  } catch (...) {
    return livecore::fail(std::string(prefix) + "the sign-in job failed");
  }
}

// The analytics of the account just read: its user id as the distinct id, its plan as a super property.
void identify_account(app::AppState& state, const api::Me& me) {
  if (!state.telemetry) return;
  if (auto id = state.api->api_user_id()) telemetry::telemetry_identify(*state.telemetry, *id);
  telemetry::telemetry_set_super_property(*state.telemetry, "plan", me.plan);
}

Outcome complete_sign_in(app::AppState& state, const api::Me& me, std::string_view method) {
  identify_account(state, me);
  if (state.telemetry) {
    telemetry::Properties props;
    telemetry::add_string_property(props, "method", method);
    telemetry::telemetry_capture(*state.telemetry, "sign_in_completed", std::move(props));
  }
  return answer_json(me.to_json_vec());
}

}  // namespace

Outcome auth_request_code(const Call& call, const Args& args) {
  ORVEK_NEED_API(call);
  if (auto r = state.api->api_request_code(trim_white_space(args.text("email"))); !r) return refusal(r.error());
  return answer_null();
}

Outcome auth_verify(const Call& call, const Args& args) {
  ORVEK_NEED_API(call);
  const std::string device = api::computer_name();
  auto me =
      state.api->api_verify_code(trim_white_space(args.text("email")), trim_white_space(args.text("code")), device);
  if (!me) return refusal(me.error());
  return complete_sign_in(state, *me, "code");
}

Outcome auth_google(const Call& call, const Args&) {
  ORVEK_NEED_API(call);
  // The job's own copies; nothing of the state is locked while the browser is out.
  const std::string client_id = state.google_client_id;
  const std::string client_secret = state.google_client_secret;
  const std::shared_ptr<api::ApiClient> client = state.api;
  const std::string device = api::computer_name();
  const app::App app = call.env.app;
  auto me = run_job<api::Me>("google sign-in: ", [&]() -> livecore::Result<api::Me> {
    ShellUrlOpener opener(app->shell_ptr());
    const api::BrowserSignInContext ctx{opener, *app->clock()};
    auto token = api::google_sign_in(ctx, client_id, client_secret, kBrowserSignInLimit);
    if (!token) return std::unexpected(token.error());
    return client->api_google_exchange(*token, device);
  });
  if (!me) return refusal(me.error());
  return complete_sign_in(state, *me, "google");
}

Outcome auth_apple(const Call& call, const Args&) {
  ORVEK_NEED_API(call);
  const std::string base = state.api_base;
  const std::shared_ptr<api::ApiClient> client = state.api;
  const std::string device = api::computer_name();
  const app::App app = call.env.app;
  auto me = run_job<api::Me>("apple sign-in: ", [&]() -> livecore::Result<api::Me> {
    ShellUrlOpener opener(app->shell_ptr());
    const api::BrowserSignInContext ctx{opener, *app->clock()};
    auto handoff = api::browser_handoff(ctx, base, kBrowserSignInLimit);
    if (!handoff) return std::unexpected(handoff.error());
    return client->api_apple_exchange(*handoff, device);
  });
  if (!me) return refusal(me.error());
  return complete_sign_in(state, *me, "apple");
}

Outcome auth_providers(const Call& call, const Args&) {
  ORVEK_NEED_API(call);
  const bool google_configured = !state.google_client_id.empty() && !state.google_client_secret.empty();
  const std::shared_ptr<api::ApiClient> client = state.api;
  // A failed request offers neither sign-in; only a job that breaks down is refused.
  auto offered = run_job<api::AuthProviders>("", [&]() -> livecore::Result<api::AuthProviders> {
    auto answer = client->api_auth_providers();
    return answer ? *answer : api::AuthProviders{};
  });
  if (!offered) return refusal(offered.error());
  const api::AuthProviders providers{offered->google && google_configured, offered->apple};
  return answer_json(providers.to_json_vec());
}

Outcome get_me(const Call& call, const Args&) {
  ORVEK_NEED_API(call);
  if (!state.api->api_is_signed_in()) return answer_null();
  auto me = state.api->api_get_me();
  if (!me) {
    livecore::log::warn(app::kLogTarget, "get_me", {{"error", me.error().message}});
    return answer_json(R"({"offline":true})");
  }
  identify_account(state, *me);
  app::apply_stealth_setting(call.env.app);
  return answer_json(me->to_json_vec());
}

Outcome auth_google_available(const Call& call, const Args&) {
  const bool available =
      call.state && !call.state->google_client_id.empty() && !call.state->google_client_secret.empty();
  return answer_json(available ? "true" : "false");
}

Outcome auth_logout(const Call& call, const Args&) {
  // Before start-up has handed the state over there is no service client to sign out with: nothing is done.
  if (!call.state) return answer_null();
  const app::App& app = call.env.app;
  auto& state = *call.state;
  if (state.api) state.api->api_sign_out();
  // Nothing of the account stays on this computer: its meetings, its own provider keys, its analytics id.
  if (state.history) {
    if (auto r = history::history_clear_all(*state.history); !r) {
      livecore::log::warn(app::kLogTarget, "history: could not clear on sign out", {{"error", r.error().message}});
    }
  }
  if (auto store = app->credential_store()) {
    for (auto provider : api::kByokProviders) api::byok_keyring_delete(*store, provider);
  }
  const std::string id = settings::reset_telemetry_anonymous_id(app->settings_app());
  if (state.telemetry) {
    telemetry::telemetry_reset_distinct_id(*state.telemetry, id);
    telemetry::telemetry_set_super_property(*state.telemetry, "plan", "free");
  }
  return answer_null();
}

}  // namespace orvek::commands::bodies
