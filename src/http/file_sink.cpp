/*
 * Opens its file on construction, refuses a piece that would pass the cap, and remembers failures
 * so that close() can report them.
 */
#include "src/http/file_sink.hpp"

namespace orvek::http {

FileSink::FileSink(const std::filesystem::path& path, std::uint64_t max_bytes, ProgressFn on_progress)
    : out_(path, std::ios::binary | std::ios::trunc), max_bytes_(max_bytes), on_progress_(std::move(on_progress)) {}

bool FileSink::begin(long, std::optional<std::uint64_t> content_length) {
  total_ = content_length;
  return true;
}

bool FileSink::write(std::string_view chunk) {
  // written_ never passes max_bytes_, so the subtraction cannot wrap; with a cap of 10 and 8
  // written, a piece of 3 is refused whole.
  if (chunk.size() > max_bytes_ - written_) {
    too_large_ = true;
    return false;
  }
  written_ += chunk.size();
  out_.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  if (!out_) {
    write_failed_ = true;
    return false;
  }
  if (on_progress_) on_progress_(chunk.size(), total_);
  return true;
}

bool FileSink::close() {
  out_.close();
  if (!out_) write_failed_ = true;
  return !write_failed_;
}

}  // namespace orvek::http
