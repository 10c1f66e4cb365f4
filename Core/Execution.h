#pragma once
// How the library's long computations run, as a host program controls it: how many threads work that
// takes no `threads` argument may use, and how a computation is asked to stop (Ctrl-C in Python).

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace OB {

// Thrown out of a computation that the host asked to stop. The mesh it was working on is left either
// unchanged or valid (every algorithm polls between whole edits).
class Interrupted : public std::runtime_error {
public:
  Interrupted() : std::runtime_error("Interrupted.") {}
};

// Returns true when the computation must stop. Called from any thread, often: keep it cheap.
using InterruptHook = bool (*)();

namespace detail {

inline std::atomic<InterruptHook>& InterruptHookSlot() {
  static std::atomic<InterruptHook> hook{nullptr};
  return hook;
}

inline std::atomic<int>& DefaultThreadsSetting() {
  static std::atomic<int> setting{0};
  return setting;
}

}  // namespace detail

// Installs (or, with nullptr, removes) the process-wide interrupt hook.
inline void SetInterruptHook(InterruptHook hook) { detail::InterruptHookSlot().store(hook, std::memory_order_release); }

// Bounds the threads of work that takes no `threads` argument (the tree build, the file readers);
// 0 goes back to the environment variable OMBRIX_THREADS, else one per hardware thread. Results never
// depend on it.
inline void SetDefaultThreads(int threads) { detail::DefaultThreadsSetting().store(std::max(threads, 0)); }

}  // namespace OB
