/*
 * Runs an HTTP server on its own thread, records each request it handles and answers it from what
 * the test has set up. One handler serves all the registered methods: it turns the request into a
 * record, lets dispatch() choose the reply, then applies delay, headers and body. A queued reply
 * goes before a script, and a 404 is the last resort. One mutex guards records, queues, scripts
 * and the stop flag, and its condition variable wakes both waiting tests and delayed replies.
 */
#include "support/fake_rest_service.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace orvek::testing {

namespace {

// Header names compare without regard to case. The casts matter because tolower() is undefined for
// negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// The first match wins. A missing header and an empty one both give an empty string; has_header()
// tells them apart.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// A malformed body gives a discarded value instead of an exception, and is_object() is false for
// it.
nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

Reply Reply::json(int status, const nlohmann::json& body) { return Reply{status, body.dump(), "application/json", {}, {}}; }
Reply Reply::text(int status, std::string body) { return Reply{status, std::move(body), "text/plain", {}, {}}; }
Reply Reply::empty(int status) { return Reply{status, "", "", {}, {}}; }
Reply Reply::redirect(int status, std::string location) {
  return Reply{status, "", "", {}, {{"Location", std::move(location)}}};
}

FakeRestService::FakeRestService(std::string host) : host_(std::move(host)), server_(std::make_unique<httplib::Server>()) {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    const std::string& target = req.target.empty() ? req.path : req.target;
    auto q = target.find('?');
    // For "/a%20b?x=1" the raw path is "/a%20b" and the query "x=1". Scripts match on the raw
    // path, so escapes must be written as the client sends them.
    rec.raw_path = target.substr(0, q);
    rec.query = q == std::string::npos ? "" : target.substr(q + 1);
    rec.path = req.path;
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
    rec.body = req.body;
    for (const auto& [name, file] : req.files) {
      rec.parts.push_back(RecordedPart{file.name, file.filename, file.content_type, file.content});
    }
    // Comes before the delay, so a test can already see the request while its reply is held back.
    Reply reply = dispatch(rec);
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mu_);
      // Waits on the stop flag instead of sleeping, so a long delay does not hold up the
      // destructor.
      cv_.wait_for(lock, reply.delay, [this] { return stopping_; });
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.chunked) {
      res.set_chunked_content_provider(reply.content_type,
                                       [body = std::move(reply.body)](std::size_t offset, httplib::DataSink& sink) {
                                         // Called again with a growing offset until the body is
                                         // out: 150000 bytes go as 65536, 65536 and 18928, and the
                                         // next call ends the stream.
                                         if (offset >= body.size()) {
                                           sink.done();
                                         } else {
                                           sink.write(body.data() + offset, std::min<std::size_t>(65536, body.size() - offset));
                                         }
                                         return true;
                                       });
    } else if (!reply.body.empty() || !reply.content_type.empty()) {
      // A content type alone is enough to get here, with an empty body; with neither, only the
      // status and headers are sent.
      res.set_content(reply.body, reply.content_type);
    }
  };
  // Idle keep-alive connections are dropped soon, so stopping never waits long for a client that keeps one open.
  server_->set_keep_alive_timeout(1);
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  server_->Put(".*", handle);
  server_->Delete(".*", handle);
  server_->Patch(".*", handle);
  // Binding apart from listening makes the port known before the thread starts, and a failure
  // throws while there is no thread to join.
  port_ = server_->bind_to_any_port(host_);
  if (port_ <= 0) throw std::runtime_error("fake service: cannot bind " + host_);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket is already listening after the bind, so clients can connect at once; this only waits for the
  // accept loop, so that stop() in the destructor finds it running.
  while (!server_->is_running()) std::this_thread::yield();
}

FakeRestService::~FakeRestService() {
  {
    // The flag changes under the mutex so that a delayed reply cannot miss the wake-up between its
    // check and its wait. Those replies are released before the server is stopped and joined, as
    // their handlers have to finish first.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeRestService::base_url() const { return "http://" + host_ + ":" + std::to_string(port_); }

void FakeRestService::on(std::string method, std::string raw_path, Reply reply) {
  // Wraps the fixed reply as a handler, so both forms share one map; naming Handler selects the
  // other overload.
  on(std::move(method), std::move(raw_path), Handler([reply](const RecordedRequest&) { return reply; }));
}

void FakeRestService::on(std::string method, std::string raw_path, Handler handler) {
  std::lock_guard lock(mu_);
  // A later script for the same method and path replaces the earlier one.
  scripts_[{std::move(method), std::move(raw_path)}] = std::move(handler);
}

void FakeRestService::enqueue(std::string method, std::string raw_path, Reply reply) {
  std::lock_guard lock(mu_);
  // Each queued reply is used once, in order: with two queued, the third request falls through to
  // the script.
  queued_[{std::move(method), std::move(raw_path)}].push_back(std::move(reply));
}

Reply FakeRestService::dispatch(const RecordedRequest& req) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    // Waiters recheck the count once this lock is released, which is before a scripted handler
    // runs.
    cv_.notify_all();
    const auto key = std::make_pair(req.method, req.raw_path);
    if (auto q = queued_.find(key); q != queued_.end() && !q->second.empty()) {
      Reply r = std::move(q->second.front());
      q->second.pop_front();
      return r;
    }
    // Copied so that it can run outside the lock: a handler may then call on() or requests()
    // without deadlock, and replacing the script does not disturb a call in progress.
    if (auto s = scripts_.find(key); s != scripts_.end()) handler = s->second;
  }
  if (handler) return handler(req);
  return Reply::json(404, {{"error", "not found"}});
}

std::vector<RecordedRequest> FakeRestService::requests() const {
  // Returns a copy made under the lock, so the caller can go through it while more requests
  // arrive.
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeRestService::requests(std::string_view method, std::string_view raw_path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.method == method && r.raw_path == raw_path) out.push_back(r);
  }
  return out;
}

std::size_t FakeRestService::count(std::string_view method, std::string_view raw_path) const {
  return requests(method, raw_path).size();
}

std::size_t FakeRestService::count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void FakeRestService::clear_requests() {
  std::lock_guard lock(mu_);
  // Also restarts the count that wait_for_requests() compares with; queues and scripts stay.
  requests_.clear();
}

bool FakeRestService::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // n is the total recorded since the last clear, not the number still to come. It returns at once
  // when that is already reached, and false on timeout.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

}  // namespace orvek::testing
