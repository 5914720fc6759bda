/*
 * Runs whole browser sign-ins against a fake server, with FakeBrowser in the user's place. The
 * code under test opens the authorization address, the fake endpoint redirects the browser to the
 * loopback port named in the query, and the code found there is exchanged at the token endpoint.
 * Tests change one station of that path, such as the redirect, the token reply, the browser or the
 * clock, and check the error text, the recorded requests and the page the browser was shown. The
 * last test follows the handoff variant, where the service's start page sends back a value to
 * exchange.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <future>

#include "browser_fakes.hpp"
#include "livecore/clock.hpp"
#include "src/api/browser_signin.hpp"
#include "src/api/client.hpp"
#include "src/api/signin_text.hpp"
#include "src/encoding/percent.hpp"
#include "support/fake_rest_service.hpp"

namespace orvek::api {
namespace {

using namespace std::chrono_literals;
using encoding::percent_encode;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::FakeBrowser;
using testing::FakeRestService;
using testing::query_params;
using testing::RecordedRequest;
using testing::Reply;

// SHA-256 as unpadded base64url, computed here apart from the code under test.
std::string s256(const std::string& verifier) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), md, &len, EVP_sha256(), nullptr);
  unsigned char b64[64] = {0};
  EVP_EncodeBlock(b64, md, 32);
  std::string out(reinterpret_cast<char*>(b64));
  // Base64url differs from plain base64 in two characters: "+" becomes "-" and "/" becomes "_".
  for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Google's two endpoints on a fake server. The authorization endpoint sends the browser back to the redirect
// address the way `redirect` says.
class GoogleSignInTest : public ::testing::Test {
 protected:
  GoogleSignInTest() {
    // The handler looks up redirect_ when a request arrives, so a test can assign a new one
    // between two attempts.
    google_.on("GET", "/o/oauth2/v2/auth", [this](const RecordedRequest& r) {
      auto q = query_params(r.query);
      return Reply::redirect(302, q["redirect_uri"] + "?" + redirect_(q));
    });
    // The spaces and the line break around the token are there to be trimmed by the sign-in.
    google_.on("POST", "/token", Reply::json(200, {{"id_token", "  id-token-1 \n"}}));
  }
  BrowserSignInContext context() {
    return {browser_, clock_, {google_.base_url() + "/o/oauth2/v2/auth", google_.base_url() + "/token"}};
  }
  // The space and the "&" break the address or the form if either value is sent without escaping.
  livecore::Result<std::string> sign_in() { return google_sign_in(context(), "client id", "se&cret", 30s); }

  FakeRestService google_;
  FakeBrowser browser_;
  livecore::SystemClock clock_;
  // Returns the state it was given and a code that needs both kinds of decoding: "4%2Fauth+code"
  // is "4/auth code".
  std::function<std::string(std::map<std::string, std::string>&)> redirect_ = [](auto& q) {
    return "state=" + percent_encode(q["state"]) + "&code=4%2Fauth+code";
  };
};

TEST_F(GoogleSignInTest, SignsInWithPkceAndReturnsTheTrimmedIdToken) {
  auto token = sign_in();
  ASSERT_TRUE(token) << token.error().chain();
  EXPECT_EQ(*token, "id-token-1");

  const auto opened = browser_.opened();
  ASSERT_EQ(opened.size(), 1u);
  const std::string& url = opened[0];
  EXPECT_THAT(url, StartsWith(google_.base_url() +
                              "/o/oauth2/v2/auth?response_type=code&client_id=client%20id&redirect_uri=http%3A%2F%2F"
                              "127.0.0.1%3A"));
  EXPECT_THAT(url, HasSubstr("&scope=openid%20email%20profile&code_challenge="));
  EXPECT_THAT(url, HasSubstr("&code_challenge_method=S256&state="));
  EXPECT_THAT(url, EndsWith("&prompt=select_account"));

  // What the server received, decoded. It is compared below with the token request to tie the two
  // halves of the sign-in together.
  const auto auth = query_params(google_.requests("GET", "/o/oauth2/v2/auth").at(0).query);
  EXPECT_THAT(auth.at("redirect_uri"), MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+"));
  EXPECT_THAT(auth.at("state"), MatchesRegex("[A-Za-z0-9_-]{43}"));
  EXPECT_THAT(auth.at("code_challenge"), MatchesRegex("[A-Za-z0-9_-]{43}"));

  const auto token_requests = google_.requests("POST", "/token");
  ASSERT_EQ(token_requests.size(), 1u);
  const auto& req = token_requests[0];
  EXPECT_EQ(req.header("Content-Type"), "application/x-www-form-urlencoded");
  std::vector<std::string> keys;
  // Walks the raw body because query_params returns a sorted map, which would hide the order of
  // the fields and any repeated name.
  for (std::string_view body = req.body; !body.empty();) {
    const auto amp = body.find('&');
    keys.emplace_back(body.substr(0, body.substr(0, amp).find('=')));
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "client_id", "client_secret", "redirect_uri", "grant_type",
                                            "code_verifier"}));
  const auto form = query_params(req.body);
  EXPECT_EQ(form.at("code"), "4/auth code");
  EXPECT_EQ(form.at("client_id"), "client id");
  EXPECT_EQ(form.at("client_secret"), "se&cret");
  // OAuth requires the token request to repeat the redirect address of the authorization request
  // exactly, port included.
  EXPECT_EQ(form.at("redirect_uri"), auth.at("redirect_uri"));
  EXPECT_EQ(form.at("grant_type"), "authorization_code");
  EXPECT_THAT(form.at("code_verifier"), MatchesRegex("[A-Za-z0-9_-]{43}"));
  // The core of PKCE: the browser's address carried only the hash, and the verifier sent here must
  // produce it.
  EXPECT_EQ(s256(form.at("code_verifier")), auth.at("code_challenge"));
  // The state is visible in the browser's address, so a verifier equal to it would no longer be a
  // secret.
  EXPECT_NE(form.at("code_verifier"), auth.at("state"));

  // Waits for the browser thread, which may still be reading the page when the sign-in has already
  // returned.
  const auto visit = browser_.last_visit();
  EXPECT_EQ(visit.status, 200);
  EXPECT_EQ(visit.body, result_page_html("Signed in", "You can close this tab and go back to Orvek."));
}

// Nothing may carry over from one attempt to the next. The redirect addresses differ only in their
// port, so comparing them compares the ports.
TEST_F(GoogleSignInTest, EachAttemptUsesFreshValuesAndANewPort) {
  ASSERT_TRUE(sign_in());
  ASSERT_TRUE(sign_in());
  const auto auths = google_.requests("GET", "/o/oauth2/v2/auth");
  ASSERT_EQ(auths.size(), 2u);
  const auto a = query_params(auths[0].query);
  const auto b = query_params(auths[1].query);
  EXPECT_NE(a.at("state"), b.at("state"));
  EXPECT_NE(a.at("code_challenge"), b.at("code_challenge"));
  EXPECT_NE(a.at("redirect_uri"), b.at("redirect_uri"));
}

// In every case the browser does reach the loopback port, but with a query that must not lead to
// an exchange.
TEST_F(GoogleSignInTest, ABadRedirectEndsTheAttemptWithoutATokenRequest) {
  struct Case {
    std::function<std::string(std::map<std::string, std::string>&)> redirect;
    std::string error;
  };
  // The cases also fix the order of the checks. An error is reported even when a code and the
  // right state come with it, and invalid_scope is reported although no state was sent, so the
  // error is looked at before the state.
  const std::vector<Case> cases = {
      {[](auto& q) { return "code=c&state=" + percent_encode(q["state"] + "x"); },
       "the redirect did not match this sign-in attempt"},
      {[](auto&) { return std::string("code=c"); }, "the redirect did not match this sign-in attempt"},
      {[](auto& q) { return "error=access_denied&code=c&state=" + percent_encode(q["state"]); },
       "sign-in was cancelled in the browser"},
      {[](auto&) { return std::string("error=invalid_scope"); },
       "the sign-in provider returned an error: invalid_scope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    redirect_ = c.redirect;
    auto token = sign_in();
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message, c.error);
    // Each attempt adds one visit, and this waits for it, so the page belongs to the current case.
    const auto visit = browser_.last_visit();
    EXPECT_EQ(visit.body, result_page_html("Sign-in failed", "Go back to Orvek and try again."));
  }
  // Counted over all the cases together.
  EXPECT_EQ(google_.count("POST", "/token"), 0u);
}

TEST_F(GoogleSignInTest, TheTokenAnswerDecidesTheResult) {
  // The message keeps 160 characters of the reply, so 160 of the 170 "e" are expected and none of
  // the "x".
  const std::string long_body = std::string(170, 'e') + std::string(330, 'x');
  std::string accented;
  // Each character takes two bytes, which makes 400 bytes in all. The limit counts characters: 160
  // of them are 320 bytes, and a limit in bytes would have kept only 80.
  for (int i = 0; i < 200; ++i) accented += "\xC3\xA9";
  struct Case {
    Reply reply;
    std::string error;
  };
  // A status other than 200 is reported with its text. With status 200, an id_token that is
  // missing, not a string or blank after trimming gives the same error.
  const std::vector<Case> cases = {
      {Reply::text(400, long_body), "Google rejected the sign-in (http 400): " + std::string(160, 'e')},
      {Reply::text(401, accented), "Google rejected the sign-in (http 401): " + accented.substr(0, 320)},
      {Reply::text(200, "<html>"), "Google's token response was not JSON"},
      {Reply::json(200, {{"id_token", 42}}), "Google did not return an id_token"},
      {Reply::json(200, {{"id_token", "   "}}), "Google did not return an id_token"},
      {Reply::json(200, {{"access_token", "a"}}), "Google did not return an id_token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Replaces the reply set in the constructor; the browser half of the sign-in keeps succeeding.
    google_.on("POST", "/token", c.reply);
    auto token = sign_in();
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message, c.error);
  }
}

TEST_F(GoogleSignInTest, AnUnreachableTokenEndpointIsReported) {
  auto ctx = context();
  // Only the token address changes, so the browser step completes and the failure comes from the
  // exchange. Port 1 on loopback is expected to have no listener.
  ctx.google.token = "http://127.0.0.1:1/token";
  auto token = google_sign_in(ctx, "client id", "secret", 30s);
  ASSERT_FALSE(token);
  // The rest of the message depends on the transport, so only the fixed beginning is compared.
  EXPECT_THAT(token.error().message, StartsWith("could not reach Google to finish signing in: "));
}

TEST_F(GoogleSignInTest, MissingCredentialsAreRefusedBeforeAnythingOpens) {
  ::setenv("ORVEK_TEST_GOOGLE_ID", " \t\n", 1);
  // The first pair has a variable holding nothing but whitespace as its id, which counts as not
  // configured.
  for (auto [id, secret] : std::vector<std::pair<std::string, std::string>>{
           {env_trimmed("ORVEK_TEST_GOOGLE_ID"), "secret"}, {"id", ""}}) {
    auto token = google_sign_in(context(), id, secret, 30s);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message, "google sign-in is not configured in this build");
  }
  // The refusal has to come first, or the user would see a browser page for a sign-in that cannot
  // finish.
  EXPECT_TRUE(browser_.opened().empty());
}

TEST_F(GoogleSignInTest, ABrowserThatCannotOpenIsReported) {
  browser_.fail_with("the browser did not start (exit 3)");
  auto token = sign_in();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message, "could not open your browser");
  // The opener's own text is kept as the cause behind a general message. It is asserted before the
  // next line dereferences it.
  ASSERT_TRUE(token.error().cause);
  EXPECT_EQ(token.error().cause->message, "the browser did not start (exit 3)");
}

TEST_F(GoogleSignInTest, AnUnfinishedSignInTimesOut) {
  browser_.stay_idle();
  // Declared before the future. The future of std::async waits for its task when destroyed, so the
  // clock and the context outlive the sign-in thread.
  livecore::ManualClock clock;
  BrowserSignInContext ctx{browser_, clock, {google_.base_url() + "/o/oauth2/v2/auth", google_.base_url() + "/token"}};
  auto token = std::async(std::launch::async, [&] { return google_sign_in(ctx, "id", "secret", 180s); });
  // Time moves in small steps because the sign-in may read its start time only after some of them.
  // From then on 18 steps of 10 s cover the 180 s limit; the cap of 500 rounds ends the test after
  // about ten real seconds if the sign-in never returns.
  for (int i = 0; i < 500 && token.wait_for(20ms) != std::future_status::ready; ++i) clock.advance(10s);
  ASSERT_EQ(token.wait_for(0s), std::future_status::ready);
  auto result = token.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "timed out waiting for the browser \xE2\x80\x94 the sign-in was never finished");
}

TEST(AppleHandoffTest, TheServiceStartPageHandsTheValueBackForTheExchange) {
  FakeRestService service;
  service.on("GET", "/auth/apple/start", [](const RecordedRequest& r) {
    const auto port = query_params(r.query).at("port");
    // The start page learns the port from the query and sends the browser back there. "h%2Bv+1"
    // decodes to "h+v 1": an escaped plus stays a plus, a bare one is a space.
    return Reply::redirect(302, "http://127.0.0.1:" + port + "/?handoff=h%2Bv+1&state=from-apple");
  });
  service.on("POST", "/auth/apple/exchange", Reply::json(200, {{"access", "a1"}, {"refresh", "r1"}}));
  // The exchange reply holds only the two tokens, so the email checked below comes from this
  // answer.
  service.on("GET", "/me", Reply::json(200, {{"user", {{"id", "u1"}, {"email", "me@example.org"}}}}));
  FakeBrowser browser;
  livecore::SystemClock clock;
  // The Google endpoints are left at their defaults, as the handoff goes through the service
  // address.
  BrowserSignInContext ctx{browser, clock};

  // The trailing slashes must be dropped; the opened address is matched below with a single slash
  // before the path.
  auto handoff = browser_handoff(ctx, service.base_url() + "//", 30s);
  ASSERT_TRUE(handoff) << handoff.error().chain();
  EXPECT_EQ(*handoff, "h+v 1");
  ASSERT_EQ(browser.opened().size(), 1u);
  EXPECT_THAT(browser.opened()[0], MatchesRegex(service.base_url() + "/auth/apple/start\\?port=[0-9]+"));
  EXPECT_EQ(browser.last_visit().body, result_page_html("Signed in", "You can close this tab and go back to Orvek."));

  auto store = std::make_shared<platform::MemoryCredentialStore>();
  ApiClient client(service.base_url(), store);
  auto me = client.api_apple_exchange(*handoff, "desk");
  ASSERT_TRUE(me) << me.error().chain();
  EXPECT_EQ(me->email, "me@example.org");
  // The exchange must send the decoded value, not the text that stood in the redirect.
  EXPECT_EQ(service.requests("POST", "/auth/apple/exchange").at(0).json()["handoff"], "h+v 1");
  EXPECT_TRUE(client.api_is_signed_in());
}

}  // namespace
}  // namespace orvek::api
