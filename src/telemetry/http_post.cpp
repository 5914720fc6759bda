/*
 * Sends one POST through the HTTP layer and folds its result into a PostOutcome, where a non-empty
 * error marks failure; it also reads environment variables as checked text.
 */
#include "src/telemetry/http_post.hpp"

#include "src/encoding/text.hpp"
#include "src/http/http_client.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace orvek::telemetry {
namespace {

// The answer's body is never read.
struct DiscardBody : http::Sink {
  bool begin(long, std::optional<std::uint64_t>) override { return true; }
  bool write(std::string_view) override { return true; }
};

}  // namespace

PostOutcome http_post(const std::string& url, std::string_view body, const std::vector<std::string>& headers,
                      std::chrono::milliseconds timeout) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = headers;
  request.body = body;
  request.user_agent = "orvek-desktop";
  request.total_timeout = timeout;
  request.fresh_connection = true;
  PostOutcome out;
  DiscardBody discard;
  auto sent = http::send(request, &discard);
  if (!sent) {
    out.error = sent.error().kind == http::Failure::Kind::kNoHandle
                    ? fmt::format("POST {}: could not create an HTTP client", url)
                    : fmt::format("POST {}: {}", url, sent.error().detail);
    // The status stays 0 here, which tells a request without a response from one the server
    // refused.
    return out;
  }
  out.status = sent->status;
  // The status is kept beside the error. Anything below 400 counts as success, so a 302 does too.
  if (out.status >= 400) out.error = fmt::format("POST {}: HTTP status {}", url, out.status);
  return out;
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  // A string_view must not be built from a null pointer, so an unset variable returns first.
  if (v == nullptr) return {};
  const std::string_view s(v);
  if (!encoding::text::is_valid_utf8(s)) return {};
  return std::string(s);
}

}  // namespace orvek::telemetry
