#include "src/updater/updater.hpp"

#include "livecore/log.hpp"
#include "src/platform/platform_constants.hpp"
#include "src/updater/minisign.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <system_error>

#ifndef ORVEK_UPDATE_ENDPOINT
#define ORVEK_UPDATE_ENDPOINT ""
#endif
#ifndef ORVEK_UPDATE_PUBKEY
#define ORVEK_UPDATE_PUBKEY ""
#endif
#ifndef ORVEK_UPDATE_MAX_PACKAGE_BYTES
#define ORVEK_UPDATE_MAX_PACKAGE_BYTES 536870912
#endif

namespace orvek::updater {
namespace {

constexpr std::string_view kTarget = "orvek_desktop_lib::updater";

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlHandle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CurlHandle() {
    if (curl == nullptr) return;
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "orvek-desktop-updater");
  }
  ~CurlHandle() {
    curl_slist_free_all(headers);
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
  std::string error_text(CURLcode rc) const { return errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc); }
};

struct GetResult {
  long status = 0;
  std::string body;
  bool too_large = false;
};

size_t append_manifest(char* data, size_t size, size_t n, void* out) {
  auto* r = static_cast<GetResult*>(out);
  if (r->body.size() + size * n > kMaxManifestBytes) {
    r->too_large = true;
    return 0;
  }
  r->body.append(data, size * n);
  return size * n;
}

livecore::Result<GetResult> http_get_json(const std::string& url, std::chrono::milliseconds connect_timeout) {
  init_curl_once();
  CurlHandle h;
  if (h.curl == nullptr) return livecore::fail("update check failed: could not create an HTTP client");
  GetResult r;
  h.headers = curl_slist_append(h.headers, "Accept: application/json");
  curl_easy_setopt(h.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, h.headers);
  curl_easy_setopt(h.curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  curl_easy_setopt(h.curl, CURLOPT_TIMEOUT_MS, 60'000L);
  curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, append_manifest);
  curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &r);
  const CURLcode rc = curl_easy_perform(h.curl);
  if (r.too_large) return livecore::fail(fmt::format("update check failed: {}: the release manifest is larger than 1 MiB", url));
  if (rc != CURLE_OK) return livecore::fail(fmt::format("update check failed: {}: {}", url, h.error_text(rc)));
  curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &r.status);
  return r;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

struct DownloadSink {
  std::ofstream* out;
  CURL* curl;
  const Updater::ChunkFn* on_chunk;
  std::uint64_t limit;
  std::uint64_t written = 0;
  bool write_failed = false;
  bool too_large = false;
};

size_t write_chunk(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<DownloadSink*>(user);
  const size_t len = size * n;
  if (len > sink->limit - sink->written) {
    sink->too_large = true;
    return 0;
  }
  sink->written += len;
  sink->out->write(data, static_cast<std::streamsize>(len));
  if (!*sink->out) {
    sink->write_failed = true;
    return 0;
  }
  long status = 0;
  curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 400 && *sink->on_chunk) {
    curl_off_t total = -1;
    curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    (*sink->on_chunk)(len, total >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(total)) : std::nullopt);
  }
  return len;
}

}  // namespace

UpdaterConfig default_updater_config(std::string current_version) {
  UpdaterConfig c;
  if (std::string_view(ORVEK_UPDATE_ENDPOINT).size() > 0) c.endpoints.emplace_back(ORVEK_UPDATE_ENDPOINT);
  c.pubkey = ORVEK_UPDATE_PUBKEY;
  c.max_package_bytes = ORVEK_UPDATE_MAX_PACKAGE_BYTES;
  c.current_version = std::move(current_version);
  c.target = platform::kUpdateTarget;
  c.arch = platform::kUpdateArch;
  c.bundle_type = platform::kUpdateBundleType;
  return c;
}

std::string Updater::endpoint_url(const std::string& endpoint) const {
  std::string url = endpoint;
  replace_all(url, "%7B%7Bcurrent_version%7D%7D", config_.current_version);
  replace_all(url, "%7B%7Btarget%7D%7D", config_.target);
  replace_all(url, "%7B%7Barch%7D%7D", config_.arch);
  replace_all(url, "%7B%7Bbundle_type%7D%7D", config_.bundle_type);
  replace_all(url, "{{current_version}}", config_.current_version);
  replace_all(url, "{{target}}", config_.target);
  replace_all(url, "{{arch}}", config_.arch);
  replace_all(url, "{{bundle_type}}", config_.bundle_type);
  return url;
}

livecore::Result<std::optional<Update>> Updater::check() const {
  std::optional<livecore::Error> remembered;
  std::optional<ReleaseManifest> manifest;
  for (const auto& endpoint : config_.endpoints) {
    const std::string url = endpoint_url(endpoint);
    auto r = http_get_json(url, config_.connect_timeout);
    if (!r) {
      remembered = r.error();
      continue;
    }
    if (r->status < 200 || r->status > 299) {
      livecore::log::error(kTarget, "update endpoint did not respond with a successful status code",
                           {{"status", r->status}});
      continue;
    }
    if (r->status == 204) {
      livecore::log::debug(kTarget, "update endpoint returned 204 No Content");
      return std::optional<Update>();
    }
    auto parsed = parse_release_manifest(r->body);
    if (!parsed) {
      livecore::log::error(kTarget, fmt::format("failed to deserialize update response: {}", parsed.error().message));
      remembered = parsed.error();
      continue;
    }
    remembered.reset();
    manifest = std::move(*parsed);
    break;
  }
  if (!manifest) {
    if (remembered) return std::unexpected(*remembered);
    return std::unexpected(livecore::Error("Could not fetch a valid release JSON from the remote", std::string(kReleaseNotFound)));
  }

  const auto current = SemVer::parse(config_.current_version);
  if (!current) return livecore::fail(fmt::format("invalid current version: {}", config_.current_version));
  if (!(manifest->version > *current)) return std::optional<Update>();

  const ReleasePackage* package = nullptr;
  std::string key;
  if (auto it = manifest->platforms.find(""); it != manifest->platforms.end()) {
    package = &it->second;
    key = fmt::format("{}-{}", config_.target, config_.arch);
  } else {
    for (const std::string& candidate : {fmt::format("{}-{}-{}", config_.target, config_.arch, config_.bundle_type),
                                         fmt::format("{}-{}", config_.target, config_.arch)}) {
      if (auto it2 = manifest->platforms.find(candidate); it2 != manifest->platforms.end()) {
        package = &it2->second;
        key = candidate;
        break;
      }
    }
  }
  if (package == nullptr) {
    return livecore::fail(fmt::format("the platform `{}-{}` was not found on the response `platforms` object",
                                      config_.target, config_.arch));
  }
  return std::optional<Update>(Update{manifest->version.to_string(), config_.current_version, manifest->notes,
                                      manifest->pub_date, key, package->url, package->signature});
}

livecore::Result<std::filesystem::path> Updater::download(const Update& update, const std::filesystem::path& destination,
                                                          const ChunkFn& on_chunk,
                                                          const std::function<void()>& on_finish) const {
  init_curl_once();
  auto discard = [&](livecore::Error e) -> livecore::Result<std::filesystem::path> {
    std::error_code ec;
    std::filesystem::remove(destination, ec);
    return std::unexpected(std::move(e));
  };
  // The key is checked first: without a usable key nothing is downloaded.
  auto key = parse_minisign_public_key(config_.pubkey);
  if (!key) return std::unexpected(key.error());

  {
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    if (!out) return livecore::fail(fmt::format("cannot write the update package: {}", destination.string()));
    CurlHandle h;
    if (h.curl == nullptr) return discard(livecore::Error("download failed: could not create an HTTP client"));
    DownloadSink sink{&out, h.curl, &on_chunk, config_.max_package_bytes};
    curl_easy_setopt(h.curl, CURLOPT_URL, update.download_url.c_str());
    curl_easy_setopt(h.curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.connect_timeout.count()));
    curl_easy_setopt(h.curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h.curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(config_.stall_timeout.count()));
    curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, write_chunk);
    curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &sink);
    const CURLcode rc = curl_easy_perform(h.curl);
    if (sink.write_failed) return discard(livecore::Error("cannot write the update package"));
    if (sink.too_large) {
      return discard(livecore::Error(
          fmt::format("download failed: the package is larger than {} bytes", config_.max_package_bytes)));
    }
    if (rc != CURLE_OK) return discard(livecore::Error(fmt::format("download failed: {}", h.error_text(rc))));
    long status = 0;
    curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return discard(livecore::Error(fmt::format("download failed: HTTP status {}", status)));
    out.close();
    if (!out) return discard(livecore::Error("cannot write the update package"));
  }
  if (on_finish) on_finish();

  auto verified = verify_minisign(*key, update.signature, destination);
  if (!verified) return discard(verified.error());
  // The signature binds the package to its release: an older genuine package is refused under a newer number.
  if (!comment_names_version(*verified, update.version)) {
    return discard(livecore::Error(
        fmt::format("signature verification failed: the package is not signed for version {}", update.version)));
  }
  return destination;
}

livecore::Result<std::string> check_update(const Updater& updater) {
  auto info = update_info_from_check(updater.check());
  if (!info) return std::unexpected(info.error());
  return serialize_update_info(std::move(*info));
}

}  // namespace orvek::updater
