#pragma once
// The whole fake Orvek service on one loopback port, as the application reaches it through ORVEK_API: the REST
// endpoints (FakeRestService) and the session WebSocket at /ws (FakeWsService) behind a front that reads each
// connection's request line and relays the connection, byte for byte, to the one or the other.
//
//   FakeOrvekService service;                    // POST /meetings and POST /meetings/{id}/end answered
//   setenv("ORVEK_API", service.base_url().c_str(), 1);
//   service.rest().on("GET", "/me", Reply::json(200, {...}));
//   service.ws().send(...);

#include <cstdint>
#include <memory>
#include <string>

#include "support/fake_rest_service.hpp"
#include "support/fake_ws_service.hpp"

namespace orvek::testing {

class FakeOrvekService {
 public:
  struct Options {
    // Scripts POST /meetings (a new meeting id "m1", "m2", … with an empty ws_url and the token "tok-{id}")
    // and POST /meetings/{id}/end (summary "Summary of {id}", 1 minute billed) for every id it hands out.
    bool script_meetings = true;
    // What the scripted meeting ids start with, before their number.
    std::string meeting_prefix = "m";
  };

  FakeOrvekService();
  explicit FakeOrvekService(Options options);
  ~FakeOrvekService();
  FakeOrvekService(const FakeOrvekService&) = delete;
  FakeOrvekService& operator=(const FakeOrvekService&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "http://127.0.0.1:{port}": the value for ORVEK_API.
  [[nodiscard]] std::string base_url() const;

  FakeRestService& rest() { return *rest_; }
  // Answers the sign-in by e-mail code and the account questions a signed-in application asks at start-up
  // (a "pro" account, no presets, no own keys), and takes problem reports (ticket ids "t1", "t2", …). GET /me
  // answers with the e-mail that signed in: the tokens of a sign-in name it, also after a refresh (any other
  // token is the account "you@example.com").
  void answer_signed_in_account();
  FakeWsService& ws() { return *ws_; }

  // Meeting ids handed out by the scripted POST /meetings so far.
  [[nodiscard]] int meetings_started() const;

  struct Front;

 private:
  std::unique_ptr<FakeRestService> rest_;
  std::unique_ptr<FakeWsService> ws_;
  std::shared_ptr<Front> front_;  // declared last: stops first
  std::shared_ptr<std::atomic<int>> meetings_;
};

}  // namespace orvek::testing
