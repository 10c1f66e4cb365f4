#pragma once
// Guard for algorithms that cannot give a meaningful answer on non-finite coordinates: one NaN corner
// would otherwise spread through smoothing, re-meshing and distance searches without a word.

#include <cmath>
#include <stdexcept>
#include <string>

#include "Core/Trimesh.h"

namespace OB::detail {

// Throws std::invalid_argument naming the first vertex with a NaN or infinite coordinate.
inline void RequireFinitePositions(const Trimesh& mesh) {
  const auto positions = mesh.Positions();
  for (std::size_t v = 0; v < positions.size(); ++v) {
    const Vector3d& p = positions[v];
    if (!(std::isfinite(p.x()) && std::isfinite(p.y()) && std::isfinite(p.z()))) {
      throw std::invalid_argument("Vertex " + std::to_string(v) + " has a non-finite coordinate.");
    }
  }
}

}  // namespace OB::detail
