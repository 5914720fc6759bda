#pragma once
// The REST side of a fake Orvek service: a real HTTP server (cpp-httplib) on a loopback address and a free port.
// Each endpoint (method + raw path, as sent on the wire, without the query) is scripted with a reply (status,
// body, delay, extra headers), a queue of one-shot replies, or a handler; every request is recorded with its
// headers and body. Unscripted requests get 404 {"error":"not found"}.
//
//   FakeRestService svc;
//   svc.on("GET", "/me", Reply::json(200, {{"user", {{"email", "a@b"}}}}));
//   svc.enqueue("GET", "/me", Reply{401, "expired"});   // the first GET /me only
//   ApiClient client(svc.base_url(), store);
//   ...
//   EXPECT_EQ(svc.requests("GET", "/me")[0].header("Authorization"), "Bearer a");

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace orvek::testing {

// One part of a multipart form as the server parsed it.
struct RecordedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string raw_path;  // the request target as sent, without the query (percent-encoding kept)
  std::string path;      // the same, percent-decoded
  std::string query;     // after "?", raw; empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                 // empty for multipart forms: see `parts`
  std::vector<RecordedPart> parts;  // multipart form parts, in no particular order

  // The first value of a header (name compared case-insensitively); empty when absent.
  [[nodiscard]] std::string header(std::string_view name) const;
  [[nodiscard]] bool has_header(std::string_view name) const;
  // The body parsed as JSON; discarded value when it is not JSON.
  [[nodiscard]] nlohmann::json json() const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // the reply is held back this long (cut short when the service stops)
  std::vector<std::pair<std::string, std::string>> headers;
  bool chunked = false;  // the body is sent in 64 KiB chunks, without announcing its length

  static Reply json(int status, const nlohmann::json& body);
  static Reply text(int status, std::string body);
  static Reply empty(int status = 204);
  // A redirect to `location` (an absolute address or a path).
  static Reply redirect(int status, std::string location);
};

class FakeRestService {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Listens on `host` (a loopback address) at a free port until destroyed.
  explicit FakeRestService(std::string host = "127.0.0.1");
  ~FakeRestService();
  FakeRestService(const FakeRestService&) = delete;
  FakeRestService& operator=(const FakeRestService&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] const std::string& host() const { return host_; }
  // "http://{host}:{port}".
  [[nodiscard]] std::string base_url() const;

  // Every request for the endpoint gets this reply (replacing an earlier script for it).
  void on(std::string method, std::string raw_path, Reply reply);
  void on(std::string method, std::string raw_path, Handler handler);
  // The next request for the endpoint gets this reply; queued replies are used in order before the script.
  void enqueue(std::string method, std::string raw_path, Reply reply);

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] std::vector<RecordedRequest> requests(std::string_view method, std::string_view raw_path) const;
  [[nodiscard]] std::size_t count(std::string_view method, std::string_view raw_path) const;
  [[nodiscard]] std::size_t count() const;
  void clear_requests();

  // Blocks until at least `n` requests have arrived in all (for tests that hold replies back); false after
  // `timeout`.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  Reply dispatch(const RecordedRequest& req);

  std::string host_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::map<std::pair<std::string, std::string>, Handler> scripts_;
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> queued_;
};

}  // namespace orvek::testing
