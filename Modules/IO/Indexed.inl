#pragma once
// What OBJ, OFF and PLY share: polygons split into fans over the file's vertex list, and the mesh
// built from those file indices with vertices numbered by first use.
#include <algorithm>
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
// array is released before the mesh is linked, so the peak stays that of the linking. Indices are
// already checked.
// The file's attribute columns, when there are any, follow their vertices, records and corners.
// Whether the file's corners name their vertices in order of first use, as far as a reader checked
// them while parsing (the values were in registers then; another pass over a large corner list costs
// a trip through memory). A corner never names a vertex beyond the next new one, `bound`.
struct FirstUseOrder {
  std::size_t checked = 0;  // corners checked
  V bound = 0;              // one past the largest vertex named so far
  bool holds = true;

  void Check(V corner) {
    holds &= corner <= bound;
    bound = std::max(bound, corner + 1);
  }
};

inline Trimesh MeshFromFileIndices(std::vector<Vector3d>&& points, std::vector<V>&& corners,
                                   FileAttributes* attributes = nullptr, FirstUseOrder order = {}) {
  const std::size_t num_points = points.size();
  // Ids are 32 bits with all bits set meaning "none"; the numbering below relies on that too.
  if (num_points >= kInvalidId || corners.size() >= kInvalidId)
    throw std::length_error("Too many triangles or vertices for 32-bit ids.");
  // Most writers list the vertices in the order the triangles first use them. Then the numbering is
  // the identity and needs no table; the corners the reader did not check are checked here.
  for (std::size_t k = order.checked; k < corners.size() && order.holds; ++k) order.Check(corners[k]);
  const bool in_file_order = order.holds;
  V num_used = order.bound;
  std::vector<V> new_id;  // mesh id of each file vertex, when the order differs
  if (!in_file_order) {
    new_id.assign(num_points, kInvalidId);
    std::vector<V> old_id;  // the file vertex of each mesh vertex
    ReserveLarge(old_id, num_points);
    num_used = 0;
    for (V& corner : corners) {
      V& id = new_id[corner];
      if (id == kInvalidId) {
        old_id.push_back(corner);
        id = num_used++;
      }
      corner = id;
    }
    // Gathered in mesh order: the reads are independent and the writes run straight through.
    std::vector<Vector3d> ordered(num_used);  // Eigen leaves the coordinates unset: no clearing pass
    for (std::size_t k = 0; k < num_used; ++k) ordered[k] = points[old_id[k]];
    points = std::move(ordered);
  } else if (num_used != num_points) {
    points.resize(num_used);  // the used vertices are the first ones, in file order
  }
  // Released before the mesh allocates its lists, unless the attributes still need the numbering.
  const bool attach = attributes && !attributes->Empty();
  if (!attach) new_id = std::vector<V>();
  // One named result on every path, so that it is built in place: a mesh is never copied on return.
  Trimesh mesh(std::move(points), std::move(corners));
  if (attach) attributes->AttachTo(mesh, new_id);  // an empty numbering: mesh vertex v is file vertex v
  return mesh;
}

// The vertex list of an indexed file and the file indices of its kept triangles.
struct IndexedFaceBuilder {
  std::vector<Vector3d> points;
  std::vector<V> corners;
  PolygonSplitter splitter;
  FileAttributes attributes;
  FirstUseOrder order;  // of the corners, as far as the reader checked them

  // Splits a polygon whose corners are all in points already; false when it was left as a fan.
  bool AddPolygon(const unsigned* indices, std::size_t n) { return splitter.Add(corners, indices, n, points); }
  // The same, noting the face record of its triangles for the face attributes.
  bool AddPolygon(const unsigned* indices, std::size_t n, long long record) {
    const std::size_t before = corners.size();
    const bool split = splitter.Add(corners, indices, n, points);
    attributes.NoteTriangles(before, corners.size(), record);
    return split;
  }

  Trimesh Build() { return MeshFromFileIndices(std::move(points), std::move(corners), &attributes, order); }
};

}  // namespace detail::io

}  // namespace OB
