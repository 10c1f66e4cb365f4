// The exact values behind boolean cut points: expansions keep every bit, a cut point lies exactly on its
// segment and on the plane or line that made it, and its rounded position is within its stated error.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

#include "Core/Trimesh.h"
#include "Core/detail/Exact.h"
#include "Modules/Processing/detail/BooleanExact.inl"

namespace {

using OB::Vector3d;
using OB::detail::boolean::Expansion;
using OB::detail::boolean::LineFunction;
using OB::detail::boolean::MadePoint;
using OB::detail::boolean::PlaneFunction;

TEST(BooleanExact, ExpansionsKeepBitsThatDoublesLose) {
  const double tiny = std::ldexp(1.0, -30);
  // (1 + t)(1 - t) - 1 = -t^2, below the last bit of 1.
  const Expansion product = Expansion(1.0 + tiny) * Expansion(1.0 - tiny) - Expansion(1.0);
  EXPECT_EQ(product.Sign(), -1);
  EXPECT_EQ(product.Estimate(), -tiny * tiny);
  const Expansion sum = (Expansion(1e16) + Expansion(1.0)) - Expansion(1e16);
  EXPECT_EQ(sum.Sign(), 1);
  EXPECT_EQ(sum.Estimate(), 1.0);
  EXPECT_EQ((Expansion(3.0) * 0.5 - Expansion(1.5)).Sign(), 0);
}

// det | x - d ... | of three rows (x, y, w) on axes u, v: zero when the three points are collinear.
int Collinear(const std::array<std::array<Expansion, 3>, 3>& rows) {
  const auto& a = rows[0];
  const auto& b = rows[1];
  const auto& c = rows[2];
  const Expansion det =
      a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) + a[2] * (b[0] * c[1] - b[1] * c[0]);
  return det.Sign();
}

class NearlyFlat : public ::testing::TestWithParam<int> {};

TEST_P(NearlyFlat, PlaneFunctionAgreesWithOrient3dAndMadePointsLieOnTheirSegment) {
  std::mt19937_64 random(GetParam());
  std::uniform_real_distribution<double> coordinate(-1.0, 1.0);
  auto point = [&] { return Vector3d(coordinate(random), coordinate(random), coordinate(random)); };
  for (int trial = 0; trial < 200; ++trial) {
    const Vector3d a = point(), b = point(), c = point();
    // A point on the plane, rounded: within an ulp or so of it, on either side or on it.
    const double s = coordinate(random), t = coordinate(random);
    const Vector3d x = a + s * (b - a) + t * (c - a);
    const int orient = OB::detail::Orient3d(a.data(), b.data(), c.data(), x.data());
    EXPECT_EQ(PlaneFunction(a.data(), b.data(), c.data(), x.data()).Sign(), orient);

    // A segment through the plane: its cut point is on the segment, exactly.
    const Vector3d n = (b - a).cross(c - a);
    const Vector3d p = x + n * 0.5, q = x - n * 0.25;
    MadePoint made;
    made.p = 0;
    made.q = 1;
    made.alpha = PlaneFunction(a.data(), b.data(), c.data(), p.data());
    made.beta = PlaneFunction(a.data(), b.data(), c.data(), q.data());
    ASSERT_EQ(made.alpha.Sign() * made.beta.Sign(), -1);
    const Expansion w = made.alpha - made.beta;
    std::array<Expansion, 3> h;
    for (int k = 0; k < 3; ++k) h[k] = made.alpha * q[k] - made.beta * p[k];
    for (int u = 0; u < 3; ++u) {
      const int v = (u + 1) % 3;
      EXPECT_EQ(Collinear({{{Expansion(p[u]), Expansion(p[v]), Expansion(1.0)},
                            {Expansion(q[u]), Expansion(q[v]), Expansion(1.0)},
                            {h[u], h[v], w}}}),
                0);
    }
    const auto [rounded, error] = OB::detail::boolean::RoundedPosition(p, q, made);
    for (int k = 0; k < 3; ++k) {
      // |rounded * w - h| <= error * |w|, checked in expansions.
      const Expansion miss = Expansion(rounded[k]) * w - h[k];
      const Expansion slack = w * error;
      const int w_sign = w.Sign();
      EXPECT_LE(((miss - slack) * static_cast<double>(w_sign)).Sign(), 0);
      EXPECT_GE(((miss + slack) * static_cast<double>(w_sign)).Sign(), 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, NearlyFlat, ::testing::Values(1, 2, 3));

TEST(BooleanExact, LineFunctionVanishesOnItsLine) {
  const double r[3] = {0.5, 0.25, 7.0}, s[3] = {4.5, 2.25, 7.0};
  const double on[3] = {1.5, 0.75, 7.0};
  EXPECT_EQ(LineFunction(r, s, on, 0, 1).Sign(), 0);
  const double off[3] = {std::nextafter(on[0], 1.0), on[1], 7.0};
  EXPECT_NE(LineFunction(r, s, off, 0, 1).Sign(), 0);
  EXPECT_EQ(LineFunction(r, s, off, 0, 1).Sign(), -LineFunction(s, r, off, 0, 1).Sign());
}

}  // namespace
