#pragma once
// Values that name the running platform or that a person reads, told as they are on Linux.
// Values a peer must receive from a fixed set stay as the peer expects them.

#include <string_view>

namespace orvek::platform {

// The application's identifier (folder names, credential-store services, autostart entry).
inline constexpr std::string_view kAppIdentifier = "app.orvek.desktop";

// Operating system and platform names as reported to the service, analytics and diagnostics.
inline constexpr std::string_view kOsName = "linux";

// The fixed platform hint the service expects with every meeting start (not a description of this machine).
inline constexpr std::string_view kMeetingPlatformHint = "mac";

// The answer of the permission page for the system sound: Linux asks no permission for it.
inline constexpr std::string_view kNoSystemAudioPermissionText = "Linux has no system-audio permission to open";

// The message of the silent-microphone alarm, pointing to where the microphone is checked on this desktop.
inline constexpr std::string_view kMicSilentMessage =
    "Your microphone has sent only silence since the call began. Check in your desktop's sound settings that it is "
    "not muted and is the chosen input.";

// The target of the system-sound loopback's log lines.
inline constexpr std::string_view kLoopbackLogTarget = "orvek_desktop_lib::audio::linux";

// The refusal of an own provider key that was stored in this computer's credential store but not accepted by
// the service; the service's failure text follows.
inline constexpr std::string_view kOwnKeyServerRefusedPrefix = "saved on this computer, but the server refused it: ";

// The file whose PRETTY_HOSTNAME names the machine for people (systemd's machine-info).
inline constexpr std::string_view kMachineInfoFile = "/etc/machine-info";
// The device name sent with a sign-in when the machine names itself neither there nor by a host name.
inline constexpr std::string_view kFallbackComputerName = "Linux";

// Updater: the values put into the release manifest address and the key of this build's package in the
// manifest's "platforms" (an AppImage for x86_64 Linux).
inline constexpr std::string_view kUpdateTarget = "linux";
inline constexpr std::string_view kUpdateArch = "x86_64";
inline constexpr std::string_view kUpdateBundleType = "appimage";
inline constexpr std::string_view kUpdatePlatformKey = "linux-x86_64";

// Tray labels naming the global shortcuts by the keys of this platform (two spaces before the key hint).
inline constexpr std::string_view kTrayOverlayLabel = "Show / hide overlay  Super+Alt+S";
inline constexpr std::string_view kTrayResetLabel = "Reset window positions  Super+Alt+L";
inline constexpr std::string_view kTrayScrollBackLabel = "Scroll back in the overlay  Super+Alt+O";

}  // namespace orvek::platform
