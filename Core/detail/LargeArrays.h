#pragma once
// Arrays of many megabytes that are filled once right after allocation (a mesh built from bulk
// input): on Linux, asking for transparent huge pages before the first write saves the kernel one page
// fault per 4 KiB, which otherwise costs as much as all the work of filling them.

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace OB::detail {

// Reserves room for n elements (nothing is constructed) and advises huge pages for a large block.
template <class T>
void ReserveLarge(std::vector<T>& array, std::size_t n) {
  array.reserve(n);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kPage = 4096;
  const std::size_t bytes = n * sizeof(T);
  if (bytes < (std::size_t{8} << 20)) return;
  const auto first = reinterpret_cast<std::uintptr_t>(array.data());
  const std::uintptr_t begin = (first + kPage - 1) & ~(kPage - 1);
  // Only advice: where the kernel cannot or will not, the array simply gets small pages.
  (void)madvise(reinterpret_cast<void*>(begin), first + bytes - begin, MADV_HUGEPAGE);
#endif
}

}  // namespace OB::detail
