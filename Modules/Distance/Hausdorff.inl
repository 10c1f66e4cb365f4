#pragma once
// Asymmetric and symmetric Hausdorff distance by breadth-first refinement of the source triangles.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace OB {

inline double Distance::AsymmetricHausdorff(const Trimesh& mesh, const Trimesh& target_mesh, double precision) {
  // Zero or not a number would refine forever, a negative value likewise, and an infinite one would
  // drop every piece and report 0 whatever the meshes.
  if (!(precision > 0.0) || std::isinf(precision)) {
    throw std::invalid_argument("Hausdorff distance error: precision must be a positive finite number.");
  }
  const Tree tree(target_mesh);

  // Consecutive pieces lie side by side: each search starts from the previous one's nearest triangle.
  int nearest_triangle = -1;
  auto measure = [&](const Vector3d& point) { return tree.DistanceNear(point, nearest_triangle); };

  using Piece = std::array<Vector3d, 3>;
  // The queue holds the rest of one level followed by the children of that level, so two lists read
  // and refilled in turn visit the pieces in exactly the first-in-first-out order.
  std::vector<std::pair<Piece, double>> level, next_level;
  level.reserve(mesh.NumFaces());
  for (F f = 0; f < mesh.NumFaces(); ++f) {
    level.emplace_back(detail::FaceCorners(mesh, f), std::numeric_limits<double>::max());
  }

  double hausdorff_d = 0.0;
  while (!level.empty()) {
    next_level.clear();
    for (const auto& [piece, cur_max] : level) {
      if (cur_max < hausdorff_d + precision) continue;
      const Vector3d barycentre = detail::PieceBarycentre(piece);
      const double bary_dist = measure(barycentre);
      if (bary_dist > hausdorff_d) hausdorff_d = bary_dist;
      double r_sq = 0.0;
      for (const Vector3d& corner : piece) r_sq = std::max(r_sq, (barycentre - corner).squaredNorm());
      const double max_feasible = bary_dist + std::sqrt(r_sq);
      // An infinite bound comes only from non-finite corners, which halving never makes finite.
      if (max_feasible > hausdorff_d + precision && std::isfinite(max_feasible)) {
        for (const Piece& child : detail::PieceChildren(piece)) next_level.emplace_back(child, max_feasible);
      }
    }
    std::swap(level, next_level);
  }
  return hausdorff_d;
}

inline double Distance::Hausdorff(const Trimesh& mesh1, const Trimesh& mesh2, double precision) {
  const double d21 = AsymmetricHausdorff(mesh2, mesh1, precision);
  const double d12 = AsymmetricHausdorff(mesh1, mesh2, precision);
  return std::max(d21, d12);
}

}  // namespace OB
