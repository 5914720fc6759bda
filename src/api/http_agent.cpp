#include "src/api/http_agent.hpp"

#include <fmt/format.h>


namespace orvek::api {

HttpAgent::HttpAgent(HttpAgentSettings settings)
    : settings_(settings), pool_(std::make_unique<http::ConnectionPool>()) {}

HttpAgent::~HttpAgent() = default;

std::shared_ptr<HttpAgent> HttpAgent::shared() {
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

  auto sent = http::send(r, nullptr, pool_.get());
  if (!sent) {
    const http::Failure& f = sent.error();
    switch (f.kind) {
      case http::Failure::Kind::kNoHandle:
        return livecore::fail(fmt::format("{}: cannot create a transfer", request.url));
      case http::Failure::Kind::kRedirectRefused:
        return livecore::fail(fmt::format("{}: redirect {} not followed: a {} is re-sent only after 307 or 308",
                                          request.url, f.status, request.method));
      default:
        return livecore::fail(fmt::format("{}: {}", request.url, f.detail));
    }
  }
  return HttpResponse{sent->status, std::move(sent->body), std::move(sent->url)};
}

std::string status_failure(std::string_view url, long status) { return fmt::format("{}: status code {}", url, status); }

std::string body_excerpt(std::string_view body, std::size_t max_chars) {
  // Validate UTF-8 while counting characters; the cut falls on a character boundary.
  std::size_t i = 0, chars = 0, cut = std::string_view::npos;
  while (i < body.size()) {
    if (chars == max_chars && cut == std::string_view::npos) cut = i;
    const auto c = static_cast<unsigned char>(body[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      len = 1, cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return {};
    }
    if (i + len > body.size()) return {};
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(body[i + k]);
      if ((cc & 0xC0) != 0x80) return {};
      cp = (cp << 6) | (cc & 0x3F);
    }
    const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    i += len;
    ++chars;
  }
  return std::string(body.substr(0, cut));
}

}  // namespace orvek::api
