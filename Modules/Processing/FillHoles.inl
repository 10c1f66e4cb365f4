#pragma once
// Hole filling by ear clipping over each boundary loop's own vertices. The ear cut next is the loop
// corner around which the existing faces already cover the most angle, i.e. where the remaining
// opening of the hole is narrowest. A loop that passes twice through a vertex (a hole pinched there)
// is cut into simple loops at that vertex when clipping it whole would need an ear with a repeated
// corner; a hole is closed completely or not touched at all.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <queue>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace OB {

namespace detail {

// Angle between two edge vectors leaving one vertex; a zero-length edge counts as a right angle.
inline double HoleCornerAngle(const Vector3d& u, const Vector3d& w) {
  return std::acos(std::clamp(u.normalized().dot(w.normalized()), -1.0, 1.0));
}

// The ears that close one boundary loop, in cutting order, each as the corners handed to AddFace;
// nothing when an ear would repeat a vertex. Only positions and the faces already around the loop are
// read, so the plan is the same as clipping while adding: the angle an added ear contributes at a
// corner is computed from the same position differences its halfedges would give.
inline std::optional<std::vector<std::array<V, 3>>> PlanEars(const Trimesh& mesh, const std::vector<H>& polygon) {
  const size_t n = polygon.size();
  std::vector<std::array<V, 3>> ears;
  if (n < 3) return ears;

  using Entry = std::pair<size_t, double>;  // (loop position, accumulated angle when pushed)
  const auto cmp = [](const Entry& a, const Entry& b) { return kNanLastLess(a.second, b.second); };
  std::vector<double> sum_angle(n, 0.0);
  std::vector<Entry> heap_storage;
  heap_storage.reserve(3 * n);
  std::priority_queue<Entry, std::vector<Entry>, decltype(cmp)> q(cmp, std::move(heap_storage));
  for (size_t i = 0; i < n; ++i) {
    for (H h : mesh.HConnectionsAroundStart(polygon[i])) {
      sum_angle[i] += HoleCornerAngle(mesh.HGeometry(h), -mesh.HGeometry(mesh.HPrev(h)));
    }
    q.emplace(i, sum_angle[i]);
  }

  // The positions not yet clipped, as a cyclic list in position order: the neighbours of a position
  // are the nearest unclipped positions before and after it, wrapping around the loop's ends.
  std::vector<size_t> prev(n);
  std::vector<size_t> next(n);
  std::vector<char> clipped(n, 0);
  for (size_t i = 0; i < n; ++i) {
    prev[i] = (i + n - 1) % n;
    next[i] = (i + 1) % n;
  }
  size_t open_count = n;
  ears.reserve(n - 2);
  while (!q.empty() && open_count > 2) {
    const auto [i1, angle] = q.top();
    q.pop();
    // Keys are never updated in place: an entry whose key is no longer the position's sum is stale.
    if (angle != sum_angle[i1] || clipped[i1]) continue;
    const size_t i0 = prev[i1];
    const size_t i2 = next[i1];
    const V a = mesh.HStart(polygon[i0]);
    const V b = mesh.HStart(polygon[i1]);
    const V c = mesh.HStart(polygon[i2]);
    if (a == b || b == c || a == c) return std::nullopt;
    // a -> c -> b runs against the loop a -> b -> c, so the ear agrees with the faces around it; its
    // halfedge a -> c borders what is left of the hole.
    ears.push_back({a, c, b});
    const Vector3d& pa = mesh.VPosition(a);
    const Vector3d& pb = mesh.VPosition(b);
    const Vector3d& pc = mesh.VPosition(c);
    const Vector3d a_to_c = pc - pa;
    const Vector3d c_to_b = pb - pc;
    const Vector3d b_to_a = pa - pb;
    sum_angle[i0] += HoleCornerAngle(a_to_c, -b_to_a);
    q.emplace(i0, sum_angle[i0]);
    sum_angle[i2] += HoleCornerAngle(c_to_b, -a_to_c);
    q.emplace(i2, sum_angle[i2]);

    clipped[i1] = 1;
    next[i0] = i2;
    prev[i2] = i0;
    --open_count;
  }
  // A NaN angle would leave its position stale for ever and the loop only partly clipped.
  if (ears.size() != n - 2) return std::nullopt;
  return ears;
}

// Cuts a loop into simple loops at the vertices it passes more than once, keeping the walk order
// inside each: whenever the walk comes back to a vertex still open, the stretch since its last visit
// is a closed simple loop of its own.
inline std::vector<std::vector<H>> SplitAtRepeatedVertices(const Trimesh& mesh, const std::vector<H>& polygon) {
  std::vector<std::vector<H>> loops;
  std::vector<H> open;
  std::unordered_map<V, size_t> open_at;  // vertex -> its position in `open`
  for (const H h : polygon) {
    const V v = mesh.HStart(h);
    const auto found = open_at.find(v);
    if (found != open_at.end()) {
      const size_t from = found->second;
      for (size_t k = from; k < open.size(); ++k) open_at.erase(mesh.HStart(open[k]));
      loops.emplace_back(open.begin() + static_cast<std::ptrdiff_t>(from), open.end());
      open.resize(from);
    }
    open_at.emplace(v, open.size());
    open.push_back(h);
  }
  if (!open.empty()) loops.push_back(std::move(open));
  return loops;
}

}  // namespace detail

namespace detail {

// FillHoles listing the loops with the opposites in `cache`, which it forgets once it adds a face.
inline void FillHolesWith(Trimesh& mesh, size_t target_hole_count, OppositeCache& cache) {
  RequireFinitePositions(mesh);

  // All loops are listed before any face is added: additions only append, so the halfedge ids of
  // loops still waiting stay valid while earlier ones are closed. The walk is the one of
  // HHalfedgesAroundHole; around non-manifold vertices it can run into a cycle that misses its start
  // or into another loop, and such a boundary is left open.
  const H num_halfedges = mesh.NumHalfedges();
  std::unordered_set<H> boundary_edges;
  std::vector<std::vector<H>> polygons;
  std::vector<std::uint32_t> walked(num_halfedges, 0);
  std::uint32_t walk_id = 0;
  const std::vector<H>& opposite = cache.Of(mesh);
  for (H st_h = 0; st_h < num_halfedges; ++st_h) {
    if (opposite[st_h] != kInvalidId || boundary_edges.contains(st_h)) continue;
    ++walk_id;
    std::vector<H> polygon;
    bool closed = true;
    std::size_t budget = 2 * static_cast<std::size_t>(num_halfedges) + 2;
    H h = st_h;
    do {
      if (walked[h] == walk_id || boundary_edges.contains(h)) {
        closed = false;
        break;
      }
      walked[h] = walk_id;
      polygon.push_back(h);
      h = mesh.HNext(h);
      while (closed && opposite[h] != kInvalidId) {
        h = mesh.HNext(opposite[h]);  // HPrevAroundStart
        closed = budget-- > 0;
      }
    } while (closed && h != st_h);
    if (!closed) {
      boundary_edges.insert(st_h);
      continue;
    }
    boundary_edges.insert(polygon.begin(), polygon.end());
    polygons.push_back(std::move(polygon));
  }
  std::sort(polygons.begin(), polygons.end(),
            [](const std::vector<H>& a, const std::vector<H>& b) { return a.size() < b.size(); });

  std::vector<std::array<V, 3>> ears;
  for (size_t k = 0; k < polygons.size(); ++k) {
    if (polygons.size() - k == target_hole_count) break;
    PollInterrupt();  // between whole holes
    const std::vector<H>& polygon = polygons[k];
    ears.clear();
    if (auto whole = PlanEars(mesh, polygon)) {
      ears = std::move(*whole);
    } else {
      // Pinched: close each simple loop on its own; all of them or none.
      bool fillable = true;
      for (const std::vector<H>& loop : SplitAtRepeatedVertices(mesh, polygon)) {
        auto part = PlanEars(mesh, loop);
        if (!part) {
          fillable = false;
          break;
        }
        ears.insert(ears.end(), part->begin(), part->end());
      }
      if (!fillable) continue;
    }
    if (!ears.empty()) cache.Forget();
    if (!mesh.HasAttributes(MeshComponent::kHalfedge) && !mesh.HasAttributes(MeshComponent::kFace)) {
      for (const std::array<V, 3>& ear : ears) mesh.AddFace({ear[0], ear[1], ear[2]});
      continue;
    }
    // A filling face takes the values of the boundary corner at each of its vertices (the loop's
    // halfedge starting there) and the face values of the loop face at its first corner.
    std::unordered_map<V, H> corner_at;
    for (const H h : polygon) corner_at.emplace(mesh.HStart(h), h);
    for (const std::array<V, 3>& ear : ears) {
      const F g = mesh.AddFace({ear[0], ear[1], ear[2]});
      mesh.CopyAttributes(MeshComponent::kFace, g, mesh.HFace(corner_at.at(ear[0])));
      for (H c = 0; c < 3; ++c) mesh.CopyAttributes(MeshComponent::kHalfedge, 3 * g + c, corner_at.at(ear[c]));
    }
  }
}

}  // namespace detail

inline void Processing::FillHoles(Trimesh& mesh, size_t target_hole_count) {
  detail::OppositeCache cache;
  detail::FillHolesWith(mesh, target_hole_count, cache);
}

}  // namespace OB
