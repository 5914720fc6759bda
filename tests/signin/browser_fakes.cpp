/*
 * Drives the browser side of a sign-in over real sockets. FakeBrowser fetches each opened address
 * with libcurl on a thread of its own and stores the outcome under a mutex, and last_visit() joins
 * those threads before it reads. RawClient sends arbitrary bytes to a loopback port and reads
 * until the stream ends.
 */
#include "browser_fakes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "src/api/signin_text.hpp"

namespace orvek::testing {

namespace {

// libcurl aborts the transfer unless the callback reports every byte as taken.
size_t collect(char* ptr, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(ptr, size * count);
  return size * count;
}

FakeBrowser::Visit visit(const std::string& url) {
  FakeBrowser::Visit out;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // Visits run on worker threads, where libcurl must not use signals for its time-outs.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) out.error = curl_easy_strerror(rc);
  // Stays 0 when no response arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(curl);
  return out;
}

}  // namespace

// The threads use this object, and destroying a joinable std::thread would terminate the process.
FakeBrowser::~FakeBrowser() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

livecore::Result<void> FakeBrowser::open_url(std::string_view url) {
  std::lock_guard lock(mu_);
  // Recorded first, so failed and idle opens are listed too.
  opened_.emplace_back(url);
  if (!failure_.empty()) return livecore::fail(failure_);
  if (idle_) return {};
  // Returns without waiting, since the caller still has to answer the redirect. The address is
  // copied because the view may not outlive the call.
  threads_.emplace_back([this, u = std::string(url)] {
    auto v = visit(u);
    std::lock_guard inner(mu_);
    visits_.push_back(std::move(v));
  });
  return {};
}

std::vector<std::string> FakeBrowser::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

FakeBrowser::Visit FakeBrowser::last_visit() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Joined outside the lock: a visit needs mu_ to store its result, so joining under it would
    // deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu_);
  return visits_.empty() ? Visit{} : visits_.back();
}

std::map<std::string, std::string> query_params(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    // Pieces without "=" are skipped: "a=1&b" yields only a.
    if (eq != std::string_view::npos) {
      out[api::decode_query_value(piece.substr(0, eq))] = api::decode_query_value(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

RawClient::RawClient(std::uint16_t port, std::chrono::seconds receive_timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  timeval tv{static_cast<time_t>(receive_timeout.count()), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

RawClient::~RawClient() { close(); }

// MSG_NOSIGNAL keeps a closed peer from killing the test process with SIGPIPE.
void RawClient::send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

void RawClient::end_sending() { ::shutdown(fd_, SHUT_WR); }

std::string RawClient::receive_all() {
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Zero is the peer's close, a negative value a time-out or error; both return what has
    // arrived.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close, such as the destructor's, do nothing.
  fd_ = -1;
}

}  // namespace orvek::testing
