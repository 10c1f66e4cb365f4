#pragma once
// Exact orientation predicates on double coordinates: the rounded determinant decides when it is
// farther from zero than its worst rounding error, otherwise an exact sum of products does. The sums
// are nonoverlapping expansions (a value held as doubles whose bits do not overlap), grown one double at
// a time; their largest component carries the sign.

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>

namespace OB::detail {

// Sign of a + b + ... computed exactly; kCapacity bounds the number of nonzero components kept, which
// never exceeds the number of doubles added.
template <int kCapacity = 16>
class ExactSum {
public:
  void Add(double b) {
    double q = b;
    int kept = 0;
    for (int i = 0; i < size_; ++i) {
      const double sum = q + terms_[i];
      const double b_virtual = sum - q;
      const double error = (q - (sum - b_virtual)) + (terms_[i] - b_virtual);
      if (error != 0) terms_[kept++] = error;
      q = sum;
    }
    if (q != 0) terms_[kept++] = q;
    size_ = kept;
  }
  // a * b exactly, as the rounded product and its rounding error.
  void AddProduct(double a, double b) {
    const double product = a * b;
    Add(std::fma(a, b, -product));
    Add(product);
  }
  // a * b * c exactly: the two parts of a * b, each multiplied exactly by c.
  void AddProduct(double a, double b, double c) {
    const double ab = a * b;
    const double ab_error = std::fma(a, b, -ab);
    AddProduct(ab, c);
    AddProduct(ab_error, c);
  }
  int Sign() const { return size_ == 0 ? 0 : (terms_[size_ - 1] > 0 ? 1 : -1); }

private:
  std::array<double, kCapacity> terms_{};  // increasing magnitude
  int size_ = 0;
};

// The power of two that brings the largest magnitude among values to [1, 2): scaling by it is exact
// and keeps products away from overflow and their rounding errors representable. Only coordinates
// more than about 2^300 times smaller than the largest could still lose bits to underflow.
inline int ScaleExponent(std::initializer_list<double> values) {
  double largest = 0;
  for (const double x : values) largest = std::max(largest, std::abs(x));
  return largest == 0 ? 0 : std::ilogb(largest);
}

inline int Orient2dExact(double ax, double ay, double bx, double by, double cx, double cy);
inline int Orient3dExact(const double* a, const double* b, const double* c, const double* d);

// Sign of the determinant | a - c, b - c | in the plane: positive when a, b, c turn counter-clockwise.
inline int Orient2d(double ax, double ay, double bx, double by, double cx, double cy) {
  constexpr double kEpsilon = 0x1p-53;
  constexpr double kRelative = (3.0 + 16.0 * kEpsilon) * kEpsilon;
  constexpr double kAbsolute = 0x1p-1000;  // products in the subnormal range
  const double left = (ax - cx) * (by - cy);
  const double right = (ay - cy) * (bx - cx);
  const double det = left - right;
  const double bound = kRelative * (std::abs(left) + std::abs(right)) + kAbsolute;
  if (det > bound) return 1;
  if (-det > bound) return -1;
  return Orient2dExact(ax, ay, bx, by, cx, cy);
}

// Orient2d without the filter.
inline int Orient2dExact(double ax, double ay, double bx, double by, double cx, double cy) {
  const int exponent = ScaleExponent({ax, ay, bx, by, cx, cy});
  auto s = [exponent](double x) { return std::ldexp(x, -exponent); };
  // Expanded over the raw coordinates, so that no difference has to be formed.
  ExactSum<16> sum;
  sum.AddProduct(s(ax), s(by));
  sum.AddProduct(-s(ax), s(cy));
  sum.AddProduct(-s(bx), s(ay));
  sum.AddProduct(s(bx), s(cy));
  sum.AddProduct(s(cx), s(ay));
  sum.AddProduct(-s(cx), s(by));
  return sum.Sign();
}

// Sign of the determinant | a - d, b - d, c - d |: positive when d lies below the plane through a, b, c
// seen with a, b, c counter-clockwise (the side their normal (b - a) x (c - a) points away from), zero
// when the four points lie in one plane.
inline int Orient3d(const double* a, const double* b, const double* c, const double* d) {
  const double adx = a[0] - d[0], bdx = b[0] - d[0], cdx = c[0] - d[0];
  const double ady = a[1] - d[1], bdy = b[1] - d[1], cdy = c[1] - d[1];
  const double adz = a[2] - d[2], bdz = b[2] - d[2], cdz = c[2] - d[2];
  const double bdxcdy = bdx * cdy, cdxbdy = cdx * bdy;
  const double cdxady = cdx * ady, adxcdy = adx * cdy;
  const double adxbdy = adx * bdy, bdxady = bdx * ady;
  const double det = adz * (bdxcdy - cdxbdy) + bdz * (cdxady - adxcdy) + cdz * (adxbdy - bdxady);
  const double permanent = (std::abs(bdxcdy) + std::abs(cdxbdy)) * std::abs(adz) +
                           (std::abs(cdxady) + std::abs(adxcdy)) * std::abs(bdz) +
                           (std::abs(adxbdy) + std::abs(bdxady)) * std::abs(cdz);
  constexpr double kEpsilon = 0x1p-53;
  constexpr double kRelative = (7.0 + 56.0 * kEpsilon) * kEpsilon;
  constexpr double kAbsolute = 0x1p-1000;
  const double bound = kRelative * permanent + kAbsolute;
  if (det > bound) return 1;
  if (-det > bound) return -1;
  return Orient3dExact(a, b, c, d);
}

// Orient3d without the filter.
inline int Orient3dExact(const double* a, const double* b, const double* c, const double* d) {
  // Neighbouring points usually differ exactly (Sterbenz): then six products of three differences.
  double diff[3][3];
  bool exact = true;
  const double* rows[3] = {a, b, c};
  for (int i = 0; i < 3 && exact; ++i) {
    for (int k = 0; k < 3; ++k) {
      const double x = rows[i][k], y = d[k], z = x - y;
      // The rounding error of x - y, exactly (the tail of the classic two-difference).
      const double y_virtual = x - z;
      const double x_virtual = z + y_virtual;
      diff[i][k] = z;
      exact = exact && std::isfinite(z) && (x - x_virtual) + (y_virtual - y) == 0;
    }
  }
  if (exact) {
    const int e = ScaleExponent(
        {diff[0][0], diff[0][1], diff[0][2], diff[1][0], diff[1][1], diff[1][2], diff[2][0], diff[2][1], diff[2][2]});
    constexpr int kSafe = 250;  // products of three scaled differences stay far from underflow
    double smallest = 0;
    for (const auto& row : diff)
      for (const double x : row)
        if (x != 0 && (smallest == 0 || std::abs(x) < smallest)) smallest = std::abs(x);
    if (smallest == 0 || std::ilogb(smallest) - e > -kSafe) {
      for (auto& row : diff)
        for (double& x : row) x = std::ldexp(x, -e);
      ExactSum<32> sum;
      sum.AddProduct(diff[0][0], diff[1][1], diff[2][2]);
      sum.AddProduct(-diff[0][0], diff[1][2], diff[2][1]);
      sum.AddProduct(-diff[0][1], diff[1][0], diff[2][2]);
      sum.AddProduct(diff[0][1], diff[1][2], diff[2][0]);
      sum.AddProduct(diff[0][2], diff[1][0], diff[2][1]);
      sum.AddProduct(-diff[0][2], diff[1][1], diff[2][0]);
      return sum.Sign();
    }
  }
  // Exactly, as the 4 x 4 determinant with a column of ones expanded over the raw coordinates: 24
  // products of three coordinates, four doubles each.
  const int exponent = ScaleExponent({a[0], a[1], a[2], b[0], b[1], b[2], c[0], c[1], c[2], d[0], d[1], d[2]});
  std::array<std::array<double, 3>, 4> p{};
  const double* points[4] = {a, b, c, d};
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 3; ++k) p[i][k] = std::ldexp(points[i][k], -exponent);
  // det [a 1; b 1; c 1; d 1] = -det(a, b, c) + det(a, b, d) - det(a, c, d) + det(b, c, d), and the
  // predicate's determinant is minus that.
  ExactSum<128> sum;
  auto add_det3 = [&](int i, int j, int k, double sign) {
    const auto& x = p[i];
    const auto& y = p[j];
    const auto& z = p[k];
    sum.AddProduct(sign * x[0], y[1], z[2]);
    sum.AddProduct(-sign * x[0], y[2], z[1]);
    sum.AddProduct(-sign * x[1], y[0], z[2]);
    sum.AddProduct(sign * x[1], y[2], z[0]);
    sum.AddProduct(sign * x[2], y[0], z[1]);
    sum.AddProduct(-sign * x[2], y[1], z[0]);
  };
  add_det3(0, 1, 2, 1.0);
  add_det3(0, 1, 3, -1.0);
  add_det3(0, 2, 3, 1.0);
  add_det3(1, 2, 3, -1.0);
  return sum.Sign();
}

}  // namespace OB::detail
