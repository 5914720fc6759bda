/*
 * Turns a request path into a complete answer from a table of Brotli-compressed entries.
 * `answer_request` normalizes the path, tries a fixed list of keys through `AssetProvider::get`
 * and takes the first one that decompresses. For HTML it also joins the script hashes of the
 * matched page into a policy header. Nothing is cached, so each request decompresses its entry
 * again.
 */
#include "src/assets/asset_provider.hpp"

#include <brotli/decode.h>

#include <array>
#include <memory>

#include "src/encoding/percent.hpp"

namespace orvek::assets {

namespace {

// Decompresses one whole Brotli stream; nothing when the stream is damaged or cut short.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> in) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(in.size());
  size_t avail_in = in.size();
  const uint8_t* next_in = in.data();
  // Output is drained in pieces of this size: 40000 bytes arrive as 16384, 16384 and 7232. The
  // whole input is offered at once, so a call for more input means the stream was cut short.
  std::array<uint8_t, 16384> chunk{};
  for (;;) {
    size_t avail_out = chunk.size();
    uint8_t* next_out = chunk.data();
    const auto rc =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Appended before the result is examined, because the call that reports success can also have
    // written the last bytes.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean the entry is not one clean stream.
      if (avail_in != 0) return std::nullopt;
      return out;
    }
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // error, or the input ended before the stream did
  }
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view content_type_for(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (ends_with(name, ".js")) return "text/javascript";
  if (ends_with(name, ".css")) return "text/css";
  return "text/html";  // ".html" and every path without a known extension
}

}  // namespace

std::optional<std::string> AssetProvider::get(std::string_view path) const {
  for (const auto& f : table_.files) {
    if (f.path == path) return brotli_decompress(f.brotli);
  }
  return std::nullopt;
}

std::vector<std::string> AssetProvider::script_hashes(std::string_view page) const {
  std::vector<std::string> out(table_.script_hashes.begin(), table_.script_hashes.end());
  for (const auto& p : table_.page_hashes) {
    if (p.page == page) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  }
  return out;
}

std::string page_policy(std::span<const std::string> script_hashes) {
  std::string policy(kBasePolicy);
  policy += "; script-src 'self'";
  for (const auto& h : script_hashes) {
    policy += ' ';
    policy += h;
  }
  return policy;
}

livecore::Result<AssetResponse> answer_request(const AssetProvider& assets, std::string_view request_path) {
  std::string_view raw = request_path;
  // Cut before decoding, so an encoded %3F or %23 stays part of the path.
  if (const auto cut = raw.find_first_of("?#"); cut != std::string_view::npos) raw = raw.substr(0, cut);
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = encoding::percent_decode(raw);
  if (path.empty()) path = "index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');

  // "/settings/" is tried as "/settings", "/settings.html", "/settings/index.html" and then
  // "/index.html". A damaged entry counts as a miss, and the next key is tried.
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    auto body = assets.get(key);
    if (!body) continue;
    AssetResponse response;
    response.content_type = content_type_for(path);
    response.headers.emplace_back("Content-Type", response.content_type);
    if (response.content_type == "text/html") {
      // The hashes belong to the key that matched, not to the requested path: "/settings" may be
      // answered by "/settings.html".
      response.headers.emplace_back("Content-Security-Policy", page_policy(assets.script_hashes(key)));
    }
    response.body = std::move(*body);
    return response;
  }
  return livecore::fail("asset not found: " + path);
}

}  // namespace orvek::assets
