// The service client's transport against a real HTTP server on 127.0.0.1: bearer requests, the single
// refresh-and-retry, serialised refreshes, error texts, token storage, redirects and time-outs.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "livecore/log.hpp"
#include "src/api/client.hpp"
#include "support/fake_rest_service.hpp"
#include "support/temp_dir.hpp"

namespace orvek::api {
namespace {

using orvek::testing::FakeRestService;
using orvek::testing::RecordedRequest;
using orvek::testing::Reply;

// The error text of a result, or "<succeeded>".
template <class T>
std::string failure(const Result<T>& r) {
  // A success comes back as a marker text, so a comparison with an expected error fails with a
  // readable message instead of asking a good result for its error.
  return r ? "<succeeded>" : r.error().message;
}

// GoogleTest builds a new fixture object for each test, so the service's recorded requests and the
// stored tokens do not carry over from one test to the next. The tests and their clients share one
// store, which lets a test look at what a client wrote.
class Transport : public ::testing::Test {
 protected:
  // The tokens go into the store before the client is built, because the client picks up its
  // sign-in when it is constructed. Many tests rely on the default pair a1/r1 in the headers,
  // bodies and stored entries they expect.
  std::unique_ptr<ApiClient> signed_in(const std::string& access = "a1", const std::string& refresh = "r1") {
    store->put(kTokensService, kTokensAccount, Tokens{access, refresh}.to_json());
    return std::make_unique<ApiClient>(svc.base_url(), store, agent);
  }
  // Looks at the store directly, not through a client, so it shows what the next start would find.
  // A missing entry gives nullopt; an entry that exists must parse as tokens.
  std::optional<Tokens> stored() const {
    auto s = store->peek(kTokensService, kTokensAccount);
    if (!s) return std::nullopt;
    return Tokens::from_map(*s).value();
  }

  FakeRestService svc;
  std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<HttpAgent> agent = std::make_shared<HttpAgent>();
};

TEST_F(Transport, StartsFromTheStoredTokens) {
  // The capture has to exist before the client does, since the line it looks for is logged during
  // construction.
  livecore::log::Capture logs;
  auto client = signed_in("a1", "r1");
  EXPECT_TRUE(client->api_is_signed_in());
  EXPECT_EQ(client->api_access_token(), "a1");
  ASSERT_EQ(logs.count("api client ready", kLogTarget), 1u);
  EXPECT_EQ(logs.find("api client ready")[0].field("signed_in"), "true");

  // Unreadable entries mean signed out, without a word.
  const char* unreadable[] = {R"({"access":"a"})", "not json", R"({"access":"a","refresh":"r"} x)", R"({"access":1,"refresh":"r"})"};
  // The four entries are an object without its refresh token, text that is no JSON, a valid object
  // followed by a stray x, and a number where a string belongs. None may be taken over in part.
  for (const char* secret : unreadable) {
    store->put(kTokensService, kTokensAccount, secret);
    ApiClient c(svc.base_url(), store, agent);
    EXPECT_FALSE(c.api_is_signed_in()) << secret;
  }
  // A store that reports an error and no store at all are both treated as signed out; construction
  // itself still succeeds.
  store->fail_with("store locked");
  EXPECT_FALSE(ApiClient(svc.base_url(), store, agent).api_is_signed_in());
  EXPECT_FALSE(ApiClient(svc.base_url(), nullptr, agent).api_is_signed_in());
}

TEST_F(Transport, SendsBearerRequestsAndReadsAnswers) {
  // Trailing slashes are dropped from the base address, so that joining it with a path such as /me
  // yields one slash and not four.
  ApiClient client(svc.base_url() + "///", store, agent);
  EXPECT_EQ(client.base(), svc.base_url());
  EXPECT_EQ(client.api_request("GET", "/me").error().message, "not signed in");
  // The missing sign-in is noticed before anything is sent, so the service has seen no request at
  // this point.
  EXPECT_EQ(svc.count(), 0u);

  // The same client becomes usable at once: storing tokens updates its memory as well as the
  // store, and it need not be built again.
  client.api_store_tokens(Tokens{"a1", "r1"});
  svc.on("POST", "/x", Reply::json(200, {{"ok", true}}));
  auto v = client.api_request("POST", "/x", Json{{"b", 1}, {"a", "z"}});
  EXPECT_EQ(v.value(), (Json{{"ok", true}}));
  const RecordedRequest r = svc.requests("POST", "/x").at(0);
  EXPECT_EQ(r.header("Authorization"), "Bearer a1");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The object was written with b first but goes out with a first: keys are serialised in sorted
  // order and without spaces, which is what makes an exact text comparison possible.
  EXPECT_EQ(r.body, R"({"a":"z","b":1})");
  EXPECT_FALSE(r.has_header("User-Agent"));

  struct Case {
    Reply reply;
    Json want;
  };
  // A 204, an empty body and a body of mere white space all read as JSON null. The last case shows
  // that the status decides for 204, whatever body was given with it; 201 is read like 200.
  const Case answers[] = {
      {Reply::empty(204), nullptr},
      {Reply::text(200, ""), nullptr},
      {Reply::text(200, " \r\n"), nullptr},
      {Reply::json(201, Json::array({1, 2})), Json::array({1, 2})},
      {Reply::json(204, {{"ignored", 1}}), nullptr},
  };
  for (const auto& c : answers) {
    svc.enqueue("GET", "/y", c.reply);
    EXPECT_EQ(client.api_request("GET", "/y").value(), c.want) << c.reply.status << " " << c.reply.body;
  }
  // A request without a body must not announce a content type either.
  const RecordedRequest get = svc.requests("GET", "/y").at(0);
  EXPECT_TRUE(get.body.empty());
  EXPECT_FALSE(get.has_header("Content-Type"));
}

TEST_F(Transport, RefreshesOnceOn401AndRetriesWithTheNewToken) {
  auto client = signed_in("a1", "r1");
  // The queued 401 is used up by the first request; the standing reply set on the next line then
  // answers the retry.
  svc.enqueue("GET", "/me", Reply::text(401, "expired"));
  svc.on("GET", "/me", Reply::json(200, {{"user", {{"email", "e"}}}}));
  svc.on("POST", "/auth/refresh", Reply::json(200, {{"access", "a2"}, {"refresh", "r2"}}));

  ASSERT_TRUE(client->api_request("GET", "/me").has_value());
  const auto refresh = svc.requests("POST", "/auth/refresh");
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ(refresh[0].body, R"({"refresh":"r1"})");
  // The refresh identifies itself by the refresh token in its body alone, without the access token
  // that was just refused.
  EXPECT_FALSE(refresh[0].has_header("Authorization"));
  const auto me = svc.requests("GET", "/me");
  ASSERT_EQ(me.size(), 2u);
  EXPECT_EQ(me[0].header("Authorization"), "Bearer a1");
  EXPECT_EQ(me[1].header("Authorization"), "Bearer a2");
  // The renewed pair must reach the store too, otherwise the next start would begin with the old
  // a1/r1.
  EXPECT_EQ(stored(), (Tokens{"a2", "r2"}));
  EXPECT_EQ(store->peek(kTokensService, kTokensAccount), R"({"access":"a2","refresh":"r2"})");
}

TEST_F(Transport, SecondRefusalAfterRefreshIsAnError) {
  auto client = signed_in();
  svc.on("PUT", "/p", Reply::text(401, "still no"));
  svc.on("POST", "/auth/refresh", Reply::json(200, {{"access", "a2"}}));  // no refresh: stored empty
  EXPECT_EQ(client->api_request("PUT", "/p", Json::object()).error().message, "PUT /p: http 401: still no");
  EXPECT_EQ(svc.count("POST", "/auth/refresh"), 1u);
  // Two sendings are the limit: the original and one retry. Without that limit, a service that
  // keeps answering 401 would be asked for ever.
  EXPECT_EQ(svc.count("PUT", "/p"), 2u);
  EXPECT_EQ(svc.requests("PUT", "/p")[1].body, "{}");  // the same body again
  // A refresh answer without a refresh token does not keep the old r1: the stored value becomes
  // the empty string.
  EXPECT_EQ(stored(), (Tokens{"a2", ""}));
}

TEST_F(Transport, RefusedRefreshSignsOut) {
  // These three statuses count as a final refusal of the refresh token. Each round signs in
  // afresh, because the round before it has removed the tokens.
  for (int status : {400, 401, 403}) {
    auto client = signed_in();
    svc.on("GET", "/me", Reply::text(401, ""));
    svc.on("POST", "/auth/refresh", Reply::text(status, "no"));
    EXPECT_EQ(client->api_request("GET", "/me").error().message,
              "session expired, sign in again (http " + std::to_string(status) + ")");
    EXPECT_FALSE(client->api_is_signed_in());
    // The entry itself is gone, not just the copy in memory, so a later start does not try the
    // refused tokens again.
    EXPECT_EQ(stored(), std::nullopt);
  }
}

TEST_F(Transport, OtherRefreshFailuresKeepTheTokens) {
  auto client = signed_in();
  svc.on("GET", "/me", Reply::text(401, ""));
  svc.on("POST", "/auth/refresh", Reply::text(503, "down"));
  EXPECT_EQ(client->api_request("GET", "/me").error().message,
            "could not refresh the session: " + svc.base_url() + "/auth/refresh: status code 503");
  // A 503 says nothing about the refresh token, so both copies of the pair stay and a later
  // request can try the refresh again.
  EXPECT_EQ(client->api_access_token(), "a1");
  EXPECT_EQ(stored(), (Tokens{"a1", "r1"}));

  // Each of these comes with status 200 but carries no usable access token: it is empty, absent,
  // missing with the whole body, or a number. They share one message, and none of them overwrites
  // a1.
  for (const char* answer : {R"({"access":""})", R"({"refresh":"r9"})", "", R"({"access":7})"}) {
    svc.on("POST", "/auth/refresh", Reply::text(200, answer));
    EXPECT_EQ(client->api_request("GET", "/me").error().message, "refresh: empty access token") << answer;
    EXPECT_EQ(client->api_access_token(), "a1");
  }
}

TEST_F(Transport, RateLimitedIsRecognisedByKind) {
  auto client = signed_in();
  svc.on("POST", "/support/tickets", Reply::text(429, "slow down"));
  auto e = client->api_request("POST", "/support/tickets", Json::object()).error();
  // For a 429 the message holds only the method and path, without status or body. The kind is in
  // the cause, and callers are meant to ask is_rate_limited instead of comparing texts.
  EXPECT_EQ(e.message, "POST /support/tickets");
  EXPECT_TRUE(is_rate_limited(e));
  ASSERT_TRUE(e.cause);
  EXPECT_EQ(e.cause->message, "rate limited");

  // Also on the retried request.
  svc.enqueue("GET", "/me", Reply::text(401, ""));
  // The 401 queued above is used first, then the refresh succeeds and the retry meets this 429.
  // The second answer therefore has to go through the same status checks as the first.
  svc.on("GET", "/me", Reply::text(429, ""));
  svc.on("POST", "/auth/refresh", Reply::json(200, {{"access", "a2"}, {"refresh", "r2"}}));
  EXPECT_TRUE(is_rate_limited(client->api_request("GET", "/me").error()));
}

TEST_F(Transport, ErrorBodiesAreCutAt200Characters) {
  auto client = signed_in();
  struct Case {
    std::string body;
    std::string excerpt;
  };
  std::string accented;
  // The result is 300 characters but 600 bytes in UTF-8, which tells a limit in characters from
  // one in bytes.
  for (int i = 0; i < 300; ++i) accented += "é";
  // In the third case 199 letters and the euro sign make exactly 200 characters, or 202 bytes, so
  // the cut must come after the whole three-byte sign. A body that is not valid UTF-8 gives an
  // empty excerpt, not broken text.
  const Case cases[] = {
      {std::string(300, 'x'), std::string(200, 'x')},
      {accented, accented.substr(0, 400)},  // 200 characters of two bytes each
      {std::string(199, 'x') + "€abc", std::string(199, 'x') + "€"},
      {"short", "short"},
      {"bad \xff utf-8", ""},
  };
  for (const auto& c : cases) {
    svc.on("GET", "/e", Reply::text(500, c.body));
    EXPECT_EQ(client->api_request("GET", "/e").error().message, "GET /e: http 500: " + c.excerpt);
  }
  svc.on("DELETE", "/e", Reply::empty(404));
  // With no body to quote, the message still ends in the colon and space.
  EXPECT_EQ(client->api_request("DELETE", "/e").error().message, "DELETE /e: http 404: ");
}

TEST_F(Transport, NoAnswerNamesTheAddress) {
  int closed_port;
  {
    // The service lives only for this block. Its port number is kept, so the client gets an
    // address where nothing should be listening any more.
    FakeRestService gone;
    closed_port = gone.port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port);
  store->put(kTokensService, kTokensAccount, Tokens{"a", "r"}.to_json());
  ApiClient client(base, store, agent);
  const std::string msg = client.api_request("GET", "/me").error().message;
  // Only the beginning is compared; what follows the address describes the connection failure and
  // is not fixed by this test.
  EXPECT_TRUE(msg.starts_with("GET /me: " + base + "/me: ")) << msg;

  // A refresh without an answer keeps the tokens.
  const std::string refresh_msg = client.api_refresh("a").error().message;
  EXPECT_TRUE(refresh_msg.starts_with("could not refresh the session: " + base + "/auth/refresh: ")) << refresh_msg;
  EXPECT_EQ(client.api_access_token(), "a");
}

TEST_F(Transport, ConcurrentRefusalsShareOneRefresh) {
  auto client = signed_in("old", "r1");
  // Both requests are refused only once both have arrived, so both hold the stale token.
  svc.on("GET", "/me", FakeRestService::Handler([this](const RecordedRequest& r) {
           if (r.header("Authorization") == "Bearer old") {
             // The first request waits here until the second is recorded as well. Without this,
             // one thread could finish its refresh before the other had sent anything, and the
             // second would start with the new token.
             svc.wait_for_requests(2);
             return Reply::text(401, "");
           }
           return Reply::json(200, {{"ok", true}});
         }));
  svc.on("POST", "/auth/refresh", Reply::json(200, {{"access", "new"}, {"refresh", "r2"}}));

  // Each thread writes only its own optional, and the test reads both after the joins, so no lock
  // is needed. An optional that is still empty would show that its thread stored nothing.
  std::optional<Result<Json>> a, b;
  std::thread t1([&] { a = client->api_request("GET", "/me"); });
  std::thread t2([&] { b = client->api_request("GET", "/me"); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a && a->has_value()) << (a && !a->has_value() ? a->error().message : "");
  ASSERT_TRUE(b && b->has_value()) << (b && !b->has_value() ? b->error().message : "");
  // Whichever thread comes second must find the token already renewed and use it, rather than
  // spend r1 a second time.
  EXPECT_EQ(svc.count("POST", "/auth/refresh"), 1u);
  const auto me = svc.requests("GET", "/me");
  // Two refused requests and two retries make four. No refusal is answered before both old
  // requests are recorded, so the retries are at positions 2 and 3.
  ASSERT_EQ(me.size(), 4u);
  EXPECT_EQ(me[2].header("Authorization"), "Bearer new");
  EXPECT_EQ(me[3].header("Authorization"), "Bearer new");
}

TEST_F(Transport, ARefreshInFlightDoesNotOutliveSignOutOrANewSignIn) {
  struct Case {
    const char* name;
    Reply refresh_reply;
    bool sign_in_again;  // as account B, while the refresh for A is in flight; otherwise sign out
  };
  const Case cases[] = {
      {"renewed pair after sign-out", Reply::json(200, {{"access", "a2"}, {"refresh", "r2"}}), false},
      {"renewed pair after a new sign-in", Reply::json(200, {{"access", "a2"}, {"refresh", "r2"}}), true},
      {"expired session after a new sign-in", Reply::text(401, "expired"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This service hides the fixture's own. A new one for each case starts with no recorded
    // requests, which the wait for two requests below depends on.
    FakeRestService svc;
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    // The refresh is answered only once the test has changed the sign-in.
    svc.on("POST", "/auth/refresh", FakeRestService::Handler([&, reply = c.refresh_reply](const RecordedRequest&) {
             std::unique_lock lock(mu);
             // The predicate matters in both directions: a spurious wake-up goes back to waiting,
             // and a release set before the handler gets here is not missed.
             cv.wait(lock, [&] { return release; });
             return reply;
           }));
    svc.on("GET", "/me", FakeRestService::Handler([](const RecordedRequest& r) {
             // Only the old account's token is refused. Requests made with b1 after the new
             // sign-in are answered at once, although the refresh for a1 is still open.
             if (r.header("Authorization") == "Bearer a1") return Reply::text(401, "");
             return Reply::json(200, {{"user", {{"id", "user-b"}, {"email", "b@example.com"}}}});
           }));
    svc.on("POST", "/auth/magic/verify", Reply::json(200, {{"access", "b1"}, {"refresh", "rb"}}));
    store->put(kTokensService, kTokensAccount, Tokens{"a1", "r1"}.to_json());
    ApiClient client(svc.base_url(), store, agent);

    std::optional<Result<Json>> answer;
    std::thread request([&] { answer = client.api_request("GET", "/me"); });
    // The second recorded request is the refresh, so from here on it is known to be in flight.
    // Changing the sign-in any earlier would test a different order of events.
    ASSERT_TRUE(svc.wait_for_requests(2));  // refused with a1, refresh sent
    if (c.sign_in_again) {
      // The refresh is released only after this call returns. Signing in, like signing out below,
      // must therefore not wait for the refresh that is under way.
      ASSERT_TRUE(client.api_verify_code("b@example.com", "123456", "desk"));
    } else {
      client.api_sign_out();
    }
    {
      // The flag is set under the mutex the handler waits with; otherwise the notification could
      // fall between its check and its sleep and be lost.
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    request.join();

    ASSERT_TRUE(answer);
    if (c.sign_in_again) {
      // The late answer belongs to the earlier sign-in and must be dropped: a renewed a2/r2 must
      // not replace b1/rb, and a late refusal must not sign the new account out.
      EXPECT_EQ(client.api_access_token(), "b1");
      EXPECT_EQ(stored(), (Tokens{"b1", "rb"}));
    } else {
      EXPECT_FALSE(client.api_is_signed_in());
      EXPECT_EQ(stored(), std::nullopt);
      // After the sign-out the waiting request must not be retried with a2; it ends as if no one
      // had been signed in. An unexpected success shows up as an empty text here.
      EXPECT_EQ(answer->has_value() ? "" : answer->error().message, "not signed in");
    }
  }
}

TEST_F(Transport, TokenStorageFollowsSignInAndOut) {
  livecore::log::Capture logs;
  ApiClient client(svc.base_url(), store, agent);
  // Signing out with no entry: the deletion fails, a warning, still signed out.
  client.api_sign_out();
  ASSERT_EQ(logs.count("keychain write failed", kLogTarget), 1u);
  EXPECT_TRUE(logs.find("keychain write failed")[0].field("error").has_value());
  EXPECT_FALSE(client.api_is_signed_in());

  client.api_store_tokens(Tokens{"a", "r"});
  EXPECT_EQ(stored(), (Tokens{"a", "r"}));
  // The next start finds them.
  EXPECT_EQ(ApiClient(svc.base_url(), store, agent).api_access_token(), "a");

  // A store that refuses the write: warning, memory updated anyway.
  logs.clear();
  store->fail_with("keyring locked");
  client.api_store_tokens(Tokens{"b", "s"});
  EXPECT_EQ(client.api_access_token(), "b");
  // The log was cleared just before, so this count covers the refused write alone and not the
  // failed deletion at the start of the test.
  ASSERT_EQ(logs.count("keychain write failed"), 1u);
  EXPECT_EQ(logs.find("keychain write failed")[0].field("error"), "keyring locked");
  client.api_sign_out();
  EXPECT_FALSE(client.api_is_signed_in());
  EXPECT_EQ(client.api_user_id(), std::nullopt);
}

TEST_F(Transport, RedirectsKeepAuthorizationOnTheSameHostOnly) {
  // Another address of the loopback range makes this a different host for the client while
  // everything stays on the same machine.
  FakeRestService other("127.0.0.2");
  other.on("GET", "/landing", Reply::json(200, {{"there", true}}));
  svc.on("GET", "/moved", Reply::redirect(302, other.base_url() + "/landing"));
  svc.on("GET", "/local", Reply::redirect(307, "/here"));
  svc.on("GET", "/here", Reply::json(200, {{"here", true}}));
  auto client = signed_in();

  EXPECT_EQ(client->api_request("GET", "/moved").value(), (Json{{"there", true}}));
  ASSERT_EQ(other.count("GET", "/landing"), 1u);
  // The redirect is followed, but the bearer token must stay behind, or any host named in a
  // redirect could read it.
  EXPECT_FALSE(other.requests()[0].has_header("Authorization"));

  EXPECT_EQ(client->api_request("GET", "/local").value(), (Json{{"here", true}}));
  // A location without a host is resolved against the service itself, so the token goes along.
  EXPECT_EQ(svc.requests("GET", "/here").at(0).header("Authorization"), "Bearer a1");

  // More than five redirects is a failure without an answer.
  for (int i = 0; i < 8; ++i) svc.on("GET", "/r" + std::to_string(i), Reply::redirect(302, "/r" + std::to_string(i + 1)));
  const std::string msg = client->api_request("GET", "/r0").error().message;
  EXPECT_TRUE(msg.starts_with("GET /r0: " + svc.base_url() + "/r0: ")) << msg;
  // The chain starts at /r0, and five redirects lead to /r1 up to /r5. The answer of /r5 would be
  // the sixth, so /r6 is never asked for.
  EXPECT_EQ(svc.count("GET", "/r5"), 1u);
  EXPECT_EQ(svc.count("GET", "/r6"), 0u);
}

TEST_F(Transport, WritesAreNotTurnedIntoOtherRequestsByARedirect) {
  // A PUT or DELETE sent on by a 301, 302 or 303 is refused: re-sent without its body, or as a GET whose answer
  // would read as success, the write would be lost while the caller saw it succeed. 307 and 308 keep the method
  // and the body, and are followed.
  auto client = signed_in();
  // GET is answered here too, so a PUT wrongly turned into a GET would come back as a success and
  // be caught below.
  for (const char* method : {"PUT", "DELETE", "GET"}) svc.on(method, "/new", Reply::json(200, {{"moved", true}}));
  struct Case {
    const char* method;
    int status;
    bool follows;
  };
  const Case cases[] = {
      {"PUT", 301, false},   {"PUT", 302, false},   {"PUT", 303, false},   {"DELETE", 301, false},
      {"DELETE", 302, false}, {"DELETE", 303, false}, {"PUT", 307, true},   {"DELETE", 308, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
    // The counts further down are per case, so requests of the round before must be gone.
    svc.clear_requests();
    svc.on(c.method, "/presets/p1", Reply::redirect(c.status, "/new"));
    // Only PUT carries a body; DELETE goes out without one, and then there is nothing to compare
    // at the new address.
    const std::optional<Json> body = std::string(c.method) == "PUT" ? std::optional<Json>(Json{{"name", "x"}}) : std::nullopt;
    auto r = client->api_request(c.method, "/presets/p1", body);
    if (c.follows) {
      ASSERT_TRUE(r) << r.error().message;
      const auto moved = svc.requests(c.method, "/new");
      ASSERT_EQ(moved.size(), 1u);
      if (body) {
        EXPECT_EQ(moved[0].json(), *body);
      }
      continue;
    }
    ASSERT_FALSE(r);
    // For PUT with 301 the text ends in "redirect 301 not followed: a PUT is re-sent only after
    // 307 or 308"; the method appears both at the start and in the reason.
    EXPECT_EQ(r.error().message,
              fmt::format("{} /presets/p1: {}/presets/p1: redirect {} not followed: a {} is re-sent only after 307 or 308",
                          c.method, svc.base_url(), c.status, c.method));
    EXPECT_EQ(svc.count(), 1u) << "nothing is sent to the new address";
  }
}

TEST_F(Transport, ReadTimeOutEndsTheRequest) {
  HttpAgentSettings quick;
  quick.read_timeout = std::chrono::milliseconds(100);
  store->put(kTokensService, kTokensAccount, Tokens{"a", "r"}.to_json());
  ApiClient client(svc.base_url(), store, std::make_shared<HttpAgent>(quick));
  Reply slow = Reply::json(200, Json::object());
  // The delay is far above the 100 ms set here but below the default read time-out of 120 s, so
  // only the shortened setting can produce this error.
  slow.delay = std::chrono::seconds(30);
  svc.on("GET", "/slow", slow);
  EXPECT_EQ(client.api_request("GET", "/slow").error().message,
            "GET /slow: " + svc.base_url() + "/slow: timed out reading the response");
}

TEST_F(Transport, AnAnswerThatIsNotJsonIsTheRequestsError) {
  auto client = signed_in();
  const std::string junk = "{{{<html>not json";
  svc.on("GET", "/presets/p1/files", Reply::text(200, junk));
  svc.on("GET", "/me", Reply::text(200, junk));
  // This is well-formed JSON, 65 arrays inside one another: exactly one level more than the 64
  // allowed, so the message names the depth instead of calling it no JSON.
  svc.on("GET", "/byok/keys", Reply::text(200, std::string(65, '[') + std::string(65, ']')));
  svc.on("GET", "/auth/providers", Reply::text(200, junk));
  svc.on("POST", "/auth/magic/verify", Reply::text(200, junk));
  svc.on("POST", "/presets/p1/files", Reply::text(201, junk));
  EXPECT_EQ(failure(client->api_list_files("p1")), "GET /presets/p1/files: the answer is not JSON");
  EXPECT_EQ(failure(client->api_get_me()), "GET /me: the answer is not JSON");
  EXPECT_EQ(failure(client->api_list_provider_keys()),
            "GET /byok/keys: the answer is JSON nested deeper than 64 levels");
  // This call and the verification below put a label of their own before the error, where the
  // others name the method and path.
  EXPECT_EQ(failure(client->api_auth_providers()), "auth providers: the answer is not JSON");
  EXPECT_EQ(failure(client->api_verify_code("a@b.c", "123456", "pc")), "verify: the answer is not JSON");
  orvek::testing::TempDir dir;
  orvek::testing::write_file(dir / "notes.txt", "some notes");
  EXPECT_EQ(failure(client->api_upload_file("p1", dir / "notes.txt")),
            "POST /presets/p1/files: the answer is not JSON");
  // A refresh answered so keeps the tokens, as any other failed refresh does.
  svc.on("GET", "/x", Reply::text(401, ""));
  svc.on("POST", "/auth/refresh", Reply::text(200, junk));
  EXPECT_EQ(failure(client->api_request("GET", "/x")),
            "could not refresh the session: " + svc.base_url() + "/auth/refresh: the answer is not JSON");
  // The junk came with status 200, yet it must not count as a renewal: a1 stays in use.
  EXPECT_EQ(client->api_access_token(), "a1");
}

// A service whose answers trickle, or never end.
struct UnendingService {
  httplib::Server server;
  // Set by the destructor on the test's thread and read by the content providers on the server's
  // threads, hence atomic.
  std::atomic<bool> stopping{false};
  int port = 0;
  std::thread thread;

  UnendingService() {
    server.Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [this](std::size_t offset, httplib::DataSink& sink) {
        // Returning false breaks the response off. Without this check the provider would go on
        // producing for as long as the client reads.
        if (stopping) return false;
        if (offset > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // One byte every 20 ms is about 15 bytes in a 300 ms window, well below the 100 the test
        // demands.
        return sink.write(offset == 0 ? "[" : " ", 1);
      });
    });
    // Keeps every progress window well filled, and never ends.
    server.Get("/drip", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [this](std::size_t offset, httplib::DataSink& sink) {
        if (stopping) return false;
        if (offset > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        static const std::string spaces(64, ' ');
        // 64 bytes every 20 ms make up to about 960 in 300 ms, far above the 100 asked for, so the
        // pace check has no reason to end this answer.
        return offset == 0 ? sink.write("[", 1) : sink.write(spaces.data(), spaces.size());
      });
    });
    // Sends its headers at once and its body (a slow summary) later.
    server.Get("/summary", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [this](std::size_t offset, httplib::DataSink& sink) {
        // The provider is called again after the body is written, now with an offset above 0, and
        // done() then closes the answer properly. When stopping, it ends without a body.
        if (offset > 0 || stopping) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        // 18 is the exact length of the text, so the two must be changed together.
        return sink.write(R"({"summary":"done"})", 18);
      });
    });
    server.Get("/presets", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [this](std::size_t offset, httplib::DataSink& sink) {
        if (stopping) return false;
        static const std::string spaces(64 * 1024, ' ');
        // There is no pause between chunks. After the bracket, sixteen chunks of 64 KiB bring the
        // total to 1048577 bytes, one more than the 1 MiB cap used in the test.
        return offset == 0 ? sink.write("[", 1) : sink.write(spaces.data(), spaces.size());
      });
    });
    // Binding comes before the thread starts, so the port is known and base() is valid once the
    // constructor returns.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  ~UnendingService() {
    // The flag goes first, so that the endless providers return and let their server threads
    // finish; the join then waits for the listening call to end.
    stopping = true;
    server.stop();
    thread.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

TEST(HttpAgentLimits, AnAnswerThatTricklesOrNeverEndsEndsTheRequest) {
  UnendingService svc;
  auto store = std::make_shared<platform::MemoryCredentialStore>();
  store->put(kTokensService, kTokensAccount, Tokens{"a", "r"}.to_json());
  HttpAgentSettings quick;
  quick.answer_progress = {100, std::chrono::milliseconds(300)};
  quick.max_answer_bytes = 1 << 20;
  ApiClient client(svc.base(), store, std::make_shared<HttpAgent>(quick));
  EXPECT_EQ(failure(client.api_request("GET", "/trickle")),
            "GET /trickle: " + svc.base() + "/trickle: the answer brought fewer than 100 bytes in 300 ms");
  // This stream easily keeps the required pace, so only the size cap can stop it. 1048576 is the 1
  // << 20 set above.
  EXPECT_EQ(failure(client.api_list_presets()),
            "GET /presets: " + svc.base() + "/presets: the answer is larger than 1048576 bytes");
}

TEST(HttpAgentLimits, EveryRequestEndsByItsDeadline) {
  UnendingService svc;
  auto store = std::make_shared<platform::MemoryCredentialStore>();
  store->put(kTokensService, kTokensAccount, Tokens{"a", "r"}.to_json());
  HttpAgentSettings quick;
  quick.answer_progress = {100, std::chrono::milliseconds(300)};
  // The pace is kept and the default size cap is far away, which leaves this limit on the whole
  // request as the one that ends it.
  quick.deadline = std::chrono::milliseconds(500);
  ApiClient client(svc.base(), store, std::make_shared<HttpAgent>(quick));
  // An answer that keeps its pace but would take minutes to reach the size cap.
  const std::string drip = failure(client.api_request("GET", "/drip"));
  EXPECT_TRUE(drip.starts_with("GET /drip: " + svc.base() + "/drip: ")) << drip;
  EXPECT_NE(drip.find("timed out"), std::string::npos) << drip;
}

TEST(HttpAgentLimits, TheBodyMayBeginLaterThanAProgressWindow) {
  UnendingService svc;
  auto store = std::make_shared<platform::MemoryCredentialStore>();
  store->put(kTokensService, kTokensAccount, Tokens{"a", "r"}.to_json());
  HttpAgentSettings quick;
  // The body starts after 1500 ms, five windows late, and has 18 bytes where 300 are asked for. It
  // still succeeds, so waiting for the first byte does not count against the pace, nor does a
  // short answer that is complete.
  quick.answer_progress = {300, std::chrono::milliseconds(300)};
  ApiClient client(svc.base(), store, std::make_shared<HttpAgent>(quick));
  auto summary = client.api_request("GET", "/summary");
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ(*summary, (Json{{"summary", "done"}}));
}

TEST(HttpAgentLimits, ARequestBodyLengthensTheDeadline) {
  FakeRestService svc;
  auto store = std::make_shared<platform::MemoryCredentialStore>();
  store->put(kTokensService, kTokensAccount, Tokens{"a", "r"}.to_json());
  HttpAgentSettings quick;
  quick.deadline = std::chrono::milliseconds(300);
  quick.deadline_upload_rate = 1000;  // bytes a second: a document of 2000 bytes adds 2 s
  ApiClient client(svc.base_url(), store, std::make_shared<HttpAgent>(quick));
  Reply thinking = Reply::json(200, {{"id", "f1"}});
  // The upload may take 300 ms plus 2000 / 1000 = 2 s for its document, so an answer after 1 s
  // arrives in time.
  thinking.delay = std::chrono::milliseconds(1000);
  svc.on("POST", "/presets/p/files", thinking);
  svc.on("GET", "/presets/p/files", thinking);
  orvek::testing::TempDir dir;
  orvek::testing::write_file(dir / "notes.txt", std::string(2000, 'n'));
  auto uploaded = client.api_upload_file("p", dir / "notes.txt");
  ASSERT_TRUE(uploaded) << uploaded.error().message;
  EXPECT_EQ(uploaded->id, "f1");
  // The same slow reply to a GET fails: with no body to send, the deadline stays at 300 ms.
  EXPECT_NE(failure(client.api_list_files("p")).find("timed out"), std::string::npos);
}

TEST(HttpAgentDefaults, MatchTheServiceClientSettings) {
  const HttpAgentSettings s;
  EXPECT_EQ(s.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(s.read_timeout, std::chrono::seconds(120));
  EXPECT_EQ(s.write_timeout, std::chrono::seconds(60));
  // No request holds a thread for long: two minutes for the whole of it, and an upload of 20 MiB at least
  // 64 KiB a second besides.
  EXPECT_EQ(s.deadline, std::chrono::seconds(120));
  // At this rate an upload of 20 MiB adds 320 s, which with the base of 120 s allows 440 s in all.
  EXPECT_EQ(s.deadline_upload_rate, 64u * 1024);
  EXPECT_EQ(s.max_redirects, 5);
  // Far above any real answer, and no answer may stall.
  EXPECT_EQ(s.max_answer_bytes, 32u * 1024 * 1024);
  EXPECT_EQ(s.answer_progress.bytes, 300u);
  EXPECT_EQ(s.answer_progress.window, std::chrono::seconds(30));
  // Both calls must return the same agent, so callers that ask for the shared one really do share
  // it.
  EXPECT_EQ(HttpAgent::shared(), HttpAgent::shared());
}

}  // namespace
}  // namespace orvek::api
