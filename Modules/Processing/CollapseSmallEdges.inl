#pragma once
// The collapse sweep of edge-length clamping, also usable on its own: face by face, the first edge
// shorter than the limit goes to its midpoint.

#include <vector>

namespace OB {

inline void Processing::CollapseSmallEdges(Trimesh& mesh, double min_length) {
  detail::RequireFinitePositions(mesh);
  std::vector<F> removed_faces;
  std::vector<V> removed_vertices;
  for (F f = 0; f < mesh.NumFaces();) {
    PollInterrupt();  // between whole collapses
    H short_edge = kInvalidId;
    for (H h = 3 * f; h < 3 * f + 3 && short_edge == kInvalidId; ++h)
      if (mesh.HLength(h) < min_length) short_edge = h;
    if (short_edge == kInvalidId) {
      ++f;
      continue;
    }
    // The collapse deletes at least this face, so the same id now holds another face or none.
    const Vector3d midpoint = mesh.HCentroid(short_edge);
    mesh.CollapseEdge(short_edge, midpoint, removed_faces, removed_vertices);
  }
}

}  // namespace OB
