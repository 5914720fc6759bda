#pragma once
// Launch at login. On Linux desktops this is an XDG autostart entry: a desktop file in
// $XDG_CONFIG_HOME/autostart (~/.config/autostart when XDG_CONFIG_HOME is unset or not absolute).

#include <filesystem>
#include <string>

#include "livecore/error.hpp"

namespace orvek::platform {

class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;
  virtual livecore::Result<bool> is_enabled() = 0;
  virtual livecore::Result<void> enable() = 0;
  virtual livecore::Result<void> disable() = 0;
};

class XdgAutostart final : public LaunchAtLogin {
 public:
  // `config_dir` holds the folder "autostart"; `executable` is the program started at login.
  XdgAutostart(std::filesystem::path config_dir, std::filesystem::path executable);

  // The user's configuration folder from the environment and the program to start: the AppImage file when
  // running from one (APPIMAGE), else the running executable.
  static livecore::Result<XdgAutostart> from_environment();

  // The entry this program writes.
  [[nodiscard]] std::filesystem::path entry_path() const;

  // Enabled when the entry exists and is not marked hidden or disabled.
  livecore::Result<bool> is_enabled() override;
  // Writes the entry (atomically: a temporary file renamed into place).
  livecore::Result<void> enable() override;
  // Removes the entry; nothing to do when it is missing.
  livecore::Result<void> disable() override;

 private:
  std::filesystem::path config_dir_;
  std::filesystem::path executable_;
};

// The Exec value that runs `program` with no arguments: quoted, with the desktop-entry escapes applied.
std::string desktop_exec_value(const std::string& program);

}  // namespace orvek::platform
