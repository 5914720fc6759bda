#include "tools/asset_embed.hpp"

#include <brotli/encode.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "src/encoding/base64.hpp"

namespace orvek::tools {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

livecore::Result<std::string> brotli_compress(std::string_view plain, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
  size_t size = out.size();
  if (BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                            reinterpret_cast<const uint8_t*>(plain.data()), &size,
                            reinterpret_cast<uint8_t*>(out.data())) != BROTLI_TRUE) {
    return livecore::fail("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// Whether the attributes text of a start tag names an attribute "src".
bool has_src_attribute(std::string_view attrs) {
  const std::string a = lower(attrs);
  for (size_t pos = a.find("src"); pos != std::string::npos; pos = a.find("src", pos + 1)) {
    const bool start_ok = pos == 0 || std::isspace(static_cast<unsigned char>(a[pos - 1]));
    size_t after = pos + 3;
    while (after < a.size() && std::isspace(static_cast<unsigned char>(a[after]))) ++after;
    const bool end_ok = after >= a.size() || a[after] == '=' || a[after] == '/' || a[after] == '>';
    if (start_ok && end_ok) return true;
  }
  return false;
}

}  // namespace

std::string script_hash(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return "'sha256-" + encoding::base64_encode(digest) + "'";
}

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  const std::string low = lower(html);
  size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    const size_t name_end = pos + 7;
    // "<scripts>" or "<script-x>" is another element.
    if (name_end < low.size() && !std::isspace(static_cast<unsigned char>(low[name_end])) && low[name_end] != '>' &&
        low[name_end] != '/') {
      pos = name_end;
      continue;
    }
    const size_t tag_end = low.find('>', name_end);
    if (tag_end == std::string::npos) break;
    const size_t close = low.find("</script", tag_end + 1);
    if (close == std::string::npos) break;
    if (!has_src_attribute(html.substr(name_end, tag_end - name_end))) {
      out.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
    }
    pos = close + 8;
  }
  return out;
}

livecore::Result<CollectedAssets> collect_assets(const fs::path& folder, int brotli_quality) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return livecore::fail("not a folder: " + folder.string());
  std::vector<fs::path> paths;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) paths.push_back(it->path());
  }
  if (ec) return livecore::fail("walk " + folder.string() + ": " + ec.message());
  if (paths.empty()) return livecore::fail("no files in " + folder.string());

  CollectedAssets out;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in.good() && !in.eof()) return livecore::fail("read " + p.string());
    CollectedFile file;
    file.key = "/" + p.lexically_relative(folder).generic_string();
    file.plain = std::move(bytes).str();
    auto compressed = brotli_compress(file.plain, brotli_quality);
    if (!compressed) return std::unexpected(compressed.error());
    file.compressed = std::move(*compressed);
    out.files.push_back(std::move(file));
  }
  std::sort(out.files.begin(), out.files.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  for (const auto& f : out.files) {
    if (ends_with(f.key, ".js")) out.script_hashes.push_back(script_hash(f.plain));
    if (ends_with(f.key, ".html")) {
      std::vector<std::string> hashes;
      for (const auto& s : inline_scripts(f.plain)) hashes.push_back(script_hash(s));
      out.page_hashes.emplace_back(f.key, std::move(hashes));
    }
  }
  return out;
}

namespace {

// A C++ string literal of the text (the keys and hashes are plain ASCII, but stay safe for any byte).
std::string literal(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      out += "\"\"";  // ends the hex escape
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string table_source(const CollectedAssets& assets) {
  std::string s;
  s += "// Generated by the front-end embed tool from the front end's output folder. Do not edit.\n";
  s += "#include \"src/assets/asset_table.hpp\"\n\nnamespace orvek::assets {\nnamespace {\n\n";
  for (size_t i = 0; i < assets.files.size(); ++i) {
    const auto& f = assets.files[i];
    s += "// " + f.key + ": " + std::to_string(f.plain.size()) + " bytes, " + std::to_string(f.compressed.size()) +
         " compressed\n";
    s += "constexpr unsigned char file" + std::to_string(i) + "[] = {";
    for (size_t b = 0; b < f.compressed.size(); ++b) {
      if (b % 24 == 0) s += "\n  ";
      s += std::to_string(static_cast<unsigned char>(f.compressed[b]));
      s += ',';
    }
    s += "\n};\n";
  }
  s += "\nconstexpr EmbeddedFile files[] = {\n";
  for (size_t i = 0; i < assets.files.size(); ++i) {
    s += "  {" + literal(assets.files[i].key) + ", file" + std::to_string(i) + "},\n";
  }
  s += "};\n\n";
  s += "constexpr std::string_view script_hashes[] = {\n";
  for (const auto& h : assets.script_hashes) s += "  " + literal(h) + ",\n";
  if (assets.script_hashes.empty()) s += "  \"\",\n";
  s += "};\n\n";
  for (size_t i = 0; i < assets.page_hashes.size(); ++i) {
    s += "constexpr std::string_view page" + std::to_string(i) + "[] = {";
    for (const auto& h : assets.page_hashes[i].second) s += literal(h) + ", ";
    s += "\"\"};\n";
  }
  s += "\nconstexpr PageScriptHashes page_hashes[] = {\n";
  for (size_t i = 0; i < assets.page_hashes.size(); ++i) {
    s += "  {" + literal(assets.page_hashes[i].first) + ", std::span<const std::string_view>(page" +
         std::to_string(i) + ", " + std::to_string(assets.page_hashes[i].second.size()) + ")},\n";
  }
  if (assets.page_hashes.empty()) s += "  {\"\", {}},\n";
  s += "};\n\n}  // namespace\n\n";
  s += "const AssetTable& embedded_asset_table() {\n";
  s += "  static const AssetTable table{files, std::span<const std::string_view>(script_hashes, " +
       std::to_string(assets.script_hashes.size()) + "), std::span<const PageScriptHashes>(page_hashes, " +
       std::to_string(assets.page_hashes.size()) + ")};\n";
  s += "  return table;\n}\n\n}  // namespace orvek::assets\n";
  return s;
}

}  // namespace orvek::tools
