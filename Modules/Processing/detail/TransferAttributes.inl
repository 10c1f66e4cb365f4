#pragma once
// Attributes carried onto a mesh made anew from another one's surface (the repair's re-meshed bodies):
// each vertex, face and corner takes the values of the nearest place of the source. A vertex that
// kept its position keeps its values exactly; a new vertex takes those of the source vertex nearest
// to it on the nearest source face, so no value is invented by blending.

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>
#include <vector>

#include "Core/detail/HashedKeyTable.h"
#include "Modules/Distance.h"

namespace OB::detail {

inline void TransferAttributes(const Trimesh& source, Trimesh& target) {
  if (!source.HasAnyAttributes() || source.NumFaces() == 0 || target.NumFaces() == 0) return;
  const std::size_t num_vertices = target.NumVertices(), num_faces = target.NumFaces();
  std::vector<std::uint32_t> vertex_of(num_vertices, kInvalidId), face_of(num_faces, kInvalidId),
      halfedge_of(3 * num_faces, kInvalidId);

  // Most of a repaired mesh is the source to the bit: vertices at a source position and faces on three
  // source vertices copy from there, and only the rest is looked up in the tree.
  HashedKeyTable<Vector3d, PositionKeyHash> vertex_at(source.NumVertices());
  for (V v = 0; v < source.NumVertices(); ++v) {
    bool inserted = false;
    const Vector3d& p = source.VPosition(v);
    vertex_at.FindOrInsert(p, vertex_at.HashOf(p), v, inserted);
  }
  std::unordered_map<std::array<V, 3>, F, PositionKeyHash> face_at;
  face_at.reserve(source.NumFaces());
  for (F f = 0; f < source.NumFaces(); ++f) {
    std::array<V, 3> ids = {source.HStart(3 * f), source.HStart(3 * f + 1), source.HStart(3 * f + 2)};
    std::sort(ids.begin(), ids.end());
    face_at.try_emplace(ids, f);
  }
  for (V v = 0; v < num_vertices; ++v) {
    const Vector3d& p = target.VPosition(v);
    if (const unsigned* found = vertex_at.Find(p, vertex_at.HashOf(p))) vertex_of[v] = *found;
  }
  for (F f = 0; f < num_faces; ++f) {
    std::array<V, 3> ids;
    bool known = true;
    for (int k = 0; k < 3 && known; ++k) known = (ids[k] = vertex_of[target.HStart(3 * f + k)]) != kInvalidId;
    if (!known) continue;
    const std::array<V, 3> corners = ids;
    std::sort(ids.begin(), ids.end());
    const auto found = face_at.find(ids);
    if (found == face_at.end()) continue;
    const F g = found->second;
    face_of[f] = g;
    for (int k = 0; k < 3; ++k)
      for (H h = 3 * g; h < 3 * g + 3; ++h)
        if (source.HStart(h) == corners[k]) halfedge_of[3 * f + k] = h;
  }

  // One query per remaining vertex, face (its centroid) and corner (its vertex moved a thousandth of
  // the way into its face, so that where two source faces meet at a seam the corner finds the one
  // on its own side).
  enum class Asks : char { kVertex, kFace, kCorner };
  struct Query {
    Vector3d point;
    Asks asks;
    std::uint32_t id;  // of the target vertex, face or halfedge
  };
  // Only the kinds of element that carry values are looked up.
  const bool vertices = source.HasAttributes(MeshComponent::kVertex);
  const bool faces = source.HasAttributes(MeshComponent::kFace);
  const bool corners = source.HasAttributes(MeshComponent::kHalfedge);
  std::vector<Query> queries;
  for (V v = 0; v < num_vertices && vertices; ++v)
    if (vertex_of[v] == kInvalidId) queries.push_back({target.VPosition(v), Asks::kVertex, v});
  for (F f = 0; f < num_faces && (faces || corners); ++f) {
    if (face_of[f] != kInvalidId) continue;
    const Vector3d middle = (target.VPosition(target.HStart(3 * f)) + target.VPosition(target.HStart(3 * f + 1)) +
                             target.VPosition(target.HStart(3 * f + 2))) /
                            3.0;
    if (faces) queries.push_back({middle, Asks::kFace, f});
    for (H h = 3 * f; h < 3 * f + 3 && corners; ++h) {
      const Vector3d& corner = target.VPosition(target.HStart(h));
      queries.push_back({corner + 1e-3 * (middle - corner), Asks::kCorner, h});
    }
  }
  if (!queries.empty()) {
    const Distance::Tree tree(source);
    Distance::Tree::Points points(static_cast<Eigen::Index>(queries.size()), 3);
    for (std::size_t i = 0; i < queries.size(); ++i)
      points.row(static_cast<Eigen::Index>(i)) = queries[i].point.transpose();
    const auto [closest, distances, nearest_faces] = tree.ClosestPoints(points, 0);
    // The corner of source face g whose vertex lies nearest to p.
    const auto nearest_corner = [&](std::int64_t g, const Vector3d& p) {
      if (g < 0 || g >= static_cast<std::int64_t>(source.NumFaces())) return kInvalidId;  // a point lying nowhere
      const H first = static_cast<H>(3 * g);
      H best = first;
      double best_distance = std::numeric_limits<double>::infinity();
      for (H h = first; h < first + 3; ++h)
        if (const double d = (source.VPosition(source.HStart(h)) - p).squaredNorm(); d < best_distance) {
          best_distance = d;
          best = h;
        }
      return best;
    };
    for (std::size_t i = 0; i < queries.size(); ++i) {
      const std::int64_t g = nearest_faces[static_cast<Eigen::Index>(i)];
      const std::uint32_t id = queries[i].id;
      switch (queries[i].asks) {
        case Asks::kVertex: {
          const H h = nearest_corner(g, target.VPosition(id));
          vertex_of[id] = h == kInvalidId ? kInvalidId : source.HStart(h);
          break;
        }
        case Asks::kFace: face_of[id] = static_cast<std::uint32_t>(g); break;
        case Asks::kCorner: halfedge_of[id] = nearest_corner(g, target.VPosition(target.HStart(id))); break;
      }
    }
  }
  target.GatherAttributesFrom(source, MeshComponent::kVertex, vertex_of);
  target.GatherAttributesFrom(source, MeshComponent::kFace, face_of);
  target.GatherAttributesFrom(source, MeshComponent::kHalfedge, halfedge_of);
}

}  // namespace OB::detail
