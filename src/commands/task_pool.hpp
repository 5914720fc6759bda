#pragma once
// Named threads that run posted tasks in the order they were posted. A pool starts a thread only when a task
// would otherwise wait for one, up to its limit; a pool without a limit gives every waiting task a thread, so no
// long wait in one task ever holds up another. Threads, once started, stay until `join`.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvek::commands {

class TaskPool {
 public:
  // `thread_name` names every thread of the pool (cut to 15 bytes); `max_threads` none: no limit.
  TaskPool(std::string thread_name, std::optional<std::size_t> max_threads);
  // Joins.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void post(std::function<void()> task);
  // Waits until every task posted so far (and every task those post) has run, then ends the threads.
  void join();

  // Threads started so far.
  [[nodiscard]] std::size_t threads() const;

 private:
  void work();

  const std::string name_;
  const std::optional<std::size_t> max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;  // threads waiting for a task
  bool stopping_ = false;
};

}  // namespace orvek::commands
