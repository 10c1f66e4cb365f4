#pragma once
// The median of a list of lengths, the length scale that several algorithms derive their tolerances
// from.

#include <algorithm>
#include <cstddef>
#include <span>

#include "Core/detail/Order.h"

namespace OB::detail {

// The upper middle value of lengths (the element at index size / 2 in sorted order), or 0 for an
// empty list; NaN lengths count as the largest. Only reorders lengths partially: no full sort is needed for one order statistic.
inline double UpperMedian(std::span<double> lengths) {
  if (lengths.empty()) return 0.0;
  const auto middle = lengths.begin() + static_cast<std::ptrdiff_t>(lengths.size() / 2);
  std::nth_element(lengths.begin(), middle, lengths.end(), kNanLastLess);
  return *middle;
}

}  // namespace OB::detail
