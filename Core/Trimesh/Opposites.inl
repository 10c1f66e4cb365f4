#pragma once
// Trimesh: the opposite of every halfedge in one table, for passes that ask for many opposites while
// the connectivity stands (the manifold repairs, hole filling, Delaunay flips, component search).

#include <utility>
#include <vector>

#include "Core/detail/Parallel.h"

namespace OB {

namespace detail {

// The halfedges leaving v as (end vertex, halfedge), in list order.
inline void CollectLeaving(const Trimesh& mesh, V v, std::vector<std::pair<V, H>>& leaving) {
  leaving.clear();
  for (H g = mesh.VStarting(v); g != kInvalidId; g = mesh.HCoStart(g))
    leaving.emplace_back(mesh.HStart(mesh.HNext(g)), g);
}

// HOpposite of every halfedge, found once for a pass that asks for each several times and edits
// nothing meanwhile. The halfedges ending at v are the predecessors of those leaving it, and their
// opposites all leave v: one walk of v's outgoing list answers them all, the first (largest) match
// winning as in HOpposite. Vertices are independent; large meshes share them out over all cores.
inline std::vector<H> OppositeTable(const Trimesh& mesh) {
  std::vector<H> opposite(mesh.NumHalfedges(), kInvalidId);
  ParallelFor(mesh.NumVertices(), 1 << 16, DefaultThreads(), [&](std::size_t begin, std::size_t end) {
    std::vector<std::pair<V, H>> leaving;
    for (V v = static_cast<V>(begin); v < end; ++v) {
      CollectLeaving(mesh, v, leaving);
      for (const auto& entry : leaving) {
        const H arriving = mesh.HPrev(entry.second);
        const V from = mesh.HStart(arriving);
        for (const auto& [to, candidate] : leaving)
          if (to == from) {
            opposite[arriving] = candidate;
            break;
          }
      }
    }
  });
  return opposite;
}

// A table of opposites kept for as long as the connectivity it was made from: steps that edit
// nothing, or only move vertices, hand it on to the next step instead of building it again.
class OppositeCache {
public:
  const std::vector<H>& Of(const Trimesh& mesh) {
    if (!valid_) {
      table_ = OppositeTable(mesh);
      valid_ = true;
    }
    return table_;
  }
  // Called after every change of connectivity.
  void Forget() { valid_ = false; }

private:
  std::vector<H> table_;
  bool valid_ = false;
};

// VIsManifold step for step, with HOpposite looked up in a table made for the unedited mesh.
inline bool VIsManifoldGiven(const Trimesh& mesh, V v, const std::vector<H>& opposite) {
  const H head = mesh.VStarting(v);
  if (head == kInvalidId) return mesh.VIsManifold(v);
  std::size_t valence = 0;
  for (H h = head; h != kInvalidId; h = mesh.HCoStart(h)) ++valence;
  // The turn backwards of FanFirst: until a halfedge without opposite, once around, or cut.
  H first = head;
  for (std::size_t steps = 0;; ++steps) {
    const H back = opposite[first];
    if (back == kInvalidId) break;
    if (steps == valence) return false;
    first = mesh.HNext(back);
    if (first == head) break;
  }
  std::size_t fan_size = 0;
  H h = first;
  do {
    if (fan_size == valence) return false;
    ++fan_size;
    h = opposite[mesh.HPrev(h)];
  } while (h != first && h != kInvalidId);
  return fan_size == valence;
}

}  // namespace detail

}  // namespace OB
