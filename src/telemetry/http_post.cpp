#include "src/telemetry/http_post.hpp"

#include "src/telemetry/text.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

namespace orvek::telemetry {
namespace {

size_t discard_body(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

PostOutcome http_post(const std::string& url, std::string_view body, const std::vector<std::string>& headers,
                      std::chrono::milliseconds timeout) {
  init_curl_once();
  PostOutcome out;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    out.error = fmt::format("POST {}: could not create an HTTP client", url);
    return out;
  }
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "orvek-desktop");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    out.error = fmt::format("POST {}: {}", url, errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc));
  } else {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
    if (out.status >= 400) out.error = fmt::format("POST {}: HTTP status {}", url, out.status);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return out;
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return {};
  const std::string_view s(v);
  if (text::decode_lossy(s) != s) return {};
  return std::string(s);
}

}  // namespace orvek::telemetry
