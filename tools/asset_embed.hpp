#pragma once
// The build step that embeds the front end: walks its output folder, compresses every file with Brotli, hashes
// every JavaScript file and the inline scripts of every HTML page, and writes the C++ source of the asset table
// (src/assets/asset_table.hpp).

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "livecore/error.hpp"

namespace orvek::tools {

struct CollectedFile {
  std::string key;  // "/" + the path relative to the folder, "/" between folder names
  std::string plain;
  std::string compressed;  // one Brotli stream
};

struct CollectedAssets {
  std::vector<CollectedFile> files;        // in key order
  std::vector<std::string> script_hashes;  // one per ".js" file, in key order
  std::vector<std::pair<std::string, std::vector<std::string>>> page_hashes;  // per ".html" page
};

// "'sha256-" + base64(SHA-256(bytes)) + "'".
std::string script_hash(std::string_view bytes);

// The bodies of the inline script elements of an HTML page (script elements without a "src" attribute), in
// document order.
std::vector<std::string> inline_scripts(std::string_view html);

// Reads the whole folder. Fails when it is missing, empty or a file cannot be read.
livecore::Result<CollectedAssets> collect_assets(const std::filesystem::path& folder, int brotli_quality = 11);

// The C++ source that defines `orvek::assets::embedded_asset_table()`.
std::string table_source(const CollectedAssets& assets);

}  // namespace orvek::tools
