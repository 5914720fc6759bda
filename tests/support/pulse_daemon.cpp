/*
 * Starts and stops child processes and builds on them two private sound servers for tests: a bare
 * pulseaudio daemon and a stack brought up by a shell script. Each server works in its own
 * directory and points PULSE_SERVER of the whole test process at its socket, putting the old value
 * back when destroyed; servers whose lifetimes overlap must therefore be destroyed in reverse
 * order. Constructors report failure through `ok_` and `error_` instead of throwing it. Modules
 * are loaded through `pactl`, whose exit code and output `run_capture` collects. A small writer
 * makes sine files to play.
 */
#include "support/pulse_daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

extern char** environ;

namespace orvek::testing {

namespace {

// Merges the inherited environment with `extra`, where `extra` wins. Inherited entries it
// overrides are left out, since a lookup in the child could otherwise find the old one first.
std::vector<std::string> current_env(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The key includes the equals sign, so an extra "HOME=/tmp/x" replaces "HOME=..." but leaves
    // "HOMEPAGE=..." alone.
    const auto key = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& x : extra) {
      if (x.starts_with(key)) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The result borrows the strings' buffers and ends with the null that the spawn call needs.
// `strings` must stay alive and unchanged while the pointers are in use.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Gives the exit code, or -1 when the child was killed by a signal, is still running under
// WNOHANG, or cannot be waited for. `ended` separates these: it is false only while the child
// still runs. A failed wait counts as ended, so polling callers do not go on for nothing.
int reap(pid_t pid, int options, bool* ended) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, options);
  } while (r < 0 && errno == EINTR);
  *ended = r == pid || r < 0;
  if (r != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::optional<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& extra_env,
                                                const std::filesystem::path& output) {
  // Copies, because the spawn call wants `char*` and `argv` is const. `argv` must hold at least
  // the program name.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = current_env(extra_env);
  auto argp = pointers(args);
  auto envp = pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must come after descriptor 1 was opened: stderr then shares the log file with stdout. The file
  // is opened for appending, so several children can write to one log in turn.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  ChildProcess p;
  p.pid_ = pid;
  return p;
}

// Ends the child held so far before taking over the other one. The source is left with -1, so its
// destructor signals nobody.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    terminate();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { terminate(); }

int ChildProcess::wait() {
  if (pid_ <= 0) return -1;
  bool ended = false;
  const int code = reap(pid_, 0, &ended);
  // Forgets the process once it is reaped. The system may reuse the number, and a later
  // `terminate` must not signal a stranger.
  pid_ = -1;
  return code;
}

// Asks with SIGTERM, polls every 5 ms for up to `grace_ms`, then kills. With a grace of 0 the loop
// is skipped and SIGKILL follows at once. Does nothing when no child is held.
void ChildProcess::terminate(int grace_ms) {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
  bool ended = false;
  while (std::chrono::steady_clock::now() < end) {
    reap(pid_, WNOHANG, &ended);
    if (ended) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!ended) {
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught or ignored, so waiting without a time limit is acceptable here; it
    // also removes the zombie.
    reap(pid_, 0, &ended);
  }
  pid_ = -1;
}

// Returns the exit code and whatever the program wrote to stdout; stderr is discarded. The code is
// -1 when the program could not be started or died by a signal.
std::pair<int, std::string> run_capture(const std::vector<std::string>& argv) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of other children. A stray copy of the write end would
  // hold back end of file below. The child's descriptor 1 is a `dup2` copy, which does not carry
  // the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return {-1, ""};
  std::vector<std::string> args = argv;
  auto argp = pointers(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    // Reads to end of file before reaping. Waiting first could hang, as a child with more output
    // than the pipe holds blocks until somebody reads.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fds[0]);
  if (rc != 0) return {-1, ""};
  bool ended = false;
  return {reap(pid, 0, &ended), out};
}

PulseDaemon::PulseDaemon() : PulseDaemon(Options{}) {}

PulseDaemon::PulseDaemon(Options options) : dir_("orvek-pulse") {
  const auto runtime = dir_ / "runtime";
  const auto home = dir_ / "home";
  std::filesystem::create_directories(runtime);
  std::filesystem::create_directories(home);
  // Mode 0700, which the XDG rules demand of a runtime directory.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  const auto socket = runtime / "native";
  server_ = "unix:" + socket.string();

  // Saved before it is overwritten. Both variables are set before the daemon starts, because
  // `current_env` hands them on to it.
  if (const char* old = std::getenv("PULSE_SERVER")) old_server_ = old;
  ::setenv("PULSE_SERVER", server_.c_str(), 1);
  // Keeps the client library from reading or creating a cookie in the user's home.
  ::setenv("PULSE_COOKIE", (dir_ / "cookie").c_str(), 1);

  const auto log = dir_ / "daemon.log";
  // `-n` skips the default startup script, so no real sound devices are loaded, only the socket
  // module given with `-L`. The idle time of -1 keeps the daemon alive without clients, and
  // logging to stderr brings its messages into daemon.log, which the error texts quote.
  auto daemon = ChildProcess::start(
      {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--system=false", "--use-pid-file=false",
       "--realtime=false", "--high-priority=false", "--disallow-exit=false", "--log-target=stderr",
       "-L",
       "module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1 auth-cookie=" +
           (dir_ / "cookie").string()},
      // The daemon makes the cookie PULSE_COOKIE names (a client that finds none makes one under XDG_CONFIG_HOME,
      // the user's) and keeps any state in its own home.
      {"XDG_RUNTIME_DIR=" + runtime.string(), "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
       "DBUS_SESSION_BUS_ADDRESS=disabled:", "DISPLAY="},
      log);
  if (!daemon) {
    error_ = "pulseaudio could not be started (is it installed?)";
    return;
  }
  daemon_ = std::move(*daemon);

  // A started process does not yet listen, so `pactl info` is repeated every 20 ms until it
  // succeeds, for at most about 20 seconds.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (pactl({"info"}).first == 0) {
      ok_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ok_) {
    error_ = "pulseaudio did not answer; its log:\n" + read_file(log);
    return;
  }
  if (options.speakers) {
    // The sink has to exist before it can be made the default. It swallows what is played, and its
    // monitor lets a test record it.
    speakers_module_ = load_module(
        "module-null-sink",
        "sink_name=speakers rate=48000 channels=2 format=float32le sink_properties=device.description=Speakers");
    pactl({"set-default-sink", "speakers"});
  }
  if (options.mic) {
    // Stands in for a microphone with a steady 440 Hz tone, so recordings have a known content.
    mic_module_ = load_module("module-sine-source", "source_name=mic rate=48000 frequency=440");
    pactl({"set-default-source", "mic"});
  }
  // Only devices that were asked for count. The daemon keeps running after such a failure until
  // the destructor ends it.
  if ((options.speakers && !speakers_module_) || (options.mic && !mic_module_)) {
    ok_ = false;
    error_ = "loading the test devices failed; daemon log:\n" + read_file(log);
  }
}

PulseDaemon::~PulseDaemon() {
  daemon_.terminate();
  if (old_server_) {
    ::setenv("PULSE_SERVER", old_server_->c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
  ::unsetenv("PULSE_COOKIE");
}

// Names the server explicitly, so the call reaches this daemon even if PULSE_SERVER has been
// changed meanwhile.
std::pair<int, std::string> PulseDaemon::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"pactl", "--server=" + server_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_capture(argv);
}

namespace {

// `pactl load-module` with the module's arguments split at spaces (pactl joins them again); the module's index.
std::optional<int> load_module_with(const std::function<std::pair<int, std::string>(const std::vector<std::string>&)>& pactl,
                                    const std::string& name, const std::string& args) {
  // For example "source_name=mic rate=48000" becomes load-module, the module name,
  // "source_name=mic" and "rate=48000". Repeated spaces give no empty arguments.
  std::vector<std::string> argv = {"load-module", name};
  std::size_t start = 0;
  while (start < args.size()) {
    auto space = args.find(' ', start);
    if (space == std::string::npos) space = args.size();
    if (space > start) argv.push_back(args.substr(start, space - start));
    start = space + 1;
  }
  auto [code, out] = pactl(argv);
  if (code != 0) return std::nullopt;
  try {
    // `stoi` reads the leading number and ignores the newline after it. Output without a number
    // throws and ends as none.
    return std::stoi(out);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<int> PulseDaemon::load_module(const std::string& name, const std::string& args) const {
  return load_module_with([this](const auto& a) { return pactl(a); }, name, args);
}

bool PulseDaemon::unload_module(int index) const { return pactl({"unload-module", std::to_string(index)}).first == 0; }

// The caller must keep the returned process: its destructor terminates the player, so dropping the
// result cuts the sound off. Call `wait` to let the file play out.
std::optional<ChildProcess> PulseDaemon::play(const std::filesystem::path& wav, const std::string& sink) const {
  return ChildProcess::start({"paplay", "--server=" + server_, "--device=" + sink, wav.string()});
}

namespace {

std::string script_path() { return std::string(ORVEK_SOURCE_DIR) + "/tests/support/pw-stack.sh"; }

}  // namespace

SoundServer::SoundServer(Kind kind) : SoundServer(kind, Options{}) {}

SoundServer::SoundServer(Kind kind, Options options) : kind_(kind), dir_("orvek-sound") {
  // The address is fixed before anything runs, so the script has to create its socket at exactly
  // this path below the PW_BASE it is given.
  server_ = "unix:" + (dir_ / "xdg/pulse/native").string();
  if (const char* old = std::getenv("PULSE_SERVER")) old_server_ = old;
  ::setenv("PULSE_SERVER", server_.c_str(), 1);
  // Keeps the client library from reading or creating a cookie in the user's home.
  ::setenv("PULSE_COOKIE", (dir_ / "cookie").c_str(), 1);

  std::vector<std::string> env;
  if (!options.session_manager) env.push_back("PW_NO_WIREPLUMBER=1");
  // Set before the script runs, so that the destructor also runs "down" after a start that failed
  // halfway.
  up_ = true;
  const int code = script(kind == Kind::PulseAudio ? "pa-up" : "up", env);
  if (code != 0) {
    error_ = std::string(kind_name(kind)) + " did not come up (is it installed?); the script's output:\n" +
             read_file(dir_ / "script.log");
    return;
  }
  ok_ = true;
}

SoundServer::~SoundServer() {
  if (up_) script("down");
  if (old_server_) {
    ::setenv("PULSE_SERVER", old_server_->c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
  ::unsetenv("PULSE_COOKIE");
}

// Runs one script command to its end and returns its exit code, or -1 if bash could not be
// started. PW_BASE ties "up" and "down" to the same directory, and their output is appended to one
// script.log.
int SoundServer::script(const std::string& command, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env = {"PW_BASE=" + dir_.path().string()};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  auto child = ChildProcess::start({"bash", script_path(), command}, env, dir_ / "script.log");
  return child ? child->wait() : -1;
}

std::pair<int, std::string> SoundServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"pactl", "--server=" + server_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_capture(argv);
}

std::optional<int> SoundServer::load_module(const std::string& name, const std::string& args) const {
  return load_module_with([this](const auto& a) { return pactl(a); }, name, args);
}

bool SoundServer::unload_module(int index) const { return pactl({"unload-module", std::to_string(index)}).first == 0; }

std::optional<ChildProcess> SoundServer::play(const std::filesystem::path& wav, const std::string& sink) const {
  return ChildProcess::start({"paplay", "--server=" + server_, "--device=" + sink, wav.string()});
}

// Writes a mono file of 32-bit float samples. A fraction of a frame is cut off, and the data must
// stay below 4 GiB because the sizes are 32-bit. One second at 48000 Hz gives 48000 frames, 192000
// data bytes and a RIFF size of 192036.
void write_sine_wav(const std::filesystem::path& path, double frequency, double amplitude, double seconds,
                    unsigned rate) {
  const auto frames = static_cast<std::uint32_t>(seconds * rate);
  std::string bytes;
  // Copies the value in the machine's byte order; WAV is little-endian, so this relies on a
  // little-endian host.
  auto put32 = [&](std::uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
  auto put16 = [&](std::uint16_t v) { bytes.append(reinterpret_cast<const char*>(&v), 2); };
  const std::uint32_t data_size = frames * 4;
  bytes += "RIFF";
  // The RIFF size leaves out its own 8-byte header: 4 for "WAVE", 8 + 16 for the format chunk and
  // 8 for the data chunk's header make 36.
  put32(36 + data_size);
  bytes += "WAVEfmt ";
  put32(16);
  put16(3);  // IEEE float
  put16(1);
  put32(rate);
  // Bytes per second, followed by bytes per frame and bits per sample. With one channel of 4 bytes
  // these must agree with the `frames * 4` above.
  put32(rate * 4);
  put16(4);
  put16(32);
  bytes += "data";
  put32(data_size);
  for (std::uint32_t i = 0; i < frames; ++i) {
    // Computed in double, so `i` does not wrap in the product. At 1000 Hz and a rate of 48000,
    // sample 12 is a quarter period and equals `amplitude`. Values beyond 1 are not clipped.
    const float v = static_cast<float>(amplitude * std::sin(2.0 * M_PI * frequency * i / rate));
    bytes.append(reinterpret_cast<const char*>(&v), 4);
  }
  write_file(path, bytes);
}

}  // namespace orvek::testing
