#pragma once
// Hole filling by ear clipping over each boundary loop's own vertices. The ear cut next is the loop
// corner around which the existing faces already cover the most angle, i.e. where the remaining
// opening of the hole is narrowest.

#include <algorithm>
#include <cmath>
#include <queue>
#include <unordered_set>
#include <utility>

namespace OB {

inline void Processing::FillHoles(Trimesh& mesh, size_t target_hole_count) {
  detail::RequireFinitePositions(mesh);
  // Angle between two edge vectors leaving one vertex; a zero-length edge counts as a right angle.
  const auto corner_angle = [](const Vector3d& u, const Vector3d& w) {
    return std::acos(std::clamp(u.normalized().dot(w.normalized()), -1.0, 1.0));
  };

  // All loops are listed before any face is added: additions only append, so the halfedge ids of
  // loops still waiting stay valid while earlier ones are closed.
  std::unordered_set<H> boundary_edges;
  std::vector<std::vector<H>> polygons;
  for (H st_h : mesh.BoundaryHalfedges()) {
    if (boundary_edges.contains(st_h)) continue;
    std::vector<H> polygon = ToVector<H>(mesh.HHalfedgesAroundHole(st_h));
    boundary_edges.insert(polygon.begin(), polygon.end());
    polygons.push_back(std::move(polygon));
  }
  std::sort(polygons.begin(), polygons.end(),
            [](const std::vector<H>& a, const std::vector<H>& b) { return a.size() < b.size(); });

  using Entry = std::pair<size_t, double>;  // (loop position, accumulated angle when pushed)
  const auto cmp = [](const Entry& a, const Entry& b) { return a.second < b.second; };

  for (size_t k = 0; k < polygons.size(); ++k) {
    if (polygons.size() - k == target_hole_count) break;
    PollInterrupt();  // between whole holes
    const std::vector<H>& polygon = polygons[k];
    const size_t n = polygon.size();

    std::vector<double> sum_angle(n, 0.0);
    std::vector<Entry> heap_storage;
    heap_storage.reserve(3 * n);
    std::priority_queue<Entry, std::vector<Entry>, decltype(cmp)> q(cmp, std::move(heap_storage));
    for (size_t i = 0; i < n; ++i) {
      for (H h : mesh.HConnectionsAroundStart(polygon[i])) {
        sum_angle[i] += corner_angle(mesh.HGeometry(h), -mesh.HGeometry(mesh.HPrev(h)));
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
      // a -> c -> b runs against the loop a -> b -> c, so the ear agrees with the faces around it; its
      // halfedge a -> c borders what is left of the hole. A loop pinched at a vertex can repeat an
      // index here, and AddFace's exception leaves the faces added so far in place.
      mesh.AddFace({a, c, b});
      const H last = mesh.NumHalfedges();
      sum_angle[i0] += corner_angle(mesh.HGeometry(last - 3), -mesh.HGeometry(last - 1));
      q.emplace(i0, sum_angle[i0]);
      sum_angle[i2] += corner_angle(mesh.HGeometry(last - 2), -mesh.HGeometry(last - 3));
      q.emplace(i2, sum_angle[i2]);

      clipped[i1] = 1;
      next[i0] = i2;
      prev[i2] = i0;
      --open_count;
    }
  }
}

}  // namespace OB
