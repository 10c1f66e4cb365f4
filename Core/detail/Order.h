#pragma once
// One ordering of doubles for every sort, heap and median search that may meet NaN. The built-in <
// is no strict weak order once a NaN is among the keys: sorts and selections then scramble the
// finite keys around it, and an unguarded partition can even run past the range.

namespace OB::detail {

// Numbers in increasing order, every NaN after every number, NaNs equivalent among themselves.
struct NanLastLess {
  constexpr bool operator()(double a, double b) const { return a < b || (b != b && a == a); }
};

inline constexpr NanLastLess kNanLastLess{};

}  // namespace OB::detail
