#pragma once
// Printing numbers as %.10g does and positions as the column-aligned rows of the ASCII writers.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace OB {

namespace detail::io {

// Longest %.Ng rendering of a double: sign, 17 digits, point, "e-308".
inline constexpr std::size_t kMaxNumberChars = 32;

// Writes value as printf's %.{precision}g does (trailing zeros dropped, exponent form outside
// [1e-4, 10^precision)); returns the end.
inline char* PrintDoubleSlow(char* out, double value, int precision) {
  return std::to_chars(out, out + kMaxNumberChars, value, std::chars_format::general, precision).ptr;
}

// The same. For ten digits, a magnitude between 1e-13 and 1e31 is first scaled by an exact power of
// ten to a ten-digit integer part, which one correctly rounded operation gets to within 1e-6; unless
// the fraction then lies that close to one half, where only exact arithmetic can tell the rounding
// direction, the nearest integer is the correctly rounded significand. Everything else goes to the
// general formatter.
inline char* PrintDouble(char* out, double value, int precision) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const double magnitude = std::abs(value);
  if (magnitude == 0) {
    if (std::signbit(value)) *out++ = '-';
    *out++ = '0';
    return out;
  }
  if (precision != 10 || !(magnitude >= 1e-13 && magnitude < 1e31)) return PrintDoubleSlow(out, value, precision);
  // floor(log10) from the binary exponent, possibly one too small; the loop below corrects it.
  const int binary_exponent = static_cast<int>((std::bit_cast<std::uint64_t>(magnitude) >> 52) & 0x7FF) - 1023;
  int exponent = (binary_exponent * 78913) >> 18;
  std::uint64_t significand = 0;
  for (int attempt = 0;; ++attempt) {
    const int scale = 9 - exponent;
    if (scale > 22 || scale < -22 || attempt == 4) return PrintDoubleSlow(out, value, precision);
    const double scaled = scale >= 0 ? magnitude * kPowers[scale] : magnitude / kPowers[-scale];
    const double whole = std::floor(scaled);
    const double fraction = scaled - whole;
    if (std::abs(fraction - 0.5) < 2e-6) return PrintDoubleSlow(out, value, precision);
    significand = static_cast<std::uint64_t>(whole) + (fraction > 0.5 ? 1 : 0);
    if (significand < 1000000000u) {
      --exponent;
    } else if (significand >= 10000000000u) {
      ++exponent;
    } else {
      break;
    }
  }
  char digits[10];
  auto low = static_cast<std::uint32_t>(significand % 100000), high = static_cast<std::uint32_t>(significand / 100000);
  for (int i = 4; i >= 0; --i) {
    digits[i + 5] = static_cast<char>('0' + low % 10);
    digits[i] = static_cast<char>('0' + high % 10);
    low /= 10;
    high /= 10;
  }
  int kept = 10;
  while (kept > 1 && digits[kept - 1] == '0') --kept;
  if (std::signbit(value)) *out++ = '-';
  if (exponent >= -4 && exponent < 10) {
    if (exponent >= 0) {
      // exponent + 1 digits before the point (zeros where the significand was cut), the rest after.
      for (int i = 0; i <= exponent; ++i) *out++ = digits[i];
      if (kept > exponent + 1) {
        *out++ = '.';
        for (int i = exponent + 1; i < kept; ++i) *out++ = digits[i];
      }
    } else {
      *out++ = '0';
      *out++ = '.';
      for (int i = 0; i < -exponent - 1; ++i) *out++ = '0';
      for (int i = 0; i < kept; ++i) *out++ = digits[i];
    }
    return out;
  }
  *out++ = digits[0];
  if (kept > 1) {
    *out++ = '.';
    for (int i = 1; i < kept; ++i) *out++ = digits[i];
  }
  *out++ = 'e';
  *out++ = exponent < 0 ? '-' : '+';
  const int e = std::abs(exponent);
  if (e >= 100) *out++ = static_cast<char>('0' + e / 100);
  *out++ = static_cast<char>('0' + e / 10 % 10);
  *out++ = static_cast<char>('0' + e % 10);
  return out;
}

inline char* PrintUnsigned(char* out, std::uint64_t value) { return std::to_chars(out, out + 24, value).ptr; }

// Longest row PrintRow writes.
inline constexpr std::size_t kMaxRowChars = 3 * kMaxNumberChars + 2;

// The row of a 3-vector as a column-aligned 1x3 matrix prints: each number right-aligned, padded with
// blanks to the width of the longest of the three, fields separated by one blank, no line end.
inline char* PrintRow(char* out, const Vector3d& v, int precision) {
  char text[3][kMaxNumberChars];
  std::size_t length[3];
  std::size_t width = 0;
  for (int i = 0; i < 3; ++i) {
    length[i] = static_cast<std::size_t>(PrintDouble(text[i], v[i], precision) - text[i]);
    width = std::max(width, length[i]);
  }
  for (int i = 0; i < 3; ++i) {
    if (i > 0) *out++ = ' ';
    for (std::size_t k = length[i]; k < width; ++k) *out++ = ' ';
    std::memcpy(out, text[i], length[i]);
    out += length[i];
  }
  return out;
}

}  // namespace detail::io

}  // namespace OB
