#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "browser_fakes.hpp"
#include "livecore/clock.hpp"
#include "src/api/browser_signin.hpp"
#include "src/api/signin_text.hpp"

namespace orvek::api {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::RawClient;

constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kTimedOut = "timed out waiting for the browser \xE2\x80\x94 the sign-in was never finished";

// One wait on its own listener, run on a worker thread against a hand-driven clock.
class Waiting {
 public:
  Waiting(std::string wanted, std::optional<std::string> state, std::chrono::milliseconds wait)
      : listener_(*LoopbackListener::bind()), port_(*listener_.port()) {
    result_ = std::async(std::launch::async, [this, wanted = std::move(wanted), state = std::move(state), wait] {
      return wait_for_redirect(listener_, wanted, state, wait, clock_);
    });
  }
  std::uint16_t port() const { return port_; }
  livecore::ManualClock& clock() { return clock_; }
  bool done(std::chrono::milliseconds within = 0ms) { return result_.wait_for(within) == std::future_status::ready; }
  livecore::Result<std::string> result() { return result_.get(); }
  // Moves the clock in steps until the wait ends; false when it does not end within `steps`.
  bool advance_until_done(std::chrono::seconds step, int steps = 500) {
    for (int i = 0; i < steps; ++i) {
      if (result_.wait_for(20ms) == std::future_status::ready) return true;
      clock_.advance(step);
    }
    return done();
  }

 private:
  livecore::ManualClock clock_;
  LoopbackListener listener_;
  std::uint16_t port_;
  std::future<livecore::Result<std::string>> result_;
};

std::string exchange(std::uint16_t port, std::string_view request) {
  RawClient client(port);
  client.send(request);
  client.end_sending();
  return client.receive_all();
}

std::string request_for(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n";
}

TEST(RedirectWaitTest, UnrelatedAndUnreadableRequestsDoNotEndTheWait) {
  Waiting w("handoff", std::nullopt, 1h);
  EXPECT_EQ(exchange(w.port(), request_for("/favicon.ico")), kNotFound);
  EXPECT_EQ(kNotFound.size(), 64u);
  EXPECT_EQ(exchange(w.port(), request_for("/?code=abc&state=x&handoffx=1&handoff")), kNotFound);
  EXPECT_EQ(exchange(w.port(), ""), "");  // closes without sending: no answer
  EXPECT_EQ(exchange(w.port(), "GET /?handoff=\xff\xfe HTTP/1.1\r\n\r\n"), "");  // not UTF-8: no answer
  EXPECT_FALSE(w.done());

  const auto answer = exchange(w.port(), request_for("/?state=s&handoff=a%20b+c"));
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, HasSubstr("<title>Orvek \xE2\x80\x94 Signed in</title>"));
  auto result = w.result();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, "a b c");
}

TEST(RedirectWaitTest, TheRedirectDecidesTheOutcome) {
  struct Case {
    std::string target;
    std::optional<std::string> value;  // success with this value, or
    std::string error;                 // failure with this text
  };
  const std::vector<Case> cases = {
      {"/?code=first&state=st&code=second", "second", ""},
      {"/?code=c&state=su", std::nullopt, "the redirect did not match this sign-in attempt"},
      {"/?code=c", std::nullopt, "the redirect did not match this sign-in attempt"},
      {"/?code=c&state=st&error=access_denied", std::nullopt, "sign-in was cancelled in the browser"},
      {"/?error=user_cancelled_authorize", std::nullopt, "sign-in was cancelled in the browser"},
      {"/?error=server%20error+now&state=st", std::nullopt, "the sign-in provider returned an error: server error now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Waiting w("code", "st", 1h);
    const auto answer = exchange(w.port(), request_for(c.target));
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(answer, HasSubstr(c.value ? "<h1 style=\"font-size:20px;margin:0 0 8px\">Signed in</h1>"
                                          : "<h1 style=\"font-size:20px;margin:0 0 8px\">Sign-in failed</h1>"));
    auto result = w.result();
    if (c.value) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(*result, *c.value);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.error);
    }
  }
}

TEST(RedirectWaitTest, AnAppleHandoffNeedsNoState) {
  Waiting w("handoff", std::nullopt, 1h);
  EXPECT_THAT(exchange(w.port(), request_for("/?handoff=h1&state=anything")), StartsWith("HTTP/1.1 200 OK"));
  EXPECT_EQ(w.result().value(), "h1");
}

TEST(RedirectWaitTest, TheResultPagesAreWrittenExactly) {
  Waiting w("code", std::nullopt, 1h);
  const std::string html =
      "<!doctype html><meta charset=\"utf-8\"><title>Orvek \xE2\x80\x94 Signed in</title><body style=\"font:16px/1.5 "
      "-apple-system,Segoe UI,sans-serif;display:grid;place-items:center;height:100vh;margin:0;background:#0e0f12;"
      "color:#e9eaee\"><div style=\"text-align:center\"><h1 style=\"font-size:20px;margin:0 0 8px\">Signed in</h1>"
      "<p style=\"margin:0;color:#9aa0aa\">You can close this tab and go back to Orvek.</p></div>";
  const std::string expected = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                               std::to_string(html.size()) + "\r\nConnection: close\r\n\r\n" + html;
  EXPECT_EQ(exchange(w.port(), request_for("/?code=x")), expected);
  EXPECT_EQ(result_page_html("Sign-in failed", "Go back to Orvek and try again."),
            "<!doctype html><meta charset=\"utf-8\"><title>Orvek \xE2\x80\x94 Sign-in failed</title><body "
            "style=\"font:16px/1.5 -apple-system,Segoe UI,sans-serif;display:grid;place-items:center;height:100vh;"
            "margin:0;background:#0e0f12;color:#e9eaee\"><div style=\"text-align:center\"><h1 "
            "style=\"font-size:20px;margin:0 0 8px\">Sign-in failed</h1><p style=\"margin:0;color:#9aa0aa\">Go back to "
            "Orvek and try again.</p></div>");
}

TEST(RedirectWaitTest, NoRedirectEndsWithTheTimeOut) {
  Waiting w("code", "st", 180s);
  ASSERT_TRUE(w.advance_until_done(10s));
  auto result = w.result();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kTimedOut);
}

TEST(RedirectWaitTest, ASilentConnectionIsDroppedAndTheWaitGoesOn) {
  Waiting w("handoff", std::nullopt, 1h);
  RawClient silent(w.port());
  auto silent_answer = std::async(std::launch::async, [&] { return silent.receive_all(); });
  for (int i = 0; i < 500 && silent_answer.wait_for(20ms) != std::future_status::ready; ++i) w.clock().advance(1s);
  ASSERT_EQ(silent_answer.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(silent_answer.get(), "");  // closed without an answer
  EXPECT_FALSE(w.done());
  EXPECT_THAT(exchange(w.port(), request_for("/?handoff=ok")), StartsWith("HTTP/1.1 200 OK"));
  EXPECT_EQ(w.result().value(), "ok");
}

TEST(RedirectWaitTest, AnOverlongRequestLineIsCutAt8KiBAndAnswered) {
  Waiting w("handoff", std::nullopt, 1h);
  {
    // No line feed and the connection stays open: the answer comes because the line is cut, not at a time-out.
    RawClient client(w.port());
    client.send("GET /?pad=" + std::string(9000, 'a'));
    EXPECT_EQ(client.receive_all(), kNotFound);
  }
  {
    RawClient client(w.port());
    client.send("GET /?handoff=inside&pad=" + std::string(9000, 'a'));
    EXPECT_THAT(client.receive_all(), StartsWith("HTTP/1.1 200 OK"));
  }
  ASSERT_TRUE(w.done(20s));
  EXPECT_EQ(w.result().value(), "inside");
}

TEST(RedirectWaitTest, ATricklingClientCannotHoldTheAttemptPastItsDeadline) {
  Waiting w("handoff", std::nullopt, 10s);
  RawClient client(w.port());
  client.send("GET /?handoff=");
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    client.send("a");  // a byte a second: never silent for the 5 s read time-out
    w.clock().advance(1s);
    ended = w.done(20ms);
  }
  ASSERT_TRUE(ended);
  auto result = w.result();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kTimedOut);
}

// Form decoding, then UTF-8 with one U+FFFD for each invalid sequence.
TEST(QueryValueTest, DecodesFormValuesAsUtf8) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a+b", "a b"},
      {"a%2Bb", "a+b"},
      {"%zz%4", "%zz%4"},
      {"100%", "100%"},
      {"%c3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},
      {"x%FFy", "x\xEF\xBF\xBDy"},
      {"%E2%82", "\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_query_value(in), out) << in;
}

TEST(EnvTrimmedTest, BlankUnsetAndNonUtf8ValuesAreEmpty) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" \t client-id\n", "client-id"},
      {"\xE2\x80\x83x y\xC2\xA0", "x y"},  // Unicode spaces count as white space
      {"  \n", ""},
      {"\xff", ""},
  };
  for (const auto& [value, expected] : cases) {
    ::setenv("ORVEK_TEST_ENV_TRIMMED", value.c_str(), 1);
    EXPECT_EQ(env_trimmed("ORVEK_TEST_ENV_TRIMMED"), expected);
  }
  ::unsetenv("ORVEK_TEST_ENV_TRIMMED");
  EXPECT_EQ(env_trimmed("ORVEK_TEST_ENV_TRIMMED"), "");
}

// The whole wait counts from before the browser is opened: the time the desktop takes to open it (here the
// clock passing the whole limit meanwhile) is part of the user's wait, never added on top of it.
TEST(RedirectWait, TheLimitCountsFromBeforeTheBrowserIsOpened) {
  struct SlowOpener final : platform::UrlOpener {
    explicit SlowOpener(livecore::ManualClock& c) : clock(c) {}
    livecore::Result<void> open_url(std::string_view) override {
      clock.advance(180s);
      return {};
    }
    livecore::ManualClock& clock;
  };
  livecore::ManualClock clock;
  SlowOpener opener(clock);
  const BrowserSignInContext ctx{opener, clock};
  auto flows = std::async(std::launch::async, [&] {
    return std::vector<livecore::Result<std::string>>{browser_handoff(ctx, "http://127.0.0.1:9", 180s),
                                                      google_sign_in(ctx, "id", "secret", 180s)};
  });
  const bool ended = flows.wait_for(20s) == std::future_status::ready;
  // Lets waits that counted from after the opening end, so that the test itself ends.
  while (flows.wait_for(20ms) != std::future_status::ready) clock.advance(180s);
  ASSERT_TRUE(ended) << "the flows waited the whole limit again after the browser was opened";
  for (auto& result : flows.get()) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, kTimedOut);
  }
}

}  // namespace
}  // namespace orvek::api
