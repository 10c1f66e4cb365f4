#pragma once
// The cut of two closed surfaces: where each face of one meets the faces of the other. Every point of
// the cut is named by how it arises (a vertex, an edge crossing a face, two edges crossing) and made
// once under that name, so that every face that sees it uses the same position. Which faces and edges
// a point lies on is decided only by exact orientation tests on the input coordinates.

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Core/detail/Exact.h"
#include "Core/detail/HashedKeyTable.h"
#include "Modules/Processing/detail/BooleanExact.inl"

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

// Sorts (edge, id) pairs by edge, keeping the order of equal edges (a radix sort: the pairs number
// three per face, and a comparison sort of them cost as much as the rest of the soup).
inline void SortByEdge(std::vector<std::pair<std::uint64_t, std::uint32_t>>& uses) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> scratch(uses.size());
  for (int shift = 0; shift < 64; shift += 16) {
    std::vector<std::size_t> start((1 << 16) + 1, 0);
    for (const auto& use : uses) ++start[((use.first >> shift) & 0xffff) + 1];
    if (std::find(start.begin(), start.end(), uses.size()) != start.end()) continue;  // one digit for all
    for (std::size_t d = 0; d < (1 << 16); ++d) start[d + 1] += start[d];
    for (const auto& use : uses) scratch[start[(use.first >> shift) & 0xffff]++] = use;
    uses.swap(scratch);
  }
}

// Where a point lies relative to a triangle of its plane (or where an edge meets it).
struct Location {
  enum Kind : std::uint8_t { kOutside, kInside, kOnEdge, kOnCorner } kind = kOutside;
  int index = 0;  // the edge (from corner index to the next) or the corner
};

// All surfaces as one list of welded vertices and faces, each face tagged with its mesh.
struct Soup {
  std::vector<Vector3d> points;  // welded input vertices first, then the cut points
  std::vector<std::array<std::uint32_t, 3>> faces;
  std::vector<std::uint32_t> mesh_of;  // per face
  std::uint32_t input_vertices = 0;
  std::unordered_map<PointKey, std::uint32_t, PointKeyHash> named;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> edge_points;  // inside an edge
  // Records of the faces the cut reaches only, (face, ...) in the order made, sorted by face once the
  // cut is done (SortByFace): most faces of large inputs are never reached.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> face_points;  // (face, cut point inside it)
  struct Segment {
    std::uint32_t face, p, q, other;  // other: the face of another mesh whose meeting with face it is
  };
  std::vector<Segment> face_segments;  // cut segments to make edges of a face
  // (face, face of another mesh in its plane that overlaps it)
  std::vector<std::pair<std::uint32_t, std::uint32_t>> coplanar;
  // Planes, named by one face in them: faces sharing an edge and lying in one plane share a name.
  std::vector<std::uint32_t> plane;
  // Every (edge, face) use, sorted: the faces around an edge are one run of it.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> edge_uses;
  // Per cut point (index minus input_vertices), the planes it lies on by construction: rounding moves
  // a constructed point off them, so that points on one cut line are no longer collinear in doubles.
  std::vector<std::vector<std::uint32_t>> supports;
  // Per cut point (index minus input_vertices), its exact definition; per point, a bound on the
  // rounding of its coordinates (zero for input vertices).
  std::vector<MadePoint> made;
  std::vector<double> error;
  // Per input vertex, whether it lies on another mesh's surface.
  std::vector<std::uint8_t> touching;
  mutable std::unordered_map<std::uint32_t, Homogeneous> exact;

  const double* P(std::uint32_t i) const { return points[i].data(); }
  bool Made(std::uint32_t i) const { return i >= input_vertices; }
  const Homogeneous& Exact(std::uint32_t i) const {
    auto [it, fresh] = exact.try_emplace(i);
    if (fresh) {
      Homogeneous& h = it->second;
      if (!Made(i)) {
        for (int k = 0; k < 3; ++k) h.x[k] = Expansion(points[i][k]);
        h.w = Expansion(1.0);
      } else if (const MadePoint& m = made[i - input_vertices]; m.of_planes) {
        std::array<std::array<const double*, 3>, 3> planes;
        for (int j = 0; j < 3; ++j)
          for (int k = 0; k < 3; ++k) planes[j][k] = P(faces[m.planes[j]][k]);
        h = PlanesMeet(planes);
      } else {
        for (int k = 0; k < 3; ++k) h.x[k] = m.alpha * points[m.q][k] - m.beta * points[m.p][k];
        h.w = m.alpha - m.beta;
      }
    }
    return it->second;
  }
  int Mesh(std::uint32_t f) const { return static_cast<int>(mesh_of[f]); }
  // Drops all but the points (and what tells input vertices from cut points).
  void KeepPointsOnly() {
    auto release = [](auto& x) { std::remove_reference_t<decltype(x)>().swap(x); };
    release(faces);
    release(mesh_of);
    release(named);
    release(edge_points);
    release(face_points);
    release(face_segments);
    release(coplanar);
    release(plane);
    release(edge_uses);
    release(supports);
    release(made);
    release(touching);
    release(exact);
  }
  void SortByFace() {
    std::sort(face_points.begin(), face_points.end());
    face_points.erase(std::unique(face_points.begin(), face_points.end()), face_points.end());
    std::stable_sort(face_segments.begin(), face_segments.end(),
                     [](const Segment& x, const Segment& y) { return x.face < y.face; });
    std::stable_sort(coplanar.begin(), coplanar.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  }
  // The records of face f in a list sorted by face, as a range of it.
  template <class Records, class FaceOf>
  static std::pair<std::size_t, std::size_t> OfFace(const Records& records, std::uint32_t f, FaceOf&& face_of) {
    const auto first =
        std::partition_point(records.begin(), records.end(), [&](const auto& r) { return face_of(r) < f; });
    auto last = first;
    while (last != records.end() && face_of(*last) == f) ++last;
    return {static_cast<std::size_t>(first - records.begin()), static_cast<std::size_t>(last - records.begin())};
  }
  // The faces around edge e, as a range of edge_uses.
  std::pair<std::size_t, std::size_t> AroundEdge(std::uint64_t e) const {
    const auto first =
        std::lower_bound(edge_uses.begin(), edge_uses.end(), std::pair<std::uint64_t, std::uint32_t>{e, 0});
    auto last = first;
    while (last != edge_uses.end() && last->first == e) ++last;
    return {static_cast<std::size_t>(first - edge_uses.begin()), static_cast<std::size_t>(last - edge_uses.begin())};
  }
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

// The cut point with the given name, made the first time it is asked for; it lies on the planes of
// the faces given and of the faces around the edges given.
template <class Make>
std::uint32_t NamedPoint(Soup& soup, const PointKey& key, std::initializer_list<std::uint32_t> faces,
                         std::initializer_list<std::uint64_t> edges, Make&& make) {
  auto [it, inserted] = soup.named.try_emplace(key, static_cast<std::uint32_t>(soup.points.size()));
  if (inserted) {
    MadePoint m = make();
    const bool of_planes = m.of_planes;
    Vector3d position;
    double error = 0;
    if (!of_planes) std::tie(position, error) = RoundedPosition(soup.points[m.p], soup.points[m.q], m);
    soup.points.emplace_back(0, 0, 0);
    soup.error.push_back(0);
    soup.made.push_back(std::move(m));
    if (of_planes) {
      const Homogeneous& h = soup.Exact(it->second);
      const double w = h.w.Estimate();
      for (int k = 0; k < 3; ++k) position[k] = h.x[k].Estimate() / w;
      // Each estimate is within a few units in its last place, and so is their quotient.
      error = 0x1p-46 * position.cwiseAbs().maxCoeff() + 0x1p-1000;
    }
    soup.points.back() = position;
    soup.error.back() = error;
    std::vector<std::uint32_t> on;
    for (const std::uint32_t f : faces) on.push_back(soup.plane[f]);
    for (const std::uint64_t e : edges) {
      const auto [first, last] = soup.AroundEdge(e);
      for (std::size_t i = first; i < last; ++i) on.push_back(soup.plane[soup.edge_uses[i].second]);
    }
    std::sort(on.begin(), on.end());
    on.erase(std::unique(on.begin(), on.end()), on.end());
    soup.supports.push_back(std::move(on));
  }
  return it->second;
}

// Where the segment p q (its ends strictly on either side of the plane of face f) meets that plane.
inline MadePoint ThroughPlane(const Soup& soup, std::uint32_t p, std::uint32_t q, std::uint32_t f) {
  const auto& c = soup.faces[f];
  MadePoint m;
  m.p = std::min(p, q);
  m.q = std::max(p, q);
  m.alpha = PlaneFunction(soup.P(c[0]), soup.P(c[1]), soup.P(c[2]), soup.P(m.p));
  m.beta = PlaneFunction(soup.P(c[0]), soup.P(c[1]), soup.P(c[2]), soup.P(m.q));
  return m;
}

inline std::uint32_t EdgeFacePoint(Soup& soup, std::uint32_t p, std::uint32_t q, std::uint32_t f) {
  const std::uint64_t face_key = f;
  return NamedPoint(soup, {1, EdgeKey(p, q), face_key}, {f}, {EdgeKey(p, q)},
                    [&] { return ThroughPlane(soup, p, q, f); });
}

// Edges p q and r s crossing inside both, p q passing through the plane of face g (which runs r s).
inline std::uint32_t EdgeEdgePoint(Soup& soup, std::uint32_t p, std::uint32_t q, std::uint32_t r, std::uint32_t s,
                                   std::uint32_t g) {
  std::uint64_t e1 = EdgeKey(p, q), e2 = EdgeKey(r, s);
  if (e1 > e2) std::swap(e1, e2);
  return NamedPoint(soup, {2, e1, e2}, {}, {e1, e2}, [&] { return ThroughPlane(soup, p, q, g); });
}

// Edges p q and r s of one plane crossing inside both, on the axes of pr.
inline std::uint32_t EdgeEdgePoint(Soup& soup, std::uint32_t p, std::uint32_t q, std::uint32_t r, std::uint32_t s,
                                   const Projection& pr) {
  std::uint64_t e1 = EdgeKey(p, q), e2 = EdgeKey(r, s);
  if (e1 > e2) std::swap(e1, e2);
  return NamedPoint(soup, {2, e1, e2}, {}, {e1, e2}, [&] {
    MadePoint m;
    m.p = std::min(p, q);
    m.q = std::max(p, q);
    m.alpha = LineFunction(soup.P(r), soup.P(s), soup.P(m.p), pr.u, pr.v);
    m.beta = LineFunction(soup.P(r), soup.P(s), soup.P(m.q), pr.u, pr.v);
    return m;
  });
}

// The point where the planes of faces f, g and h (of three meshes) meet, inside all three.
inline std::uint32_t PlanesPoint(Soup& soup, std::uint32_t f, std::uint32_t g, std::uint32_t h) {
  std::array<std::uint32_t, 3> sorted{f, g, h};
  std::sort(sorted.begin(), sorted.end());
  const PointKey key{3, std::uint64_t{sorted[0]} << 32 | sorted[1], sorted[2]};
  return NamedPoint(soup, key, {f, g, h}, {}, [&] {
    MadePoint m;
    m.of_planes = true;
    m.planes = sorted;
    return m;
  });
}

// Orientation of three points of one plane on its projection, exact for cut points too.
inline int OrientPoints(const Soup& soup, const Projection& pr, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  const double ea = soup.error[a], eb = soup.error[b], ec = soup.error[c];
  if (ea == 0 && eb == 0 && ec == 0) return Orient2dIn(pr, soup.P(a), soup.P(b), soup.P(c));
  const double *pa = soup.P(a), *pb = soup.P(b), *pc = soup.P(c);
  const double ax = pa[pr.u] - pc[pr.u], ay = pa[pr.v] - pc[pr.v];
  const double bx = pb[pr.u] - pc[pr.u], by = pb[pr.v] - pc[pr.v];
  const double left = ax * by, right = ay * bx, det = left - right;
  // Rounding of the products, and how far the rounding of the points can move the determinant.
  constexpr double kEpsilon = 0x1p-53;
  const double reach_a = ea + ec, reach_b = eb + ec;
  const double moved =
      reach_a * (std::abs(bx) + std::abs(by)) + reach_b * (std::abs(ax) + std::abs(ay)) + 2 * reach_a * reach_b;
  const double bound =
      (3.0 + 16.0 * kEpsilon) * kEpsilon * (std::abs(left) + std::abs(right)) + moved * (1 + 0x1p-40) + 0x1p-1000;
  if (det > bound) return pr.sign;
  if (-det > bound) return -pr.sign;
  const Homogeneous &ha = soup.Exact(a), &hb = soup.Exact(b), &hc = soup.Exact(c);
  const int u = pr.u, v = pr.v;
  const Expansion value = ha.x[u] * (hb.x[v] * hc.w - hb.w * hc.x[v]) - ha.x[v] * (hb.x[u] * hc.w - hb.w * hc.x[u]) +
                          ha.w * (hb.x[u] * hc.x[v] - hb.x[v] * hc.x[u]);
  return pr.sign * value.Sign() * ha.w.Sign() * hb.w.Sign() * hc.w.Sign();
}

// The order of points x and y along axis k, exact for cut points too.
inline int CompareAlong(const Soup& soup, int k, std::uint32_t x, std::uint32_t y) {
  if (x == y) return 0;
  const double d = soup.points[x][k] - soup.points[y][k];
  const double bound = soup.error[x] + soup.error[y];
  if (bound == 0 || std::abs(d) > 2 * bound) return (d > 0) - (d < 0);
  const Homogeneous &hx = soup.Exact(x), &hy = soup.Exact(y);
  return (hx.x[k] * hy.w - hy.x[k] * hx.w).Sign() * hx.w.Sign() * hy.w.Sign();
}

// An axis on which the points from and to (distinct) differ, the one they differ most on when rounded.
inline int AxisBetween(const Soup& soup, std::uint32_t from, std::uint32_t to) {
  const Vector3d d = (soup.points[to] - soup.points[from]).cwiseAbs();
  std::array<int, 3> axes{0, 1, 2};
  std::sort(axes.begin(), axes.end(), [&](int i, int j) { return d[i] > d[j]; });
  for (const int k : axes)
    if (CompareAlong(soup, k, from, to) != 0) return k;
  return axes[0];
}

// Sorts points lying on one line by their place from `from` towards `to`.
inline void SortAlong(const Soup& soup, std::uint32_t from, std::uint32_t to, std::vector<std::uint32_t>& on) {
  const int k = AxisBetween(soup, from, to);
  const int direction = CompareAlong(soup, k, to, from);
  std::sort(on.begin(), on.end(), [&](std::uint32_t x, std::uint32_t y) {
    const int order = direction * CompareAlong(soup, k, x, y);
    return order < 0 || (order == 0 && x < y);
  });
}

// Records point x (not a corner) where it lies on face f: inside it, or inside one of its edges.
inline void Register(Soup& soup, std::uint32_t f, std::uint32_t x, const Location& where) {
  const auto& c = soup.faces[f];
  if (where.kind == Location::kInside) soup.face_points.emplace_back(f, x);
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
          x = EdgeEdgePoint(soup, p, q, cg[in_g.index], cg[(in_g.index + 1) % 3], g);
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
    if (!soup.Made(x.point)) soup.touching[x.point] = 1;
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
    soup.face_segments.push_back({fa, distinct[best_i], distinct[best_j], fb});
    soup.face_segments.push_back({fb, distinct[best_i], distinct[best_j], fa});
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
      soup.touching[c[k]] = 1;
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
      const std::uint32_t x = EdgeEdgePoint(soup, p, q, r, s, pr);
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
  soup.coplanar.emplace_back(fa, fb);
  soup.coplanar.emplace_back(fb, fa);
  // Each edge's clipped part runs between its first and last point inside the other face.
  auto clip = [&](const std::array<std::vector<std::uint32_t>, 3>& on, const std::array<std::uint32_t, 3>& c,
                  std::uint32_t into, std::uint32_t from) {
    for (int k = 0; k < 3; ++k) {
      if (on[k].size() < 2) continue;
      std::vector<std::uint32_t> sorted = on[k];
      SortAlong(soup, c[k], c[(k + 1) % 3], sorted);
      if (sorted.front() != sorted.back()) soup.face_segments.push_back({into, sorted.front(), sorted.back(), from});
    }
  };
  clip(on_b, cb, fa, fb);
  clip(on_a, ca, fb, fa);
}

// Cuts faces fa and fb of different meshes, whose boxes overlap.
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
