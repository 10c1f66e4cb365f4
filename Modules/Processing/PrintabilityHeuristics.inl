#pragma once
// The 3D-printing preparation pipeline: keep the largest piece, then repeatedly even out edge
// lengths, jitter, cut self-intersections, make manifold, close holes, flip and smooth.

#include <cstdlib>

namespace OB {

inline void Processing::PrintabilityHeuristics(Trimesh& mesh, int niters) {
  detail::RequireFinitePositions(mesh);
  if (mesh.NumFaces() == 0) return;
  RetainLargestComponent(mesh);

  // The length band and jitter come from the retained piece's median halfedge length, once.
  const double median = mesh.MedianEdgeLength();
  const double max_length = 2 * median;
  const double min_length = 0.5 * median;
  const double noise_lambda = 0.01 * median;

  // Every step is a whole edit of a valid mesh and polls only between its own whole edits, so a stop
  // anywhere leaves a valid mesh (smoothed, jittered or closed only part of the way).
  // Steps that leave the connectivity alone (or only move vertices) hand their table of opposites on
  // to the next step that needs one.
  detail::OppositeCache opposites;
  for (int i = 0; i < niters; ++i) {
    CheckInterruptNow();
    ClampEdgeLengths(mesh, min_length, max_length, 5);
    // Small random moves break the exact coincidences and coplanarities that trip up the
    // intersection tests; x, y, z are drawn in that order for every vertex.
    for (Vector3d& p : mesh.Positions()) {
      PollInterrupt();
      for (int k = 0; k < 3; ++k) {
        const int r = std::rand();
        p[k] += noise_lambda * ((2.0 * r) / 2147483647.0 - 1.0);
      }
    }
    RemoveSelfIntersections(mesh);
    opposites.Forget();  // the clamping above and the removal edit without the table
    PollInterrupt();
    detail::DisconnectUntilManifold(mesh, opposites);
    PollInterrupt();
    detail::RetainLargestComponentWith(mesh, opposites);
    detail::FillHolesWith(mesh, 0, opposites);
    PollInterrupt();
    detail::DisconnectUntilManifold(mesh, opposites);
    PollInterrupt();
    detail::RetainLargestComponentWith(mesh, opposites);
    detail::MakeDelaunayWith(mesh, opposites);
    TaubinSmoothing(mesh, 1, 0.5, -0.53);
  }
}

}  // namespace OB
