#pragma once
// Welding: exporters often write every patch or seam with its own copy of the shared corners, so the
// pieces only touch geometrically. Merging those copies restores the connectivity the model had.

#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "Core/detail/Finite.h"
#include "Core/detail/HashedKeyTable.h"
#include "Core/detail/Interrupt.h"

namespace OB {

namespace detail {

// For every vertex, the id of the vertex it merges into (itself when it is kept).
inline std::vector<V> WeldTargets(const Trimesh& mesh, double tolerance) {
  const V nv = mesh.NumVertices();
  std::vector<V> target(nv);
  if (tolerance == 0.0) {
    // The readers' welding table: equal positions (both zeros alike) map to their first vertex.
    HashedKeyTable<Vector3d, PositionKeyHash> first(nv);
    for (V v = 0; v < nv; ++v) {
      PollInterrupt();
      bool inserted = false;
      const Vector3d& p = mesh.VPosition(v);
      target[v] = first.FindOrInsert(p, first.HashOf(p), v, inserted);
    }
    return target;
  }
  // Cells one tolerance wide: a kept vertex within tolerance lies in one of the 27 cells around the
  // query's cell. Cell coordinates stay doubles, so huge coordinates cannot overflow an integer (far
  // out, neighbouring cells simply coincide, which only costs a few extra distance tests).
  // Each cell holds a singly linked list of its kept vertices (head per cell, next per vertex), so
  // filling the grid allocates nothing per cell beyond the map node.
  std::unordered_map<std::array<double, 3>, V, PositionKeyHash> head;
  head.reserve(nv);
  std::vector<V> next(nv, kInvalidId);
  const double tolerance_sq = tolerance * tolerance;
  for (V v = 0; v < nv; ++v) {
    PollInterrupt();
    const Vector3d& p = mesh.VPosition(v);
    const std::array<double, 3> cell = {std::floor(p.x() / tolerance) + 0.0, std::floor(p.y() / tolerance) + 0.0,
                                        std::floor(p.z() / tolerance) + 0.0};
    V found = kInvalidId;
    for (int dx = -1; dx <= 1; ++dx)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dz = -1; dz <= 1; ++dz) {
          const auto it = head.find({cell[0] + dx, cell[1] + dy, cell[2] + dz});
          if (it == head.end()) continue;
          // The earliest kept vertex in range wins, whatever cell it sits in.
          for (V kept = it->second; kept != kInvalidId; kept = next[kept])
            if (kept < found && (mesh.VPosition(kept) - p).squaredNorm() <= tolerance_sq) found = kept;
        }
    if (found == kInvalidId) {
      const auto [it, inserted] = head.try_emplace(cell, v);
      if (!inserted) {
        next[v] = it->second;
        it->second = v;
      }
      target[v] = v;
    } else {
      target[v] = found;
    }
  }
  return target;
}

}  // namespace detail

inline std::pair<std::size_t, std::size_t> Processing::MergeCoincidentVertices(Trimesh& mesh, double tolerance) {
  if (!(tolerance >= 0.0) || !std::isfinite(tolerance))
    throw std::invalid_argument("MergeCoincidentVertices needs a finite tolerance of at least 0.");
  detail::RequireFinitePositions(mesh);

  const std::vector<V> target = detail::WeldTargets(mesh, tolerance);
  std::size_t merged = 0;
  for (V v = 0; v < target.size(); ++v)
    if (target[v] != v) ++merged;
  if (merged == 0) return {0, 0};

  // Rebuild through the point-list constructor: a kept vertex becomes a position at its first use
  // and an index afterwards, so ids follow first use just as the file readers give them.
  std::vector<V> new_id(target.size(), kInvalidId);
  std::vector<Trimesh::PointEntry> entries;
  entries.reserve(mesh.NumHalfedges());
  V next_id = 0;
  std::size_t dropped = 0;
  for (F f = 0; f < mesh.NumFaces(); ++f) {
    PollInterrupt();
    const std::array<V, 3> corners = {target[mesh.HStart(3 * f)], target[mesh.HStart(3 * f + 1)],
                                      target[mesh.HStart(3 * f + 2)]};
    if (corners[0] == corners[1] || corners[1] == corners[2] || corners[0] == corners[2]) {
      ++dropped;
      continue;
    }
    for (V c : corners) {
      if (new_id[c] == kInvalidId) {
        new_id[c] = next_id++;
        entries.emplace_back(mesh.VPosition(c));
      } else {
        entries.emplace_back(new_id[c]);
      }
    }
  }
  Trimesh welded(entries);
  mesh = welded;
  return {merged, dropped};
}

}  // namespace OB
