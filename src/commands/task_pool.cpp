#include "src/commands/task_pool.hpp"

#include <system_error>

#include "livecore/guard.hpp"
#include "livecore/log.hpp"
#include "livecore/thread_name.hpp"

namespace orvek::commands {

TaskPool::TaskPool(std::string thread_name, std::optional<std::size_t> max_threads)
    : name_(std::move(thread_name)), max_(max_threads) {}

TaskPool::~TaskPool() { join(); }

void TaskPool::post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(task));
  // Every idle thread takes one queued task; a task beyond them gets a thread of its own while the limit allows.
  if (idle_ < queue_.size() && (!max_ || threads_.size() < *max_)) {
    try {
      threads_.push_back(livecore::spawn_named(name_, [this] { work(); }));
    } catch (const std::system_error& e) {
      // The task waits for a thread that is running already; with none at all it runs at `join`.
      livecore::log::warn("orvek_desktop_lib", "worker thread not started", {{"pool", name_}, {"error", std::string(e.what())}});
    }
  }
  cv_.notify_one();
}

void TaskPool::work() {
  // A task that throws is logged and the thread takes the next one.
  livecore::LoopGuard guard(name_);
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, and nothing is left
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    guard.pass(task);
    lock.lock();
  }
}

void TaskPool::join() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // A task that runs now may still post (and start a thread): join until none is left.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
  }
  // Tasks no thread took (none could be started) run here.
  livecore::LoopGuard guard(name_);
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    guard.pass(task);
  }
}

std::size_t TaskPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace orvek::commands
