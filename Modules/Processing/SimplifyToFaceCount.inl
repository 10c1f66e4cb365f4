#pragma once
// Quadric simplification to a face budget: the quadrics, target positions and screening of Simplify,
// cheapest acceptable edge first, in passes over a flat copy of the mesh. Each pass prices every edge,
// sorts the prices and collapses in that order; an edge next to a collapse of the same pass is priced
// again and waits for the next pass when its price rose, so the order stays that of a global queue
// wherever collapses do not touch each other.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Modules/Processing/detail/CollapsePasses.inl"

namespace OB {

inline std::string Processing::SimplifyToFaceCount(Trimesh& mesh, size_t target_face_count, bool preserve_boundaries,
                                                   const std::map<std::string, double>& attribute_weights) {
  detail::RequireFinitePositions(mesh);
  if (attribute_weights.empty() && mesh.NumFaces() <= target_face_count) return {};
  detail::CollapsePassMesh work(mesh);
  if (mesh.HasAnyAttributes() || !attribute_weights.empty()) work.Carry(mesh);
  // A unit of attribute change costs as much as moving a vertex a median edge length off its planes.
  if (!attribute_weights.empty()) {
    const double scale = mesh.NumFaces() > 0 ? mesh.MedianEdgeLength() : 1.0;
    work.Weigh(attribute_weights, scale * scale);
  }
  if (mesh.NumFaces() <= target_face_count) return {};
  const bool weighs = work.Weighs();

  // Cost and target of collapsing v1-v2, as Simplify computes them but with the border planes in the
  // quadrics of boundary vertices (so that an open sheet keeps its outline) and the cheapest of ends and
  // midpoint for an edge between two of them; nothing for an edge that touches a preserved boundary or
  // whose cost is not a number. A vertex on a texture seam stays on its seam like a border vertex on
  // its border, so that no corner value is stretched across a chart it does not belong to.
  auto collapse_cost = [&](V v1, V v2) -> std::optional<std::pair<double, Vector3d>> {
    work.RefreshIfDirty(v1);
    work.RefreshIfDirty(v2);
    const bool boundary1 = work.Boundary(v1);
    const bool boundary2 = work.Boundary(v2);
    if (preserve_boundaries && (boundary1 || boundary2)) return std::nullopt;
    const auto& q1 = work.VertexQuadric(v1);
    const auto& q2 = work.VertexQuadric(v2);
    detail::CollapsePassMesh::Quadric q;
    for (std::size_t i = 0; i < q.size(); ++i) q[i] = q1[i] + q2[i];
    const Vector3d& p1 = work.Position(v1);
    const Vector3d& p2 = work.Position(v2);
    const bool seam1 = work.Seam(v1), seam2 = work.Seam(v2);
    std::pair<double, Vector3d> priced;
    if (!seam1 && !seam2) {
      priced = detail::CollapsePassMesh::Price(q, p1, p2, boundary1, boundary2);
    } else {
      const bool fixed1 = boundary1 || seam1, fixed2 = boundary2 || seam2;
      if (!fixed1 || !fixed2) {
        priced = detail::CollapsePassMesh::Price(q, p1, p2, fixed1, fixed2);
      } else if (seam1 && seam2 && work.SeamEdge(v1, v2)) {
        priced = detail::CollapsePassMesh::CheapestOnEdge(q, p1, p2);
      } else if (seam1 && seam2) {
        return std::nullopt;  // an edge across a chart between two seams: either end would stretch the other chart
      } else {
        // A seam end and a border end: the seam end stays (a border vertex off every seam has one chart).
        const Vector3d& stay = seam1 ? p1 : p2;
        priced = {detail::CollapsePassMesh::Evaluate(q, stay), stay};
      }
    }
    if (weighs) priced.first += work.AttributeCost(v1, v2, priced.second);
    if (!std::isfinite(priced.first) || !priced.second.allFinite()) return std::nullopt;
    return priced;
  };

  struct Candidate {
    double cost;
    Vector3d target;
    V a, b;
  };
  std::vector<Candidate> candidates;
  std::vector<Candidate> sorted;
  std::vector<std::uint32_t> order;
  std::vector<std::uint32_t> keys;
  std::vector<std::uint32_t> scratch_order;
  std::vector<std::uint32_t> scratch_keys;

  // Sorts the candidates by cost, ties in the order they were listed: three stable counting passes
  // over the bits of the single-precision cost, which order like the costs for costs of either sign.
  auto sort_candidates = [&] {
    const std::size_t n = candidates.size();
    keys.resize(n);
    order.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const float cost = static_cast<float>(candidates[i].cost);
      std::uint32_t bits;
      std::memcpy(&bits, &cost, sizeof bits);
      keys[i] = (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
      order[i] = static_cast<std::uint32_t>(i);
    }
    scratch_keys.resize(n);
    scratch_order.resize(n);
    for (const int shift : {0, 11, 22}) {
      std::array<std::uint32_t, 2048> count{};
      for (const std::uint32_t key : keys) ++count[(key >> shift) & 2047u];
      std::uint32_t sum = 0;
      for (std::uint32_t& c : count) sum += std::exchange(c, sum);
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t slot = count[(keys[i] >> shift) & 2047u]++;
        scratch_keys[slot] = keys[i];
        scratch_order[slot] = order[i];
      }
      keys.swap(scratch_keys);
      order.swap(scratch_order);
    }
  };

  std::size_t refused = 0;
  std::vector<Candidate> carried;
  while (work.NumFaces() > target_face_count) {
    // Edges whose ends the last pass left alone keep their price and their order.
    carried.clear();
    for (const Candidate& candidate : sorted)
      if (work.Alive(candidate.a) && work.Alive(candidate.b) && !work.Changed(candidate.a) &&
          !work.Changed(candidate.b))
        carried.push_back(candidate);
    work.StartPass();
    // Every other edge at a changed vertex, once: from its smaller end, or from the end whose halfedge
    // along it has no opposite.
    candidates.clear();
    for (V v = 0; v < work.NumVertices(); ++v) {
      if (!work.Alive(v) || !work.Changed(v)) continue;
      work.ForCorners(v, [&](std::uint32_t c) {
        const V w = work.Next(c);
        if (v < w || work.Unpaired(v, c))
          if (const auto cost = collapse_cost(v, w)) candidates.push_back({cost->first, cost->second, v, w});
        const V u = work.Prev(c);
        if (!work.Changed(u) && (u < v || work.UnpairedInto(v, c)))
          if (const auto cost = collapse_cost(u, v)) candidates.push_back({cost->first, cost->second, u, v});
      });
    }
    work.ClearChanged();
    sort_candidates();
    sorted.resize(carried.size() + order.size());
    {
      auto fresh = order.begin();
      auto old = carried.begin();
      for (Candidate& out : sorted) {
        if (fresh != order.end() && (old == carried.end() || candidates[*fresh].cost < old->cost))
          out = candidates[*fresh++];
        else
          out = *old++;
      }
    }

    // A pass stops after a share of the collapses still needed (each takes about two faces): the later
    // a collapse comes in a pass, the likelier a cheaper edge waits behind a changed neighbourhood.
    std::size_t collapsed = 0;
    constexpr double kShareOfNeed = 0.25;
    constexpr double kShareOfFaces = 0.04;
    const std::size_t budget =
        std::max(static_cast<std::size_t>(kShareOfNeed * static_cast<double>(work.NumFaces() - target_face_count) / 2),
                 static_cast<std::size_t>(kShareOfFaces * static_cast<double>(work.NumFaces())) + 1);
    // Candidates come in cost order, scattered over the mesh: their data is asked for ahead.
    constexpr std::size_t kFar = 16, kNear = 8;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      const Candidate& candidate = sorted[i];
      if (work.NumFaces() <= target_face_count || collapsed >= budget) break;
      if (i + kFar < sorted.size()) {
        work.PrefetchFar(sorted[i + kFar].a);
        work.PrefetchFar(sorted[i + kFar].b);
      }
      if (i + kNear < sorted.size()) {
        work.PrefetchNear(sorted[i + kNear].a);
        work.PrefetchNear(sorted[i + kNear].b);
      }
      const V v1 = candidate.a, v2 = candidate.b;
      if (!work.Alive(v1) || !work.Alive(v2) || work.Locked(v1) || work.Locked(v2)) continue;
      Vector3d target = candidate.target;
      if (work.Changed(v1) || work.Changed(v2)) {
        // A collapse nearby changed its quadrics: it keeps its place only if it got no dearer.
        const auto fresh = collapse_cost(v1, v2);
        if (!fresh || fresh->first > candidate.cost) continue;
        target = fresh->second;
      }
      PollInterrupt();  // between whole collapses
      if (!work.FacesKeepFacing(v2, v1, target) || !work.FacesKeepFacing(v1, v2, target) ||
          !work.TopologyAllows(v1, v2) || !work.LeavesAFace(v1, v2)) {
        ++refused;  // comes back in the next pass, when something around it may have changed
        continue;
      }
      work.Collapse(v1, v2, target);
      ++collapsed;
    }
    if (collapsed == 0) break;
  }

  const std::size_t reached = work.NumFaces();
  std::vector<V> corners = work.TakeCorners();
  if (work.Carries()) {
    // The rebuilt mesh drops the vertices no face uses and keeps the others in order.
    std::vector<char> used(work.NumVertices(), 0);
    for (const V v : corners) used[v] = 1;
    std::vector<V> vertex_of;
    for (V v = 0; v < work.NumVertices(); ++v)
      if (used[v] != 0) vertex_of.push_back(v);
    const std::vector<F> face_of = work.TakeOrigins();
    Trimesh simplified(work.TakePositions(), std::move(corners));
    simplified.GatherAttributesFrom(mesh, vertex_of, face_of);
    mesh = std::move(simplified);
  } else {
    mesh = Trimesh(work.TakePositions(), std::move(corners));
  }
  if (reached <= target_face_count) return {};
  return "Stopped at " + std::to_string(mesh.NumFaces()) +
         " faces: every remaining edge collapse would turn over or flatten a face, pinch the surface, "
         "double a face or remove the last faces of a piece" +
         (preserve_boundaries ? ", or move a preserved boundary" : "") + " (" + std::to_string(refused) +
         " collapses refused).";
}

}  // namespace OB
