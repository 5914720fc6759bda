/*
 * Keeps JSON objects in memory, one shared store per file, and writes them back by replacing the
 * file whole. `open` resolves the path, looks it up in a process-wide registry and reads the file
 * when no store is registered yet; from then on `get` and `set` touch memory alone, and changes
 * reach the disk through `save`. The registry's lock covers a whole `open`, while a store's own
 * lock covers its reads, changes, copies and saves. Edits another program makes to an open file
 * are not picked up, and the next save replaces them.
 */
#include "src/settings/json_file_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "livecore/log.hpp"

namespace orvek::settings {

namespace fs = std::filesystem;
using livecore::Result;

namespace {

// Keyed by the resolved path text. The shared pointers keep a store and its unsaved values alive
// after callers drop theirs.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<JsonFileStore>> stores;
};

// Every store opened in this process, by file; kept for the life of the process.
Registry& registry() {
  // Not deleted, so that code running during static destruction can still reach the stores.
  static Registry* r = new Registry();
  return *r;
}

std::string errno_text(int err) { return std::strerror(err); }

// Writes all of `bytes` to `fd`.
bool write_all(int fd, std::string_view bytes) {
  // A write may take fewer bytes than asked: when 4 of 10 are taken, the next round starts at byte
  // 4 with 6 left. On false, errno still holds the cause for `save` to report.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A missing or blank file gives an empty object; other trouble gives an error that makes `open`
// set the file aside.
Result<json::Json> read_store(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    // Here the check itself failed. Taking that for a missing file would start an empty store
    // whose save could replace real data.
    if (ec) return livecore::fail(fmt::format("{}: {}", file.filename().string(), ec.message()));
    return json::Json::object();
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return livecore::fail(fmt::format("{}: {}", file.filename().string(), errno_text(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return livecore::fail(fmt::format("{}: read failed", file.filename().string()));
  if (text.str().find_first_not_of(" \t\r\n") == std::string::npos) return json::Json::object();
  auto parsed = json::parse(text.str());
  if (!parsed) return livecore::fail(fmt::format("{}: {}", file.filename().string(), parsed.error().message));
  if (!parsed->is_object()) return livecore::fail(fmt::format("{}: not a JSON object", file.filename().string()));
  return std::move(*parsed);
}

// The first of "{file}.bad", "{file}.bad.1", "{file}.bad.2"… that names nothing: each file set aside keeps a
// name of its own.
fs::path free_aside_name(const fs::path& file) {
  fs::path aside = file;
  aside += ".bad";
  for (unsigned n = 1;; ++n) {
    std::error_code ec;
    // Looks at the name itself, not at a link's target, so a dangling link counts as taken.
    if (!fs::exists(fs::symlink_status(aside, ec))) return aside;
    aside = file;
    aside += fmt::format(".bad.{}", n);
  }
}

}  // namespace

JsonFileStore::JsonFileStore(fs::path path, json::Json values) : path_(std::move(path)), values_(std::move(values)) {}

Result<std::shared_ptr<JsonFileStore>> JsonFileStore::open(const fs::path& file) {
  std::error_code ec;
  // Different spellings of one path must give one key, or they would get separate stores that
  // overwrite each other. The weak form also accepts a file that does not exist yet.
  fs::path key = fs::weakly_canonical(fs::absolute(file, ec), ec);
  if (ec) key = file;
  auto& r = registry();
  // Held across lookup, read and insertion: two threads opening the same file at once must not
  // build two stores.
  std::lock_guard lock(r.mu);
  if (auto it = r.stores.find(key.string()); it != r.stores.end()) return it->second;
  auto values = read_store(key);
  if (!values) {
    // A file that cannot be read would refuse every later save for good: its bytes are kept beside it under a name
    // of their own and the store starts empty. When even that fails, the open fails and the next one tries again.
    const fs::path aside = free_aside_name(key);
    if (::rename(key.c_str(), aside.c_str()) != 0) return std::unexpected(values.error());
    livecore::log::warn(kStoreLogTarget, "unreadable store file moved aside",
                        {{"file", key.filename().string()},
                         {"moved_to", aside.filename().string()},
                         {"error", values.error().message}});
    values = json::Json::object();
  }
  auto store = std::make_shared<JsonFileStore>(key, std::move(*values));
  r.stores.emplace(key.string(), store);
  return store;
}

Result<std::shared_ptr<JsonFileStore>> JsonFileStore::open(const platform::PathService& paths,
                                                           std::string_view file_name) {
  auto dir = paths.app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return open(*dir / fs::path(file_name));
}

std::optional<json::Json> JsonFileStore::get(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  // A copy, so the caller can use it after the lock is released.
  return *it;
}

void JsonFileStore::set(std::string key, json::Json value) {
  std::lock_guard lock(mu_);
  values_[std::move(key)] = std::move(value);
}

Result<std::optional<fs::path>> JsonFileStore::copy_aside_once() {
  std::lock_guard lock(mu_);
  if (copied_aside_) return std::optional<fs::path>();
  std::error_code ec;
  if (!fs::exists(path_, ec)) {
    if (ec) return livecore::fail(fmt::format("copy {} aside: {}", path_.filename().string(), ec.message()));
    return std::optional<fs::path>();
  }
  const fs::path aside = free_aside_name(path_);
  // The copy never replaces a file: one made under that name meanwhile fails it, and the next call tries again.
  fs::copy_file(path_, aside, fs::copy_options::none, ec);
  if (ec) return livecore::fail(fmt::format("copy {} aside: {}", path_.filename().string(), ec.message()));
  copied_aside_ = true;
  return std::optional<fs::path>(aside);
}

Result<void> JsonFileStore::save() {
  // Shared by the stores of this process; together with the process id it keeps temporary names
  // apart, as in ".settings.json.4711-0.tmp" and then "-1.tmp".
  static std::atomic<unsigned> counter{0};
  std::lock_guard lock(mu_);
  const std::string name = path_.filename().string();
  auto failed = [&](std::string_view what, int err) {
    return livecore::fail(fmt::format("save {}: {}: {}", name, what, errno_text(err)));
  };

  const fs::path dir = path_.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return livecore::fail(fmt::format("save {}: create folder: {}", name, ec.message()));

  // Invalid UTF-8 is replaced in the output; the library's default handler would throw instead.
  const std::string text = values_.dump(2, ' ', false, json::Json::error_handler_t::replace) + "\n";
  const fs::path temp = dir / fmt::format(".{}.{}-{}.tmp", name, ::getpid(), counter.fetch_add(1));
  // The rename carries this file's mode over to the target, so a saved store is accessible to its
  // owner alone.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failed("create temporary file", errno);
  if (!write_all(fd, text)) {
    // Taken before the cleanup calls, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return failed("write", err);
  }
  // Must come before the rename: otherwise a crash could leave the final name on data that had not
  // reached the disk.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return failed("sync", err);
  }
  ::close(fd);
  if (::rename(temp.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return failed("rename", err);
  }
  // Make the rename itself durable.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the new file is already in place, so a failure here does not fail the save.
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace orvek::settings
