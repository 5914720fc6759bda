#pragma once
// The one-shot listener the browser sign-in's redirect comes back to.

#include <cstdint>

#include "livecore/error.hpp"

namespace orvek::api {

// A TCP listener on 127.0.0.1 at a port the system chose; closed on destruction.
class LoopbackListener {
 public:
  static livecore::Result<LoopbackListener> bind();
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

  [[nodiscard]] int fd() const { return fd_; }
  // The port the system gave the listener.
  [[nodiscard]] livecore::Result<std::uint16_t> port() const;
  void close();

 private:
  explicit LoopbackListener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace orvek::api
