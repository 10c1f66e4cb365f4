#pragma once
// What OBJ, OFF and PLY share: polygons split into fans over the file's vertex list, and the mesh
// built from those file indices with vertices numbered by first use.
#include <cstddef>
#include <utility>
#include <vector>

namespace OB {

namespace detail::io {

// Builds the mesh of an indexed file from its vertex list (file order) and the file indices of the
// kept triangles, three per triangle. File vertices become mesh vertices in the order in which the
// triangles first use them; unused ones are dropped. Both arrays are handed over to the mesh: the
// positions are permuted in place (following the permutation's cycles) and the corners renumbered in
// place, so no per-corner list or second position array is ever built. Indices are already checked.
inline Trimesh MeshFromFileIndices(std::vector<Vector3d>&& points, std::vector<V>&& corners) {
  const std::size_t num_points = points.size();
  std::vector<V> new_id(num_points, kInvalidId);
  V num_used = 0;
  bool in_file_order = true;
  for (V& corner : corners) {
    V& id = new_id[corner];
    if (id == kInvalidId) {
      in_file_order = in_file_order && corner == num_used;
      id = num_used++;
    }
    corner = id;
  }
  if (!in_file_order || num_used != num_points) {
    // Unused vertices go behind the used ones, in file order, and are cut off afterwards.
    V next = num_used;
    for (V& id : new_id)
      if (id == kInvalidId) id = next++;
    // Move points[j] to new_id[j]: every swap puts one point where it belongs.
    for (std::size_t j = 0; j < num_points; ++j) {
      while (new_id[j] != j) {
        const V target = new_id[j];
        std::swap(points[j], points[target]);
        std::swap(new_id[j], new_id[target]);
      }
    }
    points.resize(num_used);
  }
  new_id = std::vector<V>();  // released before the mesh allocates its lists
  return Trimesh(std::move(points), std::move(corners));
}

// The vertex list of an indexed file and the file indices of its kept triangles.
struct IndexedFaceBuilder {
  std::vector<Vector3d> points;
  std::vector<V> corners;

  // Fan triangulation from the first corner; triangles naming a vertex twice are skipped.
  void AddPolygon(const unsigned* indices, std::size_t n) {
    for (std::size_t i = 1; i + 1 < n; ++i) {
      const unsigned a = indices[0], b = indices[i], c = indices[i + 1];
      if (a == b || b == c || a == c) continue;
      corners.push_back(a);
      corners.push_back(b);
      corners.push_back(c);
    }
  }

  Trimesh Build() { return MeshFromFileIndices(std::move(points), std::move(corners)); }
};

}  // namespace detail::io

}  // namespace OB
