// A short busy wait before a thread sleeps. On this kind of machine waking a
// sleeping thread costs the waker a system call of about ten microseconds and
// the sleeper tens of microseconds more before it runs; a thread that expects
// its next item or answer within a few hundred microseconds watches for it
// instead, and the waker, finding no sleeper, makes no call at all.
#pragma once

#include <sched.h>

#include <chrono>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace zv {

// Gives the core to the other hardware thread for a moment.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Whether this process may run on more than one core. On one core a watcher
// would only hold up the thread it waits for.
inline bool watchingPays() {
  static const bool many = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) > 1;
    return std::thread::hardware_concurrency() > 1;
  }();
  return many;
}

// Watches `ready()` for up to `limit`; whether it became true.
template <typename Ready>
bool spinUntil(std::chrono::microseconds limit, Ready&& ready) {
  if (ready()) return true;
  if (!watchingPays()) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (unsigned round = 1;; ++round) {
    cpuRelax();
    if (ready()) return true;
    if (round % 64 == 0 && std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace zv
