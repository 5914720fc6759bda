#pragma once
// Thread names. Linux keeps at most 15 bytes of a thread's name; longer names are cut to 15 bytes
// ("orvek-wasapi-loopback" becomes "orvek-wasapi-lo").

#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace livecore {

inline constexpr std::size_t kMaxThreadNameBytes = 15;

// The name as the system keeps it.
std::string cut_thread_name(std::string_view name);

// Names the calling thread (cut to 15 bytes).
void set_current_thread_name(std::string_view name);

// The calling thread's name as the system reports it.
std::string current_thread_name();

// Starts a thread that names itself before running `fn`.
template <class F>
std::thread spawn_named(std::string name, F&& fn) {
  return std::thread([name = std::move(name), fn = std::forward<F>(fn)]() mutable {
    set_current_thread_name(name);
    fn();
  });
}

}  // namespace livecore
