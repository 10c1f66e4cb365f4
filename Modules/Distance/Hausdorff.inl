#pragma once
// Asymmetric and symmetric Hausdorff distance by level-by-level refinement of the source triangles.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace OB {

inline double Distance::AsymmetricHausdorff(const Trimesh& mesh, const Trimesh& target_mesh, double precision) {
  detail::RequireFinitePositions(mesh);
  detail::RequireFinitePositions(target_mesh);
  // Zero or not a number would refine forever, a negative value likewise, and an infinite one would
  // drop every piece and report 0 whatever the meshes.
  if (!(precision > 0.0) || std::isinf(precision)) {
    throw std::invalid_argument("Hausdorff distance error: precision must be a positive finite number.");
  }
  const Tree tree(target_mesh);
  return RefineHausdorff(tree, mesh, precision, detail::kHausdorffCacheEntries, 0);
}

inline double Distance::RefineHausdorff(const Tree& tree, const Trimesh& mesh, double precision,
                                        std::size_t cache_entries, int threads) {
  // The refinement is breadth-first: every piece of one subdivision level is measured, in order, before
  // the next level, and the largest distance so far (which prunes pieces and decides which are split)
  // grows along that order. Keeping a whole level queued takes memory in proportion to the number of
  // pieces, so instead each level is reached by a fresh depth-first walk from the faces that replays
  // the decisions of the levels above it. A level's pieces come in the same order in every walk (face,
  // then child index at each level), so the running maximum of a level can be replayed exactly: it
  // starts from the final maximum of the level above and grows with that level's own measurements in
  // walk order. The distances of earlier levels are kept in walk order up to cache_entries of them
  // (then measured again), and the pieces of the new level are measured in batches over threads. The
  // result is that of the queue, bit for bit, in memory bounded by the depth and the cache.
  using Piece = std::array<Vector3d, 3>;
  struct Measured {
    double distance;
    int triangle;  // nearest triangle: where the searches of the piece's children start
  };
  struct Queued {
    Piece piece;
    double cur_max;
    int hint;
  };
  struct Frame {
    Piece piece;
    double cur_max;
    int level;
    int hint;
  };
  auto radius_of = [](const Piece& piece, const Vector3d& barycentre) {
    double r_sq = 0.0;
    for (const Vector3d& corner : piece) r_sq = std::max(r_sq, (barycentre - corner).squaredNorm());
    return std::sqrt(r_sq);
  };

  std::vector<double> level_max;                 // final maximum of every finished level
  std::vector<std::vector<Measured>> distances;  // per finished level, in walk order, when kept
  std::vector<bool> kept;
  std::size_t cached = 0;
  double hausdorff_d = 0.0;

  std::vector<Frame> stack;
  std::vector<Queued> batch;
  std::vector<Measured> batch_measured;
  constexpr std::size_t kBatch = 4096;

  for (int depth = 0;; ++depth) {
    // Replay state of the levels above and the running maximum of every level, this one included.
    std::vector<double> running(depth + 1);
    for (int l = 0; l <= depth; ++l) running[l] = l == 0 ? 0.0 : level_max[l - 1];
    std::vector<std::size_t> cursor(depth, 0);
    std::vector<int> chain_hint(depth, -1);
    std::vector<Measured> fresh;
    bool keep_fresh = cached < cache_entries;
    bool any_split = false;

    // Measures the queued pieces of this level over threads, then takes their decisions in order.
    auto flush = [&] {
      batch_measured.resize(batch.size());
      detail::ParallelFor(batch.size(), 64, threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          PollInterrupt();
          int hint = batch[i].hint;
          const double d = tree.DistanceNear(detail::PieceBarycentre(batch[i].piece), hint);
          batch_measured[i] = {d, hint};
        }
      });
      double& h = running[depth];
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto& [piece, cur_max, hint] = batch[i];
        if (cur_max < h + precision) continue;
        const Measured m = batch_measured[i];
        if (m.distance > h) h = m.distance;
        const double max_feasible = m.distance + radius_of(piece, detail::PieceBarycentre(piece));
        // An infinite bound comes only from overflowing corners, which halving never makes finite.
        if (max_feasible > h + precision && std::isfinite(max_feasible)) any_split = true;
        if (keep_fresh) {
          if (cached + fresh.size() < cache_entries) {
            fresh.push_back(m);
          } else {
            keep_fresh = false;
            std::vector<Measured>().swap(fresh);
          }
        }
      }
      batch.clear();
    };

    for (F f = 0; f < mesh.NumFaces(); ++f) {
      stack.push_back({detail::FaceCorners(mesh, f), std::numeric_limits<double>::max(), 0, -1});
      while (!stack.empty()) {
        PollInterrupt();
        Frame frame = std::move(stack.back());
        stack.pop_back();
        const int l = frame.level;
        // A piece dropped now is dropped at its turn too: the maximum only grows.
        if (frame.cur_max < running[l] + precision) continue;
        if (l == depth) {
          batch.push_back({frame.piece, frame.cur_max, frame.hint});
          if (batch.size() == kBatch) flush();
          continue;
        }
        Measured m;
        if (kept[l]) {
          m = distances[l][cursor[l]++];
        } else {
          int& hint = chain_hint[l];
          if (frame.hint != -1) hint = frame.hint;
          m.distance = tree.DistanceNear(detail::PieceBarycentre(frame.piece), hint);
          m.triangle = hint;
        }
        if (m.distance > running[l]) running[l] = m.distance;
        const double max_feasible = m.distance + radius_of(frame.piece, detail::PieceBarycentre(frame.piece));
        if (max_feasible > running[l] + precision && std::isfinite(max_feasible)) {
          const auto children = detail::PieceChildren(frame.piece);
          for (int k = 3; k >= 0; --k) stack.push_back({children[k], max_feasible, l + 1, m.triangle});
        }
      }
    }
    if (!batch.empty()) flush();

    level_max.push_back(running[depth]);
    hausdorff_d = running[depth];
    kept.push_back(keep_fresh);
    cached += keep_fresh ? fresh.size() : 0;
    distances.push_back(keep_fresh ? std::move(fresh) : std::vector<Measured>());
    if (!any_split) break;
  }
  return hausdorff_d;
}

inline double Distance::Hausdorff(const Trimesh& mesh1, const Trimesh& mesh2, double precision) {
  const double d21 = AsymmetricHausdorff(mesh2, mesh1, precision);
  const double d12 = AsymmetricHausdorff(mesh1, mesh2, precision);
  return std::max(d21, d12);
}

}  // namespace OB
