#pragma once
// Trimesh editing: face removal (the one path that deletes faces, halfedges and vertices, and so the
// renumbering rule of every edit) and the repairs that pull faces apart at non-manifold edges and
// vertices.

#include <algorithm>

namespace OB {

inline void Trimesh::ThrowIfNotFace(F f) const {
  // 64-bit arithmetic: 3f would wrap for the largest ids and name an existing halfedge.
  if (f >= NumFaces()) (void)hStart_.at(std::size_t{3} * f);
}

template <class OnVertexDeleted>
inline void Trimesh::RemoveFaceThen(F f, OnVertexDeleted&& on_vertex_deleted) {
  ReplaceErases(MeshComponent::kFace, static_cast<int>(f));
  // Descending, so that the last face's halfedges land on 3f+2, 3f+1, 3f and keep their corner order.
  for (H h = 3 * f + 3; h-- > 3 * f;) {
    const V v = hStart_[h];
    const H g = NumHalfedges() - 1;

    H* link = &vStart_[v];
    while (*link != h) link = &hCoStart_[*link];
    *link = hCoStart_[h];

    if (h != g) {
      const V u = hStart_[g];
      hStart_[h] = u;
      hCoStart_[h] = hCoStart_[g];
      H* g_link = &vStart_[u];
      while (*g_link != g) g_link = &hCoStart_[*g_link];
      *g_link = h;
      // g headed u's list as its largest id; under its smaller id it sinks to where it belongs.
      for (H n = hCoStart_[h]; n != kInvalidId && h < n; n = hCoStart_[h]) {
        *g_link = n;
        hCoStart_[h] = hCoStart_[n];
        hCoStart_[n] = h;
        g_link = &hCoStart_[n];
      }
    }
    hStart_.pop_back();
    hCoStart_.pop_back();
    ReplaceErases(MeshComponent::kHalfedge, static_cast<int>(h));

    if (vStart_[v] == kInvalidId) {
      on_vertex_deleted(v);
      DeleteVertex(v);
    }
  }
}

inline void Trimesh::DeleteVertex(V v) {
  const V last = NumVertices() - 1;
  if (v != last) {
    for (H he = vStart_[last]; he != kInvalidId; he = hCoStart_[he]) hStart_[he] = v;
    vStart_[v] = vStart_[last];
    position_[v] = position_[last];
  }
  vStart_.pop_back();
  position_.pop_back();
  ReplaceErases(MeshComponent::kVertex, static_cast<int>(v));
}

inline std::vector<V> Trimesh::RemoveFace(F f) {
  ThrowIfNotFace(f);
  std::vector<V> removed_vertices;
  RemoveFaceThen(f, [&](V v) { removed_vertices.push_back(v); });
  return removed_vertices;
}

inline std::vector<V> Trimesh::RemoveFaces(std::vector<F> faces) {
  std::sort(faces.begin(), faces.end());
  faces.erase(std::unique(faces.begin(), faces.end()), faces.end());
  if (!faces.empty()) ThrowIfNotFace(faces.back());

  std::vector<V> removed_vertices;
  const auto collect = [&](V v) { removed_vertices.push_back(v); };
  std::size_t i = 0;
  while (i < faces.size()) {
    RemoveFaceThen(faces[i], collect);
    // Only the last face moves; when it was itself pending, remove it again under its new id.
    if (faces.back() == NumFaces())
      faces.pop_back();
    else
      ++i;
  }
  return removed_vertices;
}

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
