#pragma once
// Sign-in through the user's browser: Google's authorization-code flow with PKCE (S256) and the Apple hand-off
// through the Orvek service, both coming back through a one-shot HTTP listener on 127.0.0.1.
//
// A flow blocks its calling thread for up to its wait; the command layer runs it on a worker thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "livecore/clock.hpp"
#include "livecore/error.hpp"
#include "src/api/loopback_listener.hpp"
#include "src/platform/url_opener.hpp"

namespace orvek::api {

// Google's OAuth 2.0 endpoints; configuration, so tests can point them at fakes.
struct GoogleEndpoints {
  std::string authorization = "https://accounts.google.com/o/oauth2/v2/auth";
  std::string token = "https://oauth2.googleapis.com/token";
};

// What a browser flow needs from around it.
struct BrowserSignInContext {
  platform::UrlOpener& opener;
  const livecore::Clock& clock;  // measures the wait and the per-connection read time-out
  GoogleEndpoints google{};
};

// The longest request line one redirect connection may send; longer lines are cut here.
inline constexpr std::size_t kRedirectLineLimit = 8192;
// How long one redirect connection may stay silent before it is dropped.
inline constexpr std::chrono::seconds kRedirectReadTimeout{5};

// Serves the listener until a request carries `wanted` (or "error"), or until `wait` has passed; returns the
// decoded value of `wanted`. With `expected_state`, the request's "state" must equal it byte for byte. Requests
// that carry neither are answered 404 and the wait goes on.
livecore::Result<std::string> wait_for_redirect(LoopbackListener& listener, std::string_view wanted,
                                                const std::optional<std::string>& expected_state,
                                                std::chrono::milliseconds wait, const livecore::Clock& clock);
// The same until `deadline`: a flow reads its deadline before it opens the browser, so that the whole wait for
// the user counts from the moment the browser could first show the page.
livecore::Result<std::string> wait_for_redirect(LoopbackListener& listener, std::string_view wanted,
                                                const std::optional<std::string>& expected_state,
                                                livecore::Clock::time_point deadline, const livecore::Clock& clock);

// Google's ID token, or a failure. Needs a non-empty client id and secret.
livecore::Result<std::string> google_sign_in(const BrowserSignInContext& ctx, std::string_view client_id,
                                             std::string_view client_secret, std::chrono::milliseconds wait);

// The service's hand-off value from its Apple sign-in page, or a failure.
livecore::Result<std::string> browser_handoff(const BrowserSignInContext& ctx, std::string_view service_base,
                                              std::chrono::milliseconds wait);

// Opens the address in the default browser through the opener.
livecore::Result<void> open_browser(platform::UrlOpener& opener, std::string_view url);

// Writes the whole page (head and HTML) to a connected socket; write failures are ignored.
void write_result_page(int connection_fd, std::string_view html);

// PKCE values: 32 random bytes as unpadded base64url (43 characters), and its S256 challenge.
std::string pkce_random_token();
std::string pkce_challenge(std::string_view verifier);

}  // namespace orvek::api
