#pragma once
// The session WebSocket task: one connection to the service per meeting, kept alive across losses.
//
// It sends every ClientMessage from the command queue as one binary frame, passes every ServerMessage it
// receives on to the server-message queue, and publishes its connection state. After every (re)connect it
// sends SessionStart, the latest remembered controls (pause/resume, languages, features) and then the outbox
// (audio frames and segment ends kept while disconnected). It ends on the shutdown signal, when the command
// queue closes (after sending what it still holds), or when the service refuses the session for good (HTTP 401
// or 410 on the handshake). Ending while connected, it closes the connection with the closing handshake; when
// the command queue closed (a stop), what the service still sends before its own Close is passed on as well.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "livecore/protocol.hpp"
#include "livecore/queue.hpp"

namespace livecore {

// The connection state published by the WebSocket task. Initial is never published.
enum class ConnectionState : std::uint8_t { Initial = 0, Connected = 1, Reconnecting = 2, Ended = 3 };

struct WsConfig {
  // The full ws:// or wss:// address, token query included. It is never written to a log or an error.
  std::string url;
  // Sent first on every connection.
  proto::ClientMessage session_start;
  std::chrono::milliseconds initial_backoff{500};
  std::chrono::milliseconds max_backoff{8000};
  // One connection attempt: name resolution, TCP connect, TLS and the WebSocket handshake together.
  std::chrono::milliseconds connect_timeout{10000};
  // A connection on which nothing has been received for this long is given up.
  std::chrono::milliseconds idle_timeout{45000};
  // Sending one frame; also bounds the closing handshake at the end, and the wait for the service to end the
  // TCP connection after its own Close.
  std::chrono::milliseconds send_timeout{10000};
  std::size_t outbox_cap = 1500;
};

inline constexpr std::size_t kCommandQueueCapacity = 256;
inline constexpr std::size_t kServerQueueCapacity = 256;

// The task. Runs on `executor`'s strand semantics: spawn it on a strand (or a single-threaded context), as
// spawn_ws_client does. wss connections verify the certificate chain against the system trust store (OpenSSL's
// default paths, which honour SSL_CERT_FILE and SSL_CERT_DIR) and the host name (or IP address) of the url.
boost::asio::awaitable<void> ws_session_task(WsConfig config, Receiver<proto::ClientMessage> commands,
                                             Sender<proto::ServerMessage> server_messages,
                                             WatchSender<ConnectionState> state, WatchReceiver<bool> shutdown);

// The engine's side of a running WebSocket task.
struct WsClient {
  Sender<proto::ClientMessage> commands;                // bounded, kCommandQueueCapacity
  Receiver<proto::ServerMessage> server_messages;       // bounded, kServerQueueCapacity
  WatchReceiver<ConnectionState> state;                 // initial ConnectionState::Initial
  WatchSender<bool> shutdown;                           // initial false
};

// Creates the queues and signals and spawns ws_session_task on a new strand of `executor`; the task's handle
// is not kept.
WsClient spawn_ws_client(const boost::asio::any_io_executor& executor, WsConfig config);

}  // namespace livecore
