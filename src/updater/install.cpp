/*
 * Puts a staged package in the place of the installed program with POSIX calls. The staging name
 * is derived from the target, the package is expected there, and the replacement then sets the
 * mode, flushes, renames and flushes the folder, in that order. Errors carry the errno text, so
 * errno must still be intact when the message is built.
 */
#include "src/updater/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

namespace orvek::updater {

namespace fs = std::filesystem;

namespace {

livecore::Error system_error(std::string_view what, const fs::path& path) {
  return livecore::Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(errno)));
}

livecore::Result<void> sync_path(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error("cannot open", path));
  const int rc = ::fsync(fd);
  // close may overwrite errno, and the message below reads it.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  if (rc != 0) return std::unexpected(system_error("cannot flush", path));
  return {};
}

}  // namespace

std::optional<fs::path> running_appimage() {
  const char* value = std::getenv("APPIMAGE");
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

fs::path staging_path(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".update");
}

livecore::Result<void> replace_atomically(const fs::path& staged, const fs::path& target) {
  auto fail = [&](livecore::Error e) -> livecore::Result<void> {
    std::error_code ec;
    fs::remove(staged, ec);
    return std::unexpected(std::move(e));
  };
  struct stat st {};
  mode_t mode = 0755;
  // Keeps the target's permissions and adds execute for everyone: 0640 becomes 0751.
  if (::stat(target.c_str(), &st) == 0) mode = (st.st_mode & 07777) | 0111;
  if (::chmod(staged.c_str(), mode) != 0) return fail(system_error("cannot make executable", staged));
  // The contents must reach the disk before the rename, or a crash could leave the target name on
  // an incomplete file.
  if (auto r = sync_path(staged, O_RDONLY); !r) return fail(r.error());
  if (::rename(staged.c_str(), target.c_str()) != 0) return fail(system_error("cannot replace", target));
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  (void)sync_path(folder, O_RDONLY | O_DIRECTORY);  // the rename is done; a folder that cannot be flushed is no failure
  return {};
}

}  // namespace orvek::updater
