#pragma once
// Construction from indexed triangles: the bulk path of file readers and array input.

#include <string>

#include "Core/detail/MemoryHints.h"

namespace OB {

inline Trimesh::Trimesh(std::vector<Vector3d>&& positions, std::vector<V>&& triangle_corners) {
  const std::size_t num_corners = triangle_corners.size();
  const std::size_t num_positions = positions.size();
  if (num_corners % 3 != 0)
    throw std::invalid_argument("The triangle array holds " + std::to_string(num_corners) +
                                " vertex indices, which is not a multiple of three.");
  // Ids are 32 bits with all bits set meaning "none".
  if (num_corners >= kInvalidId || num_positions >= kInvalidId)
    throw std::length_error("Too many triangles or vertices for 32-bit ids.");

  // One pass checks each triangle and links its halfedges exactly as AddFace would: the newest
  // halfedge is prepended, so every outgoing list ends up in decreasing order. The links go into new
  // arrays, so the caller's arrays are still untouched if a later triangle is rejected.
  std::vector<H> heads;
  detail::ReserveLarge(heads, num_positions);
  heads.assign(num_positions, kInvalidId);
  std::vector<H> next;
  detail::ReserveLarge(next, num_corners);
  next.resize(num_corners);  // written by index below: a push_back's capacity check stops the loop from flowing
  const V* corners = triangle_corners.data();
  for (std::size_t f = 0; f < num_corners / 3; ++f) {
    const V a = corners[3 * f], b = corners[3 * f + 1], c = corners[3 * f + 2];
    if (a >= num_positions || b >= num_positions || c >= num_positions) {
      const V bad = a >= num_positions ? a : (b >= num_positions ? b : c);
      throw std::invalid_argument("Triangle " + std::to_string(f) + " names vertex " + std::to_string(bad) +
                                  ", but there are only " + std::to_string(num_positions) + " vertices.");
    }
    if (a == b || b == c || a == c)
      throw std::invalid_argument("Triangle " + std::to_string(f) + " names vertex " +
                                  std::to_string(a == b || a == c ? a : b) + " more than once.");
    const H h = static_cast<H>(3 * f);
    next[h] = heads[a];
    heads[a] = h;
    next[h + 1] = heads[b];
    heads[b] = h + 1;
    next[h + 2] = heads[c];
    heads[c] = h + 2;
  }

  // Drop the vertices no triangle uses. New ids never exceed old ones, so compacting in place in
  // increasing order keeps the survivors' relative order and overwrites nothing still needed.
  V num_used = 0;
  for (std::size_t v = 0; v < num_positions; ++v) num_used += heads[v] != kInvalidId;
  if (num_used != num_positions) {
    std::vector<V> new_id(num_positions, kInvalidId);
    V w = 0;
    for (std::size_t v = 0; v < num_positions; ++v) {
      if (heads[v] == kInvalidId) continue;
      new_id[v] = w;
      heads[w] = heads[v];
      positions[w] = positions[v];
      ++w;
    }
    heads.resize(num_used);
    heads.shrink_to_fit();
    positions.resize(num_used);
    positions.shrink_to_fit();
    for (V& v : triangle_corners) v = new_id[v];
  }

  hStart_ = std::move(triangle_corners);
  hCoStart_ = std::move(next);
  vStart_ = std::move(heads);
  position_ = std::move(positions);
}

}  // namespace OB
