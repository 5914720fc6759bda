#pragma once
// The device name sent with a sign-in, by which the user tells this computer apart in the account's sessions.

#include <filesystem>
#include <string>
#include <string_view>

namespace orvek::api {

// PRETTY_HOSTNAME of the machine-info file, else the host name, else "Linux"; never empty.
std::string computer_name();
std::string computer_name_from(const std::filesystem::path& machine_info, std::string_view host_name);

}  // namespace orvek::api
