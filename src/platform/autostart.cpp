/*
 * Turns launch at login on and off by writing, reading and deleting one desktop file in the user's
 * autostart folder. The folder and the program path are settled once, when the object is built,
 * and the other methods reach the file through entry_path. No state is cached: is_enabled reads
 * the file afresh on each call, so edits made by desktop tools are seen.
 */
#include "src/platform/autostart.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace orvek::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEntryName = "orvek.desktop";

// Whether a key=value line of the [Desktop Entry] group says the entry is switched off.
bool switched_off(std::string_view line) {
  // Also drops a trailing carriage return, so files with CRLF line ends match too.
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
  };
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  const auto key = trim(line.substr(0, eq));
  const auto value = trim(line.substr(eq + 1));
  // Key and value are compared exactly after trimming: "Hidden = true" switches the entry off,
  // while "#Hidden=true" has the key "#Hidden" and does not.
  return (key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false");
}

}  // namespace

std::string desktop_exec_value(const std::string& program) {
  // Inside double quotes, `"`, `` ` ``, `$` and `\` take a backslash; then the string escape doubles every
  // backslash, and `%` is written `%%` so it is not read as a field code.
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The second pass works on the quoted text, so escapes compound: a$b% becomes "a\$b%" and then
  // "a\\$b%%", and one backslash in the path ends up as four.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

XdgAutostart::XdgAutostart(fs::path config_dir, fs::path executable)
    : config_dir_(std::move(config_dir)), executable_(std::move(executable)) {}

livecore::Result<XdgAutostart> XdgAutostart::from_environment() {
  fs::path config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An unset, empty or relative value falls through to HOME.
  if (xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return livecore::fail("autostart: HOME is not set");
    config = fs::path(home) / ".config";
  }
  // Inside an AppImage the running executable lies on a mount that is gone once the program ends; the
  // runtime names the image file itself in APPIMAGE.
  const char* appimage = std::getenv("APPIMAGE");
  if (appimage != nullptr && appimage[0] == '/') return XdgAutostart(std::move(config), fs::path(appimage));
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return livecore::fail(fmt::format("autostart: executable path: {}", ec.message()));
  return XdgAutostart(std::move(config), std::move(exe));
}

fs::path XdgAutostart::entry_path() const { return config_dir_ / "autostart" / kEntryName; }

livecore::Result<bool> XdgAutostart::is_enabled() {
  const fs::path entry = entry_path();
  std::error_code ec;
  // exists returns false both for a missing file and for a failed check; only the latter sets the
  // error code.
  if (!fs::exists(entry, ec)) {
    if (ec) return livecore::fail(fmt::format("autostart: {}", ec.message()));
    return false;
  }
  std::ifstream in(entry);
  if (!in) return livecore::fail(fmt::format("autostart: cannot read {}", entry.string()));
  std::string line;
  bool in_entry_group = false;
  while (std::getline(in, line)) {
    if (line.starts_with('[')) {
      // A prefix match tolerates a trailing carriage return. Keys under other group headers do not
      // count.
      in_entry_group = line.starts_with("[Desktop Entry]");
      continue;
    }
    // One switch-off line decides the answer, whatever follows it.
    if (in_entry_group && switched_off(line)) return false;
  }
  return true;
}

livecore::Result<void> XdgAutostart::enable() {
  const std::string program = executable_.string();
  // A line break would end the Exec line early and turn the rest of the path into separate lines;
  // desktop_exec_value does not escape it.
  if (program.find_first_of("\n\r") != std::string::npos) {
    return livecore::fail("autostart: the executable path cannot be written in an autostart entry");
  }
  const fs::path entry = entry_path();
  std::error_code ec;
  fs::create_directories(entry.parent_path(), ec);
  if (ec) return livecore::fail(fmt::format("autostart: {}", ec.message()));

  const std::string text = fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Orvek\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      desktop_exec_value(program));
  // The temporary file sits in the target folder so that the rename stays on one file system, and
  // the process id keeps two running instances from writing the same one.
  const fs::path temp = entry.parent_path() / fmt::format(".{}.{}.tmp", kEntryName, ::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a full disk shows up in the check below, before the old entry
    // is replaced.
    out.close();
    if (!out) {
      fs::remove(temp, ec);
      return livecore::fail(fmt::format("autostart: cannot write {}", temp.string()));
    }
  }
  fs::rename(temp, entry, ec);
  if (ec) {
    // A separate error code keeps the rename failure in ec for the message.
    std::error_code ignored;
    fs::remove(temp, ignored);
    return livecore::fail(fmt::format("autostart: {}", ec.message()));
  }
  return {};
}

livecore::Result<void> XdgAutostart::disable() {
  std::error_code ec;
  // Removing a missing file sets no error, so disabling twice succeeds.
  fs::remove(entry_path(), ec);
  if (ec) return livecore::fail(fmt::format("autostart: {}", ec.message()));
  return {};
}

}  // namespace orvek::platform
