#pragma once
// Trimesh editing: the repairs that pull faces apart at non-manifold edges and vertices, giving a face
// fresh corners where its fan or edge is shared with too many others.

#include <algorithm>
#include <array>
#include <vector>

#include "Core/detail/Parallel.h"

namespace OB {

namespace detail {

// HOpposite of every halfedge, found once for a pass that asks for each several times and edits
// nothing meanwhile. Halfedges are independent, so the table is filled over all cores.
inline std::vector<H> OppositeTable(const Trimesh& mesh) {
  std::vector<H> opposite(mesh.NumHalfedges());
  ParallelFor(opposite.size(), 16384, 0, [&](std::size_t begin, std::size_t end) {
    for (std::size_t h = begin; h < end; ++h) opposite[h] = mesh.HOpposite(static_cast<H>(h));
  });
  return opposite;
}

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

inline void Trimesh::DisconnectFace(F f) {
  ThrowIfNotFace(f);
  const std::array<PointEntry, 3> corners{position_[hStart_[3 * f]], position_[hStart_[3 * f + 1]],
                                          position_[hStart_[3 * f + 2]]};
  AddFace(corners);
  // The copy holds the last face id and moves into f; its new vertices fill the ids of old corners
  // that belonged to f alone.
  RemoveFaceThen(f, [](V) {});
}

inline void Trimesh::DisconnectFacesUntilManifoldEdges() {
  // Which edges are manifold before any face leaves, from one table: h runs alone in its direction
  // when no other halfedge of its start vertex ends where it ends, and at most one halfedge runs
  // against it when the largest of them (its opposite) is alone in its own direction.
  const std::vector<H> opposite = detail::OppositeTable(*this);
  std::vector<char> crowded(NumHalfedges(), 0);
  detail::ParallelFor(NumVertices(), 4096, 0, [&](std::size_t begin, std::size_t end) {
    std::vector<std::pair<V, H>> ends;
    for (V v = static_cast<V>(begin); v < end; ++v) {
      ends.clear();
      for (H h = vStart_[v]; h != kInvalidId; h = hCoStart_[h]) ends.emplace_back(hStart_[HNext(h)], h);
      // Pairwise for the usual few neighbours; sorted for a crowded fan.
      if (ends.size() > 32) {
        std::sort(ends.begin(), ends.end());
        for (std::size_t i = 1; i < ends.size(); ++i)
          if (ends[i].first == ends[i - 1].first) crowded[ends[i].second] = crowded[ends[i - 1].second] = 1;
      } else {
        for (std::size_t i = 0; i < ends.size(); ++i)
          for (std::size_t j = i + 1; j < ends.size(); ++j)
            if (ends[i].first == ends[j].first) crowded[ends[i].second] = crowded[ends[j].second] = 1;
      }
    }
  });
  // A face leaving takes its halfedges off every edge it crowded and comes back on fresh vertices, so
  // the edges of the faces still to visit only lose members: manifold at the start stays manifold.
  const auto manifold_at_start = [&](H h) {
    return !crowded[h] && (opposite[h] == kInvalidId || !crowded[opposite[h]]);
  };

  // From the highest id down: of the faces crowding an edge, the later ones leave.
  for (F f = NumFaces(); f-- > 0;)
    for (H h = 3 * f; h < 3 * f + 3; ++h)
      if (!manifold_at_start(h) && !EdgeIsManifold(h)) {
        DisconnectFace(f);
        break;
      }
}

inline void Trimesh::DisconnectFacesUntilManifoldVertices() {
  // The first sweep edits nothing, so VIsManifold's two walks around each fan read their opposites
  // from one table, over all cores.
  const std::vector<H> opposite = detail::OppositeTable(*this);
  std::vector<char> manifold(NumVertices(), 0);
  detail::ParallelFor(NumVertices(), 4096, 0, [&](std::size_t begin, std::size_t end) {
    for (V v = static_cast<V>(begin); v < end; ++v) manifold[v] = detail::VIsManifoldGiven(*this, v, opposite);
  });
  std::vector<V> queue;
  for (V v = 0; v < NumVertices(); ++v)
    if (!manifold[v]) queue.push_back(v);

  std::vector<H> fan;
  for (std::size_t next = 0; next < queue.size(); ++next) {
    const V v = queue[next];
    if (VIsManifold(v)) continue;
    fan.clear();
    for (const H h : HConnectionsAroundStart(VStarting(v))) fan.push_back(h);
    std::sort(fan.begin(), fan.end());
    // Detach one face outside the fan of the list head; v comes back through the queue until its
    // other fans are gone. A walk that covers every outgoing halfedge detaches nothing.
    for (const H h : VStartingsView(v)) {
      if (std::binary_search(fan.begin(), fan.end(), h)) continue;
      const F f = HFace(h);
      queue.insert(queue.end(), {hStart_[3 * f], hStart_[3 * f + 1], hStart_[3 * f + 2]});
      DisconnectFace(f);
      break;
    }
  }
}

inline void Trimesh::DisconnectFacesUntilManifold() {
  DisconnectFacesUntilManifoldEdges();
  DisconnectFacesUntilManifoldVertices();
}

}  // namespace OB
