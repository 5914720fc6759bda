#pragma once
// A private X server for window tests, and a window manager to run on it.
//
// GTK opens its display once per process, so a test program keeps one X server for all its tests and stops it
// when the program ends. Every process started here gets SIGTERM should the test program die first, so none is
// left behind.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvek::testing {

// A child process that ends with the test program at the latest. `keep_fd` stays open in the child.
class TiedChild {
 public:
  TiedChild() = default;
  static std::optional<TiedChild> start(std::vector<std::string> args, int keep_fd = -1) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != keep_fd) ::close(fd);
      }
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    TiedChild child;
    child.pid_ = pid;
    return child;
  }
  TiedChild(TiedChild&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  TiedChild& operator=(TiedChild&& other) noexcept {
    if (this != &other) {
      stop();
      pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
  }
  ~TiedChild() { stop(); }

  bool running() const { return pid_ > 0; }
  // SIGTERM and reap.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class XServer {
 public:
  XServer() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    auto server = TiedChild::start({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24",
                                    "-nolisten", "tcp", "-noreset"},
                                   fds[1]);
    ::close(fds[1]);
    // The server writes its display number and a newline once it accepts connections.
    std::string number;
    char c;
    while (server && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!server || number.empty()) return;
    server_ = std::move(*server);
    display_ = ":" + number;
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // ":N", or empty when the server did not start.
  const std::string& display() const { return display_; }

 private:
  TiedChild server_;
  std::string display_;
};

// Points GTK, before gtk_init, at the private server: X11, no accessibility bus, and no OpenGL. Nothing under test
// draws with OpenGL; without GDK_GL=disable GTK's display set-up loads the machine's GLX driver to choose its
// visuals, and the tests would then depend on that driver (LeakSanitizer has reported blocks of Mesa's at exit).
inline void point_gtk_at(const std::string& display) {
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GDK_GL", "disable", 1);
}

}  // namespace orvek::testing
