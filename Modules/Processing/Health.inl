#pragma once
// The health report: counts a slicer cares about (boundary, holes, pieces, non-manifold places,
// orientation, degenerate and repeated faces, crossing faces) and the measures of a closed solid.
// Edges are unordered vertex pairs, counted by the faces that use them, so an edge that two faces run
// the same way is one manifold but misoriented edge rather than two boundary edges.

#include <algorithm>
#include <cmath>
#include <memory>
#include <tuple>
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

namespace detail::health {

// The box of the finite positions; the others are counted. Geometry is measured over the finite
// positions only: a NaN corner would otherwise poison every sum.
inline AlignedBox3d FiniteBox(const Trimesh& mesh, Processing::HealthReport& report) {
  AlignedBox3d box;
  for (V v = 0; v < mesh.NumVertices(); ++v) {
    const Vector3d& p = mesh.VPosition(v);
    if (p.allFinite())
      box.extend(p);
    else
      ++report.nonfinite_vertices;
  }
  if (!box.isEmpty()) report.bounding_box = box;
  return box;
}

// What the edge pass leaves for the later ones: faces joined into pieces across shared edges, corners
// joined into fans (named by the halfedge that starts there), and one halfedge per boundary edge.
struct EdgeJoins {
  DisjointSets pieces, fans;
  std::vector<H> boundary;
};

// Edges, boundary, non-manifold edges and orientation: sort the uses by their vertex pair, then read
// each run.
inline EdgeJoins CountEdges(const Trimesh& mesh, Processing::HealthReport& report) {
  EdgeJoins joins{DisjointSets(mesh.NumFaces()), DisjointSets(mesh.NumHalfedges()), {}};
  const std::vector<EdgeUse> uses = SortedEdgeUses(mesh);
  auto corner_at = [&](H h, V v) { return mesh.HStart(h) == v ? h : mesh.HNext(h); };
  for (std::size_t i = 0; i < uses.size();) {
    PollInterrupt();
    std::size_t j = i;
    std::size_t forward = 0;
    while (j < uses.size() && uses[j].lo == uses[i].lo && uses[j].hi == uses[i].hi) {
      if (mesh.HStart(uses[j].h) == uses[j].lo) ++forward;
      if (j > i) {
        joins.pieces.Unite(mesh.HFace(uses[i].h), mesh.HFace(uses[j].h));
        joins.fans.Unite(corner_at(uses[i].h, uses[i].lo), corner_at(uses[j].h, uses[i].lo));
        joins.fans.Unite(corner_at(uses[i].h, uses[i].hi), corner_at(uses[j].h, uses[i].hi));
      }
      ++j;
    }
    const std::size_t count = j - i;
    const std::size_t backward = count - forward;
    ++report.edges;
    if (count == 1) {
      ++report.boundary_edges;
      joins.boundary.push_back(uses[i].h);
    } else if (count > 2) {
      ++report.nonmanifold_edges;
    }
    // Faces agree on an edge when they run it in opposite directions, as many one way as the other.
    if (count >= 2 && (forward > backward ? forward - backward : backward - forward) > count % 2)
      report.oriented = false;
    i = j;
  }
  return joins;
}

// A vertex is manifold when its corners form one fan (joined across the edges at the vertex).
inline std::size_t CountNonmanifoldVertices(const Trimesh& mesh, DisjointSets& fans) {
  std::vector<H> fan_of(mesh.NumVertices(), kInvalidId);
  std::vector<bool> split(mesh.NumVertices(), false);
  for (H h = 0; h < mesh.NumHalfedges(); ++h) {
    const V v = mesh.HStart(h);
    const H root = static_cast<H>(fans.Find(h));
    if (fan_of[v] == kInvalidId)
      fan_of[v] = root;
    else if (fan_of[v] != root)
      split[v] = true;
  }
  return static_cast<std::size_t>(std::count(split.begin(), split.end(), true));
}

// Faces are measured on positions centred and scaled by a power of two to unit size, so that products
// of coordinates neither underflow (every face degenerate at 1e-200) nor overflow (at 1e200); the
// scaling is exact, and the sums are scaled back once at the end.
struct Frame {
  Vector3d centre = Vector3d::Zero();
  int exponent = 0;
  double scale = 1.0;  // 2^-exponent
};

inline Frame FrameOf(const AlignedBox3d& box) {
  Frame frame;
  if (box.isEmpty()) return frame;
  frame.centre = box.center();
  const double half =
      std::max((box.max() - frame.centre).cwiseAbs().maxCoeff(), (box.min() - frame.centre).cwiseAbs().maxCoeff());
  if (half > 0.0 && std::isfinite(half)) std::frexp(half, &frame.exponent);
  frame.scale = std::ldexp(1.0, -frame.exponent);
  return frame;
}

inline std::array<Vector3d, 3> CornersInFrame(const Trimesh& mesh, F f, const Frame& frame) {
  return {(mesh.VPosition(mesh.HStart(3 * f)) - frame.centre) * frame.scale,
          (mesh.VPosition(mesh.HStart(3 * f + 1)) - frame.centre) * frame.scale,
          (mesh.VPosition(mesh.HStart(3 * f + 2)) - frame.centre) * frame.scale};
}

// The solid's share of face f: the signed volume of the tetrahedron from the frame's centre.
inline double VolumeTerm(const std::array<Vector3d, 3>& p) { return p[0].dot(p[1].cross(p[2])) / 6.0; }

// +1 for a solid wound outward, -1 inside out, 0 flat: the volume against the box of its surface.
inline int VolumeSign(double signed_volume, const AlignedBox3d& box, const Frame& frame) {
  const double diagonal =
      box.isEmpty() ? 0.0
                    : ((box.max() - frame.centre) * frame.scale - (box.min() - frame.centre) * frame.scale).norm();
  const double flat = 1e-12 * diagonal * diagonal * diagonal;
  return signed_volume > flat ? 1 : (signed_volume < -flat ? -1 : 0);
}

// Faces: repeated vertex sets, zero area, the area, and the volume of the solid when the surface
// closes one.
inline void MeasureFaces(const Trimesh& mesh, const AlignedBox3d& box, Processing::HealthReport& report) {
  const F nf = mesh.NumFaces();
  const Frame frame = FrameOf(box);
  // Every face's vertex set, sorted: repeats stand side by side once the list is sorted too.
  std::vector<std::array<V, 3>> vertex_sets(nf);
  double area = 0.0;
  double signed_volume = 0.0;
  for (F f = 0; f < nf; ++f) {
    PollInterrupt();
    std::array<V, 3> ids = {mesh.HStart(3 * f), mesh.HStart(3 * f + 1), mesh.HStart(3 * f + 2)};
    std::sort(ids.begin(), ids.end());
    vertex_sets[f] = ids;
    if (!FaceIsFinite(mesh, f)) continue;
    const std::array<Vector3d, 3> p = CornersInFrame(mesh, f, frame);
    const Vector3d &p0 = p[0], &p1 = p[1], &p2 = p[2];
    const Vector3d cross = (p1 - p0).cross(p2 - p0);
    const double longest_sq = std::max({(p1 - p0).squaredNorm(), (p2 - p1).squaredNorm(), (p0 - p2).squaredNorm()});
    // Zero area relative to the face's own size: a sliver of a large face, or corners that coincide.
    if (cross.norm() <= 1e-12 * longest_sq) ++report.degenerate_faces;
    area += 0.5 * cross.norm();
    signed_volume += VolumeTerm(p);
  }
  std::sort(vertex_sets.begin(), vertex_sets.end());
  for (std::size_t i = 1; i < vertex_sets.size(); ++i) report.duplicate_faces += vertex_sets[i] == vertex_sets[i - 1];
  report.area = std::ldexp(area, 2 * frame.exponent);
  if (report.closed && report.oriented && report.nonfinite_vertices == 0) {
    report.volume = std::ldexp(std::abs(signed_volume), 3 * frame.exponent);
    report.volume_sign = VolumeSign(signed_volume, box, frame);
  }
}

}  // namespace detail::health

namespace detail::health {

// Everything of the health report but the crossing faces (and so the verdict). body, when given,
// receives the body of every face as BodyOfFaces numbers them (pieces joined across shared edges,
// numbered in the order of their lowest face).
inline Processing::HealthReport ApartFromCrossings(const Trimesh& mesh, std::vector<std::uint32_t>* body = nullptr) {
  Processing::HealthReport report;
  const V nv = mesh.NumVertices();
  const F nf = mesh.NumFaces();
  report.vertices = nv;
  report.faces = nf;
  const AlignedBox3d box = FiniteBox(mesh, report);

  EdgeJoins joins = CountEdges(mesh, report);
  for (F f = 0; f < nf; ++f) joins.pieces.Find(f);
  for (F f = 0; f < nf; ++f)
    if (joins.pieces.Find(f) == f) ++report.components;
  if (body) {
    body->assign(nf, 0);
    std::vector<std::uint32_t> number(nf, kInvalidId);
    std::uint32_t count = 0;
    for (F f = 0; f < nf; ++f) {
      std::uint32_t& n = number[joins.pieces.Find(f)];
      if (n == kInvalidId) n = count++;
      (*body)[f] = n;
    }
  }
  report.nonmanifold_vertices = CountNonmanifoldVertices(mesh, joins.fans);
  report.holes = CountBoundaryLoops(mesh, joins.boundary, joins.fans);
  report.closed = nf > 0 && report.boundary_edges == 0;

  MeasureFaces(mesh, box, report);
  report.euler_characteristic =
      static_cast<long long>(nv) - static_cast<long long>(report.edges) + static_cast<long long>(nf);
  const bool manifold = report.nonmanifold_edges == 0 && report.nonmanifold_vertices == 0;
  if (report.closed && manifold) {
    const long long twice_genus = 2 * static_cast<long long>(report.components) - report.euler_characteristic;
    if (twice_genus >= 0 && twice_genus % 2 == 0) report.genus = twice_genus / 2;
  }
  return report;
}

// Completes the report with the count of crossing pairs and gives the verdict.
inline void SetCrossings(Processing::HealthReport& report, std::size_t pairs, bool more) {
  report.self_intersecting_pairs = pairs;
  report.more_self_intersecting_pairs = more;
  // A slicer reads the winding to tell solid from empty: an inconsistent or inside-out mesh prints wrong.
  const bool manifold = report.nonmanifold_edges == 0 && report.nonmanifold_vertices == 0;
  report.printable = report.closed && manifold && report.oriented && report.volume_sign > 0 &&
                     report.self_intersecting_pairs == 0 && report.nonfinite_vertices == 0;
}

}  // namespace detail::health

inline Processing::HealthReport Processing::Health(const Trimesh& mesh, std::size_t max_pairs) {
  HealthReport report = detail::health::ApartFromCrossings(mesh);
  // Crossing faces by the one definition RemoveSelfIntersections removes by: zero pairs here exactly
  // when it would remove nothing.
  const auto [pairs, more] = detail::CountFacePairsMeeting(mesh, 1e-8, detail::SearchThreads(mesh), max_pairs);
  detail::health::SetCrossings(report, pairs, more);
  return report;
}

}  // namespace OB
