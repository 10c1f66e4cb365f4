#pragma once
// What OBJ, OFF and PLY share: polygons split into fans over the file's vertex list, and the mesh
// built from those file indices with vertices numbered by first use.
#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

namespace OB {

namespace detail::io {

// Builds the mesh of an indexed file from its vertex list (file order) and the file indices of the
// kept triangles, three per triangle. File vertices become mesh vertices in the order in which the
// triangles first use them; unused ones are dropped. The corners are renumbered in place and handed
// over with the positions; no per-corner point list is built. When the file does not list its
// vertices in order of first use, the positions are gathered once into a new array in mesh order
// (independent loads, which the processor overlaps, and stores that run straight through; following
// the permutation's cycles in place would be one long chain of dependent cache misses) and the old
// array is released before the mesh is linked, so the peak stays that of the linking. Indices are already checked.
// The file's attribute columns, when there are any, follow their vertices, records and corners.
inline Trimesh MeshFromFileIndices(std::vector<Vector3d>&& points, std::vector<V>&& corners,
                                   FileAttributes* attributes = nullptr) {
  const std::size_t num_points = points.size();
  // Ids are 32 bits with all bits set meaning "none"; the numbering below relies on that too.
  if (num_points >= kInvalidId || corners.size() >= kInvalidId)
    throw std::length_error("Too many triangles or vertices for 32-bit ids.");
  std::vector<V> new_id(num_points, kInvalidId);
  std::vector<V> old_id;  // the file vertex of each mesh vertex, once the order differs
  V num_used = 0;
  bool in_file_order = true;
  for (V& corner : corners) {
    V& id = new_id[corner];
    if (id == kInvalidId) {
      if (in_file_order && corner != num_used) {
        in_file_order = false;
        ReserveLarge(old_id, num_points);
        for (V k = 0; k < num_used; ++k) old_id.push_back(k);
      }
      if (!in_file_order) old_id.push_back(corner);
      id = num_used++;
    }
    corner = id;
  }
  if (!in_file_order) {
    // Gathered in mesh order: the reads are independent and the writes run straight through.
    std::vector<Vector3d> ordered(num_used);  // Eigen leaves the coordinates unset: no clearing pass
    for (std::size_t k = 0; k < num_used; ++k) ordered[k] = points[old_id[k]];
    old_id = std::vector<V>();
    points = std::move(ordered);
  } else if (num_used != num_points) {
    points.resize(num_used);  // the used vertices are the first ones, in file order
  }
  // Released before the mesh allocates its lists, unless the attributes still need the numbering (in
  // file order mesh vertex v is file vertex v).
  const bool attach = attributes && !attributes->Empty();
  if (!attach || in_file_order) new_id = std::vector<V>();
  // One named result on every path, so that it is built in place: a mesh is never copied on return.
  Trimesh mesh(std::move(points), std::move(corners));
  if (attach) attributes->AttachTo(mesh, new_id);
  return mesh;
}

// The vertex list of an indexed file and the file indices of its kept triangles.
struct IndexedFaceBuilder {
  std::vector<Vector3d> points;
  std::vector<V> corners;
  PolygonSplitter splitter;
  FileAttributes attributes;

  // Splits a polygon whose corners are all in points already; false when it was left as a fan.
  bool AddPolygon(const unsigned* indices, std::size_t n) { return splitter.Add(corners, indices, n, points); }
  // The same, noting the face record of its triangles for the face attributes.
  bool AddPolygon(const unsigned* indices, std::size_t n, long long record) {
    const std::size_t before = corners.size();
    const bool split = splitter.Add(corners, indices, n, points);
    attributes.NoteTriangles(before, corners.size(), record);
    return split;
  }

  Trimesh Build() { return MeshFromFileIndices(std::move(points), std::move(corners), &attributes); }
};

}  // namespace detail::io

}  // namespace OB
