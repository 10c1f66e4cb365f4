// Exact orientation predicates: near-degenerate configurations decided against integer arithmetic.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>

#include "Core/detail/Exact.h"

namespace {

using OB::detail::Orient2d;
using OB::detail::Orient3d;
using OB::detail::Orient3dExact;

__extension__ typedef __int128 Wide;

int Sign(Wide x) { return (x > 0) - (x < 0); }

// det | a - d, b - d, c - d | over integer coordinates (each below 2^30, so every product fits).
int IntegerOrient3d(const std::array<std::array<std::int64_t, 3>, 4>& k) {
  auto diff = [&](int i, int c) { return Wide(k[i][c] - k[3][c]); };
  const Wide det = diff(0, 0) * (diff(1, 1) * diff(2, 2) - diff(1, 2) * diff(2, 1)) -
                   diff(0, 1) * (diff(1, 0) * diff(2, 2) - diff(1, 2) * diff(2, 0)) +
                   diff(0, 2) * (diff(1, 0) * diff(2, 1) - diff(1, 1) * diff(2, 0));
  return Sign(det);
}

TEST(ExactPredicates, Orient3dExactOnNearlyCoplanarPointsAtEveryScale) {
  std::mt19937_64 random(5);
  std::uniform_int_distribution<std::int64_t> coordinate(-(std::int64_t{1} << 29), std::int64_t{1} << 29);
  std::uniform_real_distribution<double> weight(-0.5, 1.5);
  std::uniform_int_distribution<int> nudge(-1, 1);
  int zeros = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    std::array<std::array<std::int64_t, 3>, 4> k{};
    for (int i = 0; i < 3; ++i)
      for (int c = 0; c < 3; ++c) k[i][c] = coordinate(random);
    // d in the plane of a, b, c (an affine combination), rounded to the grid and moved by at most a unit.
    // Every other trial on integer weights, so that many points lie exactly in the plane.
    double s = weight(random), t = weight(random);
    if (trial % 2 == 1) s = std::round(2 * s), t = std::round(2 * t);
    for (int c = 0; c < 3; ++c) {
      const double x = static_cast<double>(k[0][c]) + s * static_cast<double>(k[1][c] - k[0][c]) +
                       t * static_cast<double>(k[2][c] - k[0][c]);
      k[3][c] = std::llround(x) + nudge(random);
    }
    const int expected = IntegerOrient3d(k);
    zeros += expected == 0;
    for (const int exponent : {0, -40, -300, 250}) {
      std::array<std::array<double, 3>, 4> p{};
      for (int i = 0; i < 4; ++i)
        for (int c = 0; c < 3; ++c) p[i][c] = std::ldexp(static_cast<double>(k[i][c]), exponent);
      ASSERT_EQ(Orient3d(p[0].data(), p[1].data(), p[2].data(), p[3].data()), expected) << trial << " " << exponent;
      // Swapping two points flips the sign; a cyclic shift of the first three keeps it.
      ASSERT_EQ(Orient3d(p[1].data(), p[0].data(), p[2].data(), p[3].data()), -expected) << trial;
      ASSERT_EQ(Orient3d(p[1].data(), p[2].data(), p[0].data(), p[3].data()), expected) << trial;
      ASSERT_EQ(Orient3dExact(p[0].data(), p[1].data(), p[2].data(), p[3].data()), expected) << trial;
    }
  }
  EXPECT_GT(zeros, 0);  // the exactly coplanar case is exercised too
}

TEST(ExactPredicates, Orient3dSignConvention) {
  const double a[3] = {0, 0, 0}, b[3] = {1, 0, 0}, c[3] = {0, 1, 0};
  const double below[3] = {0.2, 0.2, -1}, above[3] = {0.2, 0.2, 1}, in[3] = {5, -3, 0};
  EXPECT_EQ(Orient3d(a, b, c, below), 1);
  EXPECT_EQ(Orient3d(a, b, c, above), -1);
  EXPECT_EQ(Orient3d(a, b, c, in), 0);
}

TEST(ExactPredicates, DecidesWhereRoundingCannot) {
  // Points on the line y = x near 0.5, one ulp apart: the rounded determinant is useless here.
  const double base = 0.5, ulp = std::nextafter(0.5, 1.0) - 0.5;
  int positive = 0, negative = 0, zero = 0;
  for (int i = 0; i < 16; ++i) {
    for (int j = 0; j < 16; ++j) {
      const double px = base + i * ulp, py = base + j * ulp;
      const int sign = Orient2d(px, py, 12.0, 12.0, 24.0, 24.0);
      // The line through (12, 12) and (24, 24) is y = x exactly: the sign is that of x - y seen from it.
      const int expected = (py < px) - (py > px);
      EXPECT_EQ(sign, -expected) << i << " " << j;
      positive += sign > 0, negative += sign < 0, zero += sign == 0;
      const double p3[3] = {px, py, 0.0}, q[3] = {12.0, 12.0, 0.0}, r[3] = {24.0, 24.0, 0.0}, up[3] = {24.0, 24.0, 1.0};
      EXPECT_EQ(Orient3d(q, r, up, p3), sign) << i << " " << j;
    }
  }
  EXPECT_GT(positive, 0);
  EXPECT_GT(negative, 0);
  EXPECT_EQ(zero, 16);
}

}  // namespace
