/*
 * Performs one HTTP transfer with libcurl and turns its result into a Response or a Failure.
 * send() keeps a Transfer on its stack, gives its address to the header, body and progress
 * callbacks, and blocks in curl_easy_perform while they update it. The header callback picks out
 * the final answer, after which body bytes may reach the sink; without a sink they gather in the
 * response. A callback that stops the transfer first notes why, since libcurl's result code alone
 * cannot tell the reasons apart. A pool lends handles to send() and must outlive the calls using
 * it.
 */
#include "src/http/http_client.hpp"

#include <curl/curl.h>

#include <array>
#include <mutex>

#include "livecore/guard.hpp"

namespace orvek::http {

namespace {

using Clock = std::chrono::steady_clock;

// A content-length value: decimal digits with an optional leading "+", fitting in 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps: after 1844674407370955161 a digit 5 still
    // fits in 64 bits, while a 6 is rejected.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Line ends are cut only at the back, because libcurl hands over header lines with their CR LF;
// the blank line that ends the headers therefore trims to nothing, which on_header looks for.
std::string_view trim_header_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  const Request* request = nullptr;
  CURL* curl = nullptr;
  Sink* sink = nullptr;
  std::string* body = nullptr;

  // Redirect rule: a write (neither GET, HEAD nor POST) is not re-sent after 301, 302 or 303.
  bool guarded = false;
  long refused = 0;

  std::optional<std::uint64_t> content_length;  // of the answer whose headers are being read
  bool has_location = false;                    // the answer being read names another address
  bool final_answer = false;                    // the headers just read belong to the final answer
  // Set once, before the sink's begin() is called: it prevents a second begin() and lets on_body
  // pass bytes to the sink.
  bool begun = false;
  bool sink_stopped = false;
  bool too_large = false;

  // Idle time-outs.
  curl_off_t body_size = 0;
  // The answer's progress: bytes of its body so far, and the window that is running (from the body's first byte).
  std::size_t body_bytes = 0;
  std::optional<Clock::time_point> window_start;
  std::size_t window_start_bytes = 0;
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_ul = 0;
  curl_off_t last_dl = 0;
  // Turns true at the first progress call that finds nothing left to send, and stays so.
  bool sent = false;
  std::string timed_out;
  std::optional<std::string> escaped;  // what a callback threw, which stopped the transfer
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  const std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->content_length.reset();  // a new answer (after a redirect or an interim answer)
    t->has_location = false;
    t->final_answer = false;
    // The refusal has to happen at the status line, before libcurl acts on the redirect. Returning
    // 0 instead of the line's length makes libcurl end the transfer.
    if (t->guarded) {
      const auto space = line.find(' ');
      const std::string_view code = space == std::string_view::npos ? std::string_view() : line.substr(space + 1, 3);
      if (code == "301" || code == "302" || code == "303") {
        // Only the last digit varies among the three codes, so "303" gives 3 + 300 = 303. A
        // nonzero value is also how send() recognises the refusal.
        t->refused = (code[2] - '0') + 300;
        return 0;
      }
    }
    return len;
  }
  const std::string_view trimmed = trim_header_space(line);
  if (trimmed.empty()) {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    // libcurl knows the redirect address only once the answer is over; a Location header tells it now.
    const bool followed = code >= 300 && t->has_location && t->request->max_redirects > 0;
    // A 200, or a 304 without a Location, is final. A 302 with a Location is not while redirects
    // are followed, and neither is an interim 100 or a 404, so the sink sees nothing of those.
    t->final_answer = code >= 200 && code < 400 && !followed;
    if (t->final_answer && t->sink != nullptr && !t->begun) {
      t->begun = true;
      // The length is passed on as parsed from this answer's own headers, since the status line
      // cleared what an earlier answer had announced; it is empty when absent or malformed.
      if (!t->sink->begin(code, t->content_length)) {
        t->sink_stopped = true;
        return 0;
      }
    }
    return len;
  }
  const auto colon = trimmed.find(':');
  if (colon != std::string_view::npos && iequals(trimmed.substr(0, colon), "content-length")) {
    t->content_length = parse_content_length(trim_header_space(trimmed.substr(colon + 1)));
  } else if (colon != std::string_view::npos && iequals(trimmed.substr(0, colon), "location")) {
    t->has_location = !trim_header_space(trimmed.substr(colon + 1)).empty();
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // Counted before the branches below, so that discarded bytes also count as progress.
  t->body_bytes += len;
  if (t->sink == nullptr) {
    // The body never grows past the cap, so the subtraction cannot wrap. A piece that does not fit
    // is dropped whole, and one that fills the cap exactly is accepted.
    if (len > t->request->max_body_bytes - t->body->size()) {
      t->too_large = true;
      return 0;
    }
    t->body->append(data, len);
    return len;
  }
  if (!t->begun) return len;  // the body of an error answer: the status tells the caller enough
  if (!t->sink->write(std::string_view(data, len))) {
    t->sink_stopped = true;
    return 0;
  }
  return len;
}

// Whole seconds are shown as such: 2000 ms gives "2 s", 1500 ms gives "1500 ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// Stops the transfer when sending stalls longer than the send time-out, no answer byte arrives for longer than
// the answer time-out, or an answer whose body has begun brings too little in one window of its progress rule.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = Clock::now();
  // The counters are compared for any change, not for growth, so a counter that starts over also
  // counts as activity.
  if (ulnow != t->last_ul || dlnow != t->last_dl) {
    t->last_ul = ulnow;
    t->last_dl = dlnow;
    t->last_activity = now;
  }
  // The sending phase ends once the whole body is uploaded or the first answer byte arrives,
  // whichever is first. A request without a body never has one.
  const bool sending = t->body_size > 0 && ulnow < t->body_size && dlnow == 0;
  // Restarts the idle clock when sending ends, so the answer time-out does not include time spent
  // on the upload. Without a body this happens on the first call.
  if (!sending && !t->sent) {
    t->sent = true;
    t->last_activity = now;
  }
  const auto idle = now - t->last_activity;
  const auto& r = *t->request;
  if (sending && r.send_timeout.count() > 0 && idle > r.send_timeout) {
    t->timed_out = "timed out sending the request";
    return 1;
  }
  if (!sending && r.answer_timeout.count() > 0 && idle > r.answer_timeout) {
    t->timed_out = "timed out reading the response";
    return 1;
  }
  const auto& rule = r.answer_progress;
  if (rule.window.count() > 0 && t->body_bytes > 0) {
    // The window opens at the first call that sees body bytes, but its starting count is 0, so the
    // bytes that came before this call count towards it.
    if (!t->window_start) {
      t->window_start = now;
      t->window_start_bytes = 0;
    } else if (now - *t->window_start >= rule.window) {
      // Windows follow one another without overlap. With a rule of 1000 bytes in 10 s and 5000
      // bytes at the window's start, 5900 at its end stops the transfer, while 6000 opens the next
      // window from there. The check runs only when libcurl calls, so a window can last somewhat
      // longer than the rule says.
      if (t->body_bytes - t->window_start_bytes < rule.bytes) {
        t->timed_out = "the answer brought fewer than " + std::to_string(rule.bytes) + " bytes in " +
                       duration_text(rule.window);
        return 1;
      }
      t->window_start = now;
      t->window_start_bytes = t->body_bytes;
    }
  }
  return 0;
}

// libcurl's callbacks run the ones above under a guard: an exception that escapes one stops the transfer (`stop`
// is the callback's answer that does), which then fails with the exception's text.
template <class R, class F>
R guarded_callback(void* user, R stop, std::string_view entry, F&& callback) {
  // An exception must not unwind through libcurl's C frames. All three callbacks receive the
  // Transfer as `user`, which is what makes the cast below valid.
  R answer = stop;
  if (auto error = livecore::run_guarded(entry, [&] { answer = callback(); })) {
    static_cast<Transfer*>(user)->escaped = std::move(error);
    return stop;
  }
  return answer;
}

size_t guarded_on_header(char* data, size_t size, size_t n, void* user) {
  return guarded_callback<size_t>(user, 0, "http header", [&] { return on_header(data, size, n, user); });
}

size_t guarded_on_body(char* data, size_t size, size_t n, void* user) {
  return guarded_callback<size_t>(user, 0, "http body", [&] { return on_body(data, size, n, user); });
}

int guarded_on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  return guarded_callback(user, 1, "http progress", [&] { return on_progress(user, dltotal, dlnow, ultotal, ulnow); });
}

}  // namespace

void global_init() {
  // Many threads may send at once, and call_once makes later arrivals wait until the global set-up
  // has finished.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Idle easy handles (each keeps its live connections) and a share object for the name-lookup and TLS-session
// caches.
struct ConnectionPool::State {
  std::mutex mu;
  std::vector<CURL*> idle;
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by the value libcurl passes, so name lookups
  // and TLS sessions do not block each other.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  State() {
    share = curl_share_init();
    // The access mode is ignored: readers lock exclusively too, which a plain mutex requires.
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* self) {
      static_cast<State*>(self)->locks[data].lock();
    });
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* self) {
      static_cast<State*>(self)->locks[data].unlock();
    });
    // The callbacks keep this raw address, so a State must stay where it was built; the pool holds
    // it through a unique_ptr.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~State() {
    // Handles go first, because libcurl refuses to free a share object that a handle still uses. A
    // handle still lent out is not in this list.
    for (CURL* h : idle) curl_easy_cleanup(h);
    curl_share_cleanup(share);
  }

  CURL* take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        // Taking the handle given back last favours the one whose connections are most likely
        // still open.
        CURL* h = idle.back();
        idle.pop_back();
        // Clears the previous request's options, including pointers to that send()'s locals, but
        // keeps the live connections, which are the point of reusing the handle.
        curl_easy_reset(h);
        return h;
      }
    }
    // Reached with the lock released, so creating a handle does not hold up other threads. The
    // result may be null, which send() checks.
    return curl_easy_init();
  }
  void give_back(CURL* h) {
    std::lock_guard lock(mu);
    idle.push_back(h);
  }
};

ConnectionPool::ConnectionPool() : state_(std::make_unique<State>()) { global_init(); }
ConnectionPool::~ConnectionPool() = default;

Outcome<Response> send(const Request& request, Sink* sink, ConnectionPool* pool) {
  global_init();
  CURL* h = pool != nullptr ? pool->state_->take() : curl_easy_init();
  if (h == nullptr) return std::unexpected(Failure{Failure::Kind::kNoHandle, "could not create an HTTP handle", 0});

  Response response;
  Transfer t;
  t.request = &request;
  t.curl = h;
  t.sink = sink;
  t.body = &response.body;
  // Covers PUT, PATCH and DELETE, for example; on_header reads the flag at each status line.
  t.guarded = request.method != "GET" && request.method != "HEAD" && request.method != "POST";
  t.body_size = request.body ? static_cast<curl_off_t>(request.body->size()) : 0;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* headers = nullptr;
  for (const auto& line : request.headers) headers = curl_slist_append(headers, line.c_str());

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  if (pool != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, pool->state_->share);
  // Keeps libcurl from using signals for its time-outs, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (request.max_redirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
  }
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);  // no Authorization to another host after a redirect
  if (request.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  }
  if (request.total_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  }
  // libcurl takes this window in whole seconds and applies the limit to the transfer's average
  // speed. Both values are needed for the rule to take effect.
  if (request.stall.bytes_per_second > 0 && request.stall.window.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, request.stall.bytes_per_second);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall.window.count()));
  }
  // libcurl leaves the progress callback off by default, so it is switched on only when one of the
  // three rules that on_progress applies is set.
  if (request.send_timeout.count() > 0 || request.answer_timeout.count() > 0 ||
      request.answer_progress.window.count() > 0) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, guarded_on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  }
  // Neither takes over an open connection nor leaves this one behind for a later request.
  if (request.fresh_connection) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  if (request.fail_on_error_status) curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  if (request.buffer_bytes > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, request.buffer_bytes);
  if (!request.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, guarded_on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, guarded_on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (headers != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // libcurl does not copy the body, so request.body must stay unchanged until curl_easy_perform
    // returns. The explicit size below lets it contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  } else if (request.method == "POST") {
    // Without this, a POST that has no body would make libcurl ask its read callback for data,
    // which by default reads standard input.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }

  const CURLcode rc = curl_easy_perform(h);
  // The list has to live until the transfer is over, as libcurl only keeps a pointer to it.
  curl_slist_free_all(headers);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  response.status = status;
  // The address belongs to the handle, so it is copied before the handle goes back to the pool or
  // is freed.
  response.url = effective != nullptr ? effective : request.url;
  // The buffer holds the more specific text when libcurl wrote one; otherwise the general text for
  // the code is used.
  const std::string curl_text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (pool != nullptr) {
    pool->state_->give_back(h);
  } else {
    curl_easy_cleanup(h);
  }

  // An error status such as 404 still arrives here as a Response unless fail_on_error_status was
  // set, so callers must look at the status.
  if (rc == CURLE_OK) return response;
  using Kind = Failure::Kind;
  // The noted reasons are tested before the general case, since a stopping callback otherwise
  // shows up only as a write or abort error. The refused redirect reports its own code.
  if (t.escaped) return std::unexpected(Failure{Kind::kTransfer, *t.escaped, status});
  if (t.refused != 0) return std::unexpected(Failure{Kind::kRedirectRefused, curl_text, t.refused});
  if (t.too_large) return std::unexpected(Failure{Kind::kTooLarge, curl_text, status});
  if (t.sink_stopped) return std::unexpected(Failure{Kind::kSinkStopped, curl_text, status});
  // Only the rules of on_progress end as kTimedOut; libcurl's own connect, total and low-speed
  // limits fall through to kTransfer.
  if (rc == CURLE_ABORTED_BY_CALLBACK && !t.timed_out.empty()) {
    return std::unexpected(Failure{Kind::kTimedOut, t.timed_out, status});
  }
  return std::unexpected(Failure{Kind::kTransfer, curl_text, status});
}

}  // namespace orvek::http
