#pragma once
// The release manifest the update check reads.

#include "livecore/error.hpp"
#include "src/updater/version.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvek::updater {

struct ReleasePackage {
  std::string url;
  std::string signature;  // base64 of the package's minisign signature file
};

struct ReleaseManifest {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // By platform key; a manifest without "platforms" has its "url"/"signature" under the empty key.
  std::map<std::string, ReleasePackage, std::less<>> platforms;
};

// Parses the manifest; the error text names what is wrong.
livecore::Result<ReleaseManifest> parse_release_manifest(std::string_view body);

// Whether the text is an RFC 3339 date-time.
bool is_rfc3339(std::string_view text);

}  // namespace orvek::updater
