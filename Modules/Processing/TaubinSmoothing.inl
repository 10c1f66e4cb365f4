#pragma once
// Taubin smoothing: alternating shrink (lambda) and inflate (mu) umbrella passes.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace OB {

inline void Processing::TaubinSmoothing(Trimesh& mesh, int iterations, double lambda, double mu) {
  const V num_vertices = mesh.NumVertices();
  if (iterations <= 0 || num_vertices == 0) return;

  // One buffer for every pass: a pass reads only the positions from before it (Jacobi style), so the
  // new ones wait here until the whole pass is done.
  std::vector<Vector3d> new_positions(num_vertices);
  const std::span<Vector3d> positions = mesh.Positions();

  // Uniform umbrella step over the end vertices of the outgoing halfedges, in list order. On an open
  // boundary this misses the neighbour behind the incoming boundary halfedge, which is intended.
  auto smoothing_pass = [&](double factor) {
    for (V v = 0; v < num_vertices; ++v) {
      Vector3d laplacian = Vector3d::Zero();
      std::uint64_t valence = 0;
      for (const H h : mesh.VStartingsView(v)) {
        laplacian += positions[mesh.HEnd(h)];
        ++valence;
      }
      const Vector3d& p = positions[v];
      new_positions[v] = p + factor * (laplacian / static_cast<double>(valence) - p);
    }
    std::copy(new_positions.begin(), new_positions.end(), positions.begin());
  };

  for (int iteration = 0; iteration < iterations; ++iteration) {
    smoothing_pass(lambda);
    smoothing_pass(mu);
  }
}

}  // namespace OB
