// Presets and their documents at the service.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fmt/format.h>

#include "src/api/client.hpp"
#include "src/encoding/text.hpp"

namespace orvek::api {

namespace {

// Accepts both shapes of a list answer: a bare array, or an object holding the array under `key`.
// Anything else gives an empty list, so the listing operations report no entries instead of
// failing.
std::vector<Json> array_or_member(const Json& answer, std::string_view key) {
  if (answer.is_array()) return answer.get<std::vector<Json>>();
  const Json* list = json::find(answer, key);
  if (list != nullptr && list->is_array()) return list->get<std::vector<Json>>();
  return {};
}

// The last component of a path, as text; nothing for a path that ends in "..", "/" or is empty.
std::optional<std::string> file_name_of(std::filesystem::path path) {
  while (path.has_filename() && path.filename() == ".") path = path.parent_path();
  // Trailing "." components are gone by now: "docs/a.txt/." has become "docs/a.txt", and "." alone
  // has become the empty path, which gives nothing.
  if (!path.has_filename() || path.filename() == "..") return std::nullopt;
  // File names on this platform are arbitrary bytes, so they are turned into text before they
  // reach messages and the form.
  return encoding::text::decode_lossy(path.filename().native());
}

// The page shows the outermost message only: it names the cause itself.
livecore::Error read_failure(const std::filesystem::path& path, int err) {
  return livecore::Error(fmt::format("read {}: {} (os error {})", path.string(), std::strerror(err), err));
}

// The file's bytes, refusing before reading anything when it is larger than the upload limit. Gives the bytes, or
// an error; the size checks happen in the caller's order (empty, then too large).
struct FileContent {
  std::string bytes;
  // When set, `bytes` is empty, so a caller has to test this flag before it takes an empty content
  // for an empty file.
  bool too_large = false;
};

Result<FileContent> read_limited(const std::filesystem::path& path, std::uint64_t limit) {
  // Opened without waiting (a named pipe would wait for a writer) and read only when it is a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(read_failure(path, errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  // The checks use the open descriptor and not the path, so they describe the very file that is
  // read even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(read_failure(path, errno));
  // Opening a directory for reading succeeds, so it is refused here under the error code that a
  // read would give.
  if (S_ISDIR(st.st_mode)) return std::unexpected(read_failure(path, EISDIR));
  if (!S_ISREG(st.st_mode)) return livecore::fail(fmt::format("read {}: not a regular file", path.string()));
  const int flags = ::fcntl(fd, F_GETFL);
  // The flag was needed for the open alone; the reads below run in ordinary blocking mode.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(read_failure(path, errno));
  FileContent out;
  // The limit itself is allowed: with 20,971,520 a file of exactly that size passes and one byte
  // more is refused.
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    out.too_large = true;  // never read: the size alone decides
    return out;
  }
  // Read at most one byte past the limit: a file that grew is still refused without holding more than that.
  out.bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  while (out.bytes.size() <= limit) {
    // The loop condition keeps this at 1 or more, so a read of 0 bytes can only mean the end of
    // the file. With exactly the limit already held, one more byte is requested; if it arrives,
    // the loop ends and the file is refused.
    const std::size_t want = std::min<std::uint64_t>(sizeof buf, limit + 1 - out.bytes.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // A signal interrupted the call before any data came, so the same read is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(read_failure(path, errno));
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  if (out.bytes.size() > limit) {
    out.too_large = true;
    out.bytes.clear();
  }
  return out;
}

}  // namespace

// Goes by the text after the last dot, with ASCII letters lowered: "Report.PDF" gives
// application/pdf. A name without a dot or with an extension not listed is sent as text/plain.
std::string mime_for_file_name(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  std::string ext;
  if (dot != std::string_view::npos) {
    for (char c : file_name.substr(dot + 1)) ext.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (ext == "md") return "text/markdown";
  if (ext == "pdf") return "application/pdf";
  if (ext == "doc") return "application/msword";
  if (ext == "docx") return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  if (ext == "csv") return "text/csv";
  if (ext == "rtf") return "application/rtf";
  return "text/plain";
}

std::string multipart_boundary() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // Letters and digits alone need no quoting in the Content-Type header. The clock is the sole
  // source of variation, and the file's bytes are not searched for the boundary.
  return fmt::format("orvek{}", nanos < 0 ? 0 : nanos);
}

std::string multipart_body(std::string_view boundary, std::string_view file_name, std::string_view mime,
                           std::string_view bytes) {
  std::string part_name;
  for (char c : file_name) {
    // These characters would end the quoted file name or its header line, so a"b.pdf is sent as
    // ab.pdf.
    if (c != '\r' && c != '\n' && c != '"') part_name.push_back(c);
  }
  std::string body;
  body.reserve(bytes.size() + 256);
  body += fmt::format("--{}\r\n", boundary);
  body += fmt::format("Content-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n", part_name);
  body += fmt::format("Content-Type: {}\r\n\r\n", mime);
  body.append(bytes);
  // The line break before the closing boundary belongs to the boundary and not to the file, so the
  // content arrives without added bytes. The two final hyphens mark the end of the form.
  body += fmt::format("\r\n--{}--\r\n", boundary);
  return body;
}

// ---------------------------------------------------------------------------------------------------------------

Result<std::vector<Preset>> ApiClient::api_list_presets() {
  auto answer = api_request("GET", "/presets");
  if (!answer) return std::unexpected(answer.error());
  std::vector<Preset> out;
  for (const auto& item : array_or_member(*answer, "presets")) out.push_back(Preset::from_server_json(item));
  return out;
}

Result<Preset> ApiClient::api_save_preset(const Preset& preset) {
  // An empty id marks a new preset, which is posted to the collection; otherwise the existing one
  // is replaced by PUT. The result is built from the answer and not from the argument.
  const bool update = !preset.id.empty();
  const std::string path = update ? fmt::format("/presets/{}", path_segment(preset.id)) : "/presets";
  auto answer = api_request(update ? "PUT" : "POST", path, preset.to_service_body());
  if (!answer) return std::unexpected(answer.error());
  return Preset::from_server_json(*answer);
}

Result<void> ApiClient::api_delete_preset(std::string_view preset_id) {
  auto answer = api_request("DELETE", fmt::format("/presets/{}", path_segment(preset_id)));
  if (!answer) return std::unexpected(answer.error());
  return {};
}

Result<std::vector<PresetFile>> ApiClient::api_list_files(std::string_view preset_id) {
  auto answer = api_request("GET", fmt::format("/presets/{}/files", path_segment(preset_id)));
  if (!answer) return std::unexpected(answer.error());
  std::vector<PresetFile> out;
  for (const auto& item : array_or_member(*answer, "files")) out.push_back(PresetFile::from_server_json(item));
  return out;
}

Result<void> ApiClient::api_delete_file(std::string_view preset_id, std::string_view file_id) {
  auto answer =
      api_request("DELETE", fmt::format("/presets/{}/files/{}", path_segment(preset_id), path_segment(file_id)));
  if (!answer) return std::unexpected(answer.error());
  return {};
}

// Sends a multipart form, which the JSON-based `api_request` does not build, and therefore handles
// the token and its single renewal itself. The name, readability and size are checked first, so a
// bad file fails without any network traffic.
Result<PresetFile> ApiClient::api_upload_file(std::string_view preset_id, const std::filesystem::path& path) {
  const auto name = file_name_of(path);
  if (!name) return livecore::fail("path has no file name");

  auto content = read_limited(path, kMaxUploadBytes);
  if (!content) return std::unexpected(content.error());
  // The size flag is consulted here because oversized content also has no bytes and would
  // otherwise be reported as empty.
  if (!content->too_large && content->bytes.empty()) return livecore::fail(fmt::format("{} is empty", *name));
  if (content->too_large) return livecore::fail(fmt::format("{} is larger than 20 MB", *name));
  // Noted before the bytes are released, for use when the answer gives no size.
  const std::uint64_t file_size = content->bytes.size();

  const std::string mime = mime_for_file_name(*name);
  const std::string boundary = multipart_boundary();
  const std::string body = multipart_body(boundary, *name, mime, content->bytes);
  content->bytes = std::string();  // the body holds the only copy from here on
  const std::string content_type = "multipart/form-data; boundary=" + boundary;
  const std::string request_path = fmt::format("/presets/{}/files", path_segment(preset_id));
  const std::string quoted_path = encoding::text::quote(request_path);  // error texts quote the page's id cut

  // One renewal covers the whole upload: a second 401 falls through to the error at the end of the
  // loop.
  int allowance = 1;
  Json answer;
  for (;;) {
    // Read anew on each pass, so the second attempt carries the renewed token.
    auto token = api_access_token();
    if (!token) return livecore::fail("not signed in");
    // The request receives a copy of the form, which leaves `body` intact for a second attempt.
    HttpRequest req{"POST", base_ + request_path,
                    {{"Authorization", "Bearer " + *token}, {"Content-Type", content_type}}, body};
    auto res = agent().send(req);
    if (!res) return livecore::fail(fmt::format("POST {}: {}", quoted_path, res.error().message));
    if (res->status < 400) {
      auto read = read_answer(*res);
      if (!read) return livecore::fail(fmt::format("POST {}: {}", quoted_path, read.error().message));
      answer = std::move(*read);
      break;
    }
    if (res->status == 401 && allowance > 0) {
      // Passing the refused token lets the refresh notice that another thread has already replaced
      // it.
      if (auto refreshed = api_refresh(*token); !refreshed) return std::unexpected(refreshed.error());
      allowance = 0;
      continue;
    }
    return livecore::fail(fmt::format("POST {}: http {}: {}", quoted_path, res->status, body_excerpt(res->body, 200)));
  }

  PresetFile file = PresetFile::from_server_json(answer);
  // Gaps in the answer are filled from what was sent. A size of 0 can be read as not given,
  // because empty files were refused above.
  if (file.filename.empty()) file.filename = *name;
  if (file.mime.empty()) file.mime = mime;
  if (file.size == 0) file.size = static_cast<std::int64_t>(file_size);
  if (file.status.empty()) file.status = "processing";
  return file;
}

}  // namespace orvek::api
