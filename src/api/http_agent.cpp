#include "src/api/http_agent.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <mutex>

namespace orvek::api {

namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Watches the transfer and stops it when sending stalls longer than the write time-out or no answer byte
// arrives for longer than the read time-out.
struct Progress {
  const HttpAgentSettings* settings = nullptr;
  curl_off_t body_size = 0;
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_ul = 0;
  curl_off_t last_dl = 0;
  bool sent = false;
  std::string reason;
};

int on_progress(void* p, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t /*ultotal*/, curl_off_t ulnow) {
  auto* pr = static_cast<Progress*>(p);
  const auto now = Clock::now();
  if (ulnow != pr->last_ul || dlnow != pr->last_dl) {
    pr->last_ul = ulnow;
    pr->last_dl = dlnow;
    pr->last_activity = now;
  }
  const bool sending = pr->body_size > 0 && ulnow < pr->body_size && dlnow == 0;
  if (!sending && !pr->sent) {
    pr->sent = true;
    pr->last_activity = now;
  }
  const auto idle = now - pr->last_activity;
  if (sending && idle > pr->settings->write_timeout) {
    pr->reason = "timed out sending the request";
    return 1;
  }
  if (!sending && idle > pr->settings->read_timeout) {
    pr->reason = "timed out reading the response";
    return 1;
  }
  return 0;
}

size_t on_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Watches the status line of every answer. libcurl would re-send a PUT or DELETE answered with 301, 302 or 303
// to the new address under its own method but without its body; as a GET (what those codes ask of a POST) its
// answer would read as a write that succeeded. Such a write is stopped instead, and only 307 and 308, which keep
// method and body, are followed.
struct RedirectGuard {
  bool guarded = false;  // the method is neither GET, HEAD nor POST
  long refused = 0;      // the status that stopped the transfer
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* guard = static_cast<RedirectGuard*>(user);
  const std::string_view line(data, size * n);
  if (guard->guarded && line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    const std::string_view code = space == std::string_view::npos ? std::string_view() : line.substr(space + 1, 3);
    if (code == "301" || code == "302" || code == "303") {
      guard->refused = (code[2] - '0') + 300;
      return 0;
    }
  }
  return size * n;
}

}  // namespace

// Idle easy handles (each keeps its live connections, so connections are reused) and a share object for the
// name-lookup and TLS-session caches.
struct HttpAgent::Shared {
  std::mutex mu;
  std::vector<CURL*> idle;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* self) {
      static_cast<Shared*>(self)->locks[data].lock();
    });
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* self) {
      static_cast<Shared*>(self)->locks[data].unlock();
    });
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    curl_share_cleanup(share);
  }

  CURL* take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* h) {
    std::lock_guard lock(mu);
    idle.push_back(h);
  }
};

HttpAgent::HttpAgent(HttpAgentSettings settings) : settings_(settings) {
  global_init();
  shared_ = std::make_unique<Shared>();
}

HttpAgent::~HttpAgent() = default;

std::shared_ptr<HttpAgent> HttpAgent::shared() {
  static std::shared_ptr<HttpAgent> agent = std::make_shared<HttpAgent>();
  return agent;
}

livecore::Result<HttpResponse> HttpAgent::send(const HttpRequest& request) {
  CURL* h = shared_->take();
  if (h == nullptr) return livecore::fail(fmt::format("{}: cannot create a transfer", request.url));

  HttpResponse response;
  Progress progress;
  progress.settings = &settings_;
  progress.body_size = request.body ? static_cast<curl_off_t>(request.body->size()) : 0;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, fmt::format("{}: {}", name, value).c_str());
  }
  headers = curl_slist_append(headers, "Expect:");  // send bodies at once, without waiting for "100 Continue"

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, settings_.max_redirects);
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);  // no Authorization to another host after a redirect
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &progress);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  RedirectGuard guard{request.method != "GET" && request.method != "HEAD" && request.method != "POST"};
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &guard);

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  } else if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }

  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headers);

  if (rc != CURLE_OK) {
    std::string why;
    if (guard.refused != 0) {
      why = fmt::format("redirect {} not followed: a {} is re-sent only after 307 or 308", guard.refused, request.method);
    } else if (rc == CURLE_ABORTED_BY_CALLBACK && !progress.reason.empty()) {
      why = progress.reason;
    } else if (errbuf[0] != '\0') {
      why = errbuf;
    } else {
      why = curl_easy_strerror(rc);
    }
    shared_->give_back(h);
    return livecore::fail(fmt::format("{}: {}", request.url, why));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  response.status = status;
  response.url = effective != nullptr ? effective : request.url;
  shared_->give_back(h);
  return response;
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
