#pragma once
// Whether two faces of one surface meet anywhere but at the corners they share, decided exactly on the
// welded soup: a solid whose surface crosses itself bounds no one region, and the cut would pair the
// wrong pieces. Faces sharing an edge meet beyond it only folded flat onto each other; faces sharing a
// corner only where an edge of one reaches the other (or, in one plane, where their wedges overlap);
// faces sharing nothing where an edge of one meets the other.

#include <array>
#include <cstdint>

#include "Core/detail/Exact.h"

namespace OB::detail::boolean {

// Two axes on which the triangle a b c is not flat, found exactly; {-1, -1} for a triangle on a line.
inline std::array<int, 2> FlatAxes(const double* a, const double* b, const double* c) {
  for (int drop = 2; drop >= 0; --drop) {
    const int u = (drop + 1) % 3, v = (drop + 2) % 3;
    if (Orient2d(a[u], a[v], b[u], b[v], c[u], c[v]) != 0) return {u, v};
  }
  return {-1, -1};
}

// Whether the closed segments p q and r s of one plane meet, on the axes u and v.
inline bool SegmentsMeet2d(const double* p, const double* q, const double* r, const double* s, int u, int v) {
  const int o1 = Orient2d(p[u], p[v], q[u], q[v], r[u], r[v]);
  const int o2 = Orient2d(p[u], p[v], q[u], q[v], s[u], s[v]);
  const int o3 = Orient2d(r[u], r[v], s[u], s[v], p[u], p[v]);
  const int o4 = Orient2d(r[u], r[v], s[u], s[v], q[u], q[v]);
  if (o1 * o2 > 0 || o3 * o4 > 0) return false;
  if (o1 != 0 || o2 != 0 || o3 != 0 || o4 != 0) return true;
  // All on one line: the spans must overlap on both axes.
  auto overlap = [](double a0, double a1, double b0, double b1) {
    return std::max(std::min(a0, a1), std::min(b0, b1)) <= std::min(std::max(a0, a1), std::max(b0, b1));
  };
  return overlap(p[u], q[u], r[u], s[u]) && overlap(p[v], q[v], r[v], s[v]);
}

// Whether the closed segment p q meets the closed triangle a b c (not on a line).
inline bool SegmentMeetsTriangle3d(const double* p, const double* q, const double* a, const double* b,
                                   const double* c) {
  const int sp = Orient3d(a, b, c, p), sq = Orient3d(a, b, c, q);
  if (sp * sq > 0) return false;
  if (sp == 0 && sq == 0) {
    const auto [u, v] = FlatAxes(a, b, c);
    if (u < 0) return false;
    const int turn = Orient2d(a[u], a[v], b[u], b[v], c[u], c[v]);
    auto inside = [&](const double* x) {
      return turn * Orient2d(a[u], a[v], b[u], b[v], x[u], x[v]) >= 0 &&
             turn * Orient2d(b[u], b[v], c[u], c[v], x[u], x[v]) >= 0 &&
             turn * Orient2d(c[u], c[v], a[u], a[v], x[u], x[v]) >= 0;
    };
    return inside(p) || inside(q) || SegmentsMeet2d(p, q, a, b, u, v) || SegmentsMeet2d(p, q, b, c, u, v) ||
           SegmentsMeet2d(p, q, c, a, u, v);
  }
  const int s1 = Orient3d(p, q, a, b), s2 = Orient3d(p, q, b, c), s3 = Orient3d(p, q, c, a);
  return !((s1 > 0 || s2 > 0 || s3 > 0) && (s1 < 0 || s2 < 0 || s3 < 0));
}

// Whether faces fa and fb of the soup meet beyond the corners they share.
inline bool FacesCross(const Soup& soup, std::uint32_t fa, std::uint32_t fb) {
  const auto& ca = soup.faces[fa];
  const auto& cb = soup.faces[fb];
  std::array<int, 3> in_b{-1, -1, -1};
  int shared = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (ca[i] == cb[j]) in_b[i] = j, ++shared;
  if (shared == 3) return true;  // the same face twice
  const double *a0 = soup.P(ca[0]), *a1 = soup.P(ca[1]), *a2 = soup.P(ca[2]);
  const double *b0 = soup.P(cb[0]), *b1 = soup.P(cb[1]), *b2 = soup.P(cb[2]);
  if (shared == 2) {
    // Folded flat: the free corners in the shared edge's plane and on the same side of it.
    int i = 0;
    while (in_b[i] >= 0) ++i;
    int j = 0;
    while (j == in_b[0] || j == in_b[1] || j == in_b[2]) ++j;
    const double *u = soup.P(ca[(i + 1) % 3]), *w = soup.P(ca[(i + 2) % 3]);
    const double *p = soup.P(ca[i]), *q = soup.P(cb[j]);
    if (Orient3d(u, w, p, q) != 0) return false;
    const auto [x, y] = FlatAxes(u, w, p);
    return x >= 0 && Orient2d(u[x], u[y], w[x], w[y], p[x], p[y]) * Orient2d(u[x], u[y], w[x], w[y], q[x], q[y]) > 0;
  }
  // Sides of each face's corners against the other's plane; a shared corner lies on it.
  auto sides = [](const double* x0, const double* x1, const double* x2, const std::array<const double*, 3>& y, int on) {
    std::array<int, 3> s{};
    for (int k = 0; k < 3; ++k) s[k] = k == on ? 0 : Orient3d(x0, x1, x2, y[k]);
    return s;
  };
  int shared_in_a = -1;
  for (int i = 0; i < 3; ++i)
    if (in_b[i] >= 0) shared_in_a = i;
  const int shared_in_b = shared_in_a < 0 ? -1 : in_b[shared_in_a];
  const std::array<int, 3> sa = sides(b0, b1, b2, {a0, a1, a2}, shared_in_a);
  auto apart = [](const std::array<int, 3>& s, int skip) {
    bool pos = true, neg = true;
    for (int k = 0; k < 3; ++k) {
      if (k == skip) continue;
      pos = pos && s[k] > 0;
      neg = neg && s[k] < 0;
    }
    return pos || neg;
  };
  if (shared == 1) {
    int i = 0;
    while (in_b[i] < 0) ++i;
    const int j = in_b[i];
    if (apart(sa, i)) return false;
    const std::array<int, 3> sb = sides(a0, a1, a2, {b0, b1, b2}, j);
    if (apart(sb, j)) return false;
    const double* v = soup.P(ca[i]);
    const double *p1 = soup.P(ca[(i + 1) % 3]), *p2 = soup.P(ca[(i + 2) % 3]);
    const double *q1 = soup.P(cb[(j + 1) % 3]), *q2 = soup.P(cb[(j + 2) % 3]);
    if (sa[(i + 1) % 3] == 0 && sa[(i + 2) % 3] == 0) {
      // One plane: the wedges at the shared corner overlap when a side of one runs inside the other,
      // or both run along the same two rays.
      const auto [x, y] = FlatAxes(v, p1, p2);
      if (x < 0) return false;
      auto orient = [&](const double* s, const double* t) { return Orient2d(v[x], v[y], s[x], s[y], t[x], t[y]); };
      const int ta = orient(p1, p2), tb = orient(q1, q2);
      auto strictly_in = [&](const double* r, const double* s1, const double* s2, int turn) {
        return turn * orient(s1, r) > 0 && turn * orient(r, s2) > 0;
      };
      auto same_ray = [&](const double* s, const double* t) {
        return orient(s, t) == 0 && (s[x] - v[x]) * (t[x] - v[x]) + (s[y] - v[y]) * (t[y] - v[y]) > 0;
      };
      return strictly_in(q1, p1, p2, ta) || strictly_in(q2, p1, p2, ta) || strictly_in(p1, q1, q2, tb) ||
             strictly_in(p2, q1, q2, tb) || (same_ray(p1, q1) && same_ray(p2, q2)) ||
             (same_ray(p1, q2) && same_ray(p2, q1));
    }
    return SegmentMeetsTriangle3d(p1, p2, b0, b1, b2) || SegmentMeetsTriangle3d(q1, q2, a0, a1, a2);
  }
  if (apart(sa, -1)) return false;
  const std::array<int, 3> sb = sides(a0, a1, a2, {b0, b1, b2}, shared_in_b);
  if (apart(sb, -1)) return false;
  return SegmentMeetsTriangle3d(a0, a1, b0, b1, b2) || SegmentMeetsTriangle3d(a1, a2, b0, b1, b2) ||
         SegmentMeetsTriangle3d(a2, a0, b0, b1, b2) || SegmentMeetsTriangle3d(b0, b1, a0, a1, a2) ||
         SegmentMeetsTriangle3d(b1, b2, a0, a1, a2) || SegmentMeetsTriangle3d(b2, b0, a0, a1, a2);
}

}  // namespace OB::detail::boolean
