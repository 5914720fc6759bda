#pragma once
// A private PulseAudio daemon for one test: its own socket in a temporary XDG_RUNTIME_DIR, no default script,
// a null sink "speakers" as the output and a sine source "mic" as the microphone (each optional). While it
// lives, PULSE_SERVER in this process points at it. Stopped (and its folder removed) on destruction.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace orvek::testing {

// A child process started from an argument vector.
class ChildProcess {
 public:
  ChildProcess() = default;
  // Starts argv[0] (looked up on PATH) with stdout and stderr going to `output` (or /dev/null).
  static std::optional<ChildProcess> start(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& extra_env = {},
                                           const std::filesystem::path& output = "/dev/null");
  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();  // terminates a child still running

  // Waits for the end; the exit code, or -1 when a signal ended it.
  int wait();
  // SIGTERM, then SIGKILL if it has not ended within `grace_ms`; reaps it.
  void terminate(int grace_ms = 3000);
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Runs a program to its end; the exit code and what it wrote to standard output.
std::pair<int, std::string> run_capture(const std::vector<std::string>& argv);

class PulseDaemon {
 public:
  static constexpr const char* kMicName = "Sine source at 440 Hz";

  struct Options {
    bool speakers = true;  // module-null-sink "speakers" (48000 Hz, 2 channels, float), the default sink
    bool mic = true;       // module-sine-source "mic" (440 Hz, "Sine source at 440 Hz"), the default source
  };

  PulseDaemon();
  explicit PulseDaemon(Options options);
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // Whether the daemon answers; otherwise `error()` says why (with its log).
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  // "unix:/…/native"
  const std::string& server() const { return server_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // pactl against this daemon: exit code and standard output.
  std::pair<int, std::string> pactl(const std::vector<std::string>& args) const;
  // Loads a module; its index, or nothing on failure.
  std::optional<int> load_module(const std::string& name, const std::string& args = {}) const;
  bool unload_module(int index) const;

  std::optional<int> speakers_module() const { return speakers_module_; }
  std::optional<int> mic_module() const { return mic_module_; }

  // Plays a WAV file on a sink (paplay), returning the player.
  std::optional<ChildProcess> play(const std::filesystem::path& wav, const std::string& sink = "speakers") const;

 private:
  TempDir dir_;
  std::string server_;
  ChildProcess daemon_;
  bool ok_ = false;
  std::string error_;
  std::optional<std::string> old_server_;
  std::optional<int> speakers_module_, mic_module_;
};

// A private sound server serving the PulseAudio API, started by tests/support/pw-stack.sh in a temporary
// folder: either the PulseAudio daemon or a headless PipeWire stack (pipewire, wireplumber, pipewire-pulse on
// their own runtime folder and D-Bus), both with the same devices: the sink "speakers" ("Speakers", 48000 Hz
// stereo, the default output) and the source "mic" ("Microphone", the default input), which records what is
// played into the sink "micfeed" ("Mic Feed"). While it lives, PULSE_SERVER in this process points at it.
// Every process it started is stopped on destruction.
class SoundServer {
 public:
  enum class Kind { PulseAudio, PipeWire };
  static constexpr const char* kSpeakers = "Speakers";
  static constexpr const char* kMicrophone = "Microphone";
  static constexpr const char* kMicFeed = "Mic Feed";

  struct Options {
    bool session_manager = true;  // PipeWire: without wireplumber no stream is ever linked
  };

  explicit SoundServer(Kind kind);
  SoundServer(Kind kind, Options options);
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  Kind kind() const { return kind_; }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& server() const { return server_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  std::pair<int, std::string> pactl(const std::vector<std::string>& args) const;
  std::optional<int> load_module(const std::string& name, const std::string& args = {}) const;
  bool unload_module(int index) const;
  // Plays a WAV file on a sink (paplay); "micfeed" reaches the microphone.
  std::optional<ChildProcess> play(const std::filesystem::path& wav, const std::string& sink = "speakers") const;

  // The pulse server itself (the daemon, or pipewire-pulse): SIGKILL, start again (with the same devices),
  // freeze (SIGSTOP) and thaw (SIGCONT).
  bool kill_server() { return script("kill-pulse") == 0; }
  bool start_server() { return script("start-pulse") == 0; }
  bool freeze() { return script("stop-pulse") == 0; }
  bool thaw() { return script("cont-pulse") == 0; }

 private:
  int script(const std::string& command, const std::vector<std::string>& extra_env = {});

  Kind kind_;
  TempDir dir_;
  std::string server_;
  bool ok_ = false;
  bool up_ = false;
  std::string error_;
  std::optional<std::string> old_server_;
};

inline const char* kind_name(SoundServer::Kind kind) {
  return kind == SoundServer::Kind::PulseAudio ? "PulseAudio" : "PipeWire";
}

// Writes a 32-bit float mono WAV of a sine tone.
void write_sine_wav(const std::filesystem::path& path, double frequency, double amplitude, double seconds,
                    unsigned rate = 48000);

}  // namespace orvek::testing
