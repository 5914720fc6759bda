/*
 * Signs a user in through the browser by listening on a local port, opening a page and waiting for
 * the redirect that brings back a value. Both flows bind the listener first, because its port goes
 * into the address they open, and they fix the deadline before the browser starts. The wait takes
 * one connection at a time, reads just the request line, and either answers with a page and ends
 * or goes back to listening. The Google flow then trades the returned code for an ID token, while
 * the hand-off flow returns its value as it came.
 */
#include "src/api/browser_signin.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/api/http_agent.hpp"
#include "src/api/signin_text.hpp"
#include "src/encoding/base64.hpp"
#include "src/encoding/percent.hpp"
#include "src/encoding/text.hpp"
#include "src/http/http_client.hpp"
#include "src/json/strict_reader.hpp"

namespace orvek::api {

using encoding::form_encode;
using encoding::percent_encode;
using livecore::fail;
using livecore::Result;

namespace {

constexpr std::string_view kTimedOut = "timed out waiting for the browser \xE2\x80\x94 the sign-in was never finished";
// The zero Content-Length tells the browser that the answer is complete without a body.
constexpr std::string_view kNotFoundAnswer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// Upper bound for one sleep in poll. The deadlines are measured on the clock passed in, which poll
// knows nothing about, so the loops wake at least this often to look at it.
constexpr auto kPollSlice = std::chrono::milliseconds(100);
constexpr auto kTokenRequestTimeout = std::chrono::milliseconds(30'000);

livecore::Error system_error(int err) { return livecore::Error(std::error_code(err, std::generic_category()).message()); }

// Reads the flags first and changes one bit, so other flags on the descriptor survive. On failure
// errno is left for the caller to report.
bool set_nonblocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

// send may take only part of the bytes, so the rest is offered again until nothing is left. An
// interrupted call is repeated; any other error, including a send time-out, drops the remainder
// silently. MSG_NOSIGNAL keeps a browser that has gone away from raising SIGPIPE, which would end
// the process by default.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One accepted connection of the redirect listener; closing it first reads what the browser still sent, so the
// answer is not lost to a reset.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }
  int fd() const { return fd_; }
  void close() {
    // Makes a second call harmless: the wait often closes explicitly, and the destructor calls
    // this again. The sending side is shut down first, so the browser sees the end of the answer
    // while its remaining bytes are still being read.
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_WR);
    set_nonblocking(fd_, true);
    std::array<char, 4096> sink{};
    // Draining is bounded: four rounds of at most 50 ms and 4096 bytes, so about 200 ms and 16384
    // bytes in total. Silence, an error or the browser's own close ends it sooner.
    for (int round = 0; round < 4; ++round) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) break;
      const ssize_t n = ::recv(fd_, sink.data(), sink.size(), 0);
      if (n <= 0) break;
    }
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Answers are written in blocking mode with a send time-out, so a full socket buffer cannot stall the attempt.
void prepare_for_answer(int fd) {
  // The order of concerns matters here: SO_SNDTIMEO limits blocking sends only, and the wait has
  // put the socket in non-blocking mode for reading. Once the time-out of 5 seconds strikes,
  // send_all sees an error and gives up.
  set_nonblocking(fd, false);
  timeval tv{static_cast<time_t>(kRedirectReadTimeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Line goes on to parsing, Unreadable drops just this connection, and DeadlinePassed ends the
// whole wait.
enum class LineStatus { Line, Unreadable, DeadlinePassed };

// Reads the request line: the bytes up to and including the first line feed, at most kRedirectLineLimit bytes,
// or up to the end of the stream. The connection may stay silent for kRedirectReadTimeout at a time, and the
// attempt's deadline is checked while reading, so a client that trickles bytes cannot hold the attempt.
LineStatus read_request_line(int fd, livecore::Clock::time_point deadline, const livecore::Clock& clock,
                             std::string& line) {
  line.clear();
  auto last_data = clock.now();
  std::array<char, 4096> chunk{};
  while (true) {
    const auto now = clock.now();
    // Tested before the silence limit, so when both have run out the attempt ends instead of
    // moving on to another connection.
    if (now >= deadline) return LineStatus::DeadlinePassed;
    if (now - last_data >= kRedirectReadTimeout) return LineStatus::Unreadable;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(kPollSlice.count()));
    if (ready < 0 && errno != EINTR) return LineStatus::Unreadable;
    // Nothing arrived in this slice, or a signal interrupted the poll; going round again rechecks
    // both limits.
    if (ready <= 0) continue;
    // Never zero, because a line that reaches the limit returns at the bottom of the loop. After
    // one full chunk of 4096 bytes there is room for 4096 more, and a second full chunk without a
    // line feed ends the read at 8192.
    const std::size_t room = kRedirectLineLimit - line.size();
    const ssize_t n = ::recv(fd, chunk.data(), std::min(room, chunk.size()), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return LineStatus::Unreadable;
    }
    // The client closed its sending side. Bytes without a line feed still count as a line; a
    // connection that sent nothing does not.
    if (n == 0) return line.empty() ? LineStatus::Unreadable : LineStatus::Line;
    const std::size_t before = line.size();
    line.append(chunk.data(), static_cast<std::size_t>(n));
    last_data = clock.now();
    // Earlier bytes are known to hold no line feed, so the search starts at the newly added ones.
    const auto lf = line.find('\n', before);
    if (lf != std::string::npos) {
      // Headers that came in the same chunk are cut off; they play no part in the result.
      line.resize(lf + 1);
      return LineStatus::Line;
    }
    if (line.size() >= kRedirectLineLimit) return LineStatus::Line;
  }
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The second white-space-separated word of the line.
std::string_view request_target(std::string_view line) {
  // For "GET /?code=abc HTTP/1.1" the first word is the method and the second, "/?code=abc", is
  // returned. A line with fewer than two words gives an empty view. The view points into the
  // caller's line, which must outlive it.
  int word = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    if (i >= line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    if (++word == 2) return line.substr(start, i - start);
  }
  return {};
}

struct RedirectValues {
  std::optional<std::string> wanted;
  std::optional<std::string> state;
  std::optional<std::string> error;
};

// Splits the query at each '&' and each piece at its first '=', so "state=a=b" has the value
// "a=b". Pieces without '=' are skipped, names are compared undecoded, and a repeated name
// overwrites the earlier value. A target without '?' leaves all fields unset, which the wait
// answers with 404.
RedirectValues parse_redirect(std::string_view line, std::string_view wanted) {
  RedirectValues out;
  const std::string_view target = request_target(line);
  const auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = target.substr(q + 1);
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view name = piece.substr(0, eq);
      const std::string_view value = piece.substr(eq + 1);
      if (name == wanted) {
        out.wanted = decode_query_value(value);
      } else if (name == "state") {
        out.state = decode_query_value(value);
      } else if (name == "error") {
        out.error = decode_query_value(value);
      }
    }
    // The last piece has no '&' after it. Without this exit, amp + 1 would wrap round to zero and
    // the loop would not advance.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

struct TokenAnswer {
  long status = 0;
  std::string body;
};

// POSTs the form to Google's token endpoint with a 30 s time-out; fails only without an answer.
Result<TokenAnswer> post_token_form(const std::string& url, const std::string& form) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {"Content-Type: application/x-www-form-urlencoded"};
  request.body = form;
  request.total_timeout = kTokenRequestTimeout;
  auto sent = http::send(request);
  if (!sent) {
    if (sent.error().kind == http::Failure::Kind::kNoHandle) return fail("could not create an HTTP handle");
    return fail(fmt::format("{}: {}", url, sent.error().detail));
  }
  return TokenAnswer{sent->status, std::move(sent->body)};
}

}  // namespace

// ---- the wait

Result<std::string> wait_for_redirect(LoopbackListener& listener, std::string_view wanted,
                                      const std::optional<std::string>& expected_state,
                                      std::chrono::milliseconds wait, const livecore::Clock& clock) {
  // Fixes the deadline once, so that stray connections cannot extend the wait.
  return wait_for_redirect(listener, wanted, expected_state, clock.now() + wait, clock);
}

Result<std::string> wait_for_redirect(LoopbackListener& listener, std::string_view wanted,
                                      const std::optional<std::string>& expected_state,
                                      livecore::Clock::time_point deadline, const livecore::Clock& clock) {
  // A connection can vanish between poll and accept4, and poll can time out with none.
  // Non-blocking mode makes accept4 return at once in both cases, so the deadline is still
  // checked.
  if (!set_nonblocking(listener.fd(), true)) return fail(system_error(errno));
  std::string line;
  while (true) {
    if (clock.now() >= deadline) return fail(std::string(kTimedOut));

    pollfd p{listener.fd(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(kPollSlice.count()));
    // Decides the outcome by itself, which is why the result of poll is not looked at: "nothing
    // there" shows up as EAGAIN and starts the next round.
    const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return fail(fmt::format("local redirect listener failed: {}", system_error(errno).message));
    }
    // Owns the descriptor from here on, so every return and continue below closes it.
    Connection conn(fd);
    if (!set_nonblocking(fd, true)) return fail(system_error(errno));

    const LineStatus status = read_request_line(fd, deadline, clock, line);
    if (status == LineStatus::DeadlinePassed) {
      conn.close();
      return fail(std::string(kTimedOut));
    }
    // A line that cannot be read or is not UTF-8 is closed without an answer.
    if (status == LineStatus::Unreadable || !encoding::text::is_valid_utf8(line)) continue;

    const RedirectValues values = parse_redirect(line, wanted);
    prepare_for_answer(fd);
    // An error takes precedence over a wanted value in the same request. The page is written and
    // the connection closed before returning, so the browser has its answer before the flow
    // carries on.
    if (values.error) {
      write_result_page(fd, sign_in_failed_page());
      conn.close();
      if (*values.error == "access_denied" || *values.error == "user_cancelled_authorize") {
        return fail("sign-in was cancelled in the browser");
      }
      // The text comes from the request, so it is quoted before it goes into a message.
      return fail(fmt::format("the sign-in provider returned an error: {}", encoding::text::quote(*values.error)));
    }
    if (values.wanted) {
      // When a state is expected, a missing one is treated like a different one. Either ends the
      // wait with a failure.
      if (!expected_state || (values.state && *values.state == *expected_state)) {
        write_result_page(fd, signed_in_page());
        conn.close();
        return *values.wanted;
      }
      write_result_page(fd, sign_in_failed_page());
      conn.close();
      return fail("the redirect did not match this sign-in attempt");
    }
    // Browsers also ask for things such as a favicon; those requests land here and must not end
    // the attempt. The connection closes at the end of this round.
    send_all(fd, kNotFoundAnswer);
  }
}

// ---- flows

Result<void> open_browser(platform::UrlOpener& opener, std::string_view url) { return opener.open_url(url); }

Result<std::string> google_sign_in(const BrowserSignInContext& ctx, std::string_view client_id,
                                   std::string_view client_secret, std::chrono::milliseconds wait) {
  if (client_id.empty() || client_secret.empty()) return fail("google sign-in is not configured in this build");
  auto listener = LoopbackListener::bind();
  if (!listener) return fail(listener.error().context("could not open a local port for the Google redirect"));
  auto port = listener->port();
  if (!port) return fail(port.error());

  // Used twice: in the authorization address and again in the token form. OAuth requires the two
  // to be identical, so both are built from this one string.
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}", *port);
  // The verifier stays in this process until the token request; the browser's address carries just
  // its challenge. Sending the verifier later shows that both requests come from the same attempt.
  const std::string verifier = pkce_random_token();
  const std::string challenge = pkce_challenge(verifier);
  const std::string state = pkce_random_token();

  const std::string auth_url = ctx.google.authorization + "?response_type=code&client_id=" +
                               percent_encode(client_id) + "&redirect_uri=" + percent_encode(redirect_uri) +
                               "&scope=" + percent_encode("openid email profile") +
                               "&code_challenge=" + percent_encode(challenge) +
                               "&code_challenge_method=S256&state=" + percent_encode(state) +
                               "&prompt=select_account";
  const auto deadline = ctx.clock.now() + wait;
  if (auto opened = open_browser(ctx.opener, auth_url); !opened) {
    return fail(opened.error().context("could not open your browser"));
  }
  auto code = wait_for_redirect(*listener, "code", state, deadline, ctx.clock);
  // Closed before the result is examined, so the port is released on success and failure alike,
  // and before the token request, which can take up to 30 seconds.
  listener->close();
  if (!code) return fail(code.error());

  const std::string form = "code=" + form_encode(*code) + "&client_id=" + form_encode(client_id) +
                           "&client_secret=" + form_encode(client_secret) +
                           "&redirect_uri=" + form_encode(redirect_uri) +
                           "&grant_type=authorization_code&code_verifier=" + form_encode(verifier);
  auto answer = post_token_form(ctx.google.token, form);
  if (!answer) return fail(fmt::format("could not reach Google to finish signing in: {}", answer.error().message));
  if (answer->status >= 400) {
    return fail(fmt::format("Google rejected the sign-in (http {}): {}", answer->status,
                            body_excerpt(answer->body, 160)));
  }
  const auto parsed = json::parse(answer->body);
  if (!parsed) return fail("Google's token response was not JSON");
  const auto& json = *parsed;
  std::string id_token;
  // An answer that is not an object, or whose id_token is missing, not a string or only white
  // space, leaves id_token empty and ends in the same failure below.
  if (json.is_object()) {
    const auto it = json.find("id_token");
    if (it != json.end() && it->is_string()) {
      id_token = std::string(encoding::text::trim_white_space(it->get_ref<const std::string&>()));
    }
  }
  if (id_token.empty()) return fail("Google did not return an id_token");
  return id_token;
}

Result<std::string> browser_handoff(const BrowserSignInContext& ctx, std::string_view service_base,
                                    std::chrono::milliseconds wait) {
  auto listener = LoopbackListener::bind();
  if (!listener) return fail(listener.error().context("could not open a local port for the Apple redirect"));
  auto port = listener->port();
  if (!port) return fail(port.error());
  while (!service_base.empty() && service_base.back() == '/') service_base.remove_suffix(1);
  // The service learns the port from this address, so the listener must be bound already. Trailing
  // slashes were removed from the base to avoid a double slash before "auth".
  const std::string url =
      fmt::format("{}/auth/apple/start?port={}", service_base, percent_encode(std::to_string(*port)));
  const auto deadline = ctx.clock.now() + wait;
  if (auto opened = open_browser(ctx.opener, url); !opened) {
    return fail(opened.error().context("could not open your browser"));
  }
  auto handoff = wait_for_redirect(*listener, "handoff", std::nullopt, deadline, ctx.clock);
  listener->close();
  return handoff;
}

// ---- pages

void write_result_page(int connection_fd, std::string_view html) {
  // Content-Length counts bytes, which is what html.size() gives, also for text outside ASCII.
  const std::string head = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      html.size());
  send_all(connection_fd, head);
  send_all(connection_fd, html);
}

// ---- PKCE

std::string pkce_random_token() {
  std::array<unsigned char, 32> bytes{};
  // The buffer starts as zeros, so carrying on after a failure could yield a predictable token;
  // the process stops instead. On success, ten groups of 3 bytes give 40 characters and the last 2
  // bytes give 3, hence 43.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();  // no secure randomness
  return encoding::base64url_encode_unpadded(bytes);
}

std::string pkce_challenge(std::string_view verifier) {
  // The hash covers the verifier's text as sent, not the 32 random bytes behind it, because the
  // token endpoint recomputes it from that text.
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return encoding::base64url_encode_unpadded(digest);
}

}  // namespace orvek::api
