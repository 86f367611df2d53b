// A short busy wait before a thread sleeps. On this kind of machine waking a
// sleeping thread costs the waker a system call of about ten microseconds and
// the sleeper tens of microseconds more before it runs; a thread that expects
// its next item or answer within a few hundred microseconds watches for it
// instead, and the waker, finding no sleeper, makes no call at all.
#pragma once

#include <chrono>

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

// Watches `ready()` for up to `limit`; whether it became true.
template <typename Ready>
bool spinUntil(std::chrono::microseconds limit, Ready&& ready) {
  if (ready()) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (unsigned round = 1;; ++round) {
    cpuRelax();
    if (ready()) return true;
    if (round % 64 == 0 && std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace zv
