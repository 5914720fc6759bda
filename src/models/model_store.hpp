#pragma once
// The on-device speech models: where their files live, the model list, the streamed download with size and
// SHA-256 checks and progress events, and deletion.
//
// One `ModelStore` serves the whole application; its set of downloads in progress is shared by every caller.
// Each download runs on its own thread "orvek-model-{id}" and reports through the page event "model_download".

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "livecore/clock.hpp"
#include "livecore/error.hpp"
#include "src/models/catalog.hpp"
#include "src/models/records.hpp"
#include "src/platform/event_broadcast.hpp"
#include "src/platform/path_service.hpp"

namespace orvek::models {

inline constexpr std::string_view kModelsLogTarget = "orvek_desktop_lib::models";
inline constexpr std::string_view kModelDownloadEvent = "model_download";

// A transfer that receives fewer than `bytes_per_second` for `window` is aborted as a read failure.
struct StallLimit {
  long bytes_per_second = 1;
  std::chrono::seconds window{60};
};

struct ModelStoreConfig {
  std::shared_ptr<const platform::PathService> paths;
  std::shared_ptr<platform::EventBroadcaster> events;
  std::string base_url{default_model_host()};  // files are fetched from "{base_url}/{file}"
  std::vector<CatalogEntry> catalog{model_catalog().begin(), model_catalog().end()};
  std::shared_ptr<const livecore::Clock> clock = livecore::system_clock();  // paces the progress events
  StallLimit stall;
};

class ModelStore : public std::enable_shared_from_this<ModelStore> {
 public:
  static std::shared_ptr<ModelStore> create(ModelStoreConfig config);

  ModelStore(const ModelStore&) = delete;
  ModelStore& operator=(const ModelStore&) = delete;

  const std::vector<CatalogEntry>& catalog() const { return config_.catalog; }

  // {app data}/models/{file}; "." stands in for the app data directory when it cannot be found.
  std::filesystem::path model_file_path(const CatalogEntry& entry) const;
  // The model file's path with the extension "part".
  static std::filesystem::path partial_file_path(const std::filesystem::path& model_path);

  // One entry per catalog model, in catalog order. Never fails.
  std::vector<ModelInfo> list_models() const;

  // Starts the download of a model on its own thread; a model already present in full only gets a final event,
  // and a model already downloading is left to the running download.
  livecore::Result<void> start_model_download(std::string_view id);

  // Downloads one model file into place; returns the catalog size. Runs on the download thread.
  livecore::Result<std::uint64_t> download_model_file(const CatalogEntry& entry, const std::filesystem::path& path);

  // Broadcasts one "model_download" event.
  void emit_model_download(const ModelDownloadProgress& progress);

  // Removes the model file and a left-over partial file. A model never downloaded is not an error.
  livecore::Result<void> delete_model(std::string_view id);

  bool is_downloading(std::string_view id) const;

  // Blocks until every download thread started so far has finished (for shutdown and tests).
  void wait_idle();

 private:
  explicit ModelStore(ModelStoreConfig config);
  void model_download_thread(const CatalogEntry& entry, const std::filesystem::path& path);
  void remove_download(std::string_view id);

  ModelStoreConfig config_;

  mutable std::mutex downloads_mu_;
  std::vector<std::string> downloads_;  // ids whose download is in progress

  std::mutex threads_mu_;
  std::condition_variable threads_cv_;
  std::size_t running_threads_ = 0;
};

}  // namespace orvek::models
