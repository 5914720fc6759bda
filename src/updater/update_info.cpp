/*
 * Turns the result of an update check into a small JSON object with its members in a fixed order.
 * The outcome is first reduced to an UpdateInfo, which is then written by hand, absent strings as
 * null.
 */
#include "src/updater/update_info.hpp"

#include "src/updater/updater.hpp"

#include <fmt/format.h>

namespace orvek::updater {
namespace {

void write_string(std::string& out, const std::string& s) {
  out += '"';
  for (const char ch : s) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
    // characters; the cast lets them be copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u00{:02x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void write_optional(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    write_string(out, *s);
  } else {
    out += "null";
  }
}

}  // namespace

std::string serialize_update_info(UpdateInfo info) {
  std::string out = "{\"available\":";
  out += info.available ? "true" : "false";
  out += ",\"version\":";
  write_optional(out, info.version);
  out += ",\"notes\":";
  write_optional(out, info.notes);
  out += '}';
  return out;
}

livecore::Result<UpdateInfo> update_info_from_check(const livecore::Result<std::optional<Update>>& outcome) {
  if (!outcome) {
    // A release that was not found is reported like a check without an update; other errors are
    // passed on.
    if (outcome.error().has_kind(kReleaseNotFound)) return UpdateInfo{};
    return std::unexpected(outcome.error());
  }
  if (!*outcome) return UpdateInfo{};
  return UpdateInfo{true, (*outcome)->version, (*outcome)->notes};
}

}  // namespace orvek::updater
