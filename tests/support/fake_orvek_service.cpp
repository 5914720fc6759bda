/*
 * Puts one loopback port in front of the REST and WebSocket fakes and relays each accepted
 * connection to one of them, in coroutines on a single thread of its own. The first request line
 * decides the backend; after that, bytes pass unread in both directions. The constructor fixes
 * both backend ports before that thread starts, and the destructor stops and joins it while the
 * backends still exist. The account answers store no sessions: each token carries its e-mail, so a
 * refresh or an account request decodes it.
 */
#include "support/fake_orvek_service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <thread>

namespace orvek::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Errors come back as values beside the result instead of being thrown, so a dropped connection is
// an ordinary branch in the coroutines.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Copies bytes one way until the source ends, then ends the sending side of the destination.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16384> buf{};
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
    if (ec) break;
    // Writes all n bytes before the buffer is reused, so a slow receiver also holds back reading
    // from the sender.
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
    (void)written;
    if (wec) break;
  }
  boost::system::error_code ignored;
  // Closes one direction only: a client that has finished sending can still receive its answer
  // through the other pump.
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

// The request target's path of the first request line ("GET /ws?token=x HTTP/1.1" → "/ws").
std::string request_path(std::string_view head) {
  const auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return {};
  const auto sp2 = line.find(' ', sp1 + 1);
  // In "GET /ws?token=x HTTP/1.1" the spaces are at 3 and 15, so 11 characters from 4 on give
  // "/ws?token=x". Without a second space the target runs to the end of the line.
  std::string_view target = line.substr(sp1 + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp1 - 1);
  return std::string(target.substr(0, target.find('?')));
}

}  // namespace

// Held by shared pointer because the thread keeps its own reference, so the io context outlives
// its run() call.
struct FakeOrvekService::Front {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t rest_port = 0;
  std::uint16_t ws_port = 0;
  std::thread thread;

  asio::awaitable<void> relay(tcp::socket client) {
    asio::streambuf head;
    // The read may take in more than the first line. The surplus stays in the buffer, which is why
    // n is ignored and the whole buffer is used below.
    auto [ec, n] = co_await asio::async_read_until(client, head, "\r\n", kTuple);
    (void)n;
    if (ec) co_return;
    const std::string_view data(static_cast<const char*>(head.data().data()), head.size());
    const std::string path = request_path(data);
    // "/ws" and "/ws/x" go to the WebSocket fake, while "/wsx" goes to the REST one.
    const std::uint16_t port = (path == "/ws" || path.starts_with("/ws/")) ? ws_port : rest_port;
    tcp::socket backend(io);
    auto [cec] = co_await backend.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
    if (cec) co_return;
    // Replays what was read for routing before the pumps start, so the backend sees the stream
    // complete and in order.
    auto [wec, written] = co_await asio::async_write(backend, head.data(), kTuple);
    (void)written;
    if (wec) co_return;
    // Waits for both directions, since both sockets live in this coroutine's frame. A pump returns
    // normally on an error, so one ending does not cancel the other.
    co_await (pump(client, backend) && pump(backend, client));
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      // Closing the acceptor in the destructor also ends the loop here.
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      // Each connection gets its own coroutine, so a long-lived session does not hold up further
      // accepts.
      asio::co_spawn(io, relay(std::move(socket)), asio::detached);
    }
  }
};

FakeOrvekService::FakeOrvekService() : FakeOrvekService(Options{}) {}

FakeOrvekService::FakeOrvekService(Options options)
    : rest_(std::make_unique<FakeRestService>()),
      ws_(std::make_unique<FakeWsService>()),
      front_(std::make_shared<Front>()),
      meetings_(std::make_shared<std::atomic<int>>(0)) {
  front_->rest_port = static_cast<std::uint16_t>(rest_->port());
  front_->ws_port = ws_->port();
  // Port 0 lets the system choose a free port; port() reads the chosen one back from the socket.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  front_->acceptor.open(endpoint.protocol());
  front_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  front_->acceptor.bind(endpoint);
  front_->acceptor.listen();
  // Spawned before the thread starts: without pending work, run() would return at once.
  asio::co_spawn(front_->io, front_->accept_loop(), asio::detached);
  front_->thread = std::thread([front = front_] { front->io.run(); });

  if (options.script_meetings) {
    auto counter = meetings_;
    FakeRestService* rest = rest_.get();
    rest_->on("POST", "/meetings", [counter, rest, prefix = options.meeting_prefix](const RecordedRequest&) {
      const std::string id = prefix + std::to_string(++*counter);
      // Registered before the id is returned, so the client cannot end a meeting ahead of its
      // script. Calling on() from inside a handler works because dispatch() has released its mutex
      // by then.
      rest->on("POST", "/meetings/" + id + "/end",
               Reply::json(200, {{"summary", "Summary of " + id}, {"minutes_billed", 1}}));
      return Reply::json(200, {{"meeting_id", id}, {"ws_url", ""}, {"ws_token", "tok-" + id}});
    });
  }
}

FakeOrvekService::~FakeOrvekService() {
  // Posted so that the acceptor is touched only on the io thread. Stopping the context also
  // abandons relays that are still open, which would otherwise keep run() going.
  asio::post(front_->io, [front = front_] {
    boost::system::error_code ignored;
    front->acceptor.close(ignored);
    front->io.stop();
  });
  if (front_->thread.joinable()) front_->thread.join();
}

std::uint16_t FakeOrvekService::port() const { return front_->acceptor.local_endpoint().port(); }

std::string FakeOrvekService::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

namespace {

constexpr std::string_view kDefaultEmail = "you@example.com";
constexpr std::string_view kAccessPrefix = "fake-access-";
constexpr std::string_view kRefreshPrefix = "fake-refresh-";

// A token of the fake names the e-mail it was given for, in hexadecimal (any text stays a valid header value).
std::string token_for(std::string_view prefix, std::string_view email) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token(prefix);
  for (const unsigned char c : email) {
    // High digit first: "you" becomes "796f75". The unsigned loop variable keeps the index within
    // the table for bytes above 127.
    token += kHex[c >> 4];
    token += kHex[c & 15];
  }
  return token;
}

// The e-mail a token of the fake was given for; the default account's for any other token.
std::string email_of(std::string_view token, std::string_view prefix) {
  if (!token.starts_with(prefix)) return std::string(kDefaultEmail);
  token.remove_prefix(prefix.size());
  if (token.empty() || token.size() % 2 != 0) return std::string(kDefaultEmail);
  // Accepts just the lower-case digits that token_for() writes; -1 makes the whole token fall back
  // to the default account.
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string email;
  for (std::size_t i = 0; i < token.size(); i += 2) {
    const int hi = digit(token[i]);
    const int lo = digit(token[i + 1]);
    if (hi < 0 || lo < 0) return std::string(kDefaultEmail);
    // The pair "79" gives 7 * 16 + 9 = 121, the letter "y".
    email += static_cast<char>(hi * 16 + lo);
  }
  return email;
}

Reply tokens_reply(std::string_view email) {
  return Reply::json(200, {{"access", token_for(kAccessPrefix, email)}, {"refresh", token_for(kRefreshPrefix, email)}});
}

// Gives an empty string for a body that is not a JSON object, a missing key or a value that is not
// a string, so callers need one check.
std::string body_string(const RecordedRequest& req, const char* key) {
  const auto body = req.json();
  if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return {};
  return body[key].get<std::string>();
}

}  // namespace

void FakeOrvekService::answer_signed_in_account() {
  auto& rest = *rest_;
  rest.on("GET", "/auth/providers", Reply::json(200, {{"google", false}, {"apple_desktop", false}}));
  rest.on("POST", "/auth/magic", Reply::json(200, {{"ok", true}}));
  // Only the e-mail is read from the body; without one, the tokens name the default account.
  rest.on("POST", "/auth/magic/verify", [](const RecordedRequest& req) {
    const std::string email = body_string(req, "email");
    return tokens_reply(email.empty() ? kDefaultEmail : email);
  });
  rest.on("POST", "/auth/refresh", [](const RecordedRequest& req) {
    return tokens_reply(email_of(body_string(req, "refresh"), kRefreshPrefix));
  });
  rest.on("GET", "/me", [](const RecordedRequest& req) {
    const std::string auth = req.header("Authorization");
    // Drops the 7 characters of "Bearer ". Any other header leaves an empty token, which decodes
    // to the default account. The view points into auth, which must outlive it.
    const std::string_view bearer =
        std::string_view(auth).starts_with("Bearer ") ? std::string_view(auth).substr(7) : "";
    const std::string email = email_of(bearer, kAccessPrefix);
    return Reply::json(200, {{"user", {{"id", "u1"}, {"email", email}}},
                             {"entitlement", {{"plan", "pro"}, {"minutes_used", 12}, {"minutes_limit", 600}}}});
  });
  rest.on("GET", "/presets", Reply::json(200, nlohmann::json::array()));
  rest.on("GET", "/byok/keys", Reply::json(200, nlohmann::json::array()));
  // Shared because dispatch() copies the handler for each call; the copies must all advance the
  // same count.
  auto tickets = std::make_shared<std::atomic<int>>(0);
  rest.on("POST", "/support/tickets", [tickets](const RecordedRequest&) {
    return Reply::json(200, {{"id", "t" + std::to_string(++*tickets)}});
  });
}

int FakeOrvekService::meetings_started() const { return meetings_->load(); }

}  // namespace orvek::testing
