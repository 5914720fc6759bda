#pragma once
// The one HTTP client of the system, over libcurl.
//
// Every request speaks http or https only, also after a redirect; a redirect never carries an "Authorization"
// header to another host. A PUT or DELETE (any method but GET, HEAD and POST) answered with 301, 302 or 303 is
// not followed but refused: libcurl would re-send it to the new address without its body. 307 and 308 keep
// method and body and are followed. Time-outs, caps and the stall limit are set per request; a zero leaves
// the limit off.
//
// A failure describes only what happened (`Failure`); each caller words its own message around it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvek::http {

// Takes the whole of a response body that is not collected in memory.
class Sink {
 public:
  virtual ~Sink() = default;
  // The headers of the final answer are complete: a status below 400 that is not a redirect being followed.
  // Called at most once, before the first `write`; false stops the transfer.
  virtual bool begin(long status, std::optional<std::uint64_t> content_length) = 0;
  // One piece of the final answer's body; false stops the transfer.
  virtual bool write(std::string_view chunk) = 0;
};

// A transfer whose data rate stays below `bytes_per_second` for `window` ends as a failure.
struct StallLimit {
  long bytes_per_second = 0;
  std::chrono::seconds window{0};
};

// Once the answer's body has begun, every `window` must bring at least `bytes` of it; an answer that falls behind
// ends as a failure (kind kTimedOut). The wait for the body's first byte, headers or not, is the answer time-out's
// alone.
struct AnswerProgress {
  std::size_t bytes = 0;
  std::chrono::milliseconds window{0};
};

struct Request {
  std::string method = "GET";  // "GET", "POST", "PUT", "DELETE", ...
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines
  std::optional<std::string_view> body;  // sent as is; a POST without one sends an empty body
  std::string user_agent;                // none when empty

  long max_redirects = 0;                         // 0 follows none
  std::chrono::milliseconds connect_timeout{0};   // 0: libcurl's default
  std::chrono::milliseconds total_timeout{0};     // the whole transfer
  std::chrono::milliseconds send_timeout{0};      // longest stall while sending the request body
  std::chrono::milliseconds answer_timeout{0};    // longest wait for answer bytes once the request is sent
  StallLimit stall;
  AnswerProgress answer_progress;                 // off while `window` is 0
  std::size_t max_body_bytes = std::numeric_limits<std::size_t>::max();  // of a body collected in memory
  bool fresh_connection = false;  // a new connection, closed afterwards
  bool fail_on_error_status = false;  // an answer of 400 or more fails (kind kTransfer) instead of succeeding
  long buffer_bytes = 0;              // receive buffer; 0: libcurl's default
  bool send_expect_continue = true;   // false sends bodies at once, without waiting for "100 Continue"
};

struct Response {
  long status = 0;    // of the last answer
  std::string body;   // empty when a sink took it
  std::string url;    // the address that answered last
};

struct Failure {
  enum class Kind {
    kNoHandle,         // no transfer could be created
    kTransfer,         // no usable answer: name lookup, connection, TLS, protocol, time-out, stall, status
    kTimedOut,         // the send or answer time-out of the request ran out
    kRedirectRefused,  // a PUT or DELETE answered with 301, 302 or 303
    kTooLarge,         // the body collected in memory passed `max_body_bytes`
    kSinkStopped,      // the sink refused the body; it knows why
  };
  Kind kind = Kind::kTransfer;
  std::string detail;  // libcurl's description, or ours ("timed out reading the response")
  long status = 0;     // the refused redirect status, or the last status seen
};

template <typename T>
using Outcome = std::expected<T, Failure>;

// Keeps finished transfers with their live connections, and shares name lookups and TLS sessions between
// requests, so one client's requests reuse connections. Safe to use from several threads at once.
class ConnectionPool {
 public:
  ConnectionPool();
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  struct State;

 private:
  friend Outcome<Response> send(const Request&, Sink*, ConnectionPool*);
  std::unique_ptr<State> state_;
};

// Blocking. Without a sink the body is collected into the response. Without a pool the transfer has its own
// handle and connection cache, dropped afterwards.
Outcome<Response> send(const Request& request, Sink* sink = nullptr, ConnectionPool* pool = nullptr);

// Initialises libcurl once for the process; `send` calls it, callers never need to.
void global_init();

}  // namespace orvek::http
