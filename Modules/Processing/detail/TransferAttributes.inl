#pragma once
// Attributes carried onto a mesh made anew from another one's surface (the repair's re-meshed bodies):
// each vertex, face and corner takes the values of the nearest place of the source. A vertex that
// kept its position keeps its values exactly; a new vertex takes those of the source vertex nearest
// to it on the nearest source face, so no value is invented by blending.

#include <limits>
#include <vector>

#include "Modules/Distance.h"

namespace OB::detail {

inline void TransferAttributes(const Trimesh& source, Trimesh& target) {
  if (!source.HasAnyAttributes() || source.NumFaces() == 0 || target.NumFaces() == 0) return;
  const Distance::Tree tree(source);
  const std::size_t num_vertices = target.NumVertices(), num_faces = target.NumFaces();
  const auto centroid = [&](F f) {
    return Vector3d((target.VPosition(target.HStart(3 * f)) + target.VPosition(target.HStart(3 * f + 1)) +
                     target.VPosition(target.HStart(3 * f + 2))) /
                    3.0);
  };
  // One query per vertex, per face (its centroid) and per corner (its vertex moved a thousandth of
  // the way into its face, so that where two source faces meet at a seam the corner finds the one
  // on its own side).
  Distance::Tree::Points queries(static_cast<Eigen::Index>(num_vertices + num_faces + 3 * num_faces), 3);
  for (V v = 0; v < num_vertices; ++v) queries.row(v) = target.VPosition(v).transpose();
  for (F f = 0; f < num_faces; ++f) {
    const Vector3d middle = centroid(f);
    queries.row(static_cast<Eigen::Index>(num_vertices + f)) = middle.transpose();
    for (H h = 3 * f; h < 3 * f + 3; ++h) {
      const Vector3d& corner = target.VPosition(target.HStart(h));
      queries.row(static_cast<Eigen::Index>(num_vertices + num_faces + h)) =
          (corner + 1e-3 * (middle - corner)).transpose();
    }
  }
  const auto [points, distances, faces] = tree.ClosestPoints(queries, 0);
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
  std::vector<std::uint32_t> vertex_of(num_vertices), face_of(num_faces), halfedge_of(3 * num_faces);
  for (V v = 0; v < num_vertices; ++v) vertex_of[v] = source.HStart(nearest_corner(faces[v], target.VPosition(v)));
  for (F f = 0; f < num_faces; ++f)
    face_of[f] = static_cast<std::uint32_t>(faces[static_cast<Eigen::Index>(num_vertices + f)]);
  for (H h = 0; h < 3 * num_faces; ++h)
    halfedge_of[h] = nearest_corner(faces[static_cast<Eigen::Index>(num_vertices + num_faces + h)],
                                    target.VPosition(target.HStart(h)));
  target.GatherAttributesFrom(source, MeshComponent::kVertex, vertex_of);
  target.GatherAttributesFrom(source, MeshComponent::kFace, face_of);
  target.GatherAttributesFrom(source, MeshComponent::kHalfedge, halfedge_of);
}

}  // namespace OB::detail
