#pragma once
// Hints to the memory system for large arrays: huge pages behind arrays of hundreds of megabytes, and
// prefetches ahead of pointer-chasing loops. They change no result, only how often the loops stall.

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace OB::detail {

// Starts loading the cache line of data; a hint only.
inline void Prefetch(const void* data) {
#if defined(__GNUC__)
  __builtin_prefetch(data);
#else
  (void)data;
#endif
}

// The same hint, issued as an instruction the optimiser cannot drop: GCC 12 at -O2 deletes some
// __builtin_prefetch calls outright (seen on straight prefetch runs ahead of list walks).
inline void PrefetchKept(const void* data) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(data)));
#elif defined(__GNUC__) && defined(__aarch64__)
  asm volatile("prfm pldl1keep, %0" : : "Q"(*static_cast<const char*>(data)));
#else
  Prefetch(data);
#endif
}

// Asks for huge pages behind the whole 2 MiB pages inside [data, data + bytes), best before they are
// first written. Randomly probed arrays (hash tables, trees) then miss the address translation cache
// far less often, and an array filled once is faulted in 2 MiB at a time instead of 4 KiB.
inline void AdviseHugePages(const void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  // The page-aligned address is computed as an integer; madvise needs it back as a pointer.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data, (void)bytes;
#endif
}

// Reserves room for n elements; a buffer of 8 MiB or more is asked to be backed by huge pages (below
// that the few pages gained are not worth the call).
template <class T>
inline void ReserveLarge(std::vector<T>& v, std::size_t n) {
  v.reserve(n);
  const std::size_t bytes = n * sizeof(T);
  if (bytes >= (std::size_t{8} << 20)) AdviseHugePages(v.data(), bytes);
}

}  // namespace OB::detail
