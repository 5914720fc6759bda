/*
 * Owns one listening IPv4 socket as a value that can be moved but not copied. Binding leaves the
 * port to the system, so the number must be asked for afterwards. A descriptor of -1 means that
 * nothing is owned, and moving, closing and destruction all rely on it.
 */
#include "src/api/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace orvek::api {

using livecore::fail;
using livecore::Result;

namespace {

livecore::Error system_error(int err) { return livecore::Error(std::error_code(err, std::generic_category()).message()); }

}  // namespace

Result<LoopbackListener> LoopbackListener::bind() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(system_error(errno));
  // Owned from here on, so each failing return below closes the socket; the error is built from
  // errno before that close runs.
  LoopbackListener listener(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system for a free port.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(system_error(errno));
  if (::listen(fd, 16) != 0) return fail(system_error(errno));
  return listener;
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    // The socket held so far must go first, or overwriting `fd_` would leak it.
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LoopbackListener::~LoopbackListener() { close(); }

void LoopbackListener::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close harmless, such as the destructor's after an explicit one.
  fd_ = -1;
}

Result<std::uint16_t> LoopbackListener::port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(system_error(errno));
  return ntohs(addr.sin_port);
}

}  // namespace orvek::api
