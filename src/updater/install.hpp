#pragma once
// Installing a verified package on Linux: the running AppImage is replaced in one rename, so a reader of the
// file sees either the old program or the new one, never a mix, and a failure leaves the old file as it was.

#include <filesystem>
#include <optional>
#include <string_view>

#include "livecore/error.hpp"

namespace orvek::updater {

inline constexpr std::string_view kPackageManagerUpdates = "updates are installed by the package manager of this system";

// The AppImage this process runs from (the variable APPIMAGE, an absolute path); none for any other installation.
std::optional<std::filesystem::path> running_appimage();

// Where the package is written before it replaces `target`: a hidden file beside it (same file system).
std::filesystem::path staging_path(const std::filesystem::path& target);

// Makes `staged` executable with the permissions of `target` (0755 when they cannot be read), flushes it to disk,
// renames it over `target` and flushes the folder. On failure `staged` is removed and `target` is untouched.
livecore::Result<void> replace_atomically(const std::filesystem::path& staged, const std::filesystem::path& target);

}  // namespace orvek::updater
