#pragma once
// Serving of the embedded front end under the page policy.
//
// `answer_request` is a pure function from a request path to the answer, so it can be tested without a web
// view and can sit behind any transport (the shell's page scheme, a loopback HTTP server for browser tests).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "livecore/error.hpp"
#include "src/assets/asset_table.hpp"

namespace orvek::assets {

// The page policy without its script directive, directives in their fixed order.
inline constexpr std::string_view kBasePolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
    "font-src 'self' https://fonts.gstatic.com; img-src 'self' data:";

class AssetProvider {
 public:
  explicit AssetProvider(AssetTable table) : table_(table) {}

  // The decompressed bytes of the entry with exactly this key; nothing when there is none or its stream is
  // damaged.
  [[nodiscard]] std::optional<std::string> get(std::string_view path) const;
  // Every entry with its stored (compressed) bytes.
  [[nodiscard]] std::span<const EmbeddedFile> files() const { return table_.files; }
  // The global script hashes, then the inline-script hashes of the page.
  [[nodiscard]] std::vector<std::string> script_hashes(std::string_view page) const;

 private:
  AssetTable table_;  // views of static data
};

struct AssetResponse {
  int status = 200;
  std::string content_type;
  // Content-Type first, then Content-Security-Policy for HTML pages.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The policy of an HTML page: the base policy with "script-src 'self'" and the hashes appended.
std::string page_policy(std::span<const std::string> script_hashes);

// Answers a request of a window. `request_path` is the URL's path, still percent-encoded; a query or fragment
// on it is ignored. Unknown paths fall back to "<path>.html", "<path>/index.html", then the main page. Fails
// with "asset not found: <path>" only when even the main page is missing.
livecore::Result<AssetResponse> answer_request(const AssetProvider& assets, std::string_view request_path);

}  // namespace orvek::assets
