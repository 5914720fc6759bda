/*
 * Lists the sound server's devices and opens microphone, playback and system-sound streams over
 * one shared connection, run by a PulseAudio threaded main loop. Calls that ask the server take
 * the loop's lock, start an asynchronous request and sleep until a callback on the main-loop
 * thread signals them; a timer bounds each such wait. The connection is made on first need and
 * replaced after a failure or time-out. Streams share ownership of the connection state, so they
 * may outlive the backend. Since these calls wait for the main-loop thread, a data or error
 * callback must not make them.
 */
#include "src/platform/pulse_backend.hpp"

#include <pulse/pulseaudio.h>

#include <condition_variable>
#include <fmt/format.h>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "livecore/guard.hpp"

namespace orvek::platform {

namespace {

constexpr const char* kAppName = "Orvek";
// Record streams deliver up to 60 ms at a time: each delivery wakes the sound thread and the reader, which run
// beside a video call for hours. Capture latency grows by at most one fragment, well within what the service's
// segments and the echo gate allow; 20 ms fragments woke both threads three times as often.
constexpr pa_usec_t kFragment = 60 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kLoopbackFragment = 60 * PA_USEC_PER_MSEC;
// The amount of sound the server is asked to keep queued for playback. A larger value survives
// longer delays of the write callback but is heard later.
constexpr pa_usec_t kPlaybackTarget = 60 * PA_USEC_PER_MSEC;

// What the server says about one source or sink.
struct DevRecord {
  std::string name;  // the server's name: our device id
  std::optional<std::string> description;
  // Set for sources that replay what a sink plays. They are filtered out where microphones are
  // wanted.
  bool is_monitor = false;
  std::string monitor_source;  // sinks: the name of their monitor source
  pa_sample_spec spec{};
};

DeviceInfo to_info(const DevRecord& r) { return DeviceInfo{r.name, r.description}; }

// The server may leave a description out or send it empty; both become an absent value, so callers
// have one case to handle.
std::optional<std::string> text_or_none(const char* s) {
  if (s == nullptr || *s == '\0') return std::nullopt;
  return std::string(s);
}

// Gives the nearest sample type the application knows, ignoring byte order and packing. A 24-bit
// source is reported as I32; when a stream is then opened with I32, the server does the
// conversion.
SampleFormat from_pulse(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8: return SampleFormat::U8;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE: return SampleFormat::F32;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE: return SampleFormat::I32;
    default: return SampleFormat::I16;  // 16-bit and the 8-bit companded formats
  }
}

// Native byte order is requested, so callbacks can read samples as plain numbers whatever order
// the device uses. A format without a counterpart gives nothing, and the caller refuses the
// stream.
std::optional<pa_sample_format_t> to_pulse(SampleFormat f) {
  switch (f) {
    case SampleFormat::U8: return PA_SAMPLE_U8;
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    case SampleFormat::I32: return PA_SAMPLE_S32NE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    default: return std::nullopt;
  }
}

}  // namespace

struct PulseBackend::Impl {
  std::string server;
  // Limits one wait, not a whole call: a call that connects and then queries may use it twice.
  std::chrono::milliseconds timeout;
  pa_threaded_mainloop* loop = nullptr;
  // Null until the first query and again after a drop. Read and changed with the main loop's lock
  // held, and to be read again after a wait, because another thread may have replaced it.
  pa_context* context = nullptr;

  // Holds the main loop's lock.
  class Lock {
   public:
    explicit Lock(pa_threaded_mainloop* l) : l_(l) { pa_threaded_mainloop_lock(l_); }
    ~Lock() { pa_threaded_mainloop_unlock(l_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* l_;
  };

  Impl(std::string s, std::chrono::milliseconds t) : server(std::move(s)), timeout(t) {
    loop = pa_threaded_mainloop_new();
    if (loop == nullptr) throw std::runtime_error("pa_threaded_mainloop_new failed");
    pa_threaded_mainloop_set_name(loop, "orvek-pulse");
    if (pa_threaded_mainloop_start(loop) < 0) {
      // A constructor that throws gets no destructor call, so the loop is freed by hand here.
      pa_threaded_mainloop_free(loop);
      throw std::runtime_error("pa_threaded_mainloop_start failed");
    }
  }

  ~Impl() {
    {
      // The context is dropped under the lock, but the lock must be released before the stop:
      // stopping joins the main-loop thread, which needs the lock to finish.
      Lock lock(loop);
      drop_context();
    }
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  }

  // Wakes all waiting threads, whatever each is waiting for. Every wait therefore sits in a loop
  // that checks its own condition again. The zero means the signaller does not pause until a
  // waiter has taken note.
  void signal() { pa_threaded_mainloop_signal(loop, 0); }
  // Gives up the lock while sleeping and holds it again on return. Without that release the
  // main-loop thread could not run the callback being waited for.
  void wait() { pa_threaded_mainloop_wait(loop); }

  // The end of one wait on the server: a timer on the main loop that wakes the waiters when it passes, so that
  // no wait lasts longer than `timeout` whatever the server does. Made and destroyed with the lock held.
  class Deadline {
   public:
    explicit Deadline(Impl& impl) : impl_(impl), api_(pa_threaded_mainloop_get_api(impl.loop)) {
      timeval when{};
      pa_gettimeofday(&when);
      // Converts milliseconds to the library's microseconds: a timeout of 5000 ms adds 5,000,000
      // to the present time.
      pa_timeval_add(&when, static_cast<pa_usec_t>(impl.timeout.count()) * PA_USEC_PER_MSEC);
      event_ = api_->time_new(api_, &when, &Deadline::on_time, this);
    }
    ~Deadline() {
      // Freeing the timer keeps on_time from running with a pointer to a destroyed object. The
      // lock held here keeps the main-loop thread from being in the middle of that callback.
      if (event_ != nullptr) api_->time_free(event_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    [[nodiscard]] bool passed() const { return passed_; }

   private:
    static void on_time(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
      auto* d = static_cast<Deadline*>(self);
      // The flag is set before the signal and under the lock, so a woken waiter sees it. The timer
      // only reports; the waiting function decides what to cancel or drop.
      d->passed_ = true;
      d->impl_.signal();
    }

    Impl& impl_;
    pa_mainloop_api* api_;
    pa_time_event* event_ = nullptr;
    bool passed_ = false;
  };

  std::string timed_out() const {
    return fmt::format("the sound server did not answer within {} ms", timeout.count());
  }

  // Reads the context's latest error, so callers must take the text before drop_context, after
  // which it would be just "not connected".
  std::string error_text() const {
    return context != nullptr ? pa_strerror(pa_context_errno(context)) : "not connected";
  }

  // Other threads may be waiting on this context: they are woken and find it gone.
  void drop_context() {
    if (context == nullptr) return;
    // Disconnecting changes the state and would call back into on_context_state, so the callback
    // is removed first.
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
    // Disconnecting cancels the context's pending operations and ends its streams. Waiters in
    // finish, ensure_context and StreamBase::connect need this wake-up to notice, or they would
    // sleep until their own timers fire.
    signal();
  }

  static void on_context_state(pa_context*, void* self) { static_cast<Impl*>(self)->signal(); }

  // With the lock held: a ready context, connecting (again) when needed. Several threads may call this at once;
  // each wait gives up the lock, so after every wait the context is looked at afresh.
  Result<pa_context*> ensure_context() {
    // The usual case returns at once, without making a timer.
    if (context != nullptr && pa_context_get_state(context) == PA_CONTEXT_READY) return context;
    // One deadline covers the whole loop, even when the context is replaced meanwhile, so repeated
    // failures in other threads cannot stretch this call.
    Deadline deadline(*this);
    for (;;) {
      if (context == nullptr) {
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, kAppName);
        pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "app.orvek.desktop");
        context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), kAppName, props);
        pa_proplist_free(props);
        if (context == nullptr) return livecore::fail("connect to PulseAudio: cannot create a context");
        pa_context_set_state_callback(context, &Impl::on_context_state, this);
        // An empty server name becomes null, which lets the library choose its configured default.
        // The flag keeps the library from starting a sound daemon of its own when none is running.
        if (pa_context_connect(context, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                               nullptr) < 0) {
          // The text is copied before the drop, which releases the context it is read from.
          std::string text = error_text();
          drop_context();
          return livecore::fail("connect to PulseAudio: " + text);
        }
      }
      const auto st = pa_context_get_state(context);
      if (st == PA_CONTEXT_READY) return context;
      // A failed or terminated context cannot become ready again. Dropping it lets the next call
      // begin with a new one.
      if (!PA_CONTEXT_IS_GOOD(st)) {
        std::string text = error_text();
        drop_context();
        return livecore::fail("connect to PulseAudio: " + text);
      }
      if (deadline.passed()) {
        drop_context();
        return livecore::fail("connect to PulseAudio: " + timed_out());
      }
      // Still connecting (this call or another one started it). While this thread waits, another one may
      // drop the context (its connection failed) or replace it: the loop starts over with what is there then.
      wait();
    }
  }

  // With the lock held: waits for an operation to end. A cancelled operation (the connection failed) gives
  // the connection's error; one the server leaves unanswered past the time-out drops the connection, so that
  // the next call connects anew.
  Result<void> finish(pa_operation* op) {
    // The library returns no operation when it refuses a request outright, for example on a
    // context that is no longer ready.
    if (op == nullptr) return livecore::fail(error_text());
    // This timer starts anew for each operation; time spent connecting does not count against it.
    Deadline deadline(*this);
    pa_operation_state_t st;
    while ((st = pa_operation_get_state(op)) == PA_OPERATION_RUNNING && !deadline.passed()) wait();
    if (st == PA_OPERATION_RUNNING) {
      // The callback's target is usually a query object on the caller's stack. Cancelling makes
      // sure a late answer is not written there after the caller has returned.
      pa_operation_cancel(op);
      pa_operation_unref(op);
      drop_context();
      return livecore::fail(timed_out());
    }
    pa_operation_unref(op);
    // The remaining state is cancelled, which happens when the context fails or another thread
    // drops it during the wait.
    if (st != PA_OPERATION_DONE) return livecore::fail(error_text());
    return {};
  }

  // ---- queries (lock held)

  struct ListQuery {
    // Lets the static callback find the loop to signal. The query itself lives on the stack of the
    // thread that waits in finish, and both sides touch it with the lock held.
    Impl* impl;
    std::vector<DevRecord> records;
    bool failed = false;
    int error = 0;
  };

  // A record that cannot be taken (an exception) fails the query.
  static void on_source(pa_context* c, const pa_source_info* i, int eol, void* ud) {
    auto* q = static_cast<ListQuery*>(ud);
    // The library calls this once per record with eol at 0, then once with a positive eol at the
    // end, or with a negative one on an error. Three sources thus mean four calls.
    if (eol < 0) {
      q->failed = true;
      q->error = pa_context_errno(c);
    } else if (eol == 0 && i != nullptr) {
      // An exception must not travel through the library's C code, so it is caught here and turned
      // into a failed query. Later records are still received, but list then returns the error
      // instead of a partial list.
      if (livecore::run_guarded("pulse source info", [&] {
            q->records.push_back({i->name ? i->name : "", text_or_none(i->description),
                                  i->monitor_of_sink != PA_INVALID_INDEX, {}, i->sample_spec});
          })) {
        q->failed = true;
        q->error = PA_ERR_INTERNAL;
      }
    }
    // Only the end of the list or an error wakes the waiter; waking it for single records would
    // gain nothing.
    if (eol != 0) q->impl->signal();
  }

  // Follows the same protocol as on_source. A sink is not a monitor itself but names its monitor
  // source, which open_loopback records from.
  static void on_sink(pa_context* c, const pa_sink_info* i, int eol, void* ud) {
    auto* q = static_cast<ListQuery*>(ud);
    if (eol < 0) {
      q->failed = true;
      q->error = pa_context_errno(c);
    } else if (eol == 0 && i != nullptr) {
      if (livecore::run_guarded("pulse sink info", [&] {
            q->records.push_back({i->name ? i->name : "", text_or_none(i->description), false,
                                  i->monitor_source_name ? i->monitor_source_name : "", i->sample_spec});
          })) {
        q->failed = true;
        q->error = PA_ERR_INTERNAL;
      }
    }
    if (eol != 0) q->impl->signal();
  }

  // Must be called with the lock held. It connects if needed, starts the request and lets finish
  // sleep while the callbacks fill the query.
  Result<std::vector<DevRecord>> list(bool sources) {
    auto ctx = ensure_context();
    if (!ctx) return livecore::fail(ctx.error());
    ListQuery q{this, {}};
    pa_operation* op = sources ? pa_context_get_source_info_list(*ctx, &Impl::on_source, &q)
                               : pa_context_get_sink_info_list(*ctx, &Impl::on_sink, &q);
    const std::string what = sources ? "list sources: " : "list sinks: ";
    if (auto done = finish(op); !done) return livecore::fail(what + done.error().message);
    // An operation counts as done even when the server answered with an error, so the query's own
    // flag is checked as well.
    if (q.failed) return livecore::fail(what + pa_strerror(q.error));
    return std::move(q.records);
  }

  // One source or sink by name; absent when the server has none of that name.
  Result<std::optional<DevRecord>> by_name(bool source, const std::string& name) {
    auto ctx = ensure_context();
    if (!ctx) return livecore::fail(ctx.error());
    ListQuery q{this, {}};
    pa_operation* op = source ? pa_context_get_source_info_by_name(*ctx, name.c_str(), &Impl::on_source, &q)
                              : pa_context_get_sink_info_by_name(*ctx, name.c_str(), &Impl::on_sink, &q);
    auto done = finish(op);
    if (!done) return livecore::fail("look up " + name + ": " + done.error().message);
    // The server reports an unknown name as an error. It is singled out here so that callers can
    // tell a missing device from a failed query.
    if (q.failed && q.error == PA_ERR_NOENTITY) return std::optional<DevRecord>{};
    if (q.failed) return livecore::fail("look up " + name + ": " + pa_strerror(q.error));
    if (q.records.empty()) return std::optional<DevRecord>{};
    return std::optional<DevRecord>{std::move(q.records.front())};
  }

  struct ServerQuery {
    Impl* impl;
    // Stays false unless both names were copied, so an empty default name is told apart from a
    // failed answer.
    bool answered = false;
    int error = 0;
    std::string default_sink, default_source;
  };
  static void on_server(pa_context* c, const pa_server_info* i, void* ud) {
    auto* q = static_cast<ServerQuery*>(ud);
    // Unlike the list callbacks this one runs once; a null pointer is its sign of an error, with
    // the reason kept in the context.
    if (i != nullptr) {
      // An answer that cannot be taken (an exception) is no answer.
      q->answered = !livecore::run_guarded("pulse server info", [&] {
        q->default_sink = i->default_sink_name ? i->default_sink_name : "";
        q->default_source = i->default_source_name ? i->default_source_name : "";
      });
      if (!q->answered) q->error = PA_ERR_INTERNAL;
    } else {
      q->error = pa_context_errno(c);
    }
    q->impl->signal();
  }

  // The server's defaults. A query without an answer is a failure, never "no default device".
  Result<ServerQuery> server_info() {
    auto ctx = ensure_context();
    if (!ctx) return livecore::fail(ctx.error());
    ServerQuery q{this, false, 0, {}, {}};
    if (auto done = finish(pa_context_get_server_info(*ctx, &Impl::on_server, &q)); !done) {
      return livecore::fail("server info: " + done.error().message);
    }
    if (!q.answered) return livecore::fail(std::string("server info: ") + pa_strerror(q.error));
    return q;
  }

  // Works in two round trips, first the default's name and then its record. A device removed
  // between them comes back as absent, the same as when no default is set.
  Result<std::optional<DevRecord>> default_device(bool source) {
    auto info = server_info();
    if (!info) return livecore::fail(info.error());
    const std::string& name = source ? info->default_source : info->default_sink;
    if (name.empty()) return std::optional<DevRecord>{};
    return by_name(source, name);
  }
};

namespace {

using Impl = PulseBackend::Impl;

// A connected stream and its life on the main loop. Callbacks run on the main-loop thread with its lock held.
class StreamBase {
 public:
  // Shared ownership keeps the main loop and the context state alive until the last stream is
  // closed, even when the backend is destroyed earlier.
  explicit StreamBase(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  virtual ~StreamBase() = default;

  // With the lock held: connects and waits until the stream is ready.
  Result<void> connect(pa_stream* s, const std::function<int(pa_stream*)>& do_connect, const char* what) {
    // The stream is taken over before anything can fail, so that a close_locked after an error
    // finds it and releases it.
    stream_ = s;
    pa_stream_set_state_callback(stream_, &StreamBase::on_state, this);
    // A refusal shows up here at once; otherwise the connection goes on in the background and the
    // loop below follows its state.
    if (do_connect(stream_) < 0) return livecore::fail(std::string(what) + ": " + impl_->error_text());
    Impl::Deadline deadline(*impl_);
    for (;;) {
      const auto st = pa_stream_get_state(stream_);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st)) return livecore::fail(std::string(what) + ": " + impl_->error_text());
      // A stream the server never links (no session manager, a frozen server) fails here.
      if (deadline.passed()) return livecore::fail(std::string(what) + ": " + impl_->timed_out());
      impl_->wait();
    }
    // From here on on_state reports failures through failed(). Earlier ones are returned by this
    // function instead, so a failed open does not also call the error callback.
    ready_ = true;
    return {};
  }

  // With the lock held: no callback runs after this.
  void close_locked() {
    // Makes a second close harmless: a failed open closes the stream, and the destructor then
    // closes again.
    if (stream_ == nullptr) return;
    // Removed before the disconnect, so that closing on purpose is not reported as a stream
    // failure.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    // A stream that has already failed or ended cannot be disconnected and is just released.
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  // Derived classes call this in their own destructors. Waiting for the base destructor would be
  // too late: the callbacks would still be registered while the members they use are already
  // destroyed.
  void close() {
    Impl::Lock lock(impl_->loop);
    close_locked();
  }

  // Starts the flow of a stream that was opened corked and returns once the server has confirmed
  // it.
  Result<void> uncork() {
    Impl::Lock lock(impl_->loop);
    if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return livecore::fail("stream is not ready: " + impl_->error_text());
    }
    struct Done {
      Impl* impl;
      int ok = 0;
    } done{impl_.get()};
    // The second argument 0 means uncork. The result lands in the local struct, which is sound
    // because finish either sees the operation end or cancels it.
    pa_operation* op = pa_stream_cork(
        stream_, 0,
        [](pa_stream*, int success, void* ud) {
          auto* d = static_cast<Done*>(ud);
          d->ok = success;
          d->impl->signal();
        },
        &done);
    if (auto finished = impl_->finish(op); !finished) {
      return livecore::fail("uncork stream: " + finished.error().message);
    }
    if (!done.ok) return livecore::fail("uncork stream: " + impl_->error_text());
    // Set after the confirmation and under the lock. Until then the data callbacks are held back:
    // input fragments are thrown away and output is filled with silence.
    playing_ = true;
    return {};
  }

 protected:
  virtual void failed(std::string text) = 0;

  static void on_state(pa_stream* s, void* ud) {
    auto* self = static_cast<StreamBase*>(ud);
    const auto st = pa_stream_get_state(s);
    // Reports a failure once, and only for a stream that had become ready.
    if (self->ready_ && !self->failure_reported_ && (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)) {
      self->failure_reported_ = true;
      (void)livecore::run_guarded("pulse stream state",
                                  [&] { self->failed("stream failed: " + self->impl_->error_text()); });
    }
    // Signalled on all state changes, since connect waits for this to look at the state again.
    self->impl_->signal();
  }

  std::shared_ptr<Impl> impl_;
  // The data callbacks (on the main-loop thread): one that throws is logged, and the stream goes on.
  livecore::LoopGuard data_guard_{"pulse stream data"};
  // Owned by this object through one library reference; null before connect and after
  // close_locked.
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
  bool failure_reported_ = false;
  bool playing_ = false;
};

pa_buffer_attr record_attr(const pa_sample_spec& spec, pa_usec_t fragment) {
  pa_buffer_attr a;
  // The value -1, all bits set, leaves a field to the server's default. Of these fields only
  // fragsize matters for recording besides maxlength.
  a.maxlength = static_cast<std::uint32_t>(-1);
  a.tlength = static_cast<std::uint32_t>(-1);
  a.prebuf = static_cast<std::uint32_t>(-1);
  a.minreq = static_cast<std::uint32_t>(-1);
  // Turns the duration into bytes of this format. For 60 ms of mono 32-bit float at 48000 Hz that
  // is 2880 frames of 4 bytes, so 11520.
  a.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragment, &spec));
  return a;
}

// Takes every readable fragment of a record stream.
template <class F>
void drain(pa_stream* s, F&& take) {
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    std::size_t n = 0;
    // A length of 0 means the buffer is empty, and then there is nothing to drop.
    if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
    if (data != nullptr) take(static_cast<const std::byte*>(data), n);  // a hole (no data) is skipped
    // Needed for a hole too, or the next peek would return the same place again. The data pointer
    // is invalid afterwards, so take must use or copy the bytes before it returns.
    pa_stream_drop(s);
  }
}

class PulseInput final : public StreamBase, public AudioStream {
 public:
  PulseInput(std::shared_ptr<Impl> impl, InputCallback data, StreamErrorCallback error)
      : StreamBase(std::move(impl)), data_(std::move(data)), error_(std::move(error)) {}
  // Closes while data_ and error_ still exist, since on_read may run until then.
  ~PulseInput() override { close(); }

  // Connects the microphone stream but leaves it corked; no data reaches the callback before
  // play().
  Result<void> open(const std::string& source, const pa_sample_spec& spec) {
    Impl::Lock lock(impl_->loop);
    auto ctx = impl_->ensure_context();
    if (!ctx) return livecore::fail(ctx.error());
    pa_stream* s = pa_stream_new(*ctx, "Microphone", &spec, nullptr);
    if (s == nullptr) return livecore::fail("create record stream: " + impl_->error_text());
    // Registered before connecting, so that the first fragment cannot be missed.
    pa_stream_set_read_callback(s, &PulseInput::on_read, this);
    const pa_buffer_attr attr = record_attr(spec, kFragment);
    auto r = connect(
        s,
        [&](pa_stream* st) {
          // The stream starts corked, stays on the chosen source instead of being moved to another
          // one by the server, and asks the server to fit the device's latency to the fragment
          // size.
          return pa_stream_connect_record(
              st, source.c_str(), &attr,
              static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY));
        },
        "connect record stream");
    // The locked form is used because this function already holds the lock.
    if (!r) close_locked();
    return r;
  }

  Result<void> play() override { return uncork(); }

 private:
  static void on_read(pa_stream* s, std::size_t, void* ud) {
    auto* self = static_cast<PulseInput*>(ud);
    drain(s, [&](const std::byte* p, std::size_t n) {
      // Fragments that arrive before playing are still drained, so old sound does not pile up and
      // reach the callback late. The callback runs with the main loop's lock held: while it works,
      // queries and other streams wait.
      if (self->playing_) self->data_guard_.pass([&] { self->data_(std::span<const std::byte>(p, n)); });
    });
  }
  void failed(std::string text) override {
    if (error_) error_(std::move(text));
  }

  InputCallback data_;
  StreamErrorCallback error_;
};

class PulseOutput final : public StreamBase, public AudioStream {
 public:
  PulseOutput(std::shared_ptr<Impl> impl, OutputCallback data, StreamErrorCallback error)
      : StreamBase(std::move(impl)), data_(std::move(data)), error_(std::move(error)) {}
  // Closes before the callbacks are destroyed, as on_write uses them.
  ~PulseOutput() override { close(); }

  Result<void> open(const std::string& sink, const pa_sample_spec& spec) {
    Impl::Lock lock(impl_->loop);
    auto ctx = impl_->ensure_context();
    if (!ctx) return livecore::fail(ctx.error());
    pa_stream* s = pa_stream_new(*ctx, "Sound test", &spec, nullptr);
    if (s == nullptr) return livecore::fail("create playback stream: " + impl_->error_text());
    pa_stream_set_write_callback(s, &PulseOutput::on_write, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // For stereo 32-bit float at 48000 Hz the 60 ms are 2880 frames of 8 bytes, so 23040. The
    // other fields are left to the server.
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kPlaybackTarget, &spec));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    auto r = connect(
        s,
        [&](pa_stream* st) {
          // The same flags as for the microphone. The two nulls leave the volume to the server and
          // tie the stream to no other one for synchronisation.
          return pa_stream_connect_playback(
              st, sink.c_str(), &attr,
              static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY),
              nullptr, nullptr);
        },
        "connect playback stream");
    if (!r) close_locked();
    return r;
  }

  Result<void> play() override { return uncork(); }

 private:
  static void on_write(pa_stream* s, std::size_t nbytes, void* ud) {
    auto* self = static_cast<PulseOutput*>(ud);
    void* buf = nullptr;
    std::size_t n = nbytes;
    // Borrows memory from the library to avoid a copy. The size goes in as the wish and comes back
    // as what was granted, so n is used from here on, not nbytes.
    if (pa_stream_begin_write(s, &buf, &n) < 0 || buf == nullptr) return;
    // Cuts the size to whole samples: 4099 bytes would become 4096, which is 1024 floats.
    n -= n % sizeof(float);
    std::span<float> out(static_cast<float*>(buf), n / sizeof(float));
    // What a callback that throws left unwritten is silence.
    if (!self->playing_ || !self->data_guard_.pass([&] { self->data_(out); })) {
      // Clears the whole buffer, including samples written before a throw. The borrowed memory has
      // no defined content, so leaving it alone could be heard as noise.
      std::fill(out.begin(), out.end(), 0.0f);
    }
    // No free function is passed because the memory belongs to the library. An offset of 0
    // relative to the write position appends the data.
    pa_stream_write(s, buf, n, nullptr, 0, PA_SEEK_RELATIVE);
  }
  void failed(std::string text) override {
    if (error_) error_(std::move(text));
  }

  OutputCallback data_;
  StreamErrorCallback error_;
};

class PulseLoopback final : public StreamBase, public LoopbackCapture {
 public:
  explicit PulseLoopback(std::shared_ptr<Impl> impl) : StreamBase(std::move(impl)) {}
  // Stops on_read before the mutex and the buffer it uses go away.
  ~PulseLoopback() override { close(); }

  Result<void> open(const std::string& monitor) {
    Impl::Lock lock(impl_->loop);
    auto ctx = impl_->ensure_context();
    if (!ctx) return livecore::fail(ctx.error());
    // A fixed format whatever the sink plays: the server mixes down to one channel and resamples.
    // The bytes from read() are therefore little-endian 32-bit floats at 48000 Hz.
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
    pa_stream* s = pa_stream_new(*ctx, "System sound", &spec, nullptr);
    if (s == nullptr) return livecore::fail("create loopback stream: " + impl_->error_text());
    pa_stream_set_read_callback(s, &PulseLoopback::on_read, this);
    const pa_buffer_attr attr = record_attr(spec, kLoopbackFragment);
    auto r = connect(
        s,
        [&](pa_stream* st) {
          // Not corked, unlike the other two streams: sound is collected from the moment the
          // stream is connected, and there is no play() step.
          return pa_stream_connect_record(
              st, monitor.c_str(), &attr, static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY));
        },
        "connect loopback stream");
    if (!r) close_locked();
    return r;
  }

  // Returns everything collected since the last call, possibly several fragments. An empty result
  // means the timeout passed without sound data and is not an error.
  Result<std::vector<std::byte>> read(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !bytes_.empty() || error_.has_value(); });
    // Data goes before the error, so what was captured before a failure is still delivered. The
    // error stays set, and later calls return it once the buffer is empty.
    if (!bytes_.empty()) return std::exchange(bytes_, {});
    if (error_) return livecore::fail(*error_);
    return std::vector<std::byte>{};
  }

 private:
  static void on_read(pa_stream* s, std::size_t, void* ud) {
    auto* self = static_cast<PulseLoopback*>(ud);
    // Taken while the main loop's lock is already held. read() takes this mutex alone, so the two
    // locks are never acquired in opposite orders. Code added under mu_ must not ask for the main
    // loop's lock.
    std::lock_guard lock(self->mu_);
    drain(s, [&](const std::byte* p, std::size_t n) {
      // Growing the buffer can throw; the guard then logs it, that fragment is lost and the
      // capture goes on.
      self->data_guard_.pass([&] { self->bytes_.insert(self->bytes_.end(), p, p + n); });
    });
    self->cv_.notify_all();
  }
  void failed(std::string text) override {
    // Wakes a reader at once instead of letting it sleep through its timeout.
    std::lock_guard lock(mu_);
    error_ = std::move(text);
    cv_.notify_all();
  }

  // Guards bytes_ and error_, which the main-loop thread fills and the reader empties.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::byte> bytes_;
  std::optional<std::string> error_;
};

}  // namespace

// Starts the main-loop thread but does not connect, so a missing server shows up as an error of
// the first query. Throws when the thread cannot be started.
PulseBackend::PulseBackend(std::string server, std::chrono::milliseconds timeout)
    : impl_(std::make_shared<Impl>(std::move(server), timeout)) {}
// Gives up the backend's share only; the main loop stops when the last open stream has gone as
// well.
PulseBackend::~PulseBackend() = default;

Result<std::vector<DeviceInfo>> PulseBackend::input_devices() {
  Impl::Lock lock(impl_->loop);
  auto records = impl_->list(true);
  if (!records) return livecore::fail(records.error());
  std::vector<DeviceInfo> out;
  for (const auto& r : *records) {
    // The server lists monitors among its sources; left in, they would be offered as microphones.
    if (!r.is_monitor) out.push_back(to_info(r));
  }
  return out;
}

Result<std::vector<DeviceInfo>> PulseBackend::output_devices() {
  Impl::Lock lock(impl_->loop);
  auto records = impl_->list(false);
  if (!records) return livecore::fail(records.error());
  std::vector<DeviceInfo> out;
  for (const auto& r : *records) out.push_back(to_info(r));
  return out;
}

// An absent value means there is no usable microphone by default; an error means the server could
// not be asked.
Result<std::optional<DeviceInfo>> PulseBackend::default_input() {
  Impl::Lock lock(impl_->loop);
  auto r = impl_->default_device(true);
  if (!r) return livecore::fail(r.error());
  // A monitor of a sink is the system's sound, not a microphone.
  if (!*r || (*r)->is_monitor) return std::optional<DeviceInfo>{};
  return std::optional<DeviceInfo>{to_info(**r)};
}

Result<std::optional<DeviceInfo>> PulseBackend::default_output() {
  Impl::Lock lock(impl_->loop);
  auto r = impl_->default_device(false);
  if (!r) return livecore::fail(r.error());
  if (!*r) return std::optional<DeviceInfo>{};
  return std::optional<DeviceInfo>{to_info(**r)};
}

Result<StreamConfig> PulseBackend::default_input_config(const DeviceInfo& device) {
  Impl::Lock lock(impl_->loop);
  auto r = impl_->by_name(true, device.id);
  if (!r) return livecore::fail(r.error());
  if (!*r) return livecore::fail("no such source: " + device.id);
  const auto& spec = (*r)->spec;
  // Reports the source's own rate and channel count, so a stream opened with them needs no
  // resampling.
  return StreamConfig{spec.rate, static_cast<std::uint16_t>(spec.channels), from_pulse(spec.format)};
}

Result<StreamConfig> PulseBackend::default_output_config(const DeviceInfo& device) {
  Impl::Lock lock(impl_->loop);
  auto r = impl_->by_name(false, device.id);
  if (!r) return livecore::fail(r.error());
  if (!*r) return livecore::fail("no such sink: " + device.id);
  const auto& spec = (*r)->spec;
  // The format is fixed, not taken from the sink, because build_output_stream hands its callback
  // floats.
  return StreamConfig{spec.rate, static_cast<std::uint16_t>(spec.channels), SampleFormat::F32};
}

Result<std::unique_ptr<AudioStream>> PulseBackend::build_input_stream(const DeviceInfo& device,
                                                                      const StreamConfig& config, InputCallback data,
                                                                      StreamErrorCallback error) {
  // Checked before anything is created, so an unsupported format costs no trip to the server.
  const auto format = to_pulse(config.format);
  if (!format) return livecore::fail("sample format not supported by the server");
  const pa_sample_spec spec{*format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
  if (!pa_sample_spec_valid(&spec)) return livecore::fail("invalid stream configuration");
  auto stream = std::make_unique<PulseInput>(impl_, std::move(data), std::move(error));
  // On failure open has already released the library's stream, and the object is destroyed on
  // return.
  if (auto r = stream->open(device.id, spec); !r) return livecore::fail(r.error());
  return std::unique_ptr<AudioStream>(std::move(stream));
}

Result<std::unique_ptr<AudioStream>> PulseBackend::build_output_stream(const DeviceInfo& device,
                                                                       std::uint32_t sample_rate,
                                                                       std::uint16_t channels, OutputCallback data,
                                                                       StreamErrorCallback error) {
  // PulseOutput::on_write treats its buffer as native floats, so this format must not change
  // without it.
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, sample_rate, static_cast<std::uint8_t>(channels)};
  if (!pa_sample_spec_valid(&spec)) return livecore::fail("invalid stream configuration");
  auto stream = std::make_unique<PulseOutput>(impl_, std::move(data), std::move(error));
  if (auto r = stream->open(device.id, spec); !r) return livecore::fail(r.error());
  return std::unique_ptr<AudioStream>(std::move(stream));
}

Result<std::unique_ptr<LoopbackCapture>> PulseBackend::open_loopback(const DeviceInfo& output) {
  std::string monitor;
  {
    // Held for the lookup alone. The name is copied out and the lock released, because
    // capture->open takes the lock itself and then waits for the main-loop thread.
    Impl::Lock lock(impl_->loop);
    auto r = impl_->by_name(false, output.id);
    if (!r) return livecore::fail(r.error());
    // A sink without a monitor is refused like a missing one, as there is no source to record it
    // from.
    if (!*r || (*r)->monitor_source.empty()) return livecore::fail("no such sink: " + output.id);
    monitor = (*r)->monitor_source;
  }
  auto capture = std::make_unique<PulseLoopback>(impl_);
  if (auto r = capture->open(monitor); !r) return livecore::fail(r.error());
  return std::unique_ptr<LoopbackCapture>(std::move(capture));
}

}  // namespace orvek::platform
