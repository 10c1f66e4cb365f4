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

inline void Trimesh::DisconnectFacesUntilManifoldEdges() {
  // From the highest id down: of the faces crowding an edge, the later ones leave.
  for (F f = NumFaces(); f-- > 0;)
    for (H h = 3 * f; h < 3 * f + 3; ++h)
      if (!EdgeIsManifold(h)) {
        DisconnectFace(f);
        break;
      }
}

inline void Trimesh::DisconnectFacesUntilManifoldVertices() {
  std::vector<V> queue;
  for (V v = 0; v < NumVertices(); ++v)
    if (!VIsManifold(v)) queue.push_back(v);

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
