#include "src/shell/page_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "src/encoding/text.hpp"

namespace orvek::shell {

namespace {

livecore::Result<void> failed(const std::string& path, int err) {
  return livecore::fail(fmt::format("write {}: {}", encoding::text::quote(path), std::strerror(err)));
}

}  // namespace

livecore::Result<void> write_granted_file(const std::string& path, std::string_view contents) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path target(path);
  std::filesystem::path temp = target;
  temp += fmt::format(".{}-{}.tmp", ::getpid(), counter.fetch_add(1));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return failed(path, errno);
  while (!contents.empty()) {
    const ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return failed(path, err);
    }
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return failed(path, err);
  }
  // rename() replaces the name itself: a link there is replaced, never followed.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return failed(path, err);
  }
  return {};
}

}  // namespace orvek::shell
