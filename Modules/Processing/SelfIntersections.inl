#pragma once
// Faces that cut through other faces of the same mesh, found on copies shrunk toward their centroids
// so that neighbours sharing only an edge or a corner do not count; and their removal in one pass.

#include <memory>

namespace OB {

inline std::vector<F> Processing::FindSelfIntersections(Trimesh& mesh, double shrink_factor) {
  std::vector<F> self_intersection_faces;
  if (mesh.NumFaces() == 0) return self_intersection_faces;

  // Slivers have no reliable plane for the predicates: they are neither reported nor tested against.
  std::vector<TaggedTriangle> triangles;
  triangles.reserve(mesh.NumFaces());
  for (F f : mesh.Faces()) {
    if (!(mesh.FArea(f) > 1e-10)) continue;
    const Vector3d centroid = mesh.FCentroid(f);
    Triangle corners;
    for (H i = 0; i < 3; ++i) {
      const Vector3d& position = mesh.VPosition(mesh.HStart(3 * f + i));
      corners[i] = (centroid - position) * shrink_factor + position;
    }
    triangles.emplace_back(f, corners);
  }
  if (triangles.empty()) return self_intersection_faces;

  const std::unique_ptr<BVHNode> bvh_root(ConstructBVH(triangles, 0, triangles.size(), 0));
  // The construction left the list in leaf order, so consecutive queries walk neighbouring branches.
  for (const TaggedTriangle& tri : triangles) {
    if (DoesIntersect(bvh_root.get(), tri)) self_intersection_faces.push_back(tri.first);
  }
  return self_intersection_faces;
}

inline void Processing::RemoveSelfIntersections(Trimesh& mesh) {
  const std::vector<F> rm_faces = FindSelfIntersections(mesh, 1e-8);
  mesh.RemoveFaces(rm_faces);
}

}  // namespace OB
