#pragma once
// Decimation by edge length: collapse the shortest stored halfedge to its midpoint until the face
// budget is met.

#include <utility>
#include <vector>

#include "Core/detail/BucketQueue.h"

namespace OB {

inline void Processing::Decimate(Trimesh& mesh, size_t target_face_count) {
  detail::RequireFinitePositions(mesh);
  if (mesh.NumFaces() <= target_face_count) return;

  // Every halfedge is queued under the length stored for it; only the halfedges whose length a
  // collapse changed, or whose id it reused, are measured again.
  std::vector<double> edge_lengths(mesh.NumHalfedges());
  for (H h = 0; h < mesh.NumHalfedges(); ++h) edge_lengths[h] = mesh.HLength(h);
  detail::BucketQueue queue(std::move(edge_lengths));

  // Every slot was erased just before, so a queued slot was re-queued in this round already (a
  // reused face slot can also be an outgoing halfedge of the survivor).
  auto requeue = [&](H h) {
    if (!queue.Contains(h)) queue.Push(h, mesh.HLength(h));
  };

  std::vector<F> rm_faces;
  std::vector<V> rm_vertices;
  while (mesh.NumFaces() > target_face_count) {
    const H minh = queue.PopFirst();
    if (minh == detail::BucketQueue::kNone) break;

    const Vector3d midpoint = mesh.HCentroid(minh);
    const V survivor = mesh.CollapseEdge(minh, midpoint, rm_faces, rm_vertices);

    // The ids past the new end belonged to the faces that moved into the deleted ones: never again.
    const H live_halfedges = mesh.NumHalfedges();
    queue.EraseFrom(live_halfedges);
    // The reused face slots now name moved halfedges, and the survivor's outgoing edges changed
    // length: take them all out, then measure them again.
    for (const F f : rm_faces)
      for (H h = 3 * f; h < 3 * f + 3; ++h)
        if (h < live_halfedges) queue.Erase(h);
    if (survivor != kInvalidId)
      for (const H h : mesh.VStartingsView(survivor)) queue.Erase(h);
    for (const F f : rm_faces)
      for (H h = 3 * f; h < 3 * f + 3; ++h)
        if (h < live_halfedges) requeue(h);
    if (survivor != kInvalidId)
      for (const H h : mesh.VStartingsView(survivor)) requeue(h);
  }
}

}  // namespace OB
