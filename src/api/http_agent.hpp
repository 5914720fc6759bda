#pragma once
// The HTTP agent of the service client: the HTTP layer with one shared connection cache, fixed time-outs and a redirect
// limit. Redirects never carry an "Authorization" header to another host. A PUT or DELETE answered with 301, 302 or
// 303 is not followed but fails ("redirect 301 not followed: a PUT is re-sent only after 307 or 308"); 307 and 308
// keep method and body and are followed. No User-Agent of its own.
//
// A request that gets any answer succeeds with its status and body (error statuses included); only a request
// without a whole answer (name lookup, connection, TLS, time-out, too many redirects, an answer past the size cap,
// one that stopped coming or one not over by the deadline) fails, with a description that starts with the address:
// "http://127.0.0.1:9/me: Failed to connect to 127.0.0.1 port 9 ...",
// "http://host/presets: the answer is larger than 33554432 bytes",
// "http://host/byok/keys: the answer brought fewer than 300 bytes in 30 s",
// "http://host/me: Operation timed out after 120001 milliseconds with 1440 bytes received".

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "livecore/error.hpp"
#include "src/http/http_client.hpp"

namespace orvek::api {

struct HttpAgentSettings {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds read_timeout{120'000};  // longest wait for answer bytes once the request is sent
  std::chrono::milliseconds write_timeout{60'000};  // longest stall while sending the request body
  long max_redirects = 5;
  std::size_t max_answer_bytes = 32 * 1024 * 1024;  // far above any real answer
  // An answer whose body has begun must keep coming: at least 300 bytes in every 30 s.
  http::AnswerProgress answer_progress{300, std::chrono::seconds(30)};
  // The whole request, from its start to the answer's last byte, ends by this deadline, which a request body
  // lengthens by the time it takes at `deadline_upload_rate` bytes a second (a document of 20 MiB: 320 s more).
  std::chrono::milliseconds deadline{120'000};
  std::size_t deadline_upload_rate = 64 * 1024;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", "PUT", "DELETE"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent as is; nothing sent when absent
};

struct HttpResponse {
  long status = 0;    // after redirects
  std::string body;   // raw bytes
  std::string url;    // the address that answered last
};

class HttpAgent {
 public:
  explicit HttpAgent(HttpAgentSettings settings = {});
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  // Blocking; safe to call from several threads at once.
  livecore::Result<HttpResponse> send(const HttpRequest& request);

  [[nodiscard]] const HttpAgentSettings& settings() const { return settings_; }

  // The process-wide agent of the service client, built on first use and kept until the process ends.
  static std::shared_ptr<HttpAgent> shared();

 private:
  HttpAgentSettings settings_;
  std::unique_ptr<http::ConnectionPool> pool_;
};

// The agent's description of an answer with an error status: "{url}: status code {status}".
std::string status_failure(std::string_view url, long status);

// The first `max_chars` characters (not bytes) of a body read as UTF-8 text; a body that is not valid UTF-8
// counts as empty.
std::string body_excerpt(std::string_view body, std::size_t max_chars);

}  // namespace orvek::api
