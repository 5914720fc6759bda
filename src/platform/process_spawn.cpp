/*
 * Finds programs on PATH and starts them with posix_spawn, handing down this process's
 * environment. The three public starters share one spawn step and differ in who collects the exit
 * status: the caller, or a detached thread that waits for the child so that it does not stay a
 * zombie.
 */
#include "src/platform/process_spawn.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "livecore/guard.hpp"

extern char** environ;

namespace orvek::platform {

namespace {

// The vector must have at least one entry, and argv[0] is used as a path: posix_spawn does not
// search PATH.
livecore::Result<pid_t> spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return livecore::fail(std::strerror(EINVAL));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
  // posix_spawn returns its error code instead of setting errno.
  if (rc != 0) return livecore::fail(std::strerror(rc));
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  // A signal handler can interrupt the wait, which is then resumed.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Shells read an empty PATH entry as the current folder; here it is skipped.
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      struct stat st {};
      // Folders can carry the execute bit too, hence the test for a regular file.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

livecore::Result<void> spawn_detached(const std::vector<std::string>& argv) {
  auto pid = spawn(argv);
  if (!pid) return livecore::fail(pid.error());
  std::thread(livecore::guarded("child reaper", [p = *pid] { wait_exit(p); })).detach();
  return {};
}

livecore::Result<int> run_and_wait(const std::vector<std::string>& argv) {
  auto pid = spawn(argv);
  if (!pid) return livecore::fail(pid.error());
  return wait_exit(*pid);
}

livecore::Result<std::optional<int>> run_and_wait_for(const std::vector<std::string>& argv,
                                                      std::chrono::milliseconds limit) {
  auto pid = spawn(argv);
  if (!pid) return livecore::fail(pid.error());
  // The reaping thread outlives this call when the program is still running at the limit.
  std::promise<int> exited;
  // Taken before the promise moves into the thread.
  std::future<int> code = exited.get_future();
  std::thread(livecore::guarded("child reaper", [p = *pid, exited = std::move(exited)]() mutable {
    exited.set_value(wait_exit(p));
  })).detach();
  // The future comes from a promise, not std::async, so dropping it here does not block.
  if (code.wait_for(limit) != std::future_status::ready) return std::optional<int>();
  return std::optional<int>(code.get());
}

}  // namespace orvek::platform
