#include "support/fake_ws_service.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
#include <condition_variable>
#include <mutex>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "livecore/queue.hpp"
#include "support/proto_oracle.hpp"
#include "support/temp_dir.hpp"

namespace orvek::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Outgoing {
  enum class Kind { Binary, Text, Ping, Close, CloseKeepReading, Drop } kind = Kind::Binary;
  std::string data;
};

// ---- certificates made at test time -------------------------------------------------------------------------

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                      bool is_ca, const std::string& names) {
  Cert cert(X509_new());
  check(cert != nullptr, "new");
  X509_set_version(cert.get(), 2);
  std::uint32_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(serial & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (is_ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, names);
  }
  check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// One unmasked, final binary frame as a server writes it.
std::string binary_frame(const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(0x82));
  const std::size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    f.push_back(static_cast<char>(126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  return f + payload;
}

}  // namespace

struct FakeWsService::Impl {
  Options options;
  TempDir dir{"orvek-fake-ws"};
  std::string ca_path;
  std::optional<ssl::context> tls;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::uint64_t version = 0;
  unsigned refuse_status = 0;
  bool drop_after = false;
  bool deaf = false;
  std::string raw;  // what deaf connections received
  std::vector<std::string> close_answers;  // encoded server messages sent before the answer to a Close
  std::chrono::milliseconds close_delay{0};  // how long the answer to a Close is held
  int upgrade_requests = 0;
  int connections = 0;
  int ended = 0;
  // Per ended connection: the status code of the client's Close (1005 when it carried none), or 1006 when the
  // connection ended without one.
  std::map<int, int> close_codes;
  // Sockets of live connections, touched only on the service's thread; closed at shutdown so that every
  // connection's coroutine ends before the io_context goes.
  std::set<tcp::socket*> live_sockets;
  int live = 0;
  std::vector<std::string> targets;
  std::vector<ReceivedFrame> frames;
  livecore::Sender<Outgoing> current;

  std::thread thread;
  // Declared last so that it goes first: the coroutine frames it destroys only touch what is declared above.
  asio::io_context io;

  void changed_locked() {
    ++version;
    cv.notify_all();
  }

  void submit(Outgoing op) {
    livecore::Sender<Outgoing> to;
    {
      std::lock_guard g(mu);
      to = current;
    }
    to.try_send(std::move(op));
  }

  void record(int connection, ReceivedFrame::Kind kind, std::string bytes) {
    ReceivedFrame f;
    f.received_at = std::chrono::steady_clock::now();
    f.connection = connection;
    f.kind = kind;
    if (kind == ReceivedFrame::Kind::Binary) f.message = decode_client_message(bytes);
    f.bytes = std::move(bytes);
    std::lock_guard g(mu);
    frames.push_back(std::move(f));
    changed_locked();
  }

  // How the connection ended, as the client's Close told it (1005 when it carried no code).
  void note_close(int connection, const websocket::close_reason& reason) {
    const int code = reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
    std::lock_guard g(mu);
    close_codes.emplace(connection, code);
    changed_locked();
  }

  template <class Stream>
  asio::awaitable<void> read_loop(websocket::stream<Stream>& ws, int id, bool deaf_reader) {
    if (deaf_reader) {
      // Bytes past the stream, which never sees a frame (plain connections only).
      std::array<char, 4096> chunk;
      for (;;) {
        auto [ec, n] = co_await beast::get_lowest_layer(ws).async_read_some(asio::buffer(chunk), use_tuple);
        if (ec) co_return;
        std::lock_guard g(mu);
        raw.append(chunk.data(), n);
        changed_locked();
      }
    }
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
      (void)n;
      if (ec == websocket::error::closed) {
        record(id, ReceivedFrame::Kind::Close, {});
        co_return;
      }
      if (ec) co_return;
      record(id, ws.got_binary() ? ReceivedFrame::Kind::Binary : ReceivedFrame::Kind::Text,
             beast::buffers_to_string(buffer.data()));
    }
  }

  template <class Stream>
  asio::awaitable<void> write_loop(websocket::stream<Stream>& ws, livecore::Receiver<Outgoing>& out, int id) {
    while (auto op = co_await out.async_recv()) {
      switch (op->kind) {
        case Outgoing::Kind::Binary:
        case Outgoing::Kind::Text: {
          ws.binary(op->kind == Outgoing::Kind::Binary);
          auto [ec, n] = co_await ws.async_write(asio::buffer(op->data), use_tuple);
          (void)n;
          if (ec) co_return;
          break;
        }
        case Outgoing::Kind::Ping: {
          auto [ec] = co_await ws.async_ping({}, use_tuple);
          if (ec) co_return;
          break;
        }
        case Outgoing::Kind::Close: {
          // The close runs beside read_loop's pending read, and each takes one of the stream's two locks (read,
          // write) and may wait for the other. With a control callback set, a read that starts with the client's
          // answer already buffered (it came in with the frame before) posts itself once before handling it,
          // holding the read lock; a close that finished writing its frame meanwhile waits for that lock while
          // holding the write lock, which the read needs to complete the handshake: neither moves on, and the
          // client waits for the end of the TCP stream. Without the callback a read handles a buffered Close
          // at once (the close then finds it handled) and gives the read lock to a waiting close whenever it
          // reads from the socket. The close reads the client's Close itself, noted below.
          ws.control_callback();
          auto [ec] = co_await ws.async_close(websocket::close_code::normal, use_tuple);
          if (!ec) note_close(id, ws.reason());  // the client answered the Close
          co_return;
        }
        case Outgoing::Kind::CloseKeepReading: {
          // The Close frame written past the stream, which would otherwise stop reading once it is sent: an
          // unmasked final Close frame with the status 1000.
          static constexpr unsigned char kClose[] = {0x88, 0x02, 0x03, 0xe8};
          auto [ec, n] = co_await asio::async_write(ws.next_layer(), asio::buffer(kClose), use_tuple);
          (void)n;
          if (ec) co_return;
          break;
        }
        case Outgoing::Kind::Drop: {
          beast::error_code ignored;
          beast::get_lowest_layer(ws).close(ignored);
          co_return;
        }
      }
    }
  }

  // Keeps a connection's socket in `live_sockets` while the connection's coroutine runs.
  struct LiveSocket {
    Impl* impl;
    tcp::socket* socket = nullptr;
    explicit LiveSocket(Impl* i) : impl(i) {
      std::lock_guard g(impl->mu);
      ++impl->live;
    }
    void track(tcp::socket& s) {
      if (socket != nullptr) impl->live_sockets.erase(socket);
      socket = &s;
      impl->live_sockets.insert(socket);
    }
    ~LiveSocket() {
      if (socket != nullptr) impl->live_sockets.erase(socket);
      std::lock_guard g(impl->mu);
      --impl->live;
      impl->cv.notify_all();
    }
  };

  template <class Stream>
  asio::awaitable<void> serve(Stream stream) {
    LiveSocket live_socket(this);
    live_socket.track(beast::get_lowest_layer(stream));
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [rec, rn] = co_await http::async_read(stream, buffer, request, use_tuple);
    (void)rn;
    if (rec) co_return;
    unsigned refuse = 0;
    bool drop = false;
    bool deaf_reader = false;
    {
      std::lock_guard g(mu);
      ++upgrade_requests;
      targets.emplace_back(request.target());
      refuse = refuse_status;
      drop = drop_after;
      deaf_reader = deaf;
      changed_locked();
    }
    const std::string_view target = request.target();
    const std::string_view path = target.substr(0, target.find('?'));
    if (refuse == 0 && path != "/ws" && !path.starts_with("/ws/")) refuse = 404;
    if (refuse == 0 && !websocket::is_upgrade(request)) refuse = 400;
    if (refuse != 0) {
      http::response<http::string_body> response{static_cast<http::status>(refuse), request.version()};
      response.set(http::field::content_type, "text/plain");
      response.body() = "refused";
      response.keep_alive(false);
      response.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, response, use_tuple);
      (void)wec;
      (void)wn;
      beast::error_code ignored;
      beast::get_lowest_layer(stream).close(ignored);
      co_return;
    }

    websocket::stream<Stream> ws(std::move(stream));
    live_socket.track(beast::get_lowest_layer(ws));
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                  false});
    auto [aec] = co_await ws.async_accept(request, use_tuple);
    if (aec) co_return;
    auto [out_tx, out_rx] = livecore::bounded<Outgoing>(4096);
    int id = 0;
    {
      std::lock_guard g(mu);
      id = ++connections;
      current = out_tx;
      changed_locked();
    }
    // The client's Close is noted as it arrives, before the answer goes out: a client that has completed its
    // closing handshake finds it noted.
    // The stream answers a Close right after this callback returns: the scripted answers are written before,
    // past the stream (plain connections only). The service's own close takes the callback off (see write_loop).
    ws.control_callback([this, id, &ws](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) return;
      note_close(id, ws.reason());
      std::chrono::milliseconds delay{0};
      {
        std::lock_guard g(mu);
        delay = close_delay;
      }
      // A busy service: its one thread answers nothing meanwhile.
      if (delay > std::chrono::milliseconds(0)) std::this_thread::sleep_for(delay);
      if constexpr (std::is_same_v<Stream, tcp::socket>) {
        std::vector<std::string> answers;
        {
          std::lock_guard g(mu);
          answers = close_answers;
        }
        for (const auto& a : answers) {
          beast::error_code ignored;
          asio::write(ws.next_layer(), asio::buffer(binary_frame(a)), ignored);
        }
      }
    });
    if (drop) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).close(ignored);
      co_return;
    }
    co_await (read_loop(ws, id, deaf_reader) || write_loop(ws, out_rx, id));
    beast::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
    std::lock_guard g(mu);
    close_codes.emplace(id, 1006);  // kept when a Close was seen
    ++ended;
    changed_locked();
  }

  asio::awaitable<void> handle(tcp::socket socket) {
    if (tls) {
      ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
      if (ec) co_return;  // for example a client that does not trust the certificate
      co_await serve(std::move(stream));
    } else {
      co_await serve(std::move(socket));
    }
  }

  asio::awaitable<void> accept_loop(tcp::acceptor acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      asio::co_spawn(io, handle(std::move(socket)), asio::detached);
    }
  }

  void make_tls() {
    Key ca_key(EVP_EC_gen("P-256"));
    Key leaf_key(EVP_EC_gen("P-256"));
    check(ca_key && leaf_key, "key");
    Cert ca = make_certificate(ca_key.get(), "Orvek Test Authority", nullptr, nullptr, true, {});
    Cert leaf = make_certificate(leaf_key.get(), "orvek fake service", ca.get(), ca_key.get(), false,
                                 options.certificate_names);
    ca_path = (dir / "ca.pem").string();
    write_file(ca_path, pem(ca.get()));
    tls.emplace(ssl::context::tls_server);
    const std::string chain = pem(leaf.get()) + pem(ca.get());
    tls->use_certificate_chain(asio::buffer(chain));
    const std::string key = pem(leaf_key.get());
    tls->use_private_key(asio::buffer(key), ssl::context::pem);
  }
};

FakeWsService::FakeWsService() : FakeWsService(Options{}) {}

FakeWsService::FakeWsService(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.tls) impl_->make_tls();
  tcp::acceptor acceptor(impl_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  impl_->port = acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(std::move(acceptor)), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeWsService::~FakeWsService() {
  // Close every live connection on the service's thread and let their coroutines end (bounded), so that no
  // connection is left suspended when the io_context is destroyed.
  asio::post(impl_->io, [impl = impl_.get()] {
    for (tcp::socket* s : impl->live_sockets) {
      beast::error_code ignored;
      s->close(ignored);
    }
  });
  {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait_for(lock, std::chrono::seconds(2), [&] { return impl_->live == 0; });
  }
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t FakeWsService::port() const { return impl_->port; }

std::string FakeWsService::url() const {
  return std::string(impl_->options.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port) + "/ws";
}

std::string FakeWsService::ca_file() const { return impl_->ca_path; }

void FakeWsService::refuse_upgrades(unsigned status) {
  std::lock_guard g(impl_->mu);
  impl_->refuse_status = status;
}

void FakeWsService::drop_after_handshake(bool on) {
  std::lock_guard g(impl_->mu);
  impl_->drop_after = on;
}

void FakeWsService::deaf(bool on) {
  std::lock_guard g(impl_->mu);
  impl_->deaf = on;
}

void FakeWsService::send(const livecore::proto::ServerMessage& message) {
  send_binary(encode_server_message(message));
}
void FakeWsService::send_binary(std::string bytes) { impl_->submit({Outgoing::Kind::Binary, std::move(bytes)}); }
void FakeWsService::send_text(std::string text) { impl_->submit({Outgoing::Kind::Text, std::move(text)}); }
void FakeWsService::ping() { impl_->submit({Outgoing::Kind::Ping, {}}); }
void FakeWsService::close() { impl_->submit({Outgoing::Kind::Close, {}}); }
void FakeWsService::close_keep_reading() { impl_->submit({Outgoing::Kind::CloseKeepReading, {}}); }
void FakeWsService::answer_close_with(std::vector<livecore::proto::ServerMessage> messages) {
  std::vector<std::string> encoded;
  for (const auto& m : messages) encoded.push_back(encode_server_message(m));
  std::lock_guard g(impl_->mu);
  impl_->close_answers = std::move(encoded);
}
void FakeWsService::delay_close_answer(std::chrono::milliseconds delay) {
  std::lock_guard g(impl_->mu);
  impl_->close_delay = delay;
}
void FakeWsService::drop() { impl_->submit({Outgoing::Kind::Drop, {}}); }

int FakeWsService::upgrade_requests() const {
  std::lock_guard g(impl_->mu);
  return impl_->upgrade_requests;
}

int FakeWsService::connections() const {
  std::lock_guard g(impl_->mu);
  return impl_->connections;
}

std::optional<int> FakeWsService::close_code(int connection) const {
  std::lock_guard g(impl_->mu);
  auto it = impl_->close_codes.find(connection);
  if (it == impl_->close_codes.end()) return std::nullopt;
  return it->second;
}

int FakeWsService::ended_connections() const {
  std::lock_guard g(impl_->mu);
  return impl_->ended;
}

std::string FakeWsService::raw_received() const {
  std::lock_guard g(impl_->mu);
  return impl_->raw;
}

std::vector<std::string> FakeWsService::request_targets() const {
  std::lock_guard g(impl_->mu);
  return impl_->targets;
}

std::vector<ReceivedFrame> FakeWsService::frames() const {
  std::lock_guard g(impl_->mu);
  return impl_->frames;
}

std::vector<ReceivedFrame> FakeWsService::frames_of(int connection) const {
  std::vector<ReceivedFrame> out;
  for (auto& f : frames()) {
    if (f.connection == connection) out.push_back(std::move(f));
  }
  return out;
}

std::vector<ReceivedFrame> FakeWsService::frames_since(std::size_t from) const {
  std::lock_guard g(impl_->mu);
  if (from >= impl_->frames.size()) return {};
  return {impl_->frames.begin() + static_cast<std::ptrdiff_t>(from), impl_->frames.end()};
}

std::vector<livecore::proto::ClientMessage> FakeWsService::messages_of(int connection) const {
  std::vector<livecore::proto::ClientMessage> out;
  for (auto& f : frames()) {
    if ((connection == 0 || f.connection == connection) && f.message) out.push_back(std::move(*f.message));
  }
  return out;
}

bool FakeWsService::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard g(impl_->mu);
      seen = impl_->version;
    }
    if (condition()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::unique_lock lock(impl_->mu);
    // Conditions may also depend on the client side: look again at least every 20 ms.
    impl_->cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(20)),
                       [&] { return impl_->version != seen; });
  }
}

std::uint16_t closed_local_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

}  // namespace orvek::testing
