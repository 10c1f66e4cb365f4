#pragma once
// Points on the surface: uniform by area, and evenly spread (Poisson-disk) by sample elimination.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <queue>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Core/detail/Parallel.h"

namespace OB {

namespace detail {

// Counter-based random numbers: the value of draw i of stream `seed` depends on nothing else, so any
// split of the samples over threads gives the same points.
inline std::uint64_t SplitMix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// A double in [0, 1) from the top 53 bits.
inline double UnitDouble(std::uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1.0p-53; }

// Picks face ids with probability proportional to their weights in constant time per pick (Vose's
// alias method). Faces of zero weight are left out, so they are never picked.
class AliasTable {
public:
  explicit AliasTable(const std::vector<double>& weights) {
    double total = 0.0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
      if (weights[i] > 0.0) {
        ids_.push_back(static_cast<std::uint32_t>(i));
        total += weights[i];
      }
    }
    const std::size_t n = ids_.size();
    probability_.assign(n, 1.0);
    alias_.resize(n);
    std::vector<double> scaled(n);
    std::vector<std::uint32_t> small, large;
    for (std::size_t k = 0; k < n; ++k) {
      scaled[k] = weights[ids_[k]] * static_cast<double>(n) / total;
      alias_[k] = static_cast<std::uint32_t>(k);
      (scaled[k] < 1.0 ? small : large).push_back(static_cast<std::uint32_t>(k));
    }
    while (!small.empty() && !large.empty()) {
      const std::uint32_t s = small.back(), l = large.back();
      small.pop_back();
      probability_[s] = scaled[s];
      alias_[s] = l;
      scaled[l] = (scaled[l] + scaled[s]) - 1.0;
      if (scaled[l] < 1.0) {
        large.pop_back();
        small.push_back(l);
      }
    }
    // What is left is 1 up to rounding.
  }
  bool Empty() const { return ids_.empty(); }
  // u in [0, 1).
  std::uint32_t Pick(double u) const {
    const double scaled = u * static_cast<double>(ids_.size());
    const std::size_t k = std::min(static_cast<std::size_t>(scaled), ids_.size() - 1);
    return ids_[scaled - static_cast<double>(k) < probability_[k] ? k : alias_[k]];
  }

private:
  std::vector<std::uint32_t> ids_;  // the faces of positive weight
  std::vector<double> probability_;
  std::vector<std::uint32_t> alias_;
};

// Points within `radius` of each other, found through a grid of cells at least `radius` wide.
// Calls found(i, j, distance) for every pair i != j (each ordered pair once) from the calling
// threads, for i in chunks of the cell order, so callers index their results by i.
template <class Points, class Found>
void ForEachPairWithin(const Points& points, std::size_t n, double radius, int threads, Found&& found) {
  if (n == 0) return;
  AlignedBox3d box;
  for (std::size_t i = 0; i < n; ++i) box.extend(points(i));
  // Keys pack three 21-bit cell coordinates; wider cells than asked keep every coordinate in range.
  const double cell = std::max(radius, box.diagonal().maxCoeff() / double(1 << 20));
  auto key_of = [&](const Vector3d& p) {
    const Vector3d c = ((p - box.min()) / cell).array().floor();
    return (static_cast<std::uint64_t>(c.x()) << 42) | (static_cast<std::uint64_t>(c.y()) << 21) |
           static_cast<std::uint64_t>(c.z());
  };
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(n);
  for (std::size_t i = 0; i < n; ++i) keyed[i] = {key_of(points(i)), static_cast<std::uint32_t>(i)};
  std::sort(keyed.begin(), keyed.end());
  // Occupied cells as runs of the sorted keys.
  std::vector<std::size_t> run_begin;
  for (std::size_t k = 0; k < n; ++k) {
    if (k == 0 || keyed[k].first != keyed[k - 1].first) run_begin.push_back(k);
  }
  run_begin.push_back(n);
  const std::size_t n_cells = run_begin.size() - 1;
  const double radius_sq = radius * radius;
  constexpr std::uint64_t kMask = (std::uint64_t{1} << 21) - 1;
  ParallelFor(n_cells, 64, threads, [&](std::size_t first, std::size_t last) {
    std::vector<std::pair<std::size_t, std::size_t>> near_runs;
    for (std::size_t c = first; c < last; ++c) {
      PollInterrupt();
      const std::uint64_t key = keyed[run_begin[c]].first;
      const std::int64_t cx = static_cast<std::int64_t>(key >> 42), cy = static_cast<std::int64_t>((key >> 21) & kMask),
                         cz = static_cast<std::int64_t>(key & kMask);
      near_runs.clear();
      for (std::int64_t dx = -1; dx <= 1; ++dx) {
        for (std::int64_t dy = -1; dy <= 1; ++dy) {
          for (std::int64_t dz = -1; dz <= 1; ++dz) {
            const std::int64_t x = cx + dx, y = cy + dy, z = cz + dz;
            if (x < 0 || y < 0 || z < 0 || x > std::int64_t(kMask) || y > std::int64_t(kMask) ||
                z > std::int64_t(kMask))
              continue;
            const std::uint64_t other = (static_cast<std::uint64_t>(x) << 42) | (static_cast<std::uint64_t>(y) << 21) |
                                        static_cast<std::uint64_t>(z);
            const auto it = std::lower_bound(keyed.begin(), keyed.end(), std::pair{other, std::uint32_t{0}});
            if (it == keyed.end() || it->first != other) continue;
            const std::size_t k = static_cast<std::size_t>(it - keyed.begin());
            const std::size_t r = static_cast<std::size_t>(std::upper_bound(run_begin.begin(), run_begin.end(), k) -
                                                           run_begin.begin() - 1);
            near_runs.emplace_back(run_begin[r], run_begin[r + 1]);
          }
        }
      }
      for (std::size_t a = run_begin[c]; a < run_begin[c + 1]; ++a) {
        const std::uint32_t i = keyed[a].second;
        const Vector3d& p = points(i);
        for (const auto& [b_begin, b_end] : near_runs) {
          for (std::size_t b = b_begin; b < b_end; ++b) {
            const std::uint32_t j = keyed[b].second;
            if (j == i) continue;
            const double d_sq = (points(j) - p).squaredNorm();
            if (d_sq <= radius_sq) found(i, j, std::sqrt(d_sq));
          }
        }
      }
    }
  });
}

}  // namespace detail

inline Processing::SurfaceSamples Processing::SampleSurface(const Trimesh& mesh, std::size_t count,
                                                            std::uint64_t seed) {
  detail::RequireFinitePositions(mesh);
  SurfaceSamples samples;
  samples.points.resize(static_cast<Eigen::Index>(count), 3);
  samples.face_ids.resize(static_cast<Eigen::Index>(count));
  if (count == 0) return samples;
  std::vector<double> areas(mesh.NumFaces());
  for (F f = 0; f < mesh.NumFaces(); ++f) areas[f] = mesh.FArea(f);
  const detail::AliasTable table(areas);
  if (table.Empty()) throw std::invalid_argument("The mesh has no face of positive area to sample.");
  const int threads = detail::DefaultThreads();
  detail::ParallelFor(count, 4096, threads, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      PollInterrupt();
      const std::uint64_t stream = detail::SplitMix64(seed ^ (0x6A09E667F3BCC909ull * (i + 1)));
      const F f = table.Pick(detail::UnitDouble(stream));
      // Uniform over the triangle: the square root spreads the first weight by area.
      const double r = std::sqrt(detail::UnitDouble(detail::SplitMix64(stream + 1)));
      const double s = detail::UnitDouble(detail::SplitMix64(stream + 2));
      const Vector3d& a = mesh.VPosition(mesh.HStart(3 * f));
      const Vector3d& b = mesh.VPosition(mesh.HStart(3 * f + 1));
      const Vector3d& c = mesh.VPosition(mesh.HStart(3 * f + 2));
      const Eigen::Index row = static_cast<Eigen::Index>(i);
      samples.points.row(row) = ((1.0 - r) * a + (r * (1.0 - s)) * b + (r * s) * c).transpose();
      samples.face_ids[row] = f;
    }
  });
  return samples;
}

namespace detail {
// Candidates drawn per point kept by the even sampling, and the shape of the elimination weights.
inline constexpr std::size_t kEliminationCandidates = 5;
inline constexpr double kEliminationAlpha = 8.0;
inline constexpr double kEliminationGamma = 1.5;
inline constexpr double kEliminationBeta = 0.65;
}  // namespace detail

inline Processing::SurfaceSamples Processing::SampleSurfaceEven(const Trimesh& mesh, std::size_t count,
                                                                std::uint64_t seed) {
  if (count == 0) {
    SurfaceSamples none = SampleSurface(mesh, 0, seed);
    none.min_distance = std::numeric_limits<double>::infinity();
    return none;
  }
  if (count > std::numeric_limits<std::uint32_t>::max() / detail::kEliminationCandidates) {
    throw std::length_error("Too many points asked for.");
  }
  const std::size_t n_candidates = detail::kEliminationCandidates * count;
  const SurfaceSamples candidates = SampleSurface(mesh, n_candidates, detail::SplitMix64(seed + 0x5EED));
  double area = 0.0;
  for (F f = 0; f < mesh.NumFaces(); ++f) area += mesh.FArea(f);
  // The largest spacing count points can have on this area (hexagonal packing); pairs farther apart
  // than twice that radius do not weigh on each other.
  const double r_max = std::sqrt(area / (2.0 * std::sqrt(3.0) * static_cast<double>(count)));
  const double d_max = 2.0 * r_max;
  const double r_min = d_max * (1.0 - std::pow(1.0 / detail::kEliminationCandidates, detail::kEliminationGamma)) *
                       detail::kEliminationBeta;
  auto weight = [&](double d) { return std::pow(1.0 - std::max(d, r_min) / d_max, detail::kEliminationAlpha); };
  const int threads = detail::DefaultThreads();
  auto point = [&candidates](std::size_t i) { return Vector3d(candidates.points.row(static_cast<Eigen::Index>(i))); };

  // Neighbour lists, each sorted by id, so the weights are summed in one fixed order.
  std::vector<std::vector<std::pair<std::uint32_t, double>>> neighbours(n_candidates);
  detail::ForEachPairWithin(point, n_candidates, d_max, threads, [&](std::uint32_t i, std::uint32_t j, double d) {
    neighbours[i].emplace_back(j, weight(d));
  });
  std::vector<double> weights(n_candidates, 0.0);
  detail::ParallelFor(n_candidates, 4096, threads, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      std::sort(neighbours[i].begin(), neighbours[i].end());
      for (const auto& [j, w] : neighbours[i]) weights[i] += w;
    }
  });

  // Remove the most crowded candidate until count are left; a queue entry whose weight is no longer
  // current is skipped. Equal weights go to the higher id first.
  std::priority_queue<std::pair<double, std::uint32_t>> queue;
  for (std::size_t i = 0; i < n_candidates; ++i) queue.emplace(weights[i], static_cast<std::uint32_t>(i));
  std::vector<char> removed(n_candidates, 0);
  for (std::size_t left = n_candidates; left > count;) {
    PollInterrupt();
    const auto [w, i] = queue.top();
    queue.pop();
    if (removed[i] || w != weights[i]) continue;
    removed[i] = 1;
    --left;
    for (const auto& [j, wij] : neighbours[i]) {
      if (removed[j]) continue;
      weights[j] -= wij;
      queue.emplace(weights[j], j);
    }
  }

  SurfaceSamples samples;
  samples.points.resize(static_cast<Eigen::Index>(count), 3);
  samples.face_ids.resize(static_cast<Eigen::Index>(count));
  Eigen::Index k = 0;
  double closest = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n_candidates; ++i) {
    if (removed[i]) continue;
    samples.points.row(k) = candidates.points.row(static_cast<Eigen::Index>(i));
    samples.face_ids[k] = candidates.face_ids[static_cast<Eigen::Index>(i)];
    ++k;
    for (const auto& [j, wij] : neighbours[i]) {
      if (!removed[j]) closest = std::min(closest, (point(j) - point(i)).norm());
    }
  }
  // No two kept points within d_max of each other (a handful of points on a large area): search wider.
  auto kept = [&samples](std::size_t i) { return Vector3d(samples.points.row(static_cast<Eigen::Index>(i))); };
  for (double reach = 2.0 * d_max; !(closest < std::numeric_limits<double>::infinity()) && count > 1; reach *= 2.0) {
    std::vector<double> nearest(count, std::numeric_limits<double>::infinity());
    detail::ForEachPairWithin(kept, count, reach, threads,
                              [&](std::uint32_t i, std::uint32_t, double d) { nearest[i] = std::min(nearest[i], d); });
    closest = *std::min_element(nearest.begin(), nearest.end());
  }
  samples.min_distance = closest;
  return samples;
}

}  // namespace OB
