#pragma once
// Trimesh editing: the repairs that pull faces apart at non-manifold edges and vertices, giving a face
// fresh corners where its fan or edge is shared with too many others.

#include <algorithm>
#include <array>
#include <vector>

namespace OB {

inline void Trimesh::DisconnectFace(F f) {
  ThrowIfNotFace(f);
  const std::array<PointEntry, 3> corners{position_[hStart_[3 * f]], position_[hStart_[3 * f + 1]],
                                          position_[hStart_[3 * f + 2]]};
  AddFace(corners);
  // The copy holds the last face id and moves into f; its new vertices fill the ids of old corners
  // that belonged to f alone.
  RemoveFaceThen(f, [](V) {});
}

namespace detail {

// The edge pass; says whether any face left. `cache` holds the opposites of the mesh as given and
// is forgotten once a face leaves.
inline bool DisconnectUntilManifoldEdges(Trimesh& mesh, OppositeCache& cache) {
  // Which edges are manifold before any face leaves, from one table: h runs alone in its direction
  // when no other halfedge of its start vertex ends where it ends, and at most one halfedge runs
  // against it when the largest of them (its opposite) is alone in its own direction.
  const std::vector<H>& opposite = cache.Of(mesh);
  std::vector<char> crowded(mesh.NumHalfedges(), 0);
  ParallelFor(mesh.NumVertices(), 1 << 16, DefaultThreads(), [&](std::size_t begin, std::size_t end) {
    std::vector<std::pair<V, H>> ends;
    for (V v = static_cast<V>(begin); v < end; ++v) {
      CollectLeaving(mesh, v, ends);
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
  bool detached = false;
  for (F f = mesh.NumFaces(); f-- > 0;)
    for (H h = 3 * f; h < 3 * f + 3; ++h)
      if (!manifold_at_start(h) && !mesh.EdgeIsManifold(h)) {
        mesh.DisconnectFace(f);
        detached = true;
        break;
      }
  if (detached) cache.Forget();
  return detached;
}

// The vertex pass, with the same contract as the edge pass.
inline bool DisconnectUntilManifoldVertices(Trimesh& mesh, OppositeCache& cache) {
  // The first sweep edits nothing, so VIsManifold's two walks around each fan read their opposites
  // from one table.
  const std::vector<H>& opposite = cache.Of(mesh);
  std::vector<char> manifold(mesh.NumVertices(), 0);
  ParallelFor(mesh.NumVertices(), 1 << 16, DefaultThreads(), [&](std::size_t begin, std::size_t end) {
    for (V v = static_cast<V>(begin); v < end; ++v) manifold[v] = VIsManifoldGiven(mesh, v, opposite);
  });
  std::vector<V> queue;
  for (V v = 0; v < mesh.NumVertices(); ++v)
    if (!manifold[v]) queue.push_back(v);

  bool detached = false;
  std::vector<H> fan;
  for (std::size_t next = 0; next < queue.size(); ++next) {
    const V v = queue[next];
    if (mesh.VIsManifold(v)) continue;
    fan.clear();
    for (const H h : mesh.HConnectionsAroundStart(mesh.VStarting(v))) fan.push_back(h);
    std::sort(fan.begin(), fan.end());
    // Detach one face outside the fan of the list head; v comes back through the queue until its
    // other fans are gone. A walk that covers every outgoing halfedge detaches nothing.
    for (const H h : mesh.VStartingsView(v)) {
      if (std::binary_search(fan.begin(), fan.end(), h)) continue;
      const F f = mesh.HFace(h);
      queue.insert(queue.end(), {mesh.HStart(3 * f), mesh.HStart(3 * f + 1), mesh.HStart(3 * f + 2)});
      mesh.DisconnectFace(f);
      detached = true;
      break;
    }
  }
  if (detached) cache.Forget();
  return detached;
}

// DisconnectFacesUntilManifold with the opposites in `cache`.
inline void DisconnectUntilManifold(Trimesh& mesh, OppositeCache& cache) {
  DisconnectUntilManifoldEdges(mesh, cache);
  DisconnectUntilManifoldVertices(mesh, cache);
}

}  // namespace detail

inline void Trimesh::DisconnectFacesUntilManifoldEdges() {
  detail::OppositeCache cache;
  detail::DisconnectUntilManifoldEdges(*this, cache);
}

inline void Trimesh::DisconnectFacesUntilManifoldVertices() {
  detail::OppositeCache cache;
  detail::DisconnectUntilManifoldVertices(*this, cache);
}

inline void Trimesh::DisconnectFacesUntilManifold() {
  detail::OppositeCache cache;
  detail::DisconnectUntilManifold(*this, cache);
}

}  // namespace OB
