/*
 * Turns a request and the agent's settings into one call of the lower HTTP layer, then turns the
 * outcome into a response or a one-line error. The sends of one agent share its connection pool,
 * while everything else about a request is built locally for each call. Callers must look at the
 * status themselves, because an error status still arrives as a response.
 */
#include "src/api/http_agent.hpp"

#include <fmt/format.h>

#include "src/encoding/text.hpp"


namespace orvek::api {

HttpAgent::HttpAgent(HttpAgentSettings settings)
    : settings_(settings), pool_(std::make_unique<http::ConnectionPool>()) {}

HttpAgent::~HttpAgent() = default;

std::shared_ptr<HttpAgent> HttpAgent::shared() {
  // The language guarantees that this runs once even when several threads arrive together.
  static std::shared_ptr<HttpAgent> agent = std::make_shared<HttpAgent>();
  return agent;
}

livecore::Result<HttpResponse> HttpAgent::send(const HttpRequest& request) {
  http::Request r;
  r.method = request.method;
  r.url = request.url;
  for (const auto& [name, value] : request.headers) r.headers.push_back(fmt::format("{}: {}", name, value));
  r.headers.emplace_back("Expect:");  // send bodies at once, without waiting for "100 Continue"
  if (request.body) r.body = *request.body;
  r.max_redirects = settings_.max_redirects;
  r.connect_timeout = settings_.connect_timeout;
  r.send_timeout = settings_.write_timeout;
  r.answer_timeout = settings_.read_timeout;
  r.answer_progress = settings_.answer_progress;
  r.max_body_bytes = settings_.max_answer_bytes;
  r.total_timeout = settings_.deadline;
  if (request.body && settings_.deadline_upload_rate > 0) {
    // Multiplying before dividing keeps fractions of a second: at 65,536 bytes a second, 32 KiB
    // adds 500 ms and 1 MiB adds 16,000 ms. A rate of 0 skips the extension and so the division.
    r.total_timeout += std::chrono::milliseconds(request.body->size() * 1000 / settings_.deadline_upload_rate);
  }

  auto sent = http::send(r, nullptr, pool_.get());
  if (!sent) {
    const http::Failure& f = sent.error();
    const std::string url = encoding::text::quote(request.url);  // its path may hold ids a page sent
    // The named kinds get their text here from the settings and the request; the others pass on
    // the detail of the HTTP layer.
    switch (f.kind) {
      case http::Failure::Kind::kNoHandle:
        return livecore::fail(fmt::format("{}: cannot create a transfer", url));
      case http::Failure::Kind::kTooLarge:
        return livecore::fail(
            fmt::format("{}: the answer is larger than {} bytes", url, settings_.max_answer_bytes));
      case http::Failure::Kind::kRedirectRefused:
        return livecore::fail(fmt::format("{}: redirect {} not followed: a {} is re-sent only after 307 or 308",
                                          url, f.status, request.method));
      default:
        return livecore::fail(fmt::format("{}: {}", url, f.detail));
    }
  }
  return HttpResponse{sent->status, std::move(sent->body), std::move(sent->url)};
}

std::string status_failure(std::string_view url, long status) {
  return fmt::format("{}: status code {}", encoding::text::quote(url), status);
}

std::string body_excerpt(std::string_view body, std::size_t max_chars) {
  // The whole body is checked before it is cut, so a bad byte beyond the excerpt empties it too.
  if (!encoding::text::is_valid_utf8(body)) return {};
  return encoding::text::quote(body, max_chars);
}

}  // namespace orvek::api
