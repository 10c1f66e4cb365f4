#pragma once
// Cooperative cancellation for long computations. Loops whose length the caller's arguments decide
// (distance sampling, smoothing iterations, the printability pipeline, bulk queries) call
// PollInterrupt() once per unit of work. A host such as the Python module installs a hook (see
// Core/Execution.h) that asks whether the user wants to stop (Ctrl-C) and throws Interrupted when so;
// without a hook the poll is a counter increment. The hook is consulted at most every kInterruptPollPeriod polls and at most
// about every 50 ms, so hot loops pay almost nothing.

#include <chrono>
#include <cstdint>

#include "Core/Execution.h"

namespace OB {

namespace detail {

inline constexpr std::uint32_t kInterruptPollPeriod = 1024;

}  // namespace detail

// Asks the hook now, whatever the poll counter says; throws Interrupted when it says stop.
inline void CheckInterruptNow() {
  if (InterruptHook hook = detail::InterruptHookSlot().load(std::memory_order_acquire)) {
    if (hook()) throw Interrupted();
  }
}

// Cheap poll for inner loops: every kInterruptPollPeriod calls on this thread, and only when at least
// 50 ms passed since this thread last asked, the hook is consulted.
inline void PollInterrupt() {
  thread_local std::uint32_t calls = 0;
  thread_local std::chrono::steady_clock::time_point last_asked{};
  if (++calls < detail::kInterruptPollPeriod) return;
  calls = 0;
  if (detail::InterruptHookSlot().load(std::memory_order_relaxed) == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_asked < std::chrono::milliseconds(50)) return;
  last_asked = now;
  CheckInterruptNow();
}

}  // namespace OB
