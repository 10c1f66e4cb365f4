#pragma once
// Trimesh: the storage invariants every operation keeps, checked in one place for the tests, the
// fuzzers and the Python layer.

#include <stdexcept>
#include <string>
#include <vector>

namespace OB {

inline void Trimesh::CheckInvariants() const {
  const auto broken = [](const std::string& what, std::uint32_t id) {
    throw std::runtime_error("Broken mesh: " + what + " (id " + std::to_string(id) + ").");
  };
  const H num_halfedges = NumHalfedges();
  const V num_vertices = NumVertices();
  if (hStart_.size() != 3 * std::size_t{NumFaces()} || hCoStart_.size() != hStart_.size())
    broken("halfedge count is not three per face", num_halfedges);
  if (position_.size() != vStart_.size()) broken("position count differs from vertex count", num_vertices);
  std::vector<std::uint32_t> starts_per_vertex(num_vertices, 0);
  for (H h = 0; h < num_halfedges; ++h) {
    const V start = hStart_[h], end = hStart_[HNext(h)];
    if (start >= num_vertices || end >= num_vertices) broken("halfedge names a missing vertex", h);
    if (start == end) broken("halfedge starts and ends at one vertex", h);
    ++starts_per_vertex[start];
  }
  for (V v = 0; v < num_vertices; ++v) {
    std::uint32_t listed = 0;
    H previous = kInvalidId;
    for (H h = vStart_[v]; h != kInvalidId; h = hCoStart_[h]) {
      if (h >= num_halfedges || hStart_[h] != v) broken("outgoing list holds a foreign halfedge", v);
      if (previous != kInvalidId && h >= previous) broken("outgoing list is not strictly decreasing", v);
      previous = h;
      if (++listed > starts_per_vertex[v]) broken("outgoing list is longer than the halfedges of its vertex", v);
    }
    if (listed == 0) broken("vertex starts no halfedge", v);
    if (listed != starts_per_vertex[v]) broken("outgoing list misses halfedges", v);
  }
  // Only now are the lists sound enough for HOpposite to walk.
  for (H h = 0; h < num_halfedges; ++h) {
    const H opposite = HOpposite(h);
    if (opposite != kInvalidId &&
        (opposite >= num_halfedges || hStart_[opposite] != hStart_[HNext(h)] || hStart_[HNext(opposite)] != hStart_[h]))
      broken("opposite does not join the same vertices", h);
  }
}

}  // namespace OB
