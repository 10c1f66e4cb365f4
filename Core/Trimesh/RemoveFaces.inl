#pragma once
// Trimesh editing: face removal, the one path that deletes faces, halfedges and vertices, and so the
// renumbering rule of every edit.

#include <algorithm>
#include <vector>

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

}  // namespace OB
