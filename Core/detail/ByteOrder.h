#pragma once
// Loads of binary scalars from file bytes in either byte order (binary PLY comes in both, binary STL
// is little-endian), from any alignment; and the little-endian stores of the writers.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace OB::detail {

// Loads one scalar of type T (1, 2, 4 or 8 bytes) from p, reversing the byte order when swap_bytes.
template <class T>
inline T LoadScalar(const void* p, bool swap_bytes) {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
  using Bits = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                                  std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                     std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
  Bits bits;
  std::memcpy(&bits, p, sizeof(T));
  if (swap_bytes) {
    Bits swapped = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
      swapped = static_cast<Bits>((swapped << 8) | ((bits >> (8 * i)) & 0xFF));
    bits = swapped;
  }
  return std::bit_cast<T>(bits);
}

// Loads one little-endian scalar of type T from p.
template <class T>
inline T LoadLittleEndian(const void* p) {
  return LoadScalar<T>(p, std::endian::native == std::endian::big);
}

// The value whose bytes in memory are value's little-endian encoding (value itself on little-endian
// machines): what a writer copies out.
template <class T>
inline T ToLittleEndian(T value) {
  return LoadLittleEndian<T>(&value);
}

// Stores value at out in little-endian byte order, from any alignment; returns the byte after it.
template <class T>
inline char* StoreLittleEndian(char* out, T value) {
  value = ToLittleEndian(value);
  std::memcpy(out, &value, sizeof value);
  return out + sizeof value;
}

}  // namespace OB::detail
