#pragma once
// Where the application keeps its data.

#include <filesystem>
#include <memory>

#include "livecore/error.hpp"

namespace orvek::platform {

class PathService {
 public:
  virtual ~PathService() = default;
  // The application data directory (holds history.db and the folder "models"). Not created here.
  virtual livecore::Result<std::filesystem::path> app_data_dir() const = 0;
};

// $XDG_DATA_HOME/app.orvek.desktop, or ~/.local/share/app.orvek.desktop.
class XdgPathService final : public PathService {
 public:
  livecore::Result<std::filesystem::path> app_data_dir() const override;
};

// A fixed folder; for tests.
class FixedPathService final : public PathService {
 public:
  explicit FixedPathService(std::filesystem::path dir) : dir_(std::move(dir)) {}
  livecore::Result<std::filesystem::path> app_data_dir() const override { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace orvek::platform
