#pragma once
// The health report: counts a slicer cares about (boundary, holes, pieces, non-manifold places,
// orientation, degenerate and repeated faces, crossing faces) and the measures of a closed solid.
// Edges are unordered vertex pairs, counted by the faces that use them, so an edge that two faces run
// the same way is one manifold but misoriented edge rather than two boundary edges.

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_set>
#include <vector>

#include "Core/detail/DisjointSets.h"
#include "Core/detail/Interrupt.h"

namespace OB {

namespace detail {

// One use of an edge by a face: the unordered pair (lo, hi) and the halfedge that runs it.
struct EdgeUse {
  V lo, hi;
  H h;
};

// Whether every finite corner test passes; faces with a non-finite corner take no part in geometry.
inline bool FaceIsFinite(const Trimesh& mesh, F f) {
  for (H h = 3 * f; h < 3 * f + 3; ++h)
    if (!mesh.VPosition(mesh.HStart(h)).allFinite()) return false;
  return true;
}

// Pairs of distinct leaves under node whose triangles cross, each pair once (other id above tri's).
inline std::size_t CountCrossingsBelow(const Processing::BVHNode* node, const Processing::TaggedTriangle& tri,
                                       const EdgeDirections& directions, const Vector3d& tri_min,
                                       const Vector3d& tri_max) {
  if (node == nullptr) return 0;
  const AlignedBox3d& box = node->bbox_;
  for (int k = 0; k < 3; ++k)
    if (!(box.min()[k] <= tri_max[k] && box.max()[k] >= tri_min[k])) return 0;
  std::size_t count = 0;
  if (node->triangle_ && node->triangle_->first > tri.first) {
    const Processing::Triangle& other = node->triangle_->second;
    if (directions.EdgeMeets(tri.second, other) || EdgeDirections(other).EdgeMeets(other, tri.second)) ++count;
  }
  return count + CountCrossingsBelow(node->left_.get(), tri, directions, tri_min, tri_max) +
         CountCrossingsBelow(node->right_.get(), tri, directions, tri_min, tri_max);
}

// Face pairs that cut through each other. The predicates' thresholds are absolute, so the faces are
// first moved to a frame where the median edge has unit length: the answer then does not depend on
// whether the model was written in metres or millimetres. Faces shrink a little toward their
// centroid so that neighbours sharing an edge or a corner do not count.
inline std::size_t CountSelfIntersectingPairs(const Trimesh& mesh, const Vector3d& centre, double median_length) {
  const double scale = median_length > 0.0 && std::isfinite(median_length) ? 1.0 / median_length : 1.0;
  constexpr double kShrink = 1e-6;
  std::vector<Processing::TaggedTriangle> triangles;
  triangles.reserve(mesh.NumFaces());
  for (F f = 0; f < mesh.NumFaces(); ++f) {
    PollInterrupt();
    if (!FaceIsFinite(mesh, f)) continue;
    Processing::Triangle corners;
    for (int i = 0; i < 3; ++i) corners[i] = (mesh.VPosition(mesh.HStart(3 * f + i)) - centre) * scale;
    if ((corners[1] - corners[0]).cross(corners[2] - corners[0]).norm() <= 1e-12) continue;
    const Vector3d centroid = (corners[0] + corners[1] + corners[2]) / 3.0;
    for (Vector3d& c : corners) c += (centroid - c) * kShrink;
    triangles.emplace_back(f, corners);
  }
  if (triangles.size() < 2) return 0;
  std::unique_ptr<Processing::BVHNode> root(Processing::ConstructBVH(triangles, 0, triangles.size(), 0));
  std::size_t pairs = 0;
  for (const auto& tri : triangles) {
    PollInterrupt();
    const Processing::Triangle& c = tri.second;
    pairs += CountCrossingsBelow(root.get(), tri, EdgeDirections(c), c[0].cwiseMin(c[1]).cwiseMin(c[2]),
                                 c[0].cwiseMax(c[1]).cwiseMax(c[2]));
  }
  return pairs;
}

// Boundary loops. Two boundary edges at a vertex belong to the same loop when they border the same
// fan of faces there, so holes that only touch at a corner stay apart, and a loop whose faces flip
// orientation along the way (a Moebius band) is still one loop. fans joins corners (named by the
// halfedge that starts there) across the edges at their vertex.
inline std::size_t CountBoundaryLoops(const Trimesh& mesh, const std::vector<H>& boundary, DisjointSets& fans) {
  DisjointSets loops(boundary.size());
  std::vector<std::size_t> first_in_fan(mesh.NumHalfedges(), SIZE_MAX);
  for (std::size_t i = 0; i < boundary.size(); ++i) {
    PollInterrupt();
    for (H corner : {boundary[i], mesh.HNext(boundary[i])}) {
      std::size_t& first = first_in_fan[fans.Find(corner)];
      if (first == SIZE_MAX)
        first = i;
      else
        loops.Unite(first, i);
    }
  }
  std::size_t count = 0;
  for (std::size_t i = 0; i < boundary.size(); ++i)
    if (loops.Find(i) == i) ++count;
  return count;
}

}  // namespace detail

inline Processing::HealthReport Processing::Health(const Trimesh& mesh) {
  HealthReport report;
  const V nv = mesh.NumVertices();
  const F nf = mesh.NumFaces();
  const H nh = mesh.NumHalfedges();
  report.vertices = nv;
  report.faces = nf;

  // Geometry over the finite positions only; a NaN corner would otherwise poison every sum.
  AlignedBox3d box;
  for (V v = 0; v < nv; ++v) {
    const Vector3d& p = mesh.VPosition(v);
    if (p.allFinite())
      box.extend(p);
    else
      ++report.nonfinite_vertices;
  }
  if (!box.isEmpty()) report.bounding_box = box;
  const Vector3d centre = box.isEmpty() ? Vector3d::Zero() : Vector3d(box.center());

  // Edges: sort the uses by their vertex pair, then read each run.
  std::vector<detail::EdgeUse> uses(nh);
  for (H h = 0; h < nh; ++h) {
    const V a = mesh.HStart(h), b = mesh.HEnd(h);
    uses[h] = {std::min(a, b), std::max(a, b), h};
  }
  std::sort(uses.begin(), uses.end(), [](const detail::EdgeUse& x, const detail::EdgeUse& y) {
    return x.lo != y.lo ? x.lo < y.lo : (x.hi != y.hi ? x.hi < y.hi : x.h < y.h);
  });
  detail::DisjointSets pieces(nf);
  detail::DisjointSets fans(nh);  // corners, named by the halfedge that starts there
  std::vector<H> boundary;
  auto corner_at = [&](H h, V v) { return mesh.HStart(h) == v ? h : mesh.HNext(h); };
  for (std::size_t i = 0; i < uses.size();) {
    PollInterrupt();
    std::size_t j = i;
    std::size_t forward = 0;
    while (j < uses.size() && uses[j].lo == uses[i].lo && uses[j].hi == uses[i].hi) {
      if (mesh.HStart(uses[j].h) == uses[j].lo) ++forward;
      if (j > i) {
        pieces.Unite(mesh.HFace(uses[i].h), mesh.HFace(uses[j].h));
        fans.Unite(corner_at(uses[i].h, uses[i].lo), corner_at(uses[j].h, uses[i].lo));
        fans.Unite(corner_at(uses[i].h, uses[i].hi), corner_at(uses[j].h, uses[i].hi));
      }
      ++j;
    }
    const std::size_t count = j - i;
    const std::size_t backward = count - forward;
    ++report.edges;
    if (count == 1) {
      ++report.boundary_edges;
      boundary.push_back(uses[i].h);
    } else if (count > 2) {
      ++report.nonmanifold_edges;
    }
    // Faces agree on an edge when they run it in opposite directions, as many one way as the other.
    if (count >= 2 && (forward > backward ? forward - backward : backward - forward) > count % 2)
      report.oriented = false;
    i = j;
  }

  for (F f = 0; f < nf; ++f) pieces.Find(f);
  for (F f = 0; f < nf; ++f)
    if (pieces.Find(f) == f) ++report.components;

  // A vertex is manifold when its corners form one fan (joined across the edges at the vertex).
  std::vector<H> fan_of(nv, kInvalidId);
  std::vector<bool> split(nv, false);
  for (H h = 0; h < nh; ++h) {
    const V v = mesh.HStart(h);
    const H root = static_cast<H>(fans.Find(h));
    if (fan_of[v] == kInvalidId)
      fan_of[v] = root;
    else if (fan_of[v] != root)
      split[v] = true;
  }
  report.nonmanifold_vertices = static_cast<std::size_t>(std::count(split.begin(), split.end(), true));

  report.holes = detail::CountBoundaryLoops(mesh, boundary, fans);
  report.closed = nf > 0 && report.boundary_edges == 0;

  // Faces: repeated vertex sets, zero area, area and the signed volume of the enclosed solid.
  std::unordered_set<std::array<double, 3>, detail::TripleHash> seen;
  seen.reserve(nf);
  double signed_volume = 0.0;
  for (F f = 0; f < nf; ++f) {
    PollInterrupt();
    std::array<V, 3> ids = {mesh.HStart(3 * f), mesh.HStart(3 * f + 1), mesh.HStart(3 * f + 2)};
    std::sort(ids.begin(), ids.end());
    if (!seen.insert({double(ids[0]), double(ids[1]), double(ids[2])}).second) ++report.duplicate_faces;
    if (!detail::FaceIsFinite(mesh, f)) continue;
    const Vector3d p0 = mesh.VPosition(mesh.HStart(3 * f)) - centre;
    const Vector3d p1 = mesh.VPosition(mesh.HStart(3 * f + 1)) - centre;
    const Vector3d p2 = mesh.VPosition(mesh.HStart(3 * f + 2)) - centre;
    const Vector3d cross = (p1 - p0).cross(p2 - p0);
    const double longest_sq = std::max({(p1 - p0).squaredNorm(), (p2 - p1).squaredNorm(), (p0 - p2).squaredNorm()});
    // Zero area relative to the face's own size: a sliver of a large face, or corners that coincide.
    if (cross.norm() <= 1e-12 * longest_sq) ++report.degenerate_faces;
    report.area += 0.5 * cross.norm();
    signed_volume += p0.dot(p1.cross(p2)) / 6.0;
  }

  report.euler_characteristic =
      static_cast<long long>(nv) - static_cast<long long>(report.edges) + static_cast<long long>(nf);
  const bool manifold = report.nonmanifold_edges == 0 && report.nonmanifold_vertices == 0;
  if (report.closed && report.oriented && report.nonfinite_vertices == 0) {
    report.volume = std::abs(signed_volume);
    const double diagonal = box.isEmpty() ? 0.0 : box.diagonal().norm();
    const double flat = 1e-12 * diagonal * diagonal * diagonal;
    report.volume_sign = signed_volume > flat ? 1 : (signed_volume < -flat ? -1 : 0);
  }
  if (report.closed && manifold) {
    const long long twice_genus = 2 * static_cast<long long>(report.components) - report.euler_characteristic;
    if (twice_genus >= 0 && twice_genus % 2 == 0) report.genus = twice_genus / 2;
  }

  // The median edge over finite edges (NaN would break the ordering the selection relies on).
  std::vector<double> lengths;
  lengths.reserve(nh);
  for (H h = 0; h < nh; ++h) {
    const double length = mesh.HLength(h);
    if (std::isfinite(length)) lengths.push_back(length);
  }
  double median = 0.0;
  if (!lengths.empty()) {
    std::nth_element(lengths.begin(), lengths.begin() + lengths.size() / 2, lengths.end());
    median = lengths[lengths.size() / 2];
  }
  report.self_intersecting_pairs = detail::CountSelfIntersectingPairs(mesh, centre, median);
  report.printable = report.closed && manifold && report.self_intersecting_pairs == 0 &&
                     report.nonfinite_vertices == 0;
  return report;
}

}  // namespace OB
