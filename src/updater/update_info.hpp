#pragma once
// The answer of the update check as the page reads it.

#include "livecore/error.hpp"

#include <optional>
#include <string>

namespace orvek::updater {

struct Update;

struct UpdateInfo {
  bool available = false;
  std::optional<std::string> version;  // present when available
  std::optional<std::string> notes;    // present when available and the release has notes
};

// {"available":…,"version":…,"notes":…}: compact, members always in this order, absent values as null.
std::string serialize_update_info(UpdateInfo info);

// The record for the outcome of a check: a newer release, none, or the release-not-found failure (every
// endpoint answered with a non-success status), which also counts as none. Any other failure is passed on.
livecore::Result<UpdateInfo> update_info_from_check(const livecore::Result<std::optional<Update>>& outcome);

}  // namespace orvek::updater
