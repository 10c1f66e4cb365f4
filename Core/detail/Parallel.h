#pragma once
// A small fork-join loop for work whose items are independent: every item writes only its own
// results, so the outcome never depends on how many threads share the work or which one ran an item.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "Core/Execution.h"

namespace OB::detail {

// The number of threads a `threads` argument asks for: 0 means one per hardware thread.
inline unsigned ResolveThreadCount(int threads) {
  if (threads > 0) return static_cast<unsigned>(threads);
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware == 0 ? 1u : hardware;
}

// Calls body(begin, end) over consecutive chunks of [0, n) of at most `grain` items, on up to
// `threads` threads (0 = all hardware threads), the calling thread included. Chunks are handed out in
// order from a shared counter; a chunk is never split, so a body that loops over its range in order
// sees the same items whatever the thread count. The first exception thrown by a body (the one of the
// lowest chunk, if several threads throw) stops the handing out of further chunks and is rethrown here
// after every thread has finished; bodies may throw OB::Interrupted from PollInterrupt this way.
template <class Body>
void ParallelFor(std::size_t n, std::size_t grain, int threads, Body&& body) {
  if (n == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  const std::size_t chunks = (n + grain - 1) / grain;
  const std::size_t workers = std::min<std::size_t>(ResolveThreadCount(threads), chunks);
  if (workers <= 1) {
    for (std::size_t c = 0; c < chunks; ++c) body(c * grain, std::min(n, (c + 1) * grain));
    return;
  }

  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::exception_ptr error;
  std::size_t error_chunk = chunks;
  auto work = [&] {
    while (!failed.load(std::memory_order_relaxed)) {
      const std::size_t c = next.fetch_add(1, std::memory_order_relaxed);
      if (c >= chunks) return;
      try {
        body(c * grain, std::min(n, (c + 1) * grain));
      } catch (...) {
        const std::lock_guard<std::mutex> lock(error_mutex);
        if (c < error_chunk) {
          error_chunk = c;
          error = std::current_exception();
        }
        failed.store(true, std::memory_order_relaxed);
        return;
      }
    }
  };

  std::vector<std::thread> pool;
  pool.reserve(workers - 1);
  try {
    for (std::size_t t = 1; t < workers; ++t) pool.emplace_back(work);
  } catch (...) {
    // Could not start another thread: the ones running and this one finish the work.
  }
  work();
  for (std::thread& thread : pool) thread.join();
  if (error) std::rethrow_exception(error);
}

// The thread count of work that takes no `threads` argument (the tree build, the file readers): the
// one set by SetDefaultThreads, else the positive integer in the environment variable OMBRIX_THREADS,
// else 0 (one per hardware thread). Results never depend on it; it only bounds the cores used.
inline int DefaultThreads() {
  const int set = DefaultThreadsSetting().load(std::memory_order_relaxed);
  if (set > 0) return set;
  static const int from_environment = [] {
    const char* text = std::getenv("OMBRIX_THREADS");
    if (!text) return 0;
    char* rest = nullptr;
    const long value = std::strtol(text, &rest, 10);
    return (rest != text && *rest == '\0' && value > 0 && value <= 4096) ? static_cast<int>(value) : 0;
  }();
  return from_environment;
}

// Runs first() on a new thread and second() on this one when `parallel` (and a thread can be
// started), else both here in that order; returns when both are done. If both throw, first's
// exception is the one passed on, as a serial run would have thrown it first.
template <class First, class Second>
void ParallelInvoke(bool parallel, First&& first, Second&& second) {
  std::exception_ptr first_error;
  std::thread helper;
  if (parallel) {
    try {
      helper = std::thread([&] {
        try {
          first();
        } catch (...) {
          first_error = std::current_exception();
        }
      });
    } catch (...) {
      parallel = false;  // no thread to be had: run both here
    }
  }
  if (!parallel) {
    first();
    second();
    return;
  }
  std::exception_ptr second_error;
  try {
    second();
  } catch (...) {
    second_error = std::current_exception();
  }
  helper.join();
  if (first_error) std::rethrow_exception(first_error);
  if (second_error) std::rethrow_exception(second_error);
}

}  // namespace OB::detail
