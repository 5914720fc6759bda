#pragma once
// Sinks and waits shared by the capture tests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "livecore/audio.hpp"
#include "livecore/thread_name.hpp"

namespace orvek::testing {

// What a recording sink saw; outlives the sink.
struct SinkLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<livecore::AudioChunk> chunks;
  std::vector<std::string> push_threads;
  std::atomic<bool> released{false};
  std::string release_thread;
  // How many more times the sink answers that its session goes on before it answers that it has ended;
  // negative: the session never ends.
  int open_answers = -1;

  std::size_t count() {
    std::lock_guard lock(mu);
    return chunks.size();
  }
  std::vector<livecore::AudioChunk> snapshot() {
    std::lock_guard lock(mu);
    return chunks;
  }
  std::size_t total_samples() {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& c : chunks) n += c.samples.size();
    return n;
  }
  void clear() {
    std::lock_guard lock(mu);
    chunks.clear();
  }
  // The sink answers `answers` more times that its session goes on, then that it has ended.
  void end_session_after(int answers) {
    std::lock_guard lock(mu);
    open_answers = answers;
  }
};

class RecordingSink final : public livecore::AudioSink {
 public:
  explicit RecordingSink(std::shared_ptr<SinkLog> log) : log_(std::move(log)) {}
  ~RecordingSink() override {
    {
      std::lock_guard lock(log_->mu);
      log_->release_thread = livecore::current_thread_name();
    }
    log_->released = true;
  }
  void push(livecore::AudioChunk chunk) override {
    std::lock_guard lock(log_->mu);
    log_->push_threads.push_back(livecore::current_thread_name());
    log_->chunks.push_back(std::move(chunk));
    log_->cv.notify_all();
  }
  bool closed() const override {
    std::lock_guard lock(log_->mu);
    if (log_->open_answers < 0) return false;
    if (log_->open_answers == 0) return true;
    --log_->open_answers;
    return false;
  }

 private:
  std::shared_ptr<SinkLog> log_;
};

inline std::pair<std::unique_ptr<livecore::AudioSink>, std::shared_ptr<SinkLog>> recording_sink() {
  auto log = std::make_shared<SinkLog>();
  return {std::make_unique<RecordingSink>(log), log};
}

// Polls `pred` until it holds or `limit` passes; for waiting on other threads, never for checking a timing.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

}  // namespace orvek::testing
