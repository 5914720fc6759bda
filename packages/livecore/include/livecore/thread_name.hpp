#pragma once
// Thread names. Linux keeps at most 15 bytes of a thread's name; longer names are cut to 15 bytes
// ("orvek-wasapi-loopback" becomes "orvek-wasapi-lo").

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "livecore/guard.hpp"

namespace livecore {

inline constexpr std::size_t kMaxThreadNameBytes = 15;

// The name as the system keeps it.
std::string cut_thread_name(std::string_view name);

// Names the calling thread (cut to 15 bytes).
void set_current_thread_name(std::string_view name);

// The calling thread's name as the system reports it.
std::string current_thread_name();

// Starts a thread that names itself before running `fn`. An exception that escapes `fn` is logged (guard.hpp)
// and ends the thread, not the process.
template <class F>
std::thread spawn_named(std::string name, F&& fn) {
  return std::thread([name = std::move(name), fn = std::forward<F>(fn)]() mutable {
    (void)run_guarded(name, [&] {
      set_current_thread_name(name);
      fn();
    });
  });
}

// Starts a named thread running `body`, or throws std::system_error when the system cannot create it (as
// std::thread does). Where threads are made on a caller's behalf, this is what makes them; an empty starter
// stands for spawn_named.
using ThreadStarter = std::function<std::thread(std::string name, std::function<void()> body)>;

inline std::thread start_thread(const ThreadStarter& starter, std::string name, std::function<void()> body) {
  if (starter) return starter(std::move(name), std::move(body));
  return spawn_named(std::move(name), std::move(body));
}

}  // namespace livecore
