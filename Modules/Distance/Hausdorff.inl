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

  using Piece = std::array<Vector3d, 3>;
  // A queued piece with its bound cur_max and the triangle nearest to its parent's barycentre, where
  // the search for its own barycentre starts (-1 for the faces themselves, which take the previous
  // face's instead).
  struct Queued {
    Piece piece;
    double cur_max;
    int hint;
  };
  // The queue holds the rest of one level followed by the children of that level, so two lists read
  // and refilled in turn visit the pieces in exactly the first-in-first-out order.
  std::vector<Queued> level, next_level;
  level.reserve(mesh.NumFaces());
  for (F f = 0; f < mesh.NumFaces(); ++f) {
    level.push_back({detail::FaceCorners(mesh, f), std::numeric_limits<double>::max(), -1});
  }

  double hausdorff_d = 0.0;
  while (!level.empty()) {
    next_level.clear();
    int nearest_triangle = -1;
    for (const auto& [piece, cur_max, hint] : level) {
      if (cur_max < hausdorff_d + precision) continue;
      const Vector3d barycentre = detail::PieceBarycentre(piece);
      double r_sq = 0.0;
      for (const Vector3d& corner : piece) r_sq = std::max(r_sq, (barycentre - corner).squaredNorm());
      const double r = std::sqrt(r_sq);
      if (hint != -1) nearest_triangle = hint;
      if (nearest_triangle != -1) {
        // The barycentre's distance is at most its distance to this one triangle, and rounded sums and
        // square roots keep that order. When that bound neither exceeds the maximum so far nor, with
        // r, reaches the refinement threshold, the exact distance would change nothing: the piece
        // adds no maximum and no children, so its search is skipped.
        const double upper = tree.TriangleDistance(barycentre, nearest_triangle);
        if (upper <= hausdorff_d && upper + r <= hausdorff_d + precision) continue;
      }
      const double bary_dist = tree.DistanceNear(barycentre, nearest_triangle);
      if (bary_dist > hausdorff_d) hausdorff_d = bary_dist;
      const double max_feasible = bary_dist + r;
      // An infinite bound comes only from non-finite corners, which halving never makes finite.
      if (max_feasible > hausdorff_d + precision && std::isfinite(max_feasible)) {
        for (const Piece& child : detail::PieceChildren(piece)) {
          next_level.push_back({child, max_feasible, nearest_triangle});
        }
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
