/*
 * Downloads model files on background threads, checks their size and SHA-256, and lists or deletes
 * what is on disk. `start_model_download` reserves the id and starts a detached thread; there
 * `http::send` feeds a `Transfer`, which writes and hashes a partial file that is renamed into
 * place once both checks pass. The ids in progress are guarded by `downloads_mu_` and the thread
 * count by `threads_mu_`; the two locks are never held together. Each thread shares ownership of
 * the store, so the store outlives its downloads.
 */
#include "src/models/model_store.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "livecore/guard.hpp"
#include "livecore/log.hpp"
#include "livecore/thread_name.hpp"
#include "src/encoding/text.hpp"
#include "src/http/http_client.hpp"

namespace orvek::models {

namespace fs = std::filesystem;
using livecore::fail;
using livecore::Result;

namespace {

constexpr std::size_t kBodyBufferBytes = 262144;
// Limits progress events to about four a second per download.
constexpr auto kProgressInterval = std::chrono::milliseconds(250);
constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr long kMaxRedirects = 5;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Writes the high half of each byte first, so 0xaf gives "af". Lower case matters because the
// result is compared as text with the catalog's digest.
std::string hex_lower(const unsigned char* data, std::size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (std::size_t i = 0; i < len; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

// The body of one download: written to the partial file and hashed as it arrives.
struct Transfer : http::Sink {
  // Borrowed pointers, set by `download_model_file` before the transfer starts; they must outlive
  // it.
  ModelStore* store = nullptr;
  const CatalogEntry* entry = nullptr;
  const livecore::Clock* clock = nullptr;
  fs::path partial;

  // Tells a failure while reading the body from one before it, which are worded differently.
  bool body_started = false;
  std::optional<std::string> own_error;  // a failure of ours that stopped the transfer

  // -1 means no open file; the destructor relies on it.
  int fd = -1;
  EVP_MD_CTX* digest = nullptr;
  // Used for progress events only; the checks go by the catalog's size.
  std::uint64_t total = 0;
  // Never exceeds the catalog size, which keeps the subtraction in `write` from wrapping.
  std::uint64_t received = 0;
  livecore::Clock::time_point progress_at{};

  ~Transfer() override {
    if (fd >= 0) ::close(fd);
    if (digest != nullptr) EVP_MD_CTX_free(digest);
  }

  // The final response's headers are complete: open the partial file and start counting.
  bool begin(long /*status*/, std::optional<std::uint64_t> content_length) override {
    body_started = true;
    // An answer without a length falls back to the catalog's size, so progress still has a total.
    total = content_length.value_or(entry->size);
    // Truncating drops the remains of an earlier attempt: a download starts at byte 0 and is never
    // resumed.
    fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      own_error = fmt::format("create {}: {}", partial.string(), errno_text(errno));
      return false;
    }
    digest = EVP_MD_CTX_new();
    if (digest == nullptr || EVP_DigestInit_ex(digest, EVP_sha256(), nullptr) != 1) {
      own_error = "sha256: digest could not be started";
      return false;
    }
    received = 0;
    progress_at = clock->now();
    return true;
  }

  bool write(std::string_view chunk) override {
    const char* data = chunk.data();
    const std::size_t len = chunk.size();
    // A body longer than the catalog size can never verify: stop before it fills the disk.
    if (len > entry->size - received) {
      // With a size of 100 and 90 bytes received, a chunk of 11 is refused before any of it is
      // written.
      own_error = fmt::format("size mismatch: got more than {} bytes, expected {}", entry->size, entry->size);
      return false;
    }
    std::size_t done = 0;
    while (done < len) {
      // The system may take fewer bytes than offered, so the loop continues from `done`; a call
      // interrupted by a signal is simply repeated.
      const ssize_t n = ::write(fd, data + done, len - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        own_error = fmt::format("write: {}", errno_text(errno));
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    // Hashed once the whole chunk is in the file, so digest and count cover the same bytes.
    EVP_DigestUpdate(digest, data, len);
    received += len;
    const auto now = clock->now();
    if (now - progress_at >= kProgressInterval) {
      // The false marks an intermediate event; the one that ends a download passes true.
      store->emit_model_download({entry->id, received, total, false, std::nullopt});
      progress_at = now;
    }
    return true;
  }
};

void remove_ignoring_errors(const fs::path& path) {
  // The error code overload keeps a failed removal from throwing; a missing file is no error
  // either.
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

std::shared_ptr<ModelStore> ModelStore::create(ModelStoreConfig config) {
  // Shared ownership is required, because `start_model_download` calls `shared_from_this`.
  return std::shared_ptr<ModelStore>(new ModelStore(std::move(config)));
}

ModelStore::ModelStore(ModelStoreConfig config) : config_(std::move(config)) {
  while (!config_.base_url.empty() && config_.base_url.back() == '/') config_.base_url.pop_back();
  // A missing clock is replaced here, so `Transfer` can use it without a check.
  if (!config_.clock) config_.clock = livecore::system_clock();
}

fs::path ModelStore::model_file_path(const CatalogEntry& entry) const {
  // The current directory serves when no paths are configured or no data folder is known.
  fs::path base = ".";
  if (config_.paths) {
    if (auto dir = config_.paths->app_data_dir()) base = *dir;
  }
  return base / "models" / entry.file;
}

fs::path ModelStore::partial_file_path(const fs::path& model_path) {
  fs::path partial = model_path;
  // "ggml-small-q5_1.bin" becomes "ggml-small-q5_1.part" in the same folder, so the final rename
  // stays within one directory.
  partial.replace_extension("part");
  return partial;
}

std::vector<ModelInfo> ModelStore::list_models() const {
  std::vector<ModelInfo> out;
  out.reserve(config_.catalog.size());
  for (const auto& entry : config_.catalog) {
    const fs::path path = model_file_path(entry);
    std::error_code ec;
    const auto length = fs::file_size(path, ec);
    // A model counts as present when its file has exactly the catalog size; the content is not
    // hashed here. A missing file sets `ec` and counts as absent.
    out.push_back({entry.id, entry.name, entry.size, !ec && length == entry.size, utf8_lossy(path.native())});
  }
  return out;
}

Result<void> ModelStore::start_model_download(std::string_view id) {
  const CatalogEntry* entry = find_catalog_entry(config_.catalog, id);
  if (entry == nullptr) return fail("unknown model " + encoding::text::quote(id));
  const fs::path path = model_file_path(*entry);

  std::error_code ec;
  const auto length = fs::file_size(path, ec);
  // An installed model gets its final event at once, on the caller's thread, and nothing is
  // downloaded.
  if (!ec && length == entry->size) {
    emit_model_download({entry->id, entry->size, entry->size, true, std::nullopt});
    return {};
  }

  {
    std::lock_guard lock(downloads_mu_);
    // Test and insertion share one lock, so two simultaneous calls cannot both start the same
    // model. The second call succeeds without doing anything.
    if (std::find(downloads_.begin(), downloads_.end(), entry->id) != downloads_.end()) return {};
    downloads_.push_back(entry->id);
  }

  {
    std::lock_guard lock(threads_mu_);
    // Counted before the thread exists, so a `wait_idle` right after this call already waits for
    // it.
    ++running_threads_;
  }
  try {
    auto self = shared_from_this();
    // The thread gets its own copies of the entry and path, as this call returns long before the
    // download ends.
    std::thread thread = livecore::spawn_named("orvek-model-" + entry->id, [self, entry_copy = *entry, path] {
      (void)livecore::run_guarded("model download", [&] { self->model_download_thread(entry_copy, path); });
      std::lock_guard lock(self->threads_mu_);
      --self->running_threads_;
      self->threads_cv_.notify_all();
    });
    // Nothing joins the thread; `wait_idle` takes that role through the counter.
    thread.detach();
  } catch (const std::system_error& e) {
    // No thread started, so both reservations are undone. Otherwise later calls would take the id
    // for a running download, and `wait_idle` would never return.
    remove_download(entry->id);
    std::lock_guard lock(threads_mu_);
    --running_threads_;
    threads_cv_.notify_all();
    return fail(e.code().message());
  }
  return {};
}

Result<std::uint64_t> ModelStore::download_model_file(const CatalogEntry& entry, const fs::path& path) {
  // A bare file name has no parent, and an empty path could not be created as a folder.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("create models dir: {}", ec.message()));

  const std::string url = config_.base_url + "/" + entry.file;
  Transfer t;
  t.store = this;
  t.entry = &entry;
  t.clock = config_.clock.get();
  t.partial = partial_file_path(path);

  http::Request request;
  request.url = url;
  request.max_redirects = kMaxRedirects;
  request.connect_timeout = kConnectTimeout;  // and no read limit: the stall limit ends a dead transfer
  // Keeps the body of an error answer from being stored as a model.
  request.fail_on_error_status = true;
  request.buffer_bytes = static_cast<long>(kBodyBufferBytes);
  // A transfer that stops delivering data ends as a read failure instead of hanging.
  request.stall = http::StallLimit{config_.stall.bytes_per_second, config_.stall.window};
  auto sent = http::send(request, &t);

  // Tested before `sent`: when the sink stops the transfer, `send` fails as well, but only
  // `own_error` holds the reason.
  if (t.own_error) return fail(*t.own_error);
  if (!sent) {
    if (sent.error().kind == http::Failure::Kind::kNoHandle) {
      return fail(fmt::format("GET {}: {}", url, "could not create an HTTP handle"));
    }
    if (t.body_started) return fail(fmt::format("read: {}", sent.error().detail));
    return fail(fmt::format("GET {}: {}", url, sent.error().detail));
  }
  // A success for which `begin` was never called had no body. Calling it here creates the file and
  // digest that the steps below need; an entry of non-zero size then fails with "got 0 bytes".
  if (!t.body_started && !t.begin(200, std::nullopt)) return fail(*t.own_error);

  ::close(t.fd);
  // Stops the destructor from closing this number again, which another thread may have been given
  // meanwhile.
  t.fd = -1;
  // `write` refuses bodies that are too long, so this catches those that are too short.
  if (t.received != entry.size) {
    remove_ignoring_errors(t.partial);
    return fail(fmt::format("size mismatch: got {} bytes, expected {}", t.received, entry.size));
  }

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(t.digest, md, &md_len);
  const std::string digest = hex_lower(md, md_len);
  if (digest != entry.sha256) {
    remove_ignoring_errors(t.partial);
    return fail(fmt::format("checksum mismatch: {} != {}", digest, entry.sha256));
  }

  // Comes after both checks, so an unverified download never appears under the model's name. If
  // the rename fails, `model_download_thread` removes the partial file.
  fs::rename(t.partial, path, ec);
  if (ec) return fail(fmt::format("rename into place: {}", ec.message()));
  return entry.size;
}

void ModelStore::model_download_thread(const CatalogEntry& entry, const fs::path& path) {
  // A download that throws ends as a failed one, with the error's text.
  Result<std::uint64_t> result = std::uint64_t{0};
  if (auto error = livecore::run_guarded("model download", [&] { result = download_model_file(entry, path); })) {
    result = fail(*error);
  }
  // The partial file goes before the id leaves the set, so a download started right after this one ends never
  // has its fresh partial file removed underneath it.
  if (!result) remove_ignoring_errors(partial_file_path(path));
  // Done before the final event, so a listener that reacts by starting the model again is not
  // turned away as already running.
  remove_download(entry.id);
  if (!result) {
    livecore::log::warn(kModelsLogTarget, "model download failed",
                        {{"model", entry.id}, {"error", result.error().message}});
    emit_model_download({entry.id, 0, entry.size, true, result.error().message});
  } else {
    emit_model_download({entry.id, *result, entry.size, true, std::nullopt});
  }
}

void ModelStore::emit_model_download(const ModelDownloadProgress& progress) {
  // Without an event receiver, progress and results are dropped and the download still runs.
  if (!config_.events) return;
  // A failure text can name a path in whatever bytes the file system holds: an ill-formed byte becomes U+FFFD
  // instead of an exception on the download thread.
  config_.events->emit(kModelDownloadEvent,
                       to_json(progress).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

Result<void> ModelStore::delete_model(std::string_view id) {
  const CatalogEntry* entry = find_catalog_entry(config_.catalog, id);
  if (entry == nullptr) return fail("unknown model " + encoding::text::quote(id));
  const fs::path model = model_file_path(*entry);
  // The partial file goes too, so remains of a broken download are cleared along with the model.
  for (const fs::path& path : {model, partial_file_path(model)}) {
    std::error_code ec;
    // Looks at a link itself and not at its target, so a dangling link is still found and removed.
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) continue;  // nothing there
    // A file that vanished since the check gives false without an error and counts as deleted.
    if (!fs::remove(path, ec) && ec) return fail(fmt::format("delete {}: {}", path.string(), ec.message()));
  }
  return {};
}

bool ModelStore::is_downloading(std::string_view id) const {
  std::lock_guard lock(downloads_mu_);
  return std::find(downloads_.begin(), downloads_.end(), id) != downloads_.end();
}

void ModelStore::wait_idle() {
  std::unique_lock lock(threads_mu_);
  // Waits for the threads, not for the ids: an id leaves the set before its last event is sent.
  // Calling this on a download thread would block forever, as that thread's own count could not
  // fall.
  threads_cv_.wait(lock, [this] { return running_threads_ == 0; });
}

void ModelStore::remove_download(std::string_view id) {
  std::lock_guard lock(downloads_mu_);
  // An id that is not in the list is ignored.
  std::erase(downloads_, std::string(id));
}

}  // namespace orvek::models
