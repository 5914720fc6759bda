/*
 * Builds the Settings device list and launches the desktop's sound settings. list_devices asks the
 * backend for both defaults before it fetches the two lists, then marks the entries whose name
 * equals the default's. A failed default look-up costs just the mark, while a failed list fails
 * the whole call.
 */
#include "src/audio/devices.hpp"

#include <optional>

#include "src/encoding/text.hpp"
#include "src/platform/platform_constants.hpp"
#include "src/platform/process_spawn.hpp"

namespace orvek::audio {

using livecore::Result;

namespace {

std::optional<std::string> default_name(const Result<std::optional<platform::DeviceInfo>>& d) {
  // A failed look-up and a system without a default give the same result, so the list is still
  // shown, with nothing marked.
  if (!d || !*d) return std::nullopt;
  return (*d)->name;
}

std::vector<AudioDevice> to_list(const std::vector<platform::DeviceInfo>& devices,
                                 const std::optional<std::string>& default_name) {
  std::vector<AudioDevice> out;
  for (const auto& d : devices) {
    if (!d.name) continue;
    out.push_back(AudioDevice{*d.name, *d.name, default_name && *default_name == *d.name});
  }
  return out;
}

}  // namespace

Result<AudioDevices> list_devices(platform::AudioBackend& backend) {
  const auto default_input = default_name(backend.default_input());
  const auto default_output = default_name(backend.default_output());

  auto inputs = backend.input_devices();
  if (!inputs) return livecore::fail(inputs.error().context("input devices"));
  AudioDevices out;
  out.inputs = to_list(*inputs, default_input);

  auto outputs = backend.output_devices();
  if (!outputs) return livecore::fail(outputs.error().context("output devices"));
  out.outputs = to_list(*outputs, default_output);
  return out;
}

Result<void> open_privacy_settings(std::string_view kind) {
  if (kind == "microphone") {
    static const std::vector<std::vector<std::string>> candidates = {
        {"gnome-control-center", "sound"},
        {"systemsettings", "kcm_pulseaudio"},
        {"pavucontrol"},
    };
    for (const auto& argv : candidates) {
      if (auto path = platform::find_program(argv.front()); path) {
        std::vector<std::string> args = argv;
        // The resolved path replaces just the program name; arguments such as "sound" stay. The
        // first program found decides the result: if it fails to spawn, the later candidates are
        // not tried.
        args.front() = path->string();
        return platform::spawn_detached(args);
      }
    }
    return livecore::fail("no sound settings program found (gnome-control-center, systemsettings, pavucontrol)");
  }
  // These spellings mean the same permission, which has no settings page to open, so the answer is
  // a fixed explanatory error.
  if (kind == "screenAudio" || kind == "systemAudio" || kind == "system_audio") {
    return livecore::fail(std::string(platform::kNoSystemAudioPermissionText));
  }
  return livecore::fail("unknown permission kind '" + encoding::text::quote(kind) +
                        "' (expected microphone|system_audio)");
}

}  // namespace orvek::audio
