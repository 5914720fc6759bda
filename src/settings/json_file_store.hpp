#pragma once
// A small key-value store kept as one JSON object in a file (the shell's store, e.g. "settings.json").
//
// There is one shared instance per file: every `open` of the same file gives the same store, so a value set by
// one caller is seen by the next, saved or not. `save` writes the whole store to a temporary file in the same
// folder, syncs it and renames it over the file while the store is locked: a crash leaves the old file or the
// new one, never a torn one, and saves land in the order they were made.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "livecore/error.hpp"
#include "src/json/strict_reader.hpp"
#include "src/platform/path_service.hpp"

namespace orvek::settings {

inline constexpr std::string_view kStoreLogTarget = "orvek_desktop_lib::store";

class JsonFileStore {
 public:
  // The shared store of the file, read on first use; a missing file is an empty store. A file that cannot be read
  // or does not hold a JSON object is set aside: renamed to the first free name of "{file}.bad", "{file}.bad.1",
  // "{file}.bad.2"… with a warning, and the store starts empty. Fails only when that rename fails (nothing is kept
  // then; the next open tries again).
  static livecore::Result<std::shared_ptr<JsonFileStore>> open(const std::filesystem::path& file);
  // The store named `file_name` in the application data folder.
  static livecore::Result<std::shared_ptr<JsonFileStore>> open(const platform::PathService& paths,
                                                               std::string_view file_name);

  [[nodiscard]] std::optional<json::Json> get(std::string_view key) const;
  void set(std::string key, json::Json value);
  // Writes the whole store to its file.
  livecore::Result<void> save();
  // Copies the file as it stands to the first free set-aside name (as `open` names them), once for this store:
  // the name of the copy, or nothing when the copy was made before or there is no file. Fails when the copy cannot
  // be made (a later call tries again).
  livecore::Result<std::optional<std::filesystem::path>> copy_aside_once();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  explicit JsonFileStore(std::filesystem::path path, json::Json values);

 private:
  mutable std::mutex mu_;
  std::filesystem::path path_;
  json::Json values_;
  bool copied_aside_ = false;
};

}  // namespace orvek::settings
