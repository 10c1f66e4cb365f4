#pragma once
// Exact values for the cut points of a boolean. A cut point is never taken for its rounded position
// when topology is decided: it is kept as the point where the segment between two input vertices p, q
// meets a plane (or, within a plane, a line), that is (alpha q - beta p) / (alpha - beta) with alpha
// and beta the exact values of the plane's (or line's) affine function at p and q. Orientations of cut
// points are first tried on the rounded positions with a bound on their rounding, and decided on these
// homogeneous coordinates, held as expansions (sums of doubles whose bits do not overlap), when the
// rounded ones cannot tell.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace OB::detail::boolean {

class Expansion {
public:
  Expansion() = default;
  explicit Expansion(double x) {
    if (x != 0) terms_.push_back(x);
  }

  // Adds b exactly (the growing sum of the classic algorithm, zero components dropped).
  void Add(double b) {
    double q = b;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < terms_.size(); ++i) {
      const double sum = q + terms_[i];
      const double b_virtual = sum - q;
      const double error = (q - (sum - b_virtual)) + (terms_[i] - b_virtual);
      if (error != 0) terms_[kept++] = error;
      q = sum;
    }
    terms_.resize(kept);
    if (q != 0) terms_.push_back(q);
  }
  void AddProduct(double a, double b) {
    const double product = a * b;
    Add(std::fma(a, b, -product));
    Add(product);
  }
  void AddProduct(double a, double b, double c) {
    const double ab = a * b;
    const double ab_error = std::fma(a, b, -ab);
    AddProduct(ab, c);
    AddProduct(ab_error, c);
  }

  friend Expansion operator+(Expansion x, const Expansion& y) {
    for (const double t : y.terms_) x.Add(t);
    x.Compress();
    return x;
  }
  friend Expansion operator-(Expansion x, const Expansion& y) {
    for (const double t : y.terms_) x.Add(-t);
    x.Compress();
    return x;
  }
  friend Expansion operator*(const Expansion& x, double b) {
    Expansion product;
    for (const double t : x.terms_) product.AddProduct(t, b);
    product.Compress();
    return product;
  }
  friend Expansion operator*(const Expansion& x, const Expansion& y) {
    Expansion product;
    for (const double s : x.terms_)
      for (const double t : y.terms_) product.AddProduct(s, t);
    product.Compress();
    return product;
  }

  int Sign() const { return terms_.empty() ? 0 : (terms_.back() > 0 ? 1 : -1); }
  // The value to within a few units in its last place.
  double Estimate() const {
    double sum = 0;
    for (const double t : terms_) sum += t;
    return sum;
  }

private:
  // Fewer, larger components for the same value, so that products stay small.
  void Compress() {
    if (terms_.size() < 2) return;
    const std::size_t m = terms_.size();
    std::vector<double> g(m);
    double q = terms_[m - 1];
    std::size_t bottom = m - 1;
    for (std::size_t i = m - 1; i-- > 0;) {
      const double sum = q + terms_[i];
      const double small = terms_[i] - (sum - q);
      if (small != 0) {
        g[bottom--] = sum;
        q = small;
      } else {
        q = sum;
      }
    }
    g[bottom] = q;
    std::size_t top = 0;
    for (std::size_t i = bottom + 1; i < m; ++i) {
      const double sum = g[i] + q;
      const double small = q - (sum - g[i]);
      if (small != 0) terms_[top++] = small;
      q = sum;
    }
    terms_[top++] = q;
    terms_.resize(top);
  }

  std::vector<double> terms_;  // increasing magnitude
};

inline Expansion Det3(const double* a, const double* b, const double* c) {
  Expansion sum;
  sum.AddProduct(a[0], b[1], c[2]);
  sum.AddProduct(-a[0], b[2], c[1]);
  sum.AddProduct(-a[1], b[0], c[2]);
  sum.AddProduct(a[1], b[2], c[0]);
  sum.AddProduct(a[2], b[0], c[1]);
  sum.AddProduct(-a[2], b[1], c[0]);
  return sum;
}

// The affine function of x that vanishes exactly on the plane through a, b, c.
inline Expansion PlaneFunction(const double* a, const double* b, const double* c, const double* x) {
  return (Det3(a, b, c) - Det3(a, b, x)) + (Det3(a, c, x) - Det3(b, c, x));
}

// The affine function of x that vanishes exactly on the line through r and s, on the axes u and v.
inline Expansion LineFunction(const double* r, const double* s, const double* x, int u, int v) {
  Expansion sum;
  sum.AddProduct(r[u], s[v]);
  sum.AddProduct(-r[v], s[u]);
  sum.AddProduct(-r[u], x[v]);
  sum.AddProduct(r[v], x[u]);
  sum.AddProduct(-x[u], s[v]);
  sum.AddProduct(x[v], s[u]);
  return sum;
}

// A cut point: where the segment from input vertex p to input vertex q meets the zero set of an affine
// function worth alpha at p and beta at q (of opposite signs).
// Or, where three surfaces meet inside a face, the point the planes of three faces share.
struct MadePoint {
  std::uint32_t p = 0, q = 0;
  Expansion alpha, beta;
  bool of_planes = false;
  std::array<std::uint32_t, 3> planes{};  // the three faces
};

// Homogeneous coordinates (x, y, z, w) of a point: the point is (x, y, z) / w.
struct Homogeneous {
  std::array<Expansion, 3> x;
  Expansion w;
};

// The point three planes share (each given by three points of it, the planes independent), by
// Cramer's rule on n . x + d = 0, with n and d exact (n = -(a x b + b x c + c x a), d = det(a, b, c)).
inline Homogeneous PlanesMeet(const std::array<std::array<const double*, 3>, 3>& planes) {
  std::array<std::array<Expansion, 3>, 3> n;
  std::array<Expansion, 3> d;
  for (int i = 0; i < 3; ++i) {
    const double *a = planes[i][0], *b = planes[i][1], *c = planes[i][2];
    for (int k = 0; k < 3; ++k) {
      const int u = (k + 1) % 3, v = (k + 2) % 3;
      n[i][k].AddProduct(-a[u], b[v]);
      n[i][k].AddProduct(a[v], b[u]);
      n[i][k].AddProduct(-b[u], c[v]);
      n[i][k].AddProduct(b[v], c[u]);
      n[i][k].AddProduct(-c[u], a[v]);
      n[i][k].AddProduct(c[v], a[u]);
    }
    d[i] = Det3(a, b, c) * -1.0;  // the right-hand side: n . x = -d
  }
  auto det = [](const std::array<Expansion, 3>& r0, const std::array<Expansion, 3>& r1,
                const std::array<Expansion, 3>& r2) {
    return (r0[0] * (r1[1] * r2[2] - r1[2] * r2[1]) - r0[1] * (r1[0] * r2[2] - r1[2] * r2[0])) +
           r0[2] * (r1[0] * r2[1] - r1[1] * r2[0]);
  };
  Homogeneous h;
  h.w = det(n[0], n[1], n[2]);
  for (int k = 0; k < 3; ++k) {
    auto m = n;
    for (int i = 0; i < 3; ++i) m[i][k] = d[i];
    h.x[k] = det(m[0], m[1], m[2]);
  }
  return h;
}

// The rounded position of a made point and a bound on the error of each of its coordinates.
inline std::pair<Vector3d, double> RoundedPosition(const Vector3d& p, const Vector3d& q, const MadePoint& made) {
  const double a = made.alpha.Estimate(), b = made.beta.Estimate();
  // The end nearer the point is the base, so that the step stays short.
  const bool from_p = std::abs(a) <= std::abs(b);
  const double t = from_p ? a / (a - b) : b / (b - a);
  Vector3d x = from_p ? Vector3d(p + t * (q - p)) : Vector3d(q + t * (p - q));
  // The exact point lies between p and q; the rounded one must too.
  for (int k = 0; k < 3; ++k) x[k] = std::clamp(x[k], std::min(p[k], q[k]), std::max(p[k], q[k]));
  const double reach = (q - p).cwiseAbs().maxCoeff() + std::max(p.cwiseAbs().maxCoeff(), q.cwiseAbs().maxCoeff());
  return {x, 0x1p-46 * reach};
}

}  // namespace OB::detail::boolean
