#pragma once
// Test doubles around the browser sign-in: a "browser" that follows redirects, raw loopback clients, query parsing.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "livecore/error.hpp"
#include "src/platform/url_opener.hpp"

namespace orvek::testing {

// Opens each address like a browser would: a GET that follows redirects, on its own thread.
class FakeBrowser final : public platform::UrlOpener {
 public:
  struct Visit {
    long status = 0;
    std::string body;
    std::string error;  // transport failure, if any
  };

  ~FakeBrowser() override;
  livecore::Result<void> open_url(std::string_view url) override;

  // Makes every open fail with this text.
  void fail_with(std::string message) { failure_ = std::move(message); }
  // Records the addresses but never visits them (a user who never finishes).
  void stay_idle() { idle_ = true; }
  std::vector<std::string> opened() const;
  // Waits for every visit to end; the last one.
  Visit last_visit();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
  std::vector<Visit> visits_;
  std::vector<std::thread> threads_;
  std::string failure_;
  bool idle_ = false;
};

// name -> decoded value of a query or form text ("a=b&c=d"); a later name replaces an earlier one.
std::map<std::string, std::string> query_params(std::string_view query);

// A plain TCP client of 127.0.0.1:port with a receive time-out.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, std::chrono::seconds receive_timeout = std::chrono::seconds(20));
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  void send(std::string_view bytes);
  // Closes the sending side: the peer reads the end of the stream.
  void end_sending();
  // Everything until the peer closes (or the time-out).
  std::string receive_all();
  void close();

 private:
  int fd_ = -1;
};

}  // namespace orvek::testing
