#pragma once
// The health report: counts a slicer cares about (boundary, holes, pieces, non-manifold places,
// orientation, degenerate and repeated faces, crossing faces) and the measures of a closed solid.
// Edges are unordered vertex pairs, counted by the faces that use them, so an edge that two faces run
// the same way is one manifold but misoriented edge rather than two boundary edges.

#include <algorithm>
#include <cmath>
#include <memory>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "Core/detail/DisjointSets.h"
#include "Core/detail/Interrupt.h"

namespace OB {

namespace detail {

// Whether every finite corner test passes; faces with a non-finite corner take no part in geometry.
inline bool FaceIsFinite(const Trimesh& mesh, F f) {
  for (H h = 3 * f; h < 3 * f + 3; ++h)
    if (!mesh.VPosition(mesh.HStart(h)).allFinite()) return false;
  return true;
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

inline Processing::HealthReport Processing::Health(const Trimesh& mesh, std::size_t max_pairs) {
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
  const std::vector<detail::EdgeUse> uses = detail::SortedEdgeUses(mesh);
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
  std::unordered_set<std::array<V, 3>, detail::PositionKeyHash> seen;
  seen.reserve(nf);
  // Measured on positions centred and scaled by a power of two to unit size, so that products of
  // coordinates neither underflow (every face degenerate at 1e-200) nor overflow (at 1e200); the
  // scaling is exact, and the sums are scaled back once at the end.
  int exponent = 0;
  if (!box.isEmpty()) {
    const double half =
        std::max((box.max() - centre).cwiseAbs().maxCoeff(), (box.min() - centre).cwiseAbs().maxCoeff());
    if (half > 0.0 && std::isfinite(half)) std::frexp(half, &exponent);
  }
  const double frame = std::ldexp(1.0, -exponent);
  double area = 0.0;
  double signed_volume = 0.0;
  for (F f = 0; f < nf; ++f) {
    PollInterrupt();
    std::array<V, 3> ids = {mesh.HStart(3 * f), mesh.HStart(3 * f + 1), mesh.HStart(3 * f + 2)};
    std::sort(ids.begin(), ids.end());
    if (!seen.insert(ids).second) ++report.duplicate_faces;
    if (!detail::FaceIsFinite(mesh, f)) continue;
    const Vector3d p0 = (mesh.VPosition(mesh.HStart(3 * f)) - centre) * frame;
    const Vector3d p1 = (mesh.VPosition(mesh.HStart(3 * f + 1)) - centre) * frame;
    const Vector3d p2 = (mesh.VPosition(mesh.HStart(3 * f + 2)) - centre) * frame;
    const Vector3d cross = (p1 - p0).cross(p2 - p0);
    const double longest_sq = std::max({(p1 - p0).squaredNorm(), (p2 - p1).squaredNorm(), (p0 - p2).squaredNorm()});
    // Zero area relative to the face's own size: a sliver of a large face, or corners that coincide.
    if (cross.norm() <= 1e-12 * longest_sq) ++report.degenerate_faces;
    area += 0.5 * cross.norm();
    signed_volume += p0.dot(p1.cross(p2)) / 6.0;
  }
  report.area = std::ldexp(area, 2 * exponent);

  report.euler_characteristic =
      static_cast<long long>(nv) - static_cast<long long>(report.edges) + static_cast<long long>(nf);
  const bool manifold = report.nonmanifold_edges == 0 && report.nonmanifold_vertices == 0;
  if (report.closed && report.oriented && report.nonfinite_vertices == 0) {
    report.volume = std::ldexp(std::abs(signed_volume), 3 * exponent);
    const double diagonal = box.isEmpty() ? 0.0 : ((box.max() - centre) * frame - (box.min() - centre) * frame).norm();
    const double flat = 1e-12 * diagonal * diagonal * diagonal;
    report.volume_sign = signed_volume > flat ? 1 : (signed_volume < -flat ? -1 : 0);
  }
  if (report.closed && manifold) {
    const long long twice_genus = 2 * static_cast<long long>(report.components) - report.euler_characteristic;
    if (twice_genus >= 0 && twice_genus % 2 == 0) report.genus = twice_genus / 2;
  }

  // Crossing faces by the one definition RemoveSelfIntersections removes by: zero pairs here exactly
  // when it would remove nothing.
  std::tie(report.self_intersecting_pairs, report.more_self_intersecting_pairs) =
      detail::CountFacePairsMeeting(mesh, 1e-8, detail::SearchThreads(mesh), max_pairs);
  // A slicer reads the winding to tell solid from empty: an inconsistent or inside-out mesh prints wrong.
  report.printable = report.closed && manifold && report.oriented && report.volume_sign > 0 &&
                     report.self_intersecting_pairs == 0 && report.nonfinite_vertices == 0;
  return report;
}

}  // namespace OB
