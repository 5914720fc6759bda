#pragma once
// Opening an address in the user's default browser.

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

// Runs `xdg-open <url>` from an argument vector (no shell) and waits for it.
// Failures: "could not launch the browser" (the system's text beneath) when xdg-open cannot be started, and
// "the browser did not start (exit {code})" when it exits with another code than 0.
class XdgUrlOpener final : public UrlOpener {
 public:
  livecore::Result<void> open_url(std::string_view url) override;
};

}  // namespace orvek::platform
