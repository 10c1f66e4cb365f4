#pragma once
// Which side of a closed surface a point lies on, decided exactly: the winding number of the surface
// around the point, counted along the ray from the point towards +x. The ray is moved off every edge
// and corner of the surface by an infinitesimal step of the point (epsilon in y, epsilon squared in z),
// the same step for every face, so that where it grazes an edge exactly one of the two faces there
// counts. The point is either an input vertex (its doubles are exact) or a point known only by its
// homogeneous coordinates, such as the centroid of a piece cut out all around.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace OB::detail::boolean {

// A point to locate: its rounded position, a bound on how far that is from the point, and, unless the
// position is exact, its homogeneous coordinates.
struct QueryPoint {
  Vector3d at = Vector3d::Zero();
  double error = 0;
  const Homogeneous* exact = nullptr;
};

// Sign of Orient2d(a, b, x) on axes u and v, for x given as a query point.
inline int Orient2dQuery(const double* a, const double* b, const QueryPoint& x, int u, int v) {
  if (x.exact == nullptr) return Orient2d(a[u], a[v], b[u], b[v], x.at[u], x.at[v]);
  const Homogeneous& h = *x.exact;
  // (b - a) x (X / W - a), times W: (bu - au) Xv - (bv - av) Xu + W (au bv - av bu).
  Expansion constant;
  constant.AddProduct(a[u], b[v]);
  constant.AddProduct(-a[v], b[u]);
  const Expansion du = Expansion(b[u]) - Expansion(a[u]), dv = Expansion(b[v]) - Expansion(a[v]);
  const Expansion value = (du * h.x[v] - dv * h.x[u]) + h.w * constant;
  return value.Sign() * h.w.Sign();
}

// Sign of Orient3d(a, b, c, x) for x given as a query point.
inline int Orient3dQuery(const double* a, const double* b, const double* c, const QueryPoint& x) {
  if (x.exact == nullptr) return Orient3d(a, b, c, x.at.data());
  const Homogeneous& h = *x.exact;
  // Orient3d(a, b, c, x) = det(a, b, c) - x . (a x b + b x c + c x a), an affine function of x.
  std::array<Expansion, 3> normal;
  for (int k = 0; k < 3; ++k) {
    const int i = (k + 1) % 3, j = (k + 2) % 3;
    normal[k].AddProduct(a[i], b[j]);
    normal[k].AddProduct(-a[j], b[i]);
    normal[k].AddProduct(b[i], c[j]);
    normal[k].AddProduct(-b[j], c[i]);
    normal[k].AddProduct(c[i], a[j]);
    normal[k].AddProduct(-c[j], a[i]);
  }
  const Expansion value = h.w * Det3(a, b, c) - ((h.x[0] * normal[0] + h.x[1] * normal[1]) + h.x[2] * normal[2]);
  return value.Sign() * h.w.Sign();
}

// Orient2d(a, b, x) with x moved by (epsilon, epsilon squared) on the axes u and v: never zero
// unless a and b coincide there.
inline int Orient2dMoved(const double* a, const double* b, const QueryPoint& x, int u, int v) {
  const int s = Orient2dQuery(a, b, x, u, v);
  if (s != 0) return s;
  if (a[v] != b[v]) return a[v] > b[v] ? 1 : -1;
  return (b[u] > a[u]) - (b[u] < a[u]);
}

// The centroid of three soup points, exactly, as a query point.
inline QueryPoint ExactCentroid(const Soup& soup, const std::array<std::uint32_t, 3>& c, Homogeneous& storage) {
  const Homogeneous &h0 = soup.Exact(c[0]), &h1 = soup.Exact(c[1]), &h2 = soup.Exact(c[2]);
  const Expansion w12 = h1.w * h2.w, w02 = h0.w * h2.w, w01 = h0.w * h1.w;
  for (int k = 0; k < 3; ++k) storage.x[k] = (h0.x[k] * w12 + h1.x[k] * w02) + h2.x[k] * w01;
  storage.w = (h0.w * w12) * 3.0;
  QueryPoint x;
  x.at = (soup.points[c[0]] + soup.points[c[1]] + soup.points[c[2]]) / 3.0;
  x.error = std::max({soup.error[c[0]], soup.error[c[1]], soup.error[c[2]]}) + 0x1p-50 * x.at.cwiseAbs().maxCoeff();
  x.exact = &storage;
  return x;
}

// The winding number of the faces in `boxes` (a closed surface) around x, which lies off it.
inline int WindingNumber(const Soup& soup, const FaceBoxes& boxes, const QueryPoint& x) {
  const double e = x.error;
  int winding = 0;
  boxes.ForEach(
      [&](const FaceBoxes::Box& lo, const FaceBoxes::Box& hi) {
        return hi.x() >= x.at.x() - e && lo.y() <= x.at.y() + e && hi.y() >= x.at.y() - e && lo.z() <= x.at.z() + e &&
               hi.z() >= x.at.z() - e;
      },
      [&](std::uint32_t f) {
        const auto& c = soup.faces[f];
        const double *a = soup.P(c[0]), *b = soup.P(c[1]), *d = soup.P(c[2]);
        // Seen along x, the face turns this way (the sign of its normal's x component).
        const int turn = Orient2d(a[1], a[2], b[1], b[2], d[1], d[2]);
        if (turn == 0) return;  // edge-on: the moved ray misses it
        if (Orient2dMoved(a, b, x, 1, 2) != turn || Orient2dMoved(b, d, x, 1, 2) != turn ||
            Orient2dMoved(d, a, x, 1, 2) != turn)
          return;
        // The ray meets the face's plane ahead of x when x lies behind it.
        if (Orient3dQuery(a, b, d, x) == turn) winding += turn;
      });
  return winding;
}

}  // namespace OB::detail::boolean
