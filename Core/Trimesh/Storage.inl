#pragma once
// Trimesh storage: construction, copy, attribute hooks, positions and AddFace.

#include <algorithm>

namespace OB {

inline Trimesh::Trimesh(const std::vector<PointEntry>& tri_points) {
  // Reject a dangling partial triangle up front rather than silently dropping corners.
  if (tri_points.size() % 3 != 0)
    throw std::invalid_argument("Trimesh needs a point list whose length is a multiple of three");
  // Readers hand over millions of corners: size every array once instead of growing it.
  const std::size_t num_positions = static_cast<std::size_t>(
      std::count_if(tri_points.begin(), tri_points.end(), [](const PointEntry& e) { return e.index() == 1; }));
  hStart_.reserve(tri_points.size());
  hCoStart_.reserve(tri_points.size());
  vStart_.reserve(num_positions);
  position_.reserve(num_positions);
  for (std::size_t i = 0; i + 2 < tri_points.size(); i += 3) AddFaceFrom(&tri_points[i]);
}

inline Trimesh::Trimesh(const Trimesh& other)
    : hStart_(other.hStart_),
      hCoStart_(other.hCoStart_),
      vStart_(other.vStart_),
      position_(other.position_),
      readAsDoubles_(other.readAsDoubles_) {
  CloneAttributesFrom(other);
}

inline Trimesh& Trimesh::operator=(const Trimesh& other) {
  if (&other == this) return *this;
  hStart_ = other.hStart_;
  hCoStart_ = other.hCoStart_;
  vStart_ = other.vStart_;
  position_ = other.position_;
  readAsDoubles_ = other.readAsDoubles_;
  for (auto& map : attributes_) map.clear();
  CloneAttributesFrom(other);
  return *this;
}

inline Trimesh::~Trimesh() = default;

inline void Trimesh::CloneAttributesFrom(const Trimesh& other) {
  for (std::size_t c = 0; c < attributes_.size(); ++c)
    for (const auto& [name, container] : other.attributes_[c]) attributes_[c].emplace(name, container->clone());
}

inline void Trimesh::IncrementSizes(MeshComponent component) {
  for (auto& [name, container] : attributes_[static_cast<std::size_t>(component)]) container->IncrementSize();
}

inline void Trimesh::ReplaceErases(MeshComponent component, int i) {
  for (auto& [name, container] : attributes_[static_cast<std::size_t>(component)]) container->ReplaceErase(i);
}

inline Vector3d& Trimesh::VPosition(V v) { return position_.at(v); }
inline const Vector3d& Trimesh::VPosition(V v) const { return position_.at(v); }

inline F Trimesh::AddFace(const std::array<PointEntry, 3>& triangle) { return AddFaceFrom(triangle.data()); }

inline F Trimesh::AddFaceFrom(const PointEntry* triangle) {
  // Everything is checked before the first change, so a failing call leaves the arrays in step.
  // First two index entries naming one vertex; then, corner by corner, an index entry must name a vertex
  // that exists when it is reached (a position entry creates the next id, usable by later corners only);
  // last, an index naming the vertex a position entry of this very call created would make a face that
  // names one vertex twice, whose halfedges the editing operations cannot tell apart.
  const V* indices[3] = {std::get_if<V>(&triangle[0]), std::get_if<V>(&triangle[1]), std::get_if<V>(&triangle[2])};
  for (int i = 1; i < 3; ++i)
    for (int j = 0; j < i; ++j)
      if (indices[i] && indices[j] && *indices[i] == *indices[j])
        throw std::invalid_argument("AddFace called with a degenerated triangle parameter");
  V ids[3];
  V next_new = static_cast<V>(position_.size());
  for (int k = 0; k < 3; ++k) {
    if (indices[k] && *indices[k] >= next_new) (void)vStart_.at(*indices[k]);  // throws the standard out_of_range
    ids[k] = indices[k] ? *indices[k] : next_new++;
  }
  if (ids[0] == ids[1] || ids[1] == ids[2] || ids[0] == ids[2])
    throw std::invalid_argument("AddFace called with a degenerated triangle parameter");

  IncrementSizes(MeshComponent::kFace);
  const H h_offset = NumHalfedges();
  for (int k = 0; k < 3; ++k) {
    const PointEntry& elem = triangle[k];
    const H h = NumHalfedges();
    V v;
    if (const V* index = std::get_if<V>(&elem)) {
      v = *index;
    } else {
      IncrementSizes(MeshComponent::kVertex);
      v = NumVertices();
      position_.push_back(std::get<Vector3d>(elem));
      vStart_.push_back(kInvalidId);
    }
    IncrementSizes(MeshComponent::kHalfedge);
    hStart_.push_back(v);
    hCoStart_.push_back(vStart_[v]);
    vStart_[v] = h;  // the newest halfedge has the largest id, so prepending keeps the order
  }
  return h_offset / 3;
}

}  // namespace OB
