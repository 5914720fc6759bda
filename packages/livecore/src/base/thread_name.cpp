/*
 * Sets and reads the calling thread's name through pthreads. The name is cut first because
 * pthread_setname_np refuses one that is too long instead of shortening it.
 */
#include "livecore/thread_name.hpp"

#include <pthread.h>

namespace livecore {

std::string cut_thread_name(std::string_view name) {
  return std::string(name.substr(0, kMaxThreadNameBytes));
}

void set_current_thread_name(std::string_view name) {
  const std::string cut = cut_thread_name(name);
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char buf[64] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace livecore
