#pragma once
// A fresh folder under the system's temporary directory, removed with its contents on destruction.

#include <filesystem>
#include <string>

namespace orvek::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "orvek-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Reads a whole file as bytes.
std::string read_file(const std::filesystem::path& path);
// Writes bytes to a file, replacing it.
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace orvek::testing
