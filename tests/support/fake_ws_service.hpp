#pragma once
// The fake Orvek service's session endpoint: a real WebSocket server (Boost.Beast) on 127.0.0.1 at path /ws
// and the paths below it, plain or TLS with a certificate chain made at construction. It records every frame it
// receives (binary frames decoded with libprotobuf), sends scripted server messages, and can refuse the upgrade
// with a chosen HTTP status, close, drop the connection, stay silent, ping or send garbage.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "livecore/protocol.hpp"

namespace orvek::testing {

struct ReceivedFrame {
  enum class Kind { Binary, Text, Close };
  int connection = 0;  // 1 for the first accepted upgrade, then 2, ...
  Kind kind = Kind::Binary;
  std::string bytes;
  std::optional<livecore::proto::ClientMessage> message;  // binary frames that libprotobuf parsed
  std::chrono::steady_clock::time_point received_at;      // when the server read it
};

class FakeWsService {
 public:
  struct Options {
    bool tls = false;
    // Subject alternative names of the server certificate (OpenSSL's configuration syntax).
    std::string certificate_names = "IP:127.0.0.1,DNS:localhost";
  };

  FakeWsService();
  explicit FakeWsService(Options options);
  ~FakeWsService();
  FakeWsService(const FakeWsService&) = delete;
  FakeWsService& operator=(const FakeWsService&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "ws://127.0.0.1:{port}/ws" (or wss://).
  [[nodiscard]] std::string url() const;
  // The PEM file of the certificate authority that signed the server certificate (TLS only).
  [[nodiscard]] std::string ca_file() const;

  // How upgrade requests are answered from now on: 0 upgrades, any other value is the HTTP status of a refusal.
  void refuse_upgrades(unsigned status);
  // Accept the upgrade, then close the TCP connection at once without reading anything.
  void drop_after_handshake(bool on);
  // Connections accepted from now on take what the client sends only as bytes (`raw_received`), never as
  // frames: its Close is never answered.
  void deaf(bool on);

  // Acting on the latest accepted connection (nothing when there is none).
  void send(const livecore::proto::ServerMessage& message);
  // One message of the server's kinds (Transcript, Translation, …).
  template <class Message>
  void send(Message message) {
    send(livecore::proto::ServerMessage{std::move(message)});
  }
  void send_binary(std::string bytes);
  void send_text(std::string text);
  void ping();
  void close();  // a Close frame (normal closure)
  // A Close frame (normal closure) after which the connection keeps reading, and recording, every frame the
  // client still sends until its own Close or the end of the TCP stream.
  void close_keep_reading();
  void drop();   // closes the TCP connection
  // From now on the client's Close is answered, on plain connections, with these messages (each one binary
  // frame) and only then with the service's own Close, as a service does that still had answers under way.
  void answer_close_with(std::vector<livecore::proto::ServerMessage> messages);
  // From now on the client's Close is answered only this much later, the service's thread held meanwhile.
  void delay_close_answer(std::chrono::milliseconds delay);

  // Observations.
  [[nodiscard]] int upgrade_requests() const;  // HTTP upgrade requests seen, refused or not
  [[nodiscard]] int connections() const;       // upgrades accepted
  [[nodiscard]] int ended_connections() const; // accepted connections that have ended
  // How an ended connection ended, as a WebSocket status code: the code of the client's Close (1005 when it
  // carried none; a Close of the client's that answered the service's counts too), or 1006 when the connection
  // ended without one. None while the connection lasts.
  [[nodiscard]] std::optional<int> close_code(int connection) const;
  [[nodiscard]] std::vector<std::string> request_targets() const;
  // What deaf connections received after their handshake, in arrival order.
  [[nodiscard]] std::string raw_received() const;
  [[nodiscard]] std::vector<ReceivedFrame> frames() const;
  [[nodiscard]] std::vector<ReceivedFrame> frames_of(int connection) const;
  // The frames received after the first `from` ones, in arrival order.
  [[nodiscard]] std::vector<ReceivedFrame> frames_since(std::size_t from) const;
  // Decoded client messages of one connection (or of all, with 0), in arrival order.
  [[nodiscard]] std::vector<livecore::proto::ClientMessage> messages_of(int connection = 0) const;

  // Waits until `condition` (evaluated after every change) holds; false when `limit` passed first.
  bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20));

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A port on 127.0.0.1 on which nothing listens (bound, then released).
std::uint16_t closed_local_port();

}  // namespace orvek::testing
