#pragma once
// The cut of two closed surfaces: where each face of one meets the faces of the other. Every point of
// the cut is named by how it arises (a vertex, an edge crossing a face, two edges crossing) and made
// once under that name, so that every face that sees it uses the same position. Which faces and edges
// a point lies on is decided only by exact orientation tests on the input coordinates.

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Core/detail/Exact.h"

namespace OB::detail::boolean {

// How a cut point arises. Edges are named by their two (welded) end vertices, faces by mesh and id.
struct PointKey {
  std::uint8_t kind;  // 0 a vertex, 1 an edge through a face, 2 two edges crossing
  std::uint64_t a, b;
  bool operator==(const PointKey&) const = default;
};
struct PointKeyHash {
  std::size_t operator()(const PointKey& k) const {
    std::uint64_t h = (k.a * 0x9E3779B97F4A7C15ULL) ^ ((k.a << 17) | (k.a >> 47));
    h = (h ^ k.b) * 0xBF58476D1CE4E5B9ULL;
    return static_cast<std::size_t>(h ^ (h >> 29) ^ k.kind);
  }
};

inline std::uint64_t EdgeKey(std::uint32_t u, std::uint32_t w) {
  const std::uint64_t lo = std::min(u, w), hi = std::max(u, w);
  return lo << 32 | hi;
}

// Where a point lies relative to a triangle of its plane (or where an edge meets it).
struct Location {
  enum Kind : std::uint8_t { kOutside, kInside, kOnEdge, kOnCorner } kind = kOutside;
  int index = 0;  // the edge (from corner index to the next) or the corner
};

// Both surfaces as one list of welded vertices and faces; faces [0, split) are the first mesh's.
struct Soup {
  std::vector<Vector3d> points;  // welded input vertices first, then the cut points
  std::vector<std::array<std::uint32_t, 3>> faces;
  std::uint32_t split = 0;
  std::uint32_t input_vertices = 0;
  std::unordered_map<PointKey, std::uint32_t, PointKeyHash> named;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> edge_points;  // inside an edge
  std::vector<std::vector<std::uint32_t>> face_points;                        // inside a face
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> face_segments;
  std::vector<std::vector<std::uint32_t>> coplanar;  // faces of the other mesh in the plane, overlapping
  // Planes, named by one face in them: faces sharing an edge and lying in one plane share a name.
  std::vector<std::uint32_t> plane;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> edge_faces;
  // Per cut point, the planes it lies on by construction (empty for input vertices): rounding moves a
  // constructed point off them, so that points on one cut line are no longer collinear in doubles.
  std::vector<std::vector<std::uint32_t>> supports;

  const double* P(std::uint32_t i) const { return points[i].data(); }
  int Mesh(std::uint32_t f) const { return f < split ? 0 : 1; }
};

// The two axes a face is projected on (its normal's largest component dropped) and the sign that
// makes its corners turn counter-clockwise there.
struct Projection {
  int u = 0, v = 1, sign = 1;
};

inline Projection ProjectionOf(const Soup& soup, std::uint32_t f) {
  const auto& c = soup.faces[f];
  const Vector3d n = (soup.points[c[1]] - soup.points[c[0]]).cross(soup.points[c[2]] - soup.points[c[0]]);
  Projection p;
  int drop = 0;
  if (std::abs(n[1]) > std::abs(n[drop])) drop = 1;
  if (std::abs(n[2]) > std::abs(n[drop])) drop = 2;
  p.u = (drop + 1) % 3;
  p.v = (drop + 2) % 3;
  const double* a = soup.P(c[0]);
  const double* b = soup.P(c[1]);
  const double* d = soup.P(c[2]);
  p.sign = Orient2d(a[p.u], a[p.v], b[p.u], b[p.v], d[p.u], d[p.v]) >= 0 ? 1 : -1;
  return p;
}

// The axes of pr with the sign that makes face g (in the same plane) turn counter-clockwise.
inline Projection ProjectionAlike(const Soup& soup, std::uint32_t g, Projection pr) {
  const auto& c = soup.faces[g];
  const double* a = soup.P(c[0]);
  const double* b = soup.P(c[1]);
  const double* d = soup.P(c[2]);
  pr.sign = Orient2d(a[pr.u], a[pr.v], b[pr.u], b[pr.v], d[pr.u], d[pr.v]) >= 0 ? 1 : -1;
  return pr;
}

inline int Orient2dIn(const Projection& pr, const double* a, const double* b, const double* c) {
  return pr.sign * Orient2d(a[pr.u], a[pr.v], b[pr.u], b[pr.v], c[pr.u], c[pr.v]);
}

// A point of the face's plane against the face (closed), on the face's projection.
inline Location LocateInPlane(const Soup& soup, std::uint32_t f, const Projection& pr, const double* x) {
  const auto& c = soup.faces[f];
  int signs[3];
  for (int k = 0; k < 3; ++k) {
    signs[k] = Orient2dIn(pr, soup.P(c[k]), soup.P(c[(k + 1) % 3]), x);
    if (signs[k] < 0) return {};
  }
  const int zeros = (signs[0] == 0) + (signs[1] == 0) + (signs[2] == 0);
  if (zeros == 0) return {Location::kInside, 0};
  if (zeros == 1) return {Location::kOnEdge, signs[0] == 0 ? 0 : (signs[1] == 0 ? 1 : 2)};
  // Two zeros: on the corner the two edges share.
  return {Location::kOnCorner, signs[0] != 0 ? 2 : (signs[1] != 0 ? 0 : 1)};
}

// Where the segment p q, whose ends lie strictly on either side of the face's plane, meets the face.
inline Location LocateCrossing(const Soup& soup, std::uint32_t f, const double* p, const double* q) {
  const auto& c = soup.faces[f];
  int signs[3];
  for (int k = 0; k < 3; ++k) signs[k] = Orient3d(p, q, soup.P(c[k]), soup.P(c[(k + 1) % 3]));
  const bool any_pos = signs[0] > 0 || signs[1] > 0 || signs[2] > 0;
  const bool any_neg = signs[0] < 0 || signs[1] < 0 || signs[2] < 0;
  if (any_pos && any_neg) return {};
  const int zeros = (signs[0] == 0) + (signs[1] == 0) + (signs[2] == 0);
  if (zeros == 0) return {Location::kInside, 0};
  if (zeros == 1) return {Location::kOnEdge, signs[0] == 0 ? 0 : (signs[1] == 0 ? 1 : 2)};
  return {Location::kOnCorner, signs[0] != 0 ? 2 : (signs[1] != 0 ? 0 : 1)};
}

// Value of the plane function of face f at x in doubles: only used to place a constructed point.
inline double PlaneValue(const Soup& soup, std::uint32_t f, const Vector3d& x) {
  const auto& c = soup.faces[f];
  const Vector3d& a = soup.points[c[0]];
  return (soup.points[c[1]] - a).cross(soup.points[c[2]] - a).dot(x - a);
}

// The cut point with the given name, constructed the first time it is asked for; it lies on the planes
// of the faces given and of the faces around the edges given.
template <class Make>
std::uint32_t NamedPoint(Soup& soup, const PointKey& key, std::initializer_list<std::uint32_t> faces,
                         std::initializer_list<std::uint64_t> edges, Make&& make) {
  auto [it, inserted] = soup.named.try_emplace(key, static_cast<std::uint32_t>(soup.points.size()));
  if (inserted) {
    soup.points.push_back(make());
    std::vector<std::uint32_t> on;
    for (const std::uint32_t f : faces) on.push_back(soup.plane[f]);
    for (const std::uint64_t e : edges) {
      const auto around = soup.edge_faces.find(e);
      if (around == soup.edge_faces.end()) continue;
      for (const std::uint32_t f : around->second) on.push_back(soup.plane[f]);
    }
    std::sort(on.begin(), on.end());
    on.erase(std::unique(on.begin(), on.end()), on.end());
    soup.supports.resize(soup.points.size());
    soup.supports.back() = std::move(on);
  }
  return it->second;
}

inline std::uint32_t EdgeFacePoint(Soup& soup, std::uint32_t p, std::uint32_t q, std::uint32_t f) {
  const std::uint64_t face_key = f;
  return NamedPoint(soup, {1, EdgeKey(p, q), face_key}, {f}, {EdgeKey(p, q)}, [&] {
    const Vector3d& a = soup.points[std::min(p, q)];
    const Vector3d& b = soup.points[std::max(p, q)];
    const double va = PlaneValue(soup, f, a), vb = PlaneValue(soup, f, b);
    const double t = std::clamp(va / (va - vb), 0.0, 1.0);
    return Vector3d(a + t * (b - a));
  });
}

inline std::uint32_t EdgeEdgePoint(Soup& soup, std::uint32_t p, std::uint32_t q, std::uint32_t r, std::uint32_t s) {
  std::uint64_t e1 = EdgeKey(p, q), e2 = EdgeKey(r, s);
  if (e1 > e2) std::swap(e1, e2);
  return NamedPoint(soup, {2, e1, e2}, {}, {e1, e2}, [&] {
    const Vector3d& a = soup.points[e1 >> 32];
    const Vector3d& b = soup.points[e1 & 0xffffffffULL];
    const Vector3d& c = soup.points[e2 >> 32];
    const Vector3d& d = soup.points[e2 & 0xffffffffULL];
    const Vector3d n = (b - a).cross(d - c);
    const double t = std::clamp((c - a).cross(d - c).dot(n) / n.squaredNorm(), 0.0, 1.0);
    return Vector3d(a + t * (b - a));
  });
}

// Records point x (not a corner) where it lies on face f: inside it, or inside one of its edges.
inline void Register(Soup& soup, std::uint32_t f, std::uint32_t x, const Location& where) {
  const auto& c = soup.faces[f];
  if (where.kind == Location::kInside) soup.face_points[f].push_back(x);
  if (where.kind == Location::kOnEdge) soup.edge_points[EdgeKey(c[where.index], c[(where.index + 1) % 3])].push_back(x);
}

// The meeting of faces fa and fb of different meshes whose planes differ: at most a segment on the
// line the planes share, whose ends are found from the edges of each face crossing (or touching) the
// other.
inline void CutCrossing(Soup& soup, std::uint32_t fa, std::uint32_t fb, const std::array<int, 3>& sa,
                        const std::array<int, 3>& sb) {
  struct Found {
    std::uint32_t point;
    Location in_a, in_b;
  };
  std::array<Found, 12> found{};
  int count = 0;
  const Projection pa = ProjectionOf(soup, fa), pb = ProjectionOf(soup, fb);
  // One face's edges and corners against the other face; `first` tells which face is which.
  auto against = [&](std::uint32_t f, std::uint32_t g, const std::array<int, 3>& s, const Projection& pg, bool first) {
    const auto& c = soup.faces[f];
    const auto& cg = soup.faces[g];
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t p = c[k], q = c[(k + 1) % 3];
      if (s[k] == 0) {
        const Location in_g = LocateInPlane(soup, g, pg, soup.P(p));
        if (in_g.kind != Location::kOutside) {
          found[count++] = first ? Found{p, {Location::kOnCorner, k}, in_g} : Found{p, in_g, {Location::kOnCorner, k}};
        }
      }
      if (s[k] * s[(k + 1) % 3] < 0) {
        const Location in_g = LocateCrossing(soup, g, soup.P(p), soup.P(q));
        if (in_g.kind == Location::kOutside) continue;
        std::uint32_t x;
        if (in_g.kind == Location::kInside)
          x = EdgeFacePoint(soup, p, q, g);
        else if (in_g.kind == Location::kOnEdge)
          x = EdgeEdgePoint(soup, p, q, cg[in_g.index], cg[(in_g.index + 1) % 3]);
        else
          x = cg[in_g.index];
        const Location in_f{Location::kOnEdge, k};
        found[count++] = first ? Found{x, in_f, in_g} : Found{x, in_g, in_f};
      }
    }
  };
  against(fa, fb, sa, pb, true);
  against(fb, fa, sb, pa, false);
  std::array<std::uint32_t, 12> distinct{};
  int n = 0;
  for (int i = 0; i < count; ++i) {
    const Found& x = found[i];
    if (std::find(distinct.begin(), distinct.begin() + n, x.point) != distinct.begin() + n) continue;
    distinct[n++] = x.point;
    if (x.in_a.kind != Location::kOnCorner) Register(soup, fa, x.point, x.in_a);
    if (x.in_b.kind != Location::kOnCorner) Register(soup, fb, x.point, x.in_b);
  }
  if (n >= 2) {
    // Two points in exact arithmetic; should rounding ever have named more, the farthest pair spans the cut.
    int best_i = 0, best_j = 1;
    double best = -1;
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j) {
        const double d = (soup.points[distinct[i]] - soup.points[distinct[j]]).squaredNorm();
        if (d > best) best = d, best_i = i, best_j = j;
      }
    soup.face_segments[fa].emplace_back(distinct[best_i], distinct[best_j]);
    soup.face_segments[fb].emplace_back(distinct[best_i], distinct[best_j]);
  }
}

// Faces fa and fb of different meshes in one plane: each gets the other's corners inside it, the
// crossings of their edges, and the other's edges clipped to it as segments.
inline void CutCoplanar(Soup& soup, std::uint32_t fa, std::uint32_t fb) {
  const Projection pr = ProjectionOf(soup, fa);
  const Projection pr_b = ProjectionAlike(soup, fb, pr);
  const auto& ca = soup.faces[fa];
  const auto& cb = soup.faces[fb];
  bool overlap = false;
  // Per edge of each face: the points of the other face's closed triangle on it, with their place.
  std::array<std::vector<std::uint32_t>, 3> on_a, on_b;
  auto corners_in = [&](std::uint32_t f, std::uint32_t g, const Projection& pr_g,
                        std::array<std::vector<std::uint32_t>, 3>& on_f,
                        std::array<std::vector<std::uint32_t>, 3>& on_g) {
    const auto& c = soup.faces[f];
    for (int k = 0; k < 3; ++k) {
      const Location in_g = LocateInPlane(soup, g, pr_g, soup.P(c[k]));
      if (in_g.kind == Location::kOutside) continue;
      if (in_g.kind == Location::kInside) overlap = true;
      Register(soup, g, c[k], in_g);
      // The corner lies on the clipped parts of both edges of f that meet at it.
      on_f[k].push_back(c[k]);
      on_f[(k + 2) % 3].push_back(c[k]);
      if (in_g.kind == Location::kOnEdge) on_g[in_g.index].push_back(c[k]);
    }
  };
  corners_in(fa, fb, pr_b, on_a, on_b);
  corners_in(fb, fa, pr, on_b, on_a);
  for (int i = 0; i < 3; ++i) {
    const std::uint32_t p = ca[i], q = ca[(i + 1) % 3];
    for (int j = 0; j < 3; ++j) {
      const std::uint32_t r = cb[j], s = cb[(j + 1) % 3];
      const int s1 = Orient2dIn(pr, soup.P(p), soup.P(q), soup.P(r));
      const int s2 = Orient2dIn(pr, soup.P(p), soup.P(q), soup.P(s));
      const int s3 = Orient2dIn(pr, soup.P(r), soup.P(s), soup.P(p));
      const int s4 = Orient2dIn(pr, soup.P(r), soup.P(s), soup.P(q));
      if (s1 * s2 >= 0 || s3 * s4 >= 0) continue;
      overlap = true;
      const std::uint32_t x = EdgeEdgePoint(soup, p, q, r, s);
      Register(soup, fa, x, {Location::kOnEdge, i});
      Register(soup, fb, x, {Location::kOnEdge, j});
      on_a[i].push_back(x);
      on_b[j].push_back(x);
    }
  }
  // Faces that only touch along an edge or at a corner share no area: nothing to mark.
  if (!overlap) {
    // Identical triangles, or a triangle exactly covering part of another along its edges, have no
    // corner strictly inside and no proper crossing; their centroids tell.
    const Vector3d centroid = (soup.points[cb[0]] + soup.points[cb[1]] + soup.points[cb[2]]) / 3.0;
    const Vector3d centroid_a = (soup.points[ca[0]] + soup.points[ca[1]] + soup.points[ca[2]]) / 3.0;
    overlap = LocateInPlane(soup, fa, pr, centroid.data()).kind == Location::kInside ||
              LocateInPlane(soup, fb, pr_b, centroid_a.data()).kind == Location::kInside;
  }
  if (!overlap) return;
  soup.coplanar[fa].push_back(fb);
  soup.coplanar[fb].push_back(fa);
  // Each edge's clipped part runs between its first and last point inside the other face.
  auto clip = [&](const std::array<std::vector<std::uint32_t>, 3>& on, const std::array<std::uint32_t, 3>& c,
                  std::uint32_t into) {
    for (int k = 0; k < 3; ++k) {
      if (on[k].size() < 2) continue;
      const Vector3d& from = soup.points[c[k]];
      const Vector3d along = soup.points[c[(k + 1) % 3]] - from;
      auto key = [&](std::uint32_t x) { return (soup.points[x] - from).dot(along); };
      const auto [lo, hi] = std::minmax_element(on[k].begin(), on[k].end(),
                                                [&](std::uint32_t x, std::uint32_t y) { return key(x) < key(y); });
      if (*lo != *hi) soup.face_segments[into].emplace_back(*lo, *hi);
    }
  };
  clip(on_b, cb, fa);
  clip(on_a, ca, fb);
}

// Cuts faces fa (first mesh) and fb (second mesh), whose boxes overlap.
inline void CutPair(Soup& soup, std::uint32_t fa, std::uint32_t fb) {
  const auto& ca = soup.faces[fa];
  const auto& cb = soup.faces[fb];
  std::array<int, 3> sa{}, sb{};
  for (int k = 0; k < 3; ++k) sa[k] = Orient3d(soup.P(cb[0]), soup.P(cb[1]), soup.P(cb[2]), soup.P(ca[k]));
  if ((sa[0] > 0 && sa[1] > 0 && sa[2] > 0) || (sa[0] < 0 && sa[1] < 0 && sa[2] < 0)) return;
  if (sa[0] == 0 && sa[1] == 0 && sa[2] == 0) {
    CutCoplanar(soup, fa, fb);
    return;
  }
  for (int k = 0; k < 3; ++k) sb[k] = Orient3d(soup.P(ca[0]), soup.P(ca[1]), soup.P(ca[2]), soup.P(cb[k]));
  if ((sb[0] > 0 && sb[1] > 0 && sb[2] > 0) || (sb[0] < 0 && sb[1] < 0 && sb[2] < 0)) return;
  CutCrossing(soup, fa, fb, sa, sb);
}

}  // namespace OB::detail::boolean
