#pragma once
// Opening an address in the user's default browser.

#include <chrono>
#include <string>
#include <string_view>

#include "livecore/error.hpp"

namespace orvek::platform {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Asks the desktop to open the address and waits until the opener has handed it on. The address reaches the
  // browser whole, as one argument.
  virtual livecore::Result<void> open_url(std::string_view url) = 0;
};

// Runs `xdg-open <url>` from an argument vector (no shell) and waits for it at most `wait`: without a desktop
// environment xdg-open runs the browser itself in the foreground, so an opener still running then counts as
// opened (it is reaped in the background when it ends).
// Failures: "could not launch the browser" (the system's text beneath) when xdg-open cannot be started, and
// "the browser did not start (exit {code})" when it exits with another code than 0 within the wait.
class XdgUrlOpener final : public UrlOpener {
 public:
  explicit XdgUrlOpener(std::chrono::milliseconds wait = std::chrono::seconds(2)) : wait_(wait) {}
  livecore::Result<void> open_url(std::string_view url) override;
  [[nodiscard]] std::chrono::milliseconds wait() const { return wait_; }

 private:
  std::chrono::milliseconds wait_;
};

}  // namespace orvek::platform
