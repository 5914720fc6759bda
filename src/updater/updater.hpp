#pragma once
// The updater: release-manifest check, package download with progress, and the package's minisign
// signature checked against the configured public key. A package that fails the check is deleted.

#include "livecore/error.hpp"
#include "src/updater/manifest.hpp"
#include "src/updater/update_info.hpp"
#include "src/updater/version.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvek::updater {

// The error kind of a check in which every endpoint answered with a non-success status.
inline constexpr std::string_view kReleaseNotFound = "release_not_found";

// The largest release manifest read: 1 MiB.
inline constexpr std::size_t kMaxManifestBytes = 1u << 20;
// The largest package downloaded by default: 512 MiB (the build setting ORVEK_UPDATE_MAX_PACKAGE_BYTES of
// `default_updater_config`).
inline constexpr std::uint64_t kDefaultMaxPackageBytes = 512ull << 20;

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of the minisign public-key file
  std::string current_version;
  std::string target;
  std::string arch;
  std::string bundle_type;
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::seconds stall_timeout{30};  // a download that receives nothing for this long fails
  std::uint64_t max_package_bytes = kDefaultMaxPackageBytes;  // a longer package download is aborted
};

// The configuration this build carries (endpoint and public key are build settings).
UpdaterConfig default_updater_config(std::string current_version);

struct Update {
  std::string version;  // as the manifest gives it, leading "v" removed
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string target;  // the platform key the package was taken from
  std::string download_url;
  std::string signature;
};

class Updater {
 public:
  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}

  // A newer release, nothing, or a failure (kind kReleaseNotFound when every endpoint answered with a
  // non-success status).
  [[nodiscard]] livecore::Result<std::optional<Update>> check() const;

  // Downloads the package to `destination`, calling `on_chunk(length, announced total)` per received chunk and
  // `on_finish()` once, then verifies its signature. A package that does not verify is deleted.
  using ChunkFn = std::function<void(std::size_t, std::optional<std::uint64_t>)>;
  [[nodiscard]] livecore::Result<std::filesystem::path> download(const Update& update,
                                                                 const std::filesystem::path& destination,
                                                                 const ChunkFn& on_chunk,
                                                                 const std::function<void()>& on_finish) const;

  // The endpoint with its placeholders replaced.
  [[nodiscard]] std::string endpoint_url(const std::string& endpoint) const;

  [[nodiscard]] const UpdaterConfig& config() const { return config_; }

 private:
  UpdaterConfig config_;
};

// The body of the command `check_update`: the JSON text of an UpdateInfo, or the check's error.
livecore::Result<std::string> check_update(const Updater& updater);

}  // namespace orvek::updater
