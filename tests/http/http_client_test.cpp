// The HTTP layer against local servers: redirect rule, schemes, time-outs, size cap, stall, sink.
#include "src/http/http_client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvek::http {
namespace {

using namespace std::chrono_literals;
using Kind = Failure::Kind;

// One server on a loopback address; handlers that hold an answer back wait on `hold` until the test ends.
class Host {
 public:
  explicit Host(const char* address = "127.0.0.1") : address_(address) {}
  // Wakes waiting handlers before stopping, since the listening thread cannot finish, and join()
  // cannot return, while a handler still sits in hold(). joinable() is false for a host that was
  // never started.
  ~Host() {
    release();
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  void start() {
    // The port is bound on the calling thread, so port_ is set before the server thread exists and
    // url() gives the real address once start() returns. The tests register their routes before
    // this call.
    port_ = server.bind_to_any_port(address_);
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  std::string url(std::string_view path) const { return "http://" + address_ + ":" + std::to_string(port_) + std::string(path); }
  // The predicate makes a release that came first count as well, and the 30 s limit keeps a
  // handler from blocking for ever. That limit is far longer than the time-outs under test, so the
  // client gives up first.
  void hold() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [this] { return released_; });
  }
  void release() {
    {
      // The flag changes under the mutex, so a handler that has just found it false cannot miss
      // the notification. It is never reset: after one release, later hold() calls return at once.
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  httplib::Server server;
  // Written by a handler on a server thread and read by the test after send() has returned with
  // that handler's answer.
  std::string last_authorization;

 private:
  std::string address_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// Allows redirects and carries a bearer header, so a test can see at the far end of a redirect
// whether the header came along.
Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  r.max_redirects = 5;
  r.headers = {"Authorization: Bearer secret"};
  return r;
}

TEST(HttpClient, RedirectKeepsAuthorizationOnTheSameHostOnly) {
  Host other("127.0.0.2");
  other.server.Get("/me", [&](const httplib::Request& req, httplib::Response& res) {
    other.last_authorization = req.get_header_value("Authorization");
    res.set_content("there", "text/plain");
  });
  other.start();
  Host host;
  host.server.Get("/away", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(other.url("/me"), 302); });
  host.server.Get("/near", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/me", 302); });
  host.server.Get("/me", [&](const httplib::Request& req, httplib::Response& res) {
    host.last_authorization = req.get_header_value("Authorization");
    res.set_content("here", "text/plain");
  });
  host.start();

  auto away = send(get(host.url("/away")));
  ASSERT_TRUE(away) << away.error().detail;
  EXPECT_EQ(away->body, "there");
  // The response carries the URL of the last hop, not the one that was asked for.
  EXPECT_EQ(away->url, other.url("/me"));
  // An absent header reads as an empty string. The body check above shows that the handler really
  // ran, so this is not just the field's initial value.
  EXPECT_EQ(other.last_authorization, "");

  auto near = send(get(host.url("/near")));
  ASSERT_TRUE(near) << near.error().detail;
  EXPECT_EQ(near->body, "here");
  EXPECT_EQ(host.last_authorization, "Bearer secret");
}

TEST(HttpClient, WritesAreNotResentAfter301To303ButAfter307) {
  Host host;
  std::string put_body;
  host.server.Put("/moved", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/target", 303); });
  host.server.Put("/kept", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/target", 307); });
  host.server.Put("/target", [&](const httplib::Request& req, httplib::Response& res) {
    put_body = req.body;
    res.status = 204;
  });
  // A client that followed the 303 with a GET would land here and get a 200, so send() would
  // succeed and the refusal check below would catch it.
  host.server.Get("/target", [&](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  host.start();

  Request r = get(host.url("/moved"));
  r.method = "PUT";
  r.body = "payload";
  auto refused = send(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::kRedirectRefused);
  EXPECT_EQ(refused.error().status, 303);
  // The empty text shows that the payload did not reach the target under the first redirect.
  EXPECT_EQ(put_body, "");

  // The request keeps its PUT method and body from above. A 307 asks for both to be repeated
  // unchanged, so the target must see the payload.
  r.url = host.url("/kept");
  auto kept = send(r);
  ASSERT_TRUE(kept) << kept.error().detail;
  EXPECT_EQ(kept->status, 204);
  EXPECT_EQ(put_body, "payload");
}

TEST(HttpClient, OnlyHttpAndHttpsAreSpoken) {
  Host host;
  host.server.Get("/ftp", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/x", 302); });
  host.server.Get("/file", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/hostname", 302); });
  host.start();
  // Two URLs reach the foreign scheme through a redirect and two name it directly. All four must
  // end as a failed transfer with some text, and not as a refused redirect.
  for (const std::string& url : {host.url("/ftp"), host.url("/file"), std::string("file:///etc/hostname"),
                                std::string("ftp://127.0.0.1/x")}) {
    auto r = send(get(url));
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind, Kind::kTransfer) << url;
    EXPECT_FALSE(r.error().detail.empty()) << url;
  }
}

TEST(HttpClient, TimeOutsEndAnAnswerThatNeverComes) {
  Host host;
  host.server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    host.hold();
    res.set_content("late", "text/plain");
  });
  host.start();

  Request idle = get(host.url("/slow"));
  // The handler would hold for up to 30 s, so the 200 ms limit decides the outcome.
  idle.answer_timeout = 200ms;
  auto r = send(idle);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::kTimedOut);
  EXPECT_EQ(r.error().detail, "timed out reading the response");

  Request total = get(host.url("/slow"));
  // The same silence is reported differently here: the total limit gives kTransfer, while the
  // answer limit above gives kTimedOut with a fixed text.
  total.total_timeout = 200ms;
  r = send(total);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::kTransfer);
  // The first letter is left out so that both "Timed out" and "timed out" match.
  EXPECT_NE(r.error().detail.find("imed out"), std::string::npos) << r.error().detail;
}

TEST(HttpClient, BodyInMemoryIsCapped) {
  Host host;
  host.server.Get("/ten", [&](const httplib::Request&, httplib::Response& res) { res.set_content("0123456789", "text/plain"); });
  host.start();
  struct Case {
    std::size_t cap;
    bool fits;
  };
  // The cap is inclusive: ten bytes fit a cap of 10 and fail at 9. A cap of 0 means that no byte
  // is allowed, not that there is no limit.
  for (const Case c : {Case{10, true}, Case{9, false}, Case{0, false}}) {
    Request r = get(host.url("/ten"));
    r.max_body_bytes = c.cap;
    auto out = send(r);
    EXPECT_EQ(out.has_value(), c.fits) << c.cap;
    if (out) {
      EXPECT_EQ(out->body, "0123456789");
    } else {
      EXPECT_EQ(out.error().kind, Kind::kTooLarge);
    }
  }
}

TEST(HttpClient, StalledBodyEndsTheTransfer) {
  Host host;
  host.server.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/octet-stream", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      // Sends 3 of the 1000 announced bytes. The next call comes with offset 3 and blocks, so the
      // client sees a body that began and then stopped.
      if (offset == 0) return sink.write("abc", 3);
      host.hold();
      return false;
    });
  });
  host.start();
  Request r = get(host.url("/stall"));
  r.stall = StallLimit{1, 1s};
  auto out = send(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, Kind::kTransfer);
}

TEST(HttpClient, AnAnswerMustKeepComingOnceItHasBegun) {
  Host host;
  host.server.Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](std::size_t offset, httplib::DataSink& sink) {
      // One byte every 20 ms is about 15 bytes in 300 ms, well under the 100 that the test
      // demands. The bytes never stop, so a limit on silence alone would not end this answer.
      if (offset > 0) std::this_thread::sleep_for(20ms);
      return sink.write("x", 1);
    });
  });
  // A service that thinks before it answers, then answers at once.
  host.server.Get("/late", [&](const httplib::Request&, httplib::Response& res) {
    // Twice the 300 ms progress window used below, so the request passes only if that window does
    // not run before the answer begins.
    std::this_thread::sleep_for(600ms);
    res.set_content(std::string(1000, 'x'), "text/plain");
  });
  // One that sends its headers at once and thinks before the body: the wait for the body's first byte is the
  // answer time-out's, not the progress rule's.
  host.server.Get("/headers-first", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](std::size_t offset, httplib::DataSink& sink) {
      // The second call comes with offset 5000 and ends the chunked body.
      if (offset > 0) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(1500ms);
      // The temporary string lives until write() has returned, so its data stays valid for the
      // whole call.
      return sink.write(std::string(5000, 'x').data(), 5000);
    });
  });
  host.server.Get("/headers-only", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink&) {
      host.hold();
      return false;
    });
  });
  host.start();
  Request trickle = get(host.url("/trickle"));
  trickle.answer_progress = AnswerProgress{100, 300ms};
  auto r = send(trickle);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::kTimedOut);
  EXPECT_EQ(r.error().detail, "the answer brought fewer than 100 bytes in 300 ms");

  Request late = get(host.url("/late"));
  late.answer_progress = AnswerProgress{100, 300ms};
  r = send(late);
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(r->body.size(), 1000u);

  Request headers_first = get(host.url("/headers-first"));
  headers_first.answer_progress = AnswerProgress{1000, 300ms};
  r = send(headers_first);
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(r->body.size(), 5000u);
  // A body that never comes after the headers is the answer time-out's to end.
  headers_first.answer_timeout = 300ms;
  // The progress rule is still set and has the same 300 ms as the answer time-out, so the error
  // text is what tells which of the two ended the wait.
  headers_first.url = host.url("/headers-only");
  r = send(headers_first);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "timed out reading the response");
}

// Records what the layer hands to a sink.
struct Recorder : Sink {
  // One entry for each begin() call, so a call made for a redirect hop would show up as an extra
  // status.
  std::vector<long> begun;
  std::optional<std::uint64_t> length;
  std::string data;
  std::size_t stop_after = SIZE_MAX;
  bool begin(long status, std::optional<std::uint64_t> content_length) override {
    begun.push_back(status);
    length = content_length;
    return true;
  }
  // Stores the chunk before comparing, so with stop_after at 0 the first non-empty chunk is kept
  // and the transfer is then refused. The default SIZE_MAX never stops it.
  bool write(std::string_view chunk) override {
    data.append(chunk);
    return data.size() <= stop_after;
  }
};

TEST(HttpClient, SinkGetsOnlyTheFinalAnswer) {
  Host host;
  host.server.Get("/hop", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/file", 302);
    // Gives the redirect a body of its own, which must not reach the sink.
    res.set_content("redirect body", "text/plain");
  });
  host.server.Get("/file", [&](const httplib::Request&, httplib::Response& res) { res.set_content("the file", "text/plain"); });
  host.server.Get("/missing", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("not here", "text/plain");
  });
  host.start();

  Recorder ok;
  auto r = send(get(host.url("/hop")), &ok);
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(ok.begun, std::vector<long>{200});
  EXPECT_EQ(ok.length, 8u);
  EXPECT_EQ(ok.data, "the file");
  // With a sink in use, the bytes go there and the response's own body stays empty.
  EXPECT_EQ(r->body, "");

  Recorder missing;
  r = send(get(host.url("/missing")), &missing);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  // An error status is still a successful send() by default, but the sink is not begun, so the
  // error page cannot end up in the caller's file.
  EXPECT_TRUE(missing.begun.empty());
  EXPECT_EQ(missing.data, "");

  Request failing = get(host.url("/missing"));
  failing.fail_on_error_status = true;
  // With fail_on_error_status the same 404 becomes a failure that still carries the status.
  r = send(failing, &missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::kTransfer);
  EXPECT_EQ(r.error().status, 404);

  Recorder stopping;
  stopping.stop_after = 0;
  r = send(get(host.url("/file")), &stopping);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::kSinkStopped);
}

}  // namespace
}  // namespace orvek::http
