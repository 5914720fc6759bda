#include "src/models/model_store.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "livecore/log.hpp"
#include "livecore/thread_name.hpp"

namespace orvek::models {

namespace fs = std::filesystem;
using livecore::fail;
using livecore::Result;

namespace {

constexpr std::size_t kBodyBufferBytes = 262144;
constexpr auto kProgressInterval = std::chrono::milliseconds(250);
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kMaxRedirects = 5;

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A Content-Length value: decimal digits with an optional leading "+", fitting in 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string_view trim_http_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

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

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  ModelStore* store = nullptr;
  const CatalogEntry* entry = nullptr;
  const livecore::Clock* clock = nullptr;
  CURL* curl = nullptr;
  fs::path partial;

  std::optional<std::uint64_t> content_length;  // of the response whose headers are being read
  bool body_started = false;
  std::optional<std::string> own_error;  // a failure of ours that aborted the transfer

  int fd = -1;
  EVP_MD_CTX* digest = nullptr;
  std::uint64_t total = 0;
  std::uint64_t received = 0;
  livecore::Clock::time_point progress_at{};

  ~Transfer() {
    if (fd >= 0) ::close(fd);
    if (digest != nullptr) EVP_MD_CTX_free(digest);
  }

  // The final response's headers are complete: open the partial file and start counting.
  bool begin_body() {
    body_started = true;
    total = content_length.value_or(entry->size);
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

  bool write_body(const char* data, std::size_t len) {
    // A body longer than the catalog size can never verify: stop before it fills the disk.
    if (len > entry->size - received) {
      own_error = fmt::format("size mismatch: got more than {} bytes, expected {}", entry->size, entry->size);
      return false;
    }
    std::size_t done = 0;
    while (done < len) {
      const ssize_t n = ::write(fd, data + done, len - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        own_error = fmt::format("write: {}", errno_text(errno));
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    EVP_DigestUpdate(digest, data, len);
    received += len;
    const auto now = clock->now();
    if (now - progress_at >= kProgressInterval) {
      store->emit_model_download({entry->id, received, total, false, std::nullopt});
      progress_at = now;
    }
    return true;
  }
};

size_t on_header(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  const std::string_view line(buffer, len);
  if (line.starts_with("HTTP/")) {
    t->content_length.reset();  // a new response (after a redirect or an interim answer)
    return len;
  }
  const std::string_view trimmed = trim_http_space(line);
  if (trimmed.empty()) {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    char* redirect = nullptr;
    curl_easy_getinfo(t->curl, CURLINFO_REDIRECT_URL, &redirect);
    const bool final_answer = code >= 200 && code < 400 && !(code >= 300 && redirect != nullptr);
    if (final_answer && !t->body_started && !t->begin_body()) return 0;
    return len;
  }
  const auto colon = trimmed.find(':');
  if (colon != std::string_view::npos && iequals(trimmed.substr(0, colon), "content-length")) {
    t->content_length = parse_content_length(trim_http_space(trimmed.substr(colon + 1)));
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  if (!t->body_started && !t->begin_body()) return 0;
  if (t->own_error) return 0;
  return t->write_body(data, len) ? len : 0;
}

void remove_ignoring_errors(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

std::shared_ptr<ModelStore> ModelStore::create(ModelStoreConfig config) {
  ensure_curl_initialised();
  return std::shared_ptr<ModelStore>(new ModelStore(std::move(config)));
}

ModelStore::ModelStore(ModelStoreConfig config) : config_(std::move(config)) {
  while (!config_.base_url.empty() && config_.base_url.back() == '/') config_.base_url.pop_back();
  if (!config_.clock) config_.clock = livecore::system_clock();
}

fs::path ModelStore::model_file_path(const CatalogEntry& entry) const {
  fs::path base = ".";
  if (config_.paths) {
    if (auto dir = config_.paths->app_data_dir()) base = *dir;
  }
  return base / "models" / entry.file;
}

fs::path ModelStore::partial_file_path(const fs::path& model_path) {
  fs::path partial = model_path;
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
    out.push_back({entry.id, entry.name, entry.size, !ec && length == entry.size, utf8_lossy(path.native())});
  }
  return out;
}

Result<void> ModelStore::start_model_download(std::string_view id) {
  const CatalogEntry* entry = find_catalog_entry(config_.catalog, id);
  if (entry == nullptr) return fail(fmt::format("unknown model {}", id));
  const fs::path path = model_file_path(*entry);

  std::error_code ec;
  const auto length = fs::file_size(path, ec);
  if (!ec && length == entry->size) {
    emit_model_download({entry->id, entry->size, entry->size, true, std::nullopt});
    return {};
  }

  {
    std::lock_guard lock(downloads_mu_);
    if (std::find(downloads_.begin(), downloads_.end(), entry->id) != downloads_.end()) return {};
    downloads_.push_back(entry->id);
  }

  {
    std::lock_guard lock(threads_mu_);
    ++running_threads_;
  }
  try {
    auto self = shared_from_this();
    std::thread thread = livecore::spawn_named("orvek-model-" + entry->id, [self, entry_copy = *entry, path] {
      self->model_download_thread(entry_copy, path);
      std::lock_guard lock(self->threads_mu_);
      --self->running_threads_;
      self->threads_cv_.notify_all();
    });
    thread.detach();
  } catch (const std::system_error& e) {
    remove_download(entry->id);
    std::lock_guard lock(threads_mu_);
    --running_threads_;
    threads_cv_.notify_all();
    return fail(e.code().message());
  }
  return {};
}

Result<std::uint64_t> ModelStore::download_model_file(const CatalogEntry& entry, const fs::path& path) {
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

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return fail(fmt::format("GET {}: {}", url, "could not create an HTTP handle"));
  t.curl = curl;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(kBodyBufferBytes));
  // A transfer that stops delivering data ends as a read failure instead of hanging.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, config_.stall.bytes_per_second);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(config_.stall.window.count()));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  t.curl = nullptr;

  if (t.own_error) return fail(*t.own_error);
  if (rc != CURLE_OK) {
    const std::string what = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (t.body_started) return fail(fmt::format("read: {}", what));
    return fail(fmt::format("GET {}: {}", url, what));
  }
  if (!t.body_started && !t.begin_body()) return fail(*t.own_error);

  ::close(t.fd);
  t.fd = -1;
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

  fs::rename(t.partial, path, ec);
  if (ec) return fail(fmt::format("rename into place: {}", ec.message()));
  return entry.size;
}

void ModelStore::model_download_thread(const CatalogEntry& entry, const fs::path& path) {
  auto result = download_model_file(entry, path);
  // The partial file goes before the id leaves the set, so a download started right after this one ends never
  // has its fresh partial file removed underneath it.
  if (!result) remove_ignoring_errors(partial_file_path(path));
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
  if (!config_.events) return;
  config_.events->emit(kModelDownloadEvent, to_json(progress).dump());
}

Result<void> ModelStore::delete_model(std::string_view id) {
  const CatalogEntry* entry = find_catalog_entry(config_.catalog, id);
  if (entry == nullptr) return fail(fmt::format("unknown model {}", id));
  const fs::path model = model_file_path(*entry);
  for (const fs::path& path : {model, partial_file_path(model)}) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) continue;  // nothing there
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
  threads_cv_.wait(lock, [this] { return running_threads_ == 0; });
}

void ModelStore::remove_download(std::string_view id) {
  std::lock_guard lock(downloads_mu_);
  std::erase(downloads_, std::string(id));
}

}  // namespace orvek::models
