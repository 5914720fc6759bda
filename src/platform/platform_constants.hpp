#pragma once
// Values that name the running platform or that a person reads, told as they are on Linux.
// Values a peer must receive from a fixed set stay as the peer expects them.

#include <string_view>

namespace orvek::platform {

// The application's identifier (folder names, credential-store services, autostart entry).
inline constexpr std::string_view kAppIdentifier = "app.orvek.desktop";

// Operating system and platform names as reported to the service, analytics and diagnostics.
inline constexpr std::string_view kOsName = "linux";

}  // namespace orvek::platform
