#include "src/shell/page_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "livecore/log.hpp"
#include "src/encoding/text.hpp"

namespace orvek::shell {

namespace {

constexpr std::string_view kLogTarget = "orvek_desktop_lib::shell";

livecore::Result<void> failed(const std::string& path, int err) {
  return livecore::fail(fmt::format("write {}: {}", encoding::text::quote(path), std::strerror(err)));
}

}  // namespace

livecore::Result<void> write_granted_file(const std::string& path, std::string_view contents) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path target(path);
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // A regular file being replaced lends the new one its mode, owner and group; the new file is private until it
  // has them, so no one else can open it in between. A link in its place lends nothing.
  struct stat replaced {};
  const bool replacing = ::lstat(target.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode);
  // The new file's name is short whatever the target's (a name near the 255-byte limit could not grow), and one
  // left behind by an earlier process that had this id is passed over.
  std::filesystem::path temp;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    temp = folder / fmt::format(".orvek-save-{}-{}.tmp", ::getpid(), counter.fetch_add(1));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, replacing ? 0600 : 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return failed(path, errno);
  auto give_up = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return failed(path, err);
  };
  if (replacing) {
    // Only a privileged process may give a file away (EPERM for the others, EINVAL for an owner outside a user
    // namespace): then the new file is the process's own, and keeps the group where the process is one of its
    // members, so that the group's other members keep the file. fchown comes first, as it clears the set-id bits
    // that fchmod then puts back.
    if (::fchown(fd, replaced.st_uid, replaced.st_gid) != 0 &&
        ::fchown(fd, static_cast<uid_t>(-1), replaced.st_gid) != 0) {
      // Neither could be kept: the file goes on as this user's, in this user's group, which is told.
      livecore::log::warn(kLogTarget, "saved file's group changed",
                          {{"path", encoding::text::quote(path)},
                           {"group", static_cast<std::uint64_t>(replaced.st_gid)},
                           {"now", static_cast<std::uint64_t>(::getegid())}});
    }
    if (::fchmod(fd, replaced.st_mode & 07777) != 0) return give_up(errno);
  }
  while (!contents.empty()) {
    const ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(errno);
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  // The contents reach the disk before the name does: a crash leaves the old file or the whole new one.
  if (::fsync(fd) != 0) return give_up(errno);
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
  // The rename is done; a folder that cannot be flushed is no failure of the write.
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace orvek::shell
