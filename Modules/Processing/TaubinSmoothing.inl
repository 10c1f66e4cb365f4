#pragma once
// Taubin smoothing: alternating shrink (lambda) and inflate (mu) umbrella passes.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/detail/Finite.h"
#include "Core/detail/Interrupt.h"

namespace OB {

inline bool Processing::TaubinFactorsStable(double lambda, double mu) {
  if (!(std::abs(lambda) < 1.0 && std::abs(mu) < 1.0)) return false;
  // One iteration scales a component of the shape at Laplacian frequency k (0 to 2 for the umbrella
  // operator) by g(k) = (1 - lambda k)(1 - mu k): a parabola, largest in size at an end or at its
  // vertex. Taubin's pairs raise the lowest frequencies by a few parts in a thousand; more than 5 %
  // per iteration blows the mesh up within a few dozen iterations.
  const auto gain = [&](double k) { return std::abs((1.0 - lambda * k) * (1.0 - mu * k)); };
  double largest = std::max(gain(0.0), gain(2.0));
  if (lambda * mu != 0.0) {
    const double vertex = (lambda + mu) / (2.0 * lambda * mu);
    if (vertex > 0.0 && vertex < 2.0) largest = std::max(largest, gain(vertex));
  }
  return largest <= 1.05;
}

inline void Processing::TaubinSmoothing(Trimesh& mesh, int iterations, double lambda, double mu) {
  TaubinSmoothing(mesh, iterations, lambda, mu, false);
}

inline void Processing::TaubinSmoothing(Trimesh& mesh, int iterations, double lambda, double mu, bool allow_unstable) {
  // A non-finite factor or corner would spread over the whole surface within a few passes.
  if (!std::isfinite(lambda) || !std::isfinite(mu))
    throw std::invalid_argument("TaubinSmoothing needs finite lambda and mu.");
  if (!allow_unstable && !TaubinFactorsStable(lambda, mu))
    throw std::invalid_argument("TaubinSmoothing refuses lambda " + std::to_string(lambda) + " and mu " +
                                std::to_string(mu) +
                                ": the iteration is unstable (|lambda| and |mu| must stay below 1 and no frequency "
                                "may grow by more than 5 % per iteration); pass allow_unstable=True to apply them.");
  detail::RequireFinitePositions(mesh);
  const V num_vertices = mesh.NumVertices();
  if (iterations <= 0 || num_vertices == 0) return;

  // One buffer for every pass. A pass reads only the positions from before it (Jacobi style): the
  // shrinking pass writes its result into the buffer, and the inflating pass reads the buffer and
  // writes straight back into the mesh, which is what writing back after each pass amounts to.
  std::vector<Vector3d> new_positions(num_vertices);
  const std::span<Vector3d> positions = mesh.Positions();

  // The neighbours of every vertex, in outgoing-list order, laid out flat once: each pass then
  // streams through them instead of chasing the outgoing lists again. Connectivity does not change
  // during the call, so the table stays exact.
  std::vector<H> first_neighbour(static_cast<std::size_t>(num_vertices) + 1);
  std::vector<V> neighbours;
  neighbours.reserve(mesh.NumHalfedges());
  for (V v = 0; v < num_vertices; ++v) {
    first_neighbour[v] = static_cast<H>(neighbours.size());
    for (const H h : mesh.VStartingsView(v)) neighbours.push_back(mesh.HEnd(h));
  }
  first_neighbour[num_vertices] = static_cast<H>(neighbours.size());

  // Uniform umbrella step over the end vertices of the outgoing halfedges. On an open boundary this
  // misses the neighbour behind the incoming boundary halfedge, which is intended.
  auto smoothing_pass = [&](std::span<const Vector3d> from, std::span<Vector3d> to, double factor) {
    for (V v = 0; v < num_vertices; ++v) {
      // Only positions move, so stopping between two vertices still leaves a valid mesh.
      PollInterrupt();
      Vector3d laplacian = Vector3d::Zero();
      for (H k = first_neighbour[v]; k < first_neighbour[v + 1]; ++k) laplacian += from[neighbours[k]];
      const std::uint64_t valence = first_neighbour[v + 1] - first_neighbour[v];
      const Vector3d& p = from[v];
      to[v] = p + factor * (laplacian / static_cast<double>(valence) - p);
    }
  };

  for (int iteration = 0; iteration < iterations; ++iteration) {
    smoothing_pass(positions, new_positions, lambda);
    smoothing_pass(new_positions, positions, mu);
  }
}

}  // namespace OB
