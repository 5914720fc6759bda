#pragma once
// A sink that streams the final answer's body into a file, up to a size cap, reporting each piece written.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "src/http/http_client.hpp"

namespace orvek::http {

class FileSink : public Sink {
 public:
  // (bytes of this piece, the announced body size when known)
  using ProgressFn = std::function<void(std::size_t, std::optional<std::uint64_t>)>;

  // Opens (and truncates) the file; `is_open` says whether that worked.
  FileSink(const std::filesystem::path& path, std::uint64_t max_bytes, ProgressFn on_progress = {});

  [[nodiscard]] bool is_open() const { return static_cast<bool>(out_); }
  // Flushes and closes the file; false when a write failed.
  bool close();

  bool begin(long status, std::optional<std::uint64_t> content_length) override;
  bool write(std::string_view chunk) override;

  [[nodiscard]] bool too_large() const { return too_large_; }
  [[nodiscard]] bool write_failed() const { return write_failed_; }
  [[nodiscard]] std::uint64_t written() const { return written_; }

 private:
  std::ofstream out_;
  std::uint64_t max_bytes_;
  ProgressFn on_progress_;
  std::optional<std::uint64_t> total_;
  std::uint64_t written_ = 0;
  bool too_large_ = false;
  bool write_failed_ = false;
};

}  // namespace orvek::http
