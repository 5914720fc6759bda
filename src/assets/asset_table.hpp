#pragma once
// The embedded front end as the build tool writes it: every file of the front end's output folder as one
// Brotli stream keyed by its URL path, the hashes of every JavaScript file, and per HTML page the hashes of its
// inline scripts. The generated table lives in the library `orvek_embedded_assets`.

#include <span>
#include <string_view>

namespace orvek::assets {

struct EmbeddedFile {
  std::string_view path;                 // "/" + the path inside the output folder
  std::span<const unsigned char> brotli;  // one complete Brotli stream of the file's bytes
};

struct PageScriptHashes {
  std::string_view page;                        // "/index.html"
  std::span<const std::string_view> hashes;     // its inline scripts, "'sha256-…'"
};

struct AssetTable {
  std::span<const EmbeddedFile> files;
  std::span<const std::string_view> script_hashes;  // one per JavaScript file, "'sha256-…'"
  std::span<const PageScriptHashes> page_hashes;
};

// The table generated from the front-end build (defined by the generated source).
const AssetTable& embedded_asset_table();

}  // namespace orvek::assets
