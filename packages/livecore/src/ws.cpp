#include "livecore/ws.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <variant>

#include "livecore/log.hpp"
#include "livecore/text.hpp"

namespace livecore {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "livecore::ws";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// ---- address ----------------------------------------------------------------------------------------------

struct WsAddress {
  bool tls = false;
  std::string host;         // without brackets
  std::string port;
  std::string host_header;  // host[:port] as sent in the handshake
  std::string target;       // path and query
};

// Errors never quote the address: its query carries the session token.
Result<WsAddress> parse_address(std::string_view url) {
  WsAddress a;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    a.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return fail("the session address is not a ws:// or wss:// address");
  }
  const auto path_at = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, path_at);
  std::string target = path_at == std::string_view::npos ? std::string("/") : std::string(rest.substr(path_at));
  if (target.starts_with("?")) target.insert(0, "/");
  if (authority.find('@') != std::string_view::npos) return fail("the session address has user information");
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("the session address has a malformed host");
    host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(":")) return fail("the session address has a malformed host");
      port = after.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail("the session address has no host");
  if (!port.empty() && !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail("the session address has a malformed port");
  }
  a.host = std::string(host);
  a.port = port.empty() ? std::string(a.tls ? "443" : "80") : std::string(port);
  a.host_header = std::string(authority);
  a.target = std::move(target);
  return a;
}

// ---- connection -------------------------------------------------------------------------------------------

// One WebSocket connection, plain or TLS. Reads and writes may be outstanding at the same time (one each).
class Connection {
 public:
  virtual ~Connection() = default;
  virtual asio::awaitable<error_code> write(const std::vector<std::uint8_t>& bytes) = 0;
  // Reads one message; `binary` tells its kind.
  virtual asio::awaitable<error_code> read(beast::flat_buffer& buffer, bool& binary) = 0;
  // Sends a Close frame without code or reason and awaits the peer's, dropping what comes before it.
  virtual asio::awaitable<error_code> close() = 0;
  // Sends a Close frame without code or reason and returns: the reader goes on receiving what the peer still
  // sends, up to the peer's Close (which the stream answers once more, unasked; a peer that has both Closes
  // already takes no notice). No write of the caller's may be under way.
  virtual asio::awaitable<error_code> send_close() = 0;
  // Closes the socket at once; every outstanding operation completes with an error.
  virtual void abort() = 0;
  // Called for every ping, pong and close frame received; `close` tells a Close frame.
  virtual void on_control(std::function<void(bool close)> fn) = 0;
};

template <class Next>
class WsConnection final : public Connection {
 public:
  template <class... Args>
  explicit WsConnection(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  websocket::stream<Next>& ws() { return ws_; }

  asio::awaitable<error_code> write(const std::vector<std::uint8_t>& bytes) override {
    auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes), use_tuple);
    (void)n;
    co_return ec;
  }
  asio::awaitable<error_code> read(beast::flat_buffer& buffer, bool& binary) override {
    auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
    (void)n;
    binary = ws_.got_binary();
    co_return ec;
  }
  asio::awaitable<error_code> close() override {
    const websocket::close_reason no_reason{};
    auto [ec] = co_await ws_.async_close(no_reason, use_tuple);
    co_return ec;
  }
  asio::awaitable<error_code> send_close() override {
    // The stream's own close reads on by itself and drops every data frame until the peer's Close: this one is
    // written past it. A final Close frame with an empty payload, masked as a client's frames are (a masking
    // key is sent, though there is nothing to mask).
    std::array<std::uint8_t, 6> frame{0x88, 0x80, 0, 0, 0, 0};
    std::random_device random;
    const std::uint32_t key = random();
    for (std::size_t i = 0; i < 4; ++i) frame[2 + i] = static_cast<std::uint8_t>(key >> (8 * i));
    auto [ec, n] = co_await asio::async_write(ws_.next_layer(), asio::buffer(frame), use_tuple);
    (void)n;
    co_return ec;
  }
  void abort() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }
  void on_control(std::function<void(bool close)> fn) override {
    ws_.control_callback([fn = std::move(fn)](websocket::frame_type kind, beast::string_view) {
      fn(kind == websocket::frame_type::close);
    });
  }

 private:
  websocket::stream<Next> ws_;
};

using PlainConnection = WsConnection<tcp::socket>;
using TlsConnection = WsConnection<ssl::stream<tcp::socket>>;

// Runs `on_expire` when the duration passes while the guard lives. Everything runs on the caller's strand.
class Watchdog {
 public:
  Watchdog(const asio::any_io_executor& ex, std::chrono::milliseconds d, std::function<void()> on_expire)
      : timer_(ex, d), active_(std::make_shared<bool>(true)), fired_(std::make_shared<bool>(false)) {
    timer_.async_wait([active = active_, fired = fired_, fn = std::move(on_expire)](error_code ec) {
      if (ec || !*active) return;
      *fired = true;
      fn();
    });
  }
  ~Watchdog() {
    *active_ = false;
    timer_.cancel();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  [[nodiscard]] bool fired() const { return *fired_; }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> active_;
  std::shared_ptr<bool> fired_;
};

struct ConnectOutcome {
  std::shared_ptr<Connection> connection;
  bool timed_out = false;
  unsigned refused_status = 0;  // HTTP status of a refused upgrade
  std::string error;            // display text of any other failure
};

void remove_user_agent(websocket::request_type& req) { req.erase(beast::http::field::user_agent); }

template <class Conn>
void configure(Conn& conn) {
  auto& ws = conn.ws();
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                false});
  ws.set_option(websocket::stream_base::decorator(&remove_user_agent));
  ws.auto_fragment(false);
  ws.binary(true);
}

// Name resolution, TCP connect, TLS and the WebSocket handshake, bounded together by `timeout`.
asio::awaitable<ConnectOutcome> connect(const WsAddress& address, ssl::context* tls, std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  ConnectOutcome out;
  auto resolver = std::make_shared<tcp::resolver>(ex);
  std::shared_ptr<Connection> conn;
  tcp::socket* socket = nullptr;
  if (tls != nullptr) {
    auto c = std::make_shared<TlsConnection>(ex, *tls);
    socket = &beast::get_lowest_layer(c->ws());
    conn = c;
  } else {
    auto c = std::make_shared<PlainConnection>(ex);
    socket = &beast::get_lowest_layer(c->ws());
    conn = c;
  }
  Watchdog watchdog(ex, timeout, [resolver, conn] {
    resolver->cancel();
    conn->abort();
  });
  auto failed = [&](const error_code& ec) -> ConnectOutcome {
    if (watchdog.fired()) {
      out.timed_out = true;
    } else {
      out.error = ec.message();
    }
    return out;
  };

  auto [rec, endpoints] = co_await resolver->async_resolve(address.host, address.port, use_tuple);
  if (rec || watchdog.fired()) co_return failed(rec);
  auto [cec, endpoint] = co_await asio::async_connect(*socket, endpoints, use_tuple);
  (void)endpoint;
  if (cec || watchdog.fired()) co_return failed(cec);
  // Frames are small and go one by one: without this, each one after the first of a burst waits for the
  // peer's delayed acknowledgement.
  error_code nodelay_ec;
  socket->set_option(tcp::no_delay(true), nodelay_ec);

  websocket::response_type response;
  error_code hec;
  if (tls != nullptr) {
    auto& c = static_cast<TlsConnection&>(*conn);
    auto& stream = c.ws().next_layer();
    SSL* handle = stream.native_handle();
    error_code addr_ec;
    asio::ip::make_address(address.host, addr_ec);
    const bool is_ip = !addr_ec;
    bool verify_set = false;
    if (is_ip) {
      verify_set = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), address.host.c_str()) == 1;
    } else {
      verify_set = SSL_set_tlsext_host_name(handle, address.host.c_str()) == 1 &&
                   SSL_set1_host(handle, address.host.c_str()) == 1;
    }
    if (!verify_set) {
      out.error = "cannot set up host name verification";
      co_return out;
    }
    stream.set_verify_mode(ssl::verify_peer);
    auto [tec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (tec || watchdog.fired()) co_return failed(tec);
    configure(c);
    auto [e] = co_await c.ws().async_handshake(response, address.host_header, address.target, use_tuple);
    hec = e;
  } else {
    auto& c = static_cast<PlainConnection&>(*conn);
    configure(c);
    auto [e] = co_await c.ws().async_handshake(response, address.host_header, address.target, use_tuple);
    hec = e;
  }
  if (watchdog.fired()) co_return failed(hec);
  if (hec) {
    if (hec == websocket::error::upgrade_declined) {
      out.refused_status = response.result_int();
      out.error = "the server refused the upgrade with HTTP status " + std::to_string(out.refused_status);
      co_return out;
    }
    co_return failed(hec);
  }
  out.connection = std::move(conn);
  co_return out;
}

// ---- the task ---------------------------------------------------------------------------------------------

// What the reader of one connection hands to the task.
struct Received {
  enum class Kind { Binary, Text, End, ReadError } kind = Kind::End;
  std::string data;
  std::string error;
};

struct ConnectionShared {
  std::chrono::steady_clock::time_point last_heard;
  // Armed when the service's Close arrives: bounds the wait for the service to end the TCP connection.
  std::optional<Watchdog> after_service_close;
};

// Reads the connection until it ends and hands every message over, one at a time.
asio::awaitable<void> read_connection(std::shared_ptr<Connection> conn, std::shared_ptr<ConnectionShared> shared,
                                      Sender<Received> out, Sender<int> alive) {
  (void)alive;  // held until this reader ends: its receiver sees the end
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    bool binary = false;
    const error_code ec = co_await conn->read(buffer, binary);
    shared->last_heard = std::chrono::steady_clock::now();
    Received item;
    // Once the service's Close has come, the stream ends as the service closed it, however the TCP connection
    // ended: in order, with a reset, or cut short by the bound on waiting for that end.
    if (ec == websocket::error::closed || ec == asio::error::eof || (ec && shared->after_service_close)) {
      item.kind = Received::Kind::End;
    } else if (ec) {
      item.kind = Received::Kind::ReadError;
      item.error = ec.message();
    } else {
      item.kind = binary ? Received::Kind::Binary : Received::Kind::Text;
      item.data = beast::buffers_to_string(buffer.data());
    }
    const bool last = item.kind == Received::Kind::End || item.kind == Received::Kind::ReadError;
    if (!co_await out.async_send(std::move(item)) || last) co_return;
  }
}

// How a wait ended.
enum class Step { Continue, Reconnect, End };

std::int64_t whole_seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The slot of a remembered control kind, if it has one.
std::optional<std::size_t> control_slot(const proto::ClientMessage& message) {
  const auto* control = std::get_if<proto::Control>(&message.msg);
  if (control == nullptr) return std::nullopt;
  if (std::holds_alternative<proto::Pause>(control->cmd) || std::holds_alternative<proto::Resume>(control->cmd)) {
    return 0;
  }
  if (std::holds_alternative<proto::SetLanguages>(control->cmd)) return 1;
  if (std::holds_alternative<proto::SetFeatures>(control->cmd)) return 2;
  return std::nullopt;
}

bool outbox_kind(const proto::ClientMessage& message) {
  return std::holds_alternative<proto::AudioFrame>(message.msg) ||
         std::holds_alternative<proto::SegmentEnd>(message.msg);
}

class WsTask {
 public:
  WsTask(WsConfig config, Receiver<proto::ClientMessage> commands, Sender<proto::ServerMessage> server_messages,
         WatchSender<ConnectionState> state, WatchReceiver<bool> shutdown)
      : config_(std::move(config)),
        commands_(std::move(commands)),
        server_(std::move(server_messages)),
        state_(std::move(state)),
        shutdown_(std::move(shutdown)),
        backoff_(config_.initial_backoff),
        rng_(std::random_device{}()) {}

  asio::awaitable<void> run() {
    auto address = parse_address(config_.url);
    std::optional<ssl::context> tls;
    if (address && address->tls) {
      tls.emplace(ssl::context::tls_client);
      error_code ec;
      tls->set_default_verify_paths(ec);
      if (ec) log::warn(kTarget, "ws trust store unavailable", {{"error", ec.message()}});
      tls->set_verify_mode(ssl::verify_peer);
    }
    for (;;) {
      if (shutdown_.borrow()) {
        publish(ConnectionState::Ended);
        co_return;
      }
      ConnectOutcome attempt;
      if (address) {
        attempt = co_await connect(*address, tls ? &*tls : nullptr, config_.connect_timeout);
      } else {
        attempt.error = address.error().message;
      }
      if (!attempt.connection) {
        if (attempt.refused_status == 401 || attempt.refused_status == 410) {
          co_await refused_for_good(attempt.refused_status);
          co_return;
        }
        if (attempt.timed_out) {
          log::warn(kTarget, "ws connect timed out", {{"secs", whole_seconds(config_.connect_timeout)}});
        } else {
          log::warn(kTarget, "ws connect failed", {{"error", attempt.error}});
        }
        publish(ConnectionState::Reconnecting);
        if (co_await backoff_wait() == Step::End) co_return;
        continue;
      }

      auto conn = attempt.connection;
      publish(ConnectionState::Connected);
      // The back-off returns to its start only once the replay and the outbox went out: a peer that accepts
      // and drops every connection at once is then retried at a growing interval, not in a tight loop.
      if (!co_await replay_and_flush(*conn)) {
        conn->abort();
        publish(ConnectionState::Reconnecting);
        if (co_await backoff_wait() == Step::End) co_return;
        continue;
      }
      backoff_ = config_.initial_backoff;
      const Step step = co_await connected(conn);
      if (step == Step::End) co_return;
      if (co_await backoff_wait() == Step::End) co_return;
    }
  }

 private:
  enum class SendResult { Ok, TimedOut, Failed };

  void publish(ConnectionState s) { state_.send(s); }

  asio::awaitable<SendResult> send(Connection& conn, const proto::ClientMessage& message, std::string* error = nullptr) {
    auto ex = co_await asio::this_coro::executor;
    const std::vector<std::uint8_t> bytes = proto::encode(message);
    Watchdog watchdog(ex, config_.send_timeout, [&conn] { conn.abort(); });
    const error_code ec = co_await conn.write(bytes);
    if (watchdog.fired()) co_return SendResult::TimedOut;
    if (ec) {
      if (error != nullptr) *error = ec.message();
      co_return SendResult::Failed;
    }
    co_return SendResult::Ok;
  }

  asio::awaitable<bool> replay_and_flush(Connection& conn) {
    std::vector<proto::ClientMessage> replay;
    replay.push_back(config_.session_start);
    for (const auto& slot : slots_) {
      if (slot) replay.push_back(*slot);
    }
    for (const auto& m : replay) {
      if (co_await send(conn, m) != SendResult::Ok) co_return false;
    }
    while (!outbox_.empty()) {
      if (co_await send(conn, outbox_.front()) != SendResult::Ok) co_return false;  // stays at the front
      outbox_.pop_front();
    }
    co_return true;
  }

  void keep_in_outbox(proto::ClientMessage message) {
    outbox_.push_back(std::move(message));
    while (outbox_.size() > config_.outbox_cap) outbox_.pop_front();
  }

  asio::awaitable<void> refused_for_good(unsigned status) {
    proto::Error error;
    error.retryable = false;
    if (status == 401) {
      error.code = "session_unauthorized";
      error.message = "the server no longer accepts this session";
    } else {
      error.code = "meeting_ended";
      error.message = "this meeting has already ended";
    }
    // Nothing will be sent any more: the command queue closes now, before the refusal is logged, so that its
    // senders see the session over from then on.
    commands_.close();
    log::warn(kTarget, "ws: the server refused the session for good", {{"code", error.code}});
    proto::ServerMessage message{std::move(error)};
    co_await server_.async_send(std::move(message));
    publish(ConnectionState::Ended);
  }

  // A random starting point among `n` events, then onward cyclically.
  std::array<int, 4> order(int n) {
    std::array<int, 4> o{};
    const int start = static_cast<int>(rng_() % static_cast<unsigned>(n));
    for (int i = 0; i < n; ++i) o[static_cast<std::size_t>(i)] = (start + i) % n;
    return o;
  }

  [[nodiscard]] bool shutdown_ready() const { return shutdown_.has_changed() || shutdown_.sender_gone(); }
  [[nodiscard]] bool commands_ready() const { return commands_.size() > 0 || commands_.is_closed(); }
  // The engine has closed the queue (a stop), and the shutdown signal that bounds the drain has not come yet,
  // while messages are still buffered: they go out before the shutdown is taken.
  [[nodiscard]] bool draining() const { return commands_.size() > 0 && commands_.senders_gone(); }

  // Waits out the current back-off while collecting what the command queue brings, then doubles it.
  //
  // A queue that closes here means the session was stopped while the task was disconnected, with the last
  // audio in the outbox. Until the shutdown signal ends the drain, the task then connects once more at once to
  // deliver it; should that attempt fail, further attempts follow at the usual back-off.
  asio::awaitable<Step> backoff_wait() {
    auto ex = co_await asio::this_coro::executor;
    log::debug(kTarget, "ws waiting before reconnecting", {{"ms", static_cast<std::int64_t>(backoff_.count())}});
    asio::steady_timer timer(ex, backoff_);
    for (;;) {
      bool handled = false;
      for (int event : order(3)) {
        if (event == 0 && std::chrono::steady_clock::now() >= timer.expiry()) {
          backoff_ = std::min(backoff_ * 2, config_.max_backoff);
          co_return Step::Continue;
        }
        if (event == 1 && shutdown_ready()) {
          publish(ConnectionState::Ended);
          co_return Step::End;
        }
        if (event == 2 && !commands_done_ && commands_ready()) {
          auto message = commands_.try_recv();
          if (!message) {
            if (outbox_.empty()) {
              publish(ConnectionState::Ended);
              co_return Step::End;
            }
            commands_done_ = true;
            co_return Step::Continue;  // connect now, without waiting out the back-off
          }
          if (auto slot = control_slot(*message)) {
            slots_[*slot] = std::move(*message);
          } else if (outbox_kind(*message)) {
            keep_in_outbox(std::move(*message));
          }
          handled = true;
          break;
        }
      }
      if (!handled) {
        if (commands_done_) {
          co_await (timer.async_wait(use_tuple) || shutdown_.wait_for_change());
        } else {
          co_await (timer.async_wait(use_tuple) || shutdown_.wait_for_change() || commands_.async_wait());
        }
      }
    }
  }

  // The connected loop of one connection; Continue/Reconnect both lead to the back-off wait.
  asio::awaitable<Step> connected(std::shared_ptr<Connection> conn) {
    auto ex = co_await asio::this_coro::executor;
    auto shared = std::make_shared<ConnectionShared>();
    shared->last_heard = std::chrono::steady_clock::now();
    // On the service's Close the stream answers it, then waits for the service to end the TCP connection, as
    // a client should. A service (or anything between) that never ends it would keep the session silent until
    // the idle time-out: that wait is bounded by the send timeout, like the closing handshakes the task starts.
    std::weak_ptr<Connection> weak = conn;
    conn->on_control([shared, ex, weak, limit = config_.send_timeout](bool close) {
      shared->last_heard = std::chrono::steady_clock::now();
      if (close && !shared->after_service_close) {
        shared->after_service_close.emplace(ex, limit, [weak] {
          if (auto c = weak.lock()) c->abort();
        });
      }
    });
    auto [items_tx, items_rx] = bounded<Received>(1);
    auto [alive_tx, alive_rx] = bounded<int>(1);
    asio::co_spawn(ex, read_connection(conn, shared, std::move(items_tx), std::move(alive_tx)), asio::detached);

    const Step step = co_await connected_loop(*conn, *shared, items_rx);
    // Stop the reader and wait for it, so that nothing of this connection outlives the loop.
    conn->abort();
    items_rx.close();
    co_await alive_rx.async_recv();
    shared->after_service_close.reset();
    co_return step;
  }

  asio::awaitable<Step> connected_loop(Connection& conn, ConnectionShared& shared, Receiver<Received>& items) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer idle(ex);
    for (;;) {
      const auto deadline = shared.last_heard + config_.idle_timeout;
      idle.expires_at(deadline);
      std::optional<Step> done;
      bool handled = false;
      if (draining()) {
        // A stop's last audio goes before the shutdown, whichever came first.
        done = co_await on_command(conn, items);
        if (done) co_return *done;
        continue;
      }
      for (int event : order(4)) {
        switch (event) {
          case 0:
            if (shutdown_ready()) {
              co_await close_connection(conn);
              publish(ConnectionState::Ended);
              co_return Step::End;
            }
            break;
          case 1:
            if (std::chrono::steady_clock::now() >= deadline) {
              log::warn(kTarget, "ws: nothing heard from the server; reconnecting",
                        {{"secs", whole_seconds(config_.idle_timeout)}});
              publish(ConnectionState::Reconnecting);
              co_return Step::Reconnect;
            }
            break;
          case 2:
            if (commands_ready()) {
              done = co_await on_command(conn, items);
              handled = true;
            }
            break;
          case 3:
            if (items.size() > 0) {
              Received item = std::move(*items.try_recv());
              done = co_await on_received(std::move(item), shared);
              handled = true;
            }
            break;
        }
        if (handled) break;
      }
      if (done) co_return *done;
      if (handled) continue;
      // Every message wins this race and cancels the other waits: none of them throws on cancellation (the
      // timer's outcome comes as a value), or each audio frame would cost three exceptions.
      co_await (shutdown_.wait_for_change() || idle.async_wait(use_tuple) || commands_.async_wait() ||
                items.async_wait());
    }
  }

  // The closing handshake on the shutdown signal: a Close frame without code or reason, then the service's
  // Close awaited (what else it still sends is read and dropped), bounded by the send timeout. Its outcome does
  // not matter.
  asio::awaitable<void> close_connection(Connection& conn) {
    auto ex = co_await asio::this_coro::executor;
    Watchdog watchdog(ex, config_.send_timeout, [&conn] { conn.abort(); });
    co_await conn.close();
  }

  // The closing handshake at the end of a stop, once its last audio went out. The service may still be
  // answering that audio: what it sends before its own Close is passed on like any other server message, in
  // order. Bounded by the send timeout and by the shutdown signal, which ends a stop's drain.
  asio::awaitable<void> close_after_stop(Connection& conn, Receiver<Received>& items) {
    auto ex = co_await asio::this_coro::executor;
    Watchdog watchdog(ex, config_.send_timeout, [&conn] { conn.abort(); });
    if (co_await conn.send_close()) co_return;
    for (;;) {
      if (shutdown_ready()) co_return;
      if (auto item = items.try_recv()) {
        // The reader's last item is the end of the stream or a read error (the watchdog's abort among them).
        if (item->kind == Received::Kind::End || item->kind == Received::Kind::ReadError) co_return;
        auto message = server_message(*item);
        if (!message) continue;
        auto sent = co_await (server_.async_send(std::move(*message)) || shutdown_.wait_for_change());
        if (sent.index() != 0 || !std::get<0>(sent)) co_return;  // the drain is over, or nobody listens
        continue;
      }
      if (items.is_closed()) co_return;
      co_await (items.async_wait() || shutdown_.wait_for_change());
    }
  }

  // One message from the command queue while connected; nothing when the loop goes on. A queue that is closed
  // and empty is the end of the session (a stop, after its last audio went out): the connection is closed with
  // the handshake, so the service sees an orderly end.
  asio::awaitable<std::optional<Step>> on_command(Connection& conn, Receiver<Received>& items) {
    auto message = commands_.try_recv();
    if (!message) {
      co_await close_after_stop(conn, items);
      publish(ConnectionState::Ended);
      co_return Step::End;
    }
    if (auto slot = control_slot(*message)) slots_[*slot] = *message;
    std::string error;
    const SendResult r = co_await send(conn, *message, &error);
    if (r == SendResult::Ok) co_return std::nullopt;
    if (r == SendResult::TimedOut) {
      log::warn(kTarget, "ws send timed out; reconnecting");
    } else {
      log::warn(kTarget, "ws send failed", {{"error", error}});
    }
    if (outbox_kind(*message)) keep_in_outbox(std::move(*message));
    publish(ConnectionState::Reconnecting);
    co_return Step::Reconnect;
  }

  asio::awaitable<std::optional<Step>> on_received(Received item, ConnectionShared& shared) {
    shared.last_heard = std::chrono::steady_clock::now();
    switch (item.kind) {
      case Received::Kind::End:
        log::info(kTarget, "ws closed by server");
        publish(ConnectionState::Reconnecting);
        co_return Step::Reconnect;
      case Received::Kind::ReadError:
        log::warn(kTarget, "ws read error", {{"error", item.error}});
        publish(ConnectionState::Reconnecting);
        co_return Step::Reconnect;
      case Received::Kind::Text:
      case Received::Kind::Binary:
        break;
    }
    auto message = server_message(item);
    if (!message) co_return std::nullopt;
    if (!co_await server_.async_send(std::move(*message))) co_return Step::End;  // nobody listens any more
    co_return std::nullopt;
  }

  // The server message a received frame carries: binary frames only, and those that decode (the others are
  // logged and skipped).
  static std::optional<proto::ServerMessage> server_message(const Received& item) {
    if (item.kind != Received::Kind::Binary) return std::nullopt;
    auto decoded = proto::decode(std::string_view(item.data));
    if (!decoded) {
      log::warn(kTarget, "bad server frame", {{"error", decoded.error().message}});
      return std::nullopt;
    }
    if (const auto* error = std::get_if<proto::Error>(&decoded->msg)) {
      log::warn(kTarget, "server error", {{"code", text::quote(error->code)}, {"msg", text::quote(error->message)}});
    }
    return std::move(*decoded);
  }

  WsConfig config_;
  Receiver<proto::ClientMessage> commands_;
  Sender<proto::ServerMessage> server_;
  WatchSender<ConnectionState> state_;
  WatchReceiver<bool> shutdown_;
  std::deque<proto::ClientMessage> outbox_;
  std::array<std::optional<proto::ClientMessage>, 3> slots_;
  // The command queue was found closed during a back-off wait, with the outbox still to deliver.
  bool commands_done_ = false;
  std::chrono::milliseconds backoff_;
  std::minstd_rand rng_;
};

}  // namespace

asio::awaitable<void> ws_session_task(WsConfig config, Receiver<proto::ClientMessage> commands,
                                      Sender<proto::ServerMessage> server_messages, WatchSender<ConnectionState> state,
                                      WatchReceiver<bool> shutdown) {
  WsTask task(std::move(config), std::move(commands), std::move(server_messages), std::move(state),
              std::move(shutdown));
  co_await task.run();
}

WsClient spawn_ws_client(const asio::any_io_executor& executor, WsConfig config) {
  auto [cmd_tx, cmd_rx] = bounded<proto::ClientMessage>(kCommandQueueCapacity);
  auto [srv_tx, srv_rx] = bounded<proto::ServerMessage>(kServerQueueCapacity);
  auto [state_tx, state_rx] = watch<ConnectionState>(ConnectionState::Initial);
  auto [stop_tx, stop_rx] = watch<bool>(false);
  asio::co_spawn(asio::make_strand(executor),
                 ws_session_task(std::move(config), std::move(cmd_rx), std::move(srv_tx), std::move(state_tx),
                                 std::move(stop_rx)),
                 asio::detached);
  return WsClient{std::move(cmd_tx), std::move(srv_rx), std::move(state_rx), std::move(stop_tx)};
}

}  // namespace livecore
