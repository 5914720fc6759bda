#pragma once
// The audio device list shown in Settings, and the desktop's page for microphone permissions.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "livecore/error.hpp"
#include "src/platform/audio_backend.hpp"

namespace orvek::audio {

struct AudioDevice {
  std::string id;    // the device's name: the only identifier the system uses for a device
  std::string name;
  bool is_default = false;  // written as both "default" and "isDefault"
};

struct AudioDevices {
  std::vector<AudioDevice> inputs;
  std::vector<AudioDevice> outputs;
};

// Input and output devices in the server's order, the system defaults marked. Devices whose name cannot be
// read are left out.
livecore::Result<AudioDevices> list_devices(platform::AudioBackend& backend);

// Opens the desktop's settings for a permission kind: "microphone" starts the sound settings (the first found
// of gnome-control-center, systemsettings, pavucontrol on PATH).
livecore::Result<void> open_privacy_settings(std::string_view kind);

}  // namespace orvek::audio
