#pragma once
// Asymmetric and symmetric mean Euclidean distance by depth-first midpoint subdivision.

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace OB {

inline double Distance::AsymmetricMeanEuclidean(const Trimesh& mesh, const Trimesh& target_mesh, double precision) {
  detail::RequireFinitePositions(mesh);
  detail::RequireFinitePositions(target_mesh);
  // The edge limit is squared, so the sign of precision does not matter; zero or not a number would
  // subdivide forever. An infinite precision measures every face at its barycentre.
  if (precision == 0.0 || std::isnan(precision)) {
    throw std::invalid_argument("Mean Euclidean distance error: precision must be non-zero and not NaN.");
  }
  const Tree distance_tree(target_mesh);
  return MeanOfSamples(distance_tree, mesh, precision, 0);
}

inline double Distance::MeanOfSamples(const Tree& distance_tree, const Trimesh& mesh, double precision, int threads) {
  constexpr double kRatioPrecisionToLength = 3.764855876524;
  const double length = precision * kRatioPrecisionToLength;
  const double sq_length = length * length;

  // The samples come out of the subdivision in a fixed order and are measured in batches over threads;
  // their weighted distances are then added in that order, so the sum is the same for any thread
  // count, and memory stays bounded by the batch whatever the number of samples.
  struct Sample {
    Vector3d point;
    double area;
  };
  constexpr std::size_t kBatch = 8192;
  std::vector<Sample> batch;
  batch.reserve(kBatch);
  std::vector<double> measured(kBatch);
  double distance = 0.0;
  double sum_area = 0.0;
  auto flush = [&] {
    detail::ParallelFor(batch.size(), 256, threads, [&](std::size_t begin, std::size_t end) {
      // Consecutive samples lie side by side: each search starts from the previous one's nearest
      // triangle (the value does not depend on where it starts).
      int nearest_triangle = -1;
      for (std::size_t i = begin; i < end; ++i) {
        PollInterrupt();
        measured[i] = distance_tree.DistanceNear(batch[i].point, nearest_triangle);
      }
    });
    for (std::size_t i = 0; i < batch.size(); ++i) distance += measured[i] * batch[i].area;
    batch.clear();
  };

  using Piece = std::array<Vector3d, 3>;
  // Depth-first with an explicit stack (children pushed in reverse so they come off in order): the
  // depth grows with log(edge length / precision) and must not be bounded by the call stack.
  std::vector<std::pair<Piece, double>> stack;
  auto process_triangle = [&](const Piece& triangle, double triangle_area) {
    stack.clear();
    stack.emplace_back(triangle, triangle_area);
    while (!stack.empty()) {
      PollInterrupt();
      const auto [piece, area] = stack.back();
      stack.pop_back();
      const double longest_sq = std::max({(piece[0] - piece[2]).squaredNorm(), (piece[2] - piece[1]).squaredNorm(),
                                          (piece[1] - piece[0]).squaredNorm()});
      // A piece with a non-finite edge never gets shorter by halving: measure it as it is.
      if (sq_length >= longest_sq || !std::isfinite(longest_sq)) {
        batch.push_back({detail::PieceBarycentre(piece), area});
        if (batch.size() == kBatch) flush();
        continue;
      }
      const auto children = detail::PieceChildren(piece);
      for (int k = 3; k >= 0; --k) stack.emplace_back(children[k], area * 0.25);
    }
  };

  for (F f = 0; f < mesh.NumFaces(); ++f) {
    const double area = mesh.FArea(f);
    process_triangle(detail::FaceCorners(mesh, f), area);
    sum_area += area;
  }
  flush();
  return distance / sum_area;
}

inline double Distance::MeanEuclidean(const Trimesh& mesh1, const Trimesh& mesh2, double precision) {
  const double distance1 = AsymmetricMeanEuclidean(mesh1, mesh2, precision);
  const double distance2 = AsymmetricMeanEuclidean(mesh2, mesh1, precision);
  return (distance2 + distance1) * 0.5;
}

}  // namespace OB
