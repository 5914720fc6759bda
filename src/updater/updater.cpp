/*
 * Finds a newer release and fetches its package. check() asks the configured endpoints in order
 * until one yields a manifest, compares versions and picks the package for this platform; the
 * Update it returns is what download() needs to write the file and verify its signature. Both read
 * config_ and keep nothing between calls, so the caller carries the Update from one to the other.
 * Failures come back as values whose message is ready to show.
 */
#include "src/updater/updater.hpp"

#include "livecore/log.hpp"
#include "src/http/file_sink.hpp"
#include "src/http/http_client.hpp"
#include "src/platform/platform_constants.hpp"
#include "src/updater/minisign.hpp"

#include <fmt/format.h>

#include <system_error>

#ifndef ORVEK_UPDATE_ENDPOINT
#define ORVEK_UPDATE_ENDPOINT ""
#endif
#ifndef ORVEK_UPDATE_PUBKEY
#define ORVEK_UPDATE_PUBKEY ""
#endif
#ifndef ORVEK_UPDATE_MAX_PACKAGE_BYTES
// 512 × 1024 × 1024, the same value as kDefaultMaxPackageBytes; the two must change together.
#define ORVEK_UPDATE_MAX_PACKAGE_BYTES 536870912
#endif

namespace orvek::updater {
namespace {

constexpr std::string_view kTarget = "orvek_desktop_lib::updater";

constexpr long kMaxRedirects = 5;
constexpr auto kManifestTimeout = std::chrono::milliseconds(60'000);
constexpr std::string_view kUserAgent = "orvek-desktop-updater";

// Returns the answer whatever its status, leaving that judgement to check(). An error here means
// that no complete answer arrived, and its message names the URL because several endpoints may be
// tried.
livecore::Result<http::Response> http_get_json(const std::string& url, std::chrono::milliseconds connect_timeout) {
  http::Request request;
  request.url = url;
  request.headers = {"Accept: application/json"};
  request.user_agent = kUserAgent;
  request.max_redirects = kMaxRedirects;
  request.connect_timeout = connect_timeout;
  request.total_timeout = kManifestTimeout;
  request.max_body_bytes = kMaxManifestBytes;
  auto sent = http::send(request);
  if (sent) return std::move(*sent);
  switch (sent.error().kind) {
    case http::Failure::Kind::kNoHandle:
      return livecore::fail("update check failed: could not create an HTTP client");
    case http::Failure::Kind::kTooLarge:
      // The text spells out kMaxManifestBytes (1 << 20 bytes), so it has to follow any change of
      // that limit.
      return livecore::fail(fmt::format("update check failed: {}: the release manifest is larger than 1 MiB", url));
    default:
      return livecore::fail(fmt::format("update check failed: {}: {}", url, sent.error().detail));
  }
}

// Precondition: `from` is not empty, or find() would match at every position and the loop would
// not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Steps over the inserted text, so a replacement that itself contains `from` is not replaced
    // again.
    pos += to.size();
  }
}

}  // namespace

UpdaterConfig default_updater_config(std::string current_version) {
  UpdaterConfig c;
  // An empty setting adds no endpoint. With an empty list the loop in check() does not run and the
  // result is the kReleaseNotFound failure.
  if (std::string_view(ORVEK_UPDATE_ENDPOINT).size() > 0) c.endpoints.emplace_back(ORVEK_UPDATE_ENDPOINT);
  c.pubkey = ORVEK_UPDATE_PUBKEY;
  c.max_package_bytes = ORVEK_UPDATE_MAX_PACKAGE_BYTES;
  c.current_version = std::move(current_version);
  c.target = platform::kUpdateTarget;
  c.arch = platform::kUpdateArch;
  c.bundle_type = platform::kUpdateBundleType;
  return c;
}

// Handles each placeholder in two spellings, since %7B and %7D are the percent-encoded braces.
// With target "t" and arch "a", both "/{{target}}/{{arch}}" and its encoded form end in "/t/a".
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
  // Holds the latest transport or parse failure. If the first endpoint is unreachable and the
  // second answers 404, the caller gets the first one's error, not kReleaseNotFound.
  std::optional<livecore::Error> remembered;
  std::optional<ReleaseManifest> manifest;
  for (const auto& endpoint : config_.endpoints) {
    const std::string url = endpoint_url(endpoint);
    auto r = http_get_json(url, config_.connect_timeout);
    if (!r) {
      remembered = r.error();
      continue;
    }
    // A bad status is logged but not remembered. This is what keeps kReleaseNotFound, which
    // update_info_from_check counts as no update, apart from real failures.
    if (r->status < 200 || r->status > 299) {
      livecore::log::error(kTarget, "update endpoint did not respond with a successful status code",
                           {{"status", r->status}});
      continue;
    }
    // 204 is a definite "no update": it ends the check at once, even if an earlier endpoint
    // failed.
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

  // Parsed after the fetch, so an invalid configured version is reported only once some endpoint
  // has given a manifest.
  const auto current = SemVer::parse(config_.current_version);
  if (!current) return livecore::fail(fmt::format("invalid current version: {}", config_.current_version));
  // Strictly newer: an equal version is no update, and neither is one that differs in build
  // metadata alone, such as 1.2.0+5 against 1.2.0.
  if (!(manifest->version > *current)) return std::optional<Update>();

  // Points into `manifest`, which must stay alive and unchanged until the Update below has copied
  // the fields.
  const ReleasePackage* package = nullptr;
  std::string key;
  if (auto it = manifest->platforms.find(""); it != manifest->platforms.end()) {
    package = &it->second;
    key = fmt::format("{}-{}", config_.target, config_.arch);
  } else {
    // The more specific key wins: for target "t", arch "a" and bundle type "b", "t-a-b" is tried
    // before "t-a".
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
  // Filled by position, so the order must match the members of Update.
  return std::optional<Update>(Update{manifest->version.to_string(), config_.current_version, manifest->notes,
                                      manifest->pub_date, key, package->url, package->signature});
}

livecore::Result<std::filesystem::path> Updater::download(const Update& update, const std::filesystem::path& destination,
                                                          const ChunkFn& on_chunk,
                                                          const std::function<void()>& on_finish) const {
  // Removes the partial or refused file and passes the error on. A failure of the removal itself
  // is ignored, so the caller sees the original cause.
  auto discard = [&](livecore::Error e) -> livecore::Result<std::filesystem::path> {
    std::error_code ec;
    std::filesystem::remove(destination, ec);
    return std::unexpected(std::move(e));
  };
  // The key is checked first: without a usable key nothing is downloaded.
  auto key = parse_minisign_public_key(config_.pubkey);
  if (!key) return std::unexpected(key.error());

  {
    http::FileSink sink(destination, config_.max_package_bytes, on_chunk);
    // Returns without discard(): nothing has been written yet, so whatever stands at the
    // destination is left alone.
    if (!sink.is_open()) return livecore::fail(fmt::format("cannot write the update package: {}", destination.string()));
    http::Request request;
    request.url = update.download_url;
    request.user_agent = kUserAgent;
    request.max_redirects = kMaxRedirects;
    request.connect_timeout = config_.connect_timeout;
    // Limits silence rather than setting a total time as the manifest request does, so a slow but
    // steady download can finish.
    request.stall = http::StallLimit{1, config_.stall_timeout};
    auto sent = http::send(request, &sink);
    // The sink's own failures are read before `sent`, so a full disk or an oversized package is
    // named as such even when the transfer reports an error too.
    if (sink.write_failed()) return discard(livecore::Error("cannot write the update package"));
    if (sink.too_large()) {
      return discard(livecore::Error(
          fmt::format("download failed: the package is larger than {} bytes", config_.max_package_bytes)));
    }
    if (!sent) {
      if (sent.error().kind == http::Failure::Kind::kNoHandle) {
        return discard(livecore::Error("download failed: could not create an HTTP client"));
      }
      return discard(livecore::Error(fmt::format("download failed: {}", sent.error().detail)));
    }
    if (sent->status < 200 || sent->status > 299) {
      return discard(livecore::Error(fmt::format("download failed: HTTP status {}", sent->status)));
    }
    // The file must be complete on disk before verify_minisign reads it back, so a failed close
    // counts as a failed write.
    if (!sink.close()) return discard(livecore::Error("cannot write the update package"));
  }
  // Marks the end of the transfer, not success: the signature is still unchecked and the file may
  // yet be deleted.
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
