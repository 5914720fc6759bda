/*
 * Completes crash events on the capturing thread and delivers them from one sending thread. A
 * capture fills in the missing fields, runs the filter, serialises the result as a Sentry envelope
 * and puts it on a bounded queue; the sender takes envelopes off one at a time and posts them
 * without holding the lock. Queue, flags and condition variable sit in a state object shared with
 * that thread, so it can outlive the client. Closing flushes first, then stops the sender, and
 * lets it go if it is still busy.
 */
#include "src/telemetry/crash_client.hpp"

#include "livecore/guard.hpp"
#include "livecore/log.hpp"
#include "livecore/thread_name.hpp"
#include "src/telemetry/http_post.hpp"
#include "src/telemetry/telemetry.hpp"

#include <fmt/format.h>

#include <dlfcn.h>
#include <execinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace orvek::telemetry {
namespace {

constexpr std::string_view kClientName = "orvek-crash/1.0";
// Captures and closing wait no longer than this for the lock, so a crashing process cannot hang on
// it.
constexpr auto kLockBound = std::chrono::seconds(1);

std::string random_event_id() {
  thread_local std::mt19937_64 rng{std::random_device{}() ^ (static_cast<std::uint64_t>(std::random_device{}()) << 32)};
  const std::uint64_t a = rng();
  std::uint64_t b = rng();
  // UUID version 4, variant 1, written as 32 hexadecimal digits.
  std::uint64_t hi = (a & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
  // Clearing the top two bits and setting the highest makes the 17th digit 8, 9, a or b: a half of
  // all ones becomes bfffffffffffffff.
  b = (b & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
  return fmt::format("{:016x}{:016x}", hi, b);
}

// Looks at the event itself, then at the entries of "exception" and "threads", each either a plain
// list or an object with "values". The contains checks must come first, as reading a missing key
// of a const object is undefined.
bool has_stacktrace(const nlohmann::json& event) {
  if (event.contains("stacktrace")) return true;
  auto list_has = [](const nlohmann::json* list) {
    if (list == nullptr || !list->is_array()) return false;
    for (const auto& e : *list) {
      if (e.is_object() && e.contains("stacktrace")) return true;
    }
    return false;
  };
  for (const char* field : {"exception", "threads"}) {
    if (!event.contains(field)) continue;
    const auto& f = event[field];
    if (list_has(&f)) return true;
    if (f.is_object() && f.contains("values") && list_has(&f["values"])) return true;
  }
  return false;
}

nlohmann::json current_thread_trace() {
  void* frames[64];
  // backtrace puts the innermost frame first and stops at 64, so a deeper stack loses its oldest
  // frames. With n = 10 the loop runs from 9 down to 2 and lists eight frames.
  const int n = backtrace(frames, 64);
  nlohmann::json list = nlohmann::json::array();
  // Sentry lists frames oldest first; skip this function and the client's capture.
  for (int i = n - 1; i >= 2; --i) {
    nlohmann::json f = nlohmann::json::object();
    f["instruction_addr"] = fmt::format("0x{:x}", reinterpret_cast<std::uintptr_t>(frames[i]));
    Dl_info info{};
    // The address is recorded even when no symbol is found; the names are extras.
    if (dladdr(frames[i], &info) != 0) {
      if (info.dli_sname != nullptr) f["function"] = info.dli_sname;
      if (info.dli_fname != nullptr) f["package"] = info.dli_fname;
    }
    list.push_back(std::move(f));
  }
  nlohmann::json thread = nlohmann::json::object();
  thread["id"] = static_cast<std::int64_t>(gettid());
  thread["name"] = livecore::current_thread_name();
  thread["current"] = true;
  thread["stacktrace"] = {{"frames", std::move(list)}};
  return {{"values", nlohmann::json::array({std::move(thread)})}};
}

std::string host_name() {
  // The zeroed buffer and the length one short of its size keep the name terminated even if it is
  // cut.
  char buf[256] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

nlohmann::json standard_contexts() {
  nlohmann::json contexts = nlohmann::json::object();
  utsname u{};
  if (uname(&u) == 0) {
    contexts["os"] = {{"type", "os"}, {"name", u.sysname}, {"version", u.release}, {"kernel_version", u.version}};
    contexts["device"] = {{"type", "device"}, {"arch", u.machine}};
  }
  contexts["runtime"] = {{"type", "runtime"}, {"name", "libstdc++"}, {"version", fmt::format("{}", __GLIBCXX__)}};
  return contexts;
}

}  // namespace

// ---- DSN ----

std::optional<Dsn> Dsn::parse(std::string_view s) {
  Dsn d;
  const auto scheme_end = s.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  d.scheme = std::string(s.substr(0, scheme_end));
  if (d.scheme != "http" && d.scheme != "https") return std::nullopt;
  std::string_view rest = s.substr(scheme_end + 3);
  // The parts go unescaped into the request URL and the auth header, where a line break, blank,
  // "?" or "#" would change the structure.
  for (const char c : rest) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F || c == '?' || c == '#' ||
        c == '\\') {
      return std::nullopt;
    }
  }
  const auto at = rest.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view user = rest.substr(0, at);
  rest.remove_prefix(at + 1);
  if (user.find('/') != std::string_view::npos) return std::nullopt;
  const auto colon = user.find(':');
  d.public_key = std::string(user.substr(0, colon));
  if (colon != std::string_view::npos) d.secret_key = std::string(user.substr(colon + 1));
  if (d.public_key.empty()) return std::nullopt;
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  d.host = std::string(rest.substr(0, slash));
  if (d.host.find('@') != std::string::npos) return std::nullopt;
  const auto port_colon = d.host.rfind(':');
  // A host with "]" is a bracketed IPv6 address, whose own colons must not be taken for a port
  // separator.
  if (port_colon != std::string::npos && d.host.find(']') == std::string::npos) {
    const std::string port = d.host.substr(port_colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    if (port_colon == 0) return std::nullopt;
  }
  std::string_view path = rest.substr(slash);  // begins with "/"
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The last segment is the project and the rest a prefix: "/prefix/42/" gives path "/prefix" and
  // project "42", "/42" gives an empty path. A lone "/" leaves no project and is refused.
  const auto last = path.rfind('/');
  d.project_id = std::string(path.substr(last + 1));
  d.path = std::string(path.substr(0, last));
  if (d.project_id.empty()) return std::nullopt;
  return d;
}

std::string Dsn::envelope_url() const { return fmt::format("{}://{}{}/api/{}/envelope/", scheme, host, path, project_id); }

std::string Dsn::auth_header(std::string_view client) const {
  std::string v = fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client, public_key);
  if (!secret_key.empty()) v += fmt::format(", sentry_secret={}", secret_key);
  return v;
}

// ---- client ----

struct CrashClient::State {
  // The timed mutex lets callers give up waiting; std::condition_variable works only with
  // std::mutex, hence the _any variant. The lock guards the queue and the four flags, while url,
  // headers and timeout are set before the thread starts and only read afterwards.
  std::timed_mutex mu;
  std::condition_variable_any cv;
  std::deque<std::string> queue;  // envelopes waiting to be sent
  bool in_flight = false;
  bool stop = false;
  bool done = false;
  bool closed = false;
  std::string url;
  std::vector<std::string> headers;
  std::chrono::milliseconds timeout{10'000};
  std::thread thread;
};

CrashClient::CrashClient(Dsn dsn, CrashSettings settings)
    : dsn_(std::move(dsn)), settings_(std::move(settings)), state_(std::make_shared<State>()) {}

std::shared_ptr<CrashClient> CrashClient::start(Dsn dsn, CrashSettings settings) {
  std::shared_ptr<CrashClient> client(new CrashClient(std::move(dsn), std::move(settings)));
  // The thread captures the state and not the client; holding the client would keep its
  // destructor, and so close, from running.
  auto st = client->state_;
  st->url = client->dsn_.envelope_url();
  st->headers = {"Content-Type: application/x-sentry-envelope",
                 "X-Sentry-Auth: " + client->dsn_.auth_header(kClientName)};
  st->timeout = client->settings_.request_timeout;
  st->thread = livecore::spawn_named("orvek-crash-send", [st] {
    // A send that throws is logged, and the next envelope goes.
    livecore::LoopGuard guard("crash send");
    std::unique_lock<std::timed_mutex> g(st->mu);
    while (true) {
      st->cv.wait(g, [&] { return st->stop || !st->queue.empty(); });
      if (st->queue.empty()) break;  // stopping and nothing left
      std::string body = std::move(st->queue.front());
      st->queue.pop_front();
      st->in_flight = true;
      // Sending without the lock lets captures go on queueing and flush keep its deadline.
      // in_flight stands for the envelope that has left the queue but is still being posted.
      g.unlock();
      guard.pass([&] {
        const PostOutcome r = http_post(st->url, body, st->headers, st->timeout);
        // A failed post is not queued again, so a drained queue means each envelope was tried, not
        // that it arrived.
        if (!r.ok()) livecore::log::debug(kCrashLogTarget, "crash event not delivered", {{"error", r.error}});
      });
      g.lock();
      st->in_flight = false;
      st->cv.notify_all();
    }
    st->done = true;
    st->cv.notify_all();
  });
  return client;
}

CrashClient::~CrashClient() { close(); }

std::string CrashClient::capture_event(nlohmann::json event) {
  if (!event.is_object()) event = nlohmann::json::object();
  if (!event.contains("event_id")) event["event_id"] = random_event_id();
  // Taken before the filter runs, so the caller gets the id even when the event is dropped. An id
  // that is not a string is returned as empty.
  const std::string id = event["event_id"].is_string() ? event["event_id"].get<std::string>() : std::string();
  if (!event.contains("timestamp")) event["timestamp"] = format_timestamp(std::chrono::system_clock::now());
  if (!event.contains("level")) event["level"] = "error";
  event["platform"] = "native";
  event["release"] = settings_.release;
  event["environment"] = settings_.environment;
  event["server_name"] = settings_.server_name.value_or(host_name());
  event["sdk"] = {{"name", "orvek-crash"}, {"version", "1.0"}};
  if (!event.contains("breadcrumbs")) event["breadcrumbs"] = {{"values", nlohmann::json::array()}};
  nlohmann::json contexts = standard_contexts();
  // Entries the event brings replace the standard ones of the same key as a whole.
  if (event.contains("contexts") && event["contexts"].is_object()) contexts.update(event["contexts"]);
  event["contexts"] = std::move(contexts);
  if (settings_.attach_stacktrace && !has_stacktrace(event)) event["threads"] = current_thread_trace();

  std::optional<nlohmann::json> filtered =
      settings_.before_send ? settings_.before_send(std::move(event)) : std::optional<nlohmann::json>(std::move(event));
  if (!filtered) return id;

  // Invalid UTF-8 is replaced, where the default would throw. The dump has no line breaks of its
  // own, and the item's length counts its bytes without the closing newline.
  const std::string payload = filtered->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const nlohmann::json header = {{"event_id", id}, {"sent_at", format_timestamp(std::chrono::system_clock::now())}};
  const nlohmann::json item = {{"type", "event"}, {"length", payload.size()}};
  std::string envelope = header.dump() + "\n" + item.dump() + "\n" + payload + "\n";

  std::unique_lock<std::timed_mutex> g(state_->mu, std::defer_lock);
  // stop is read only once the lock is held. After that a full queue refuses the newcomer: with 64
  // waiting, the 65th is lost, and the one being posted does not count.
  if (!g.try_lock_for(kLockBound) || state_->stop) return id;
  if (state_->queue.size() >= settings_.queue_capacity) return id;  // full: the new event is dropped
  state_->queue.push_back(std::move(envelope));
  state_->cv.notify_all();
  return id;
}

bool CrashClient::flush(std::optional<std::chrono::milliseconds> timeout) {
  // One deadline covers both getting the lock and waiting for the queue, so the two together stay
  // within the limit.
  const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(settings_.shutdown_timeout);
  std::unique_lock<std::timed_mutex> g(state_->mu, std::defer_lock);
  if (!g.try_lock_until(deadline)) return false;
  return state_->cv.wait_until(g, deadline, [&] { return state_->queue.empty() && !state_->in_flight; });
}

void CrashClient::close() {
  {
    std::unique_lock<std::timed_mutex> g(state_->mu, std::defer_lock);
    if (!g.try_lock_for(kLockBound) || state_->closed) return;
    // Set under the lock so that a later call, such as the destructor's after the guard's, returns
    // at once. The lock is released before flush, which takes the same non-recursive mutex.
    state_->closed = true;
  }
  flush(settings_.shutdown_timeout);
  bool done = false;
  {
    std::unique_lock<std::timed_mutex> g(state_->mu, std::defer_lock);
    if (g.try_lock_for(kLockBound)) {
      state_->stop = true;
      state_->queue.clear();  // what did not leave within the shutdown time-out is given up
      state_->cv.notify_all();
      done = state_->cv.wait_for(g, std::chrono::milliseconds(100), [&] { return state_->done; });
    }
  }
  if (!state_->thread.joinable()) return;
  // Joining is done only when the loop has reported its end, since a running post could block for
  // its whole time-out. A detached thread still owns the state through its own pointer.
  if (done) {
    state_->thread.join();
  } else {
    state_->thread.detach();  // a request still running ends on its own time-out
  }
}

}  // namespace orvek::telemetry
