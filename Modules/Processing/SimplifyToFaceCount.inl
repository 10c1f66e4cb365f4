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

namespace detail {

// The passes over a flat copy of the mesh: list the edges to price (those next to the last pass's
// collapses; the others keep their price and place), rank them by cost, collapse in that order.
class FaceCountPasses {
public:
  FaceCountPasses(CollapsePassMesh& work, bool preserve_boundaries)
      : work_(work), preserveBoundaries_(preserve_boundaries), weighs_(work.Weighs()) {}

  // Runs passes until the mesh has at most target faces or a pass collapses nothing.
  void Run(std::size_t target) {
    while (work_.NumFaces() > target) {
      ListCandidates();
      RankCandidates();
      if (CollapseInOrder(target) == 0) return;
    }
  }
  // Collapses refused by the flip, link and last-face tests.
  std::size_t Refused() const { return refused_; }

private:
  // The target is not kept: an edge whose ends nothing changed since it was priced gets the same
  // price and target again, and only the few that reach the tests need it.
  struct Candidate {
    double cost;
    V a, b;
  };

  // Cost and target of collapsing v1-v2, as Simplify computes them but with the border planes in the
  // quadrics of boundary vertices (so that an open sheet keeps its outline) and the cheapest of ends and
  // midpoint for an edge between two of them; nothing for an edge that touches a preserved boundary or
  // whose cost is not a number. A vertex on a texture seam stays on its seam like a border vertex on
  // its border, so that no corner value is stretched across a chart it does not belong to.
  std::optional<std::pair<double, Vector3d>> Price(V v1, V v2) {
    work_.RefreshIfDirty(v1);
    work_.RefreshIfDirty(v2);
    const bool boundary1 = work_.Boundary(v1);
    const bool boundary2 = work_.Boundary(v2);
    if (preserveBoundaries_ && (boundary1 || boundary2)) return std::nullopt;
    const auto& q1 = work_.VertexQuadric(v1);
    const auto& q2 = work_.VertexQuadric(v2);
    detail::CollapsePassMesh::Quadric q;
    for (std::size_t i = 0; i < q.size(); ++i) q[i] = q1[i] + q2[i];
    const Vector3d& p1 = work_.Position(v1);
    const Vector3d& p2 = work_.Position(v2);
    const bool seam1 = work_.Seam(v1), seam2 = work_.Seam(v2);
    std::pair<double, Vector3d> priced;
    if (!seam1 && !seam2) {
      priced = work_.Price(q, v1, v2, boundary1, boundary2);
    } else {
      const bool fixed1 = boundary1 || seam1, fixed2 = boundary2 || seam2;
      if (!fixed1 || !fixed2) {
        priced = work_.Price(q, v1, v2, fixed1, fixed2);
      } else if (seam1 && seam2 && work_.SeamEdge(v1, v2)) {
        // Along a seam both charts take the values interpolated at the same point of the edge, so the
        // merged vertex may go where the quadric puts it, as inside a chart. Where three charts meet,
        // some corners lie in faces off the edge, and on a border the outline must hold: such an edge
        // keeps to its segment.
        const bool pinned = boundary1 || boundary2 || work_.Junction(v1) || work_.Junction(v2);
        priced = pinned ? detail::CollapsePassMesh::CheapestOnSegment(q, p1, p2) : work_.Price(q, v1, v2, false, false);
      } else if (seam1 && seam2) {
        return std::nullopt;  // an edge across a chart between two seams: either end would stretch the other chart
      } else {
        // A seam end and a border end: the seam end stays (a border vertex off every seam has one chart).
        const Vector3d& stay = seam1 ? p1 : p2;
        priced = {detail::CollapsePassMesh::Evaluate(q, stay), stay};
      }
    }
    if (weighs_) priced.first += work_.AttributeCost(v1, v2, priced.second);
    if (!std::isfinite(priced.first) || !priced.second.allFinite()) return std::nullopt;
    return priced;
  }

  // Keeps the ranked edges whose ends the last pass left alone and prices every other edge at a
  // changed vertex, once: from its smaller end, or from the end whose halfedge along it has no opposite.
  void ListCandidates() {
    carried_.clear();
    for (const Candidate& candidate : sorted_)
      if (work_.Alive(candidate.a) && work_.Alive(candidate.b) && !work_.Changed(candidate.a) &&
          !work_.Changed(candidate.b))
        carried_.push_back(candidate);
    work_.StartPass();
    candidates_.clear();
    for (V v = 0; v < work_.NumVertices(); ++v) {
      if (!work_.Alive(v) || !work_.Changed(v)) continue;
      work_.ForCorners(v, [&](std::uint32_t c) {
        const V w = work_.Next(c);
        if (v < w || work_.Unpaired(v, c))
          if (const auto cost = Price(v, w)) candidates_.push_back({cost->first, v, w});
        const V u = work_.Prev(c);
        if (!work_.Changed(u) && (u < v || work_.UnpairedInto(v, c)))
          if (const auto cost = Price(u, v)) candidates_.push_back({cost->first, u, v});
      });
    }
    work_.ClearChanged();
  }

  // Sorts the new candidates by cost, ties in the order they were listed (three stable counting passes
  // over the bits of the single-precision cost, which order like the costs for costs of either sign),
  // and merges them with the carried ones.
  void RankCandidates() {
    const std::size_t n = candidates_.size();
    keys_.resize(n);
    order_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const float cost = static_cast<float>(candidates_[i].cost);
      std::uint32_t bits;
      std::memcpy(&bits, &cost, sizeof bits);
      keys_[i] = (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
      order_[i] = static_cast<std::uint32_t>(i);
    }
    scratchKeys_.resize(n);
    scratchOrder_.resize(n);
    for (const int shift : {0, 11, 22}) {
      std::array<std::uint32_t, 2048> count{};
      for (const std::uint32_t key : keys_) ++count[(key >> shift) & 2047u];
      std::uint32_t sum = 0;
      for (std::uint32_t& c : count) sum += std::exchange(c, sum);
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t slot = count[(keys_[i] >> shift) & 2047u]++;
        scratchKeys_[slot] = keys_[i];
        scratchOrder_[slot] = order_[i];
      }
      keys_.swap(scratchKeys_);
      order_.swap(scratchOrder_);
    }
    sorted_.resize(carried_.size() + order_.size());
    auto fresh = order_.begin();
    auto old = carried_.begin();
    for (Candidate& out : sorted_) {
      if (fresh != order_.end() && (old == carried_.end() || candidates_[*fresh].cost < old->cost))
        out = candidates_[*fresh++];
      else
        out = *old++;
    }
  }

  // Collapses the ranked edges that still pass the tests; returns how many went. A pass stops after a
  // share of the collapses still needed (each takes about two faces): the later a collapse comes in a
  // pass, the likelier a cheaper edge waits behind a changed neighbourhood.
  std::size_t CollapseInOrder(std::size_t target) {
    std::size_t collapsed = 0;
    constexpr double kShareOfNeed = 0.25;
    constexpr double kShareOfFaces = 0.04;
    const std::size_t budget =
        std::max(static_cast<std::size_t>(kShareOfNeed * static_cast<double>(work_.NumFaces() - target) / 2),
                 static_cast<std::size_t>(kShareOfFaces * static_cast<double>(work_.NumFaces())) + 1);
    // Candidates come in cost order, scattered over the mesh: their data is asked for ahead.
    constexpr std::size_t kFar = 16, kNear = 8;
    for (std::size_t i = 0; i < sorted_.size(); ++i) {
      const Candidate& candidate = sorted_[i];
      if (work_.NumFaces() <= target || collapsed >= budget) break;
      if (i + kFar < sorted_.size()) {
        work_.PrefetchFar(sorted_[i + kFar].a);
        work_.PrefetchFar(sorted_[i + kFar].b);
      }
      if (i + kNear < sorted_.size()) {
        work_.PrefetchNear(sorted_[i + kNear].a);
        work_.PrefetchNear(sorted_[i + kNear].b);
      }
      const V v1 = candidate.a, v2 = candidate.b;
      if (!work_.Alive(v1) || !work_.Alive(v2) || work_.Locked(v1) || work_.Locked(v2)) continue;
      const auto fresh = Price(v1, v2);
      // A collapse nearby changed its quadrics: it keeps its place only if it got no dearer.
      if (!fresh || ((work_.Changed(v1) || work_.Changed(v2)) && fresh->first > candidate.cost)) continue;
      const Vector3d& target_position = fresh->second;
      PollInterrupt();  // between whole collapses
      if (!work_.FacesKeepFacing(v2, v1, target_position) || !work_.FacesKeepFacing(v1, v2, target_position) ||
          !work_.TopologyAllows(v1, v2) || !work_.LeavesAFace(v1, v2)) {
        ++refused_;  // comes back in the next pass, when something around it may have changed
        continue;
      }
      work_.Collapse(v1, v2, target_position);
      ++collapsed;
    }
    return collapsed;
  }

  CollapsePassMesh& work_;
  bool preserveBoundaries_, weighs_;
  std::size_t refused_ = 0;
  std::vector<Candidate> candidates_, carried_, sorted_;
  std::vector<std::uint32_t> order_, keys_, scratchOrder_, scratchKeys_;
};

// The mesh rebuilt from the passes' copy; attributes, when carried, follow their vertices and faces.
inline void RebuildFromPasses(Trimesh& mesh, CollapsePassMesh& work) {
  std::vector<V> corners = work.TakeCorners();
  if (!work.Carries()) {
    mesh = Trimesh(work.TakePositions(), std::move(corners));
    return;
  }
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
}

}  // namespace detail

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
  detail::FaceCountPasses passes(work, preserve_boundaries);
  passes.Run(target_face_count);
  const std::size_t reached = work.NumFaces();
  detail::RebuildFromPasses(mesh, work);
  if (reached <= target_face_count) return {};
  return "Stopped at " + std::to_string(mesh.NumFaces()) +
         " faces: every remaining edge collapse would turn over or flatten a face, pinch the surface, "
         "double a face or remove the last faces of a piece" +
         (preserve_boundaries ? ", or move a preserved boundary" : "") + " (" + std::to_string(passes.Refused()) +
         " collapses refused).";
}

}  // namespace OB
