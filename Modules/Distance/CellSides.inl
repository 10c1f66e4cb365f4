#pragma once
// Inside tests without a ray for most points of a closed surface: a grid over its box, every cell that
// no triangle's box reaches labelled once with its side.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace OB {

inline const Distance::Tree::CellSides& Distance::Tree::Cells() const {
  std::call_once(cellsCache_->once, [this] {
    CellSides& cells = cellsCache_->cells;
    const AlignedBox3d& box = Surface().box;
    const Vector3d extent = box.max() - box.min();
    const double largest = extent.maxCoeff();
    if (!(largest > 0.0) || !std::isfinite(largest)) return;  // no cells: every point takes a ray
    // Cubic cells, about two per triangle, fewer along a thin axis.
    const double target = 2.0 * static_cast<double>(leafTriangles_.size()) + 8.0;
    const double volume = std::max(extent.x(), largest * 1e-3) * std::max(extent.y(), largest * 1e-3) *
                          std::max(extent.z(), largest * 1e-3);
    const double size = std::max(std::cbrt(volume / target), largest / 1024.0);
    cells.origin = box.min();
    cells.cellsPerUnit = 1.0 / size;
    std::size_t total = 1;
    for (int a = 0; a < 3; ++a) {
      cells.counts[a] = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(extent[a] * cells.cellsPerUnit)));
      total *= static_cast<std::size_t>(cells.counts[a]);
    }
    const auto index = [&cells](std::int64_t i, std::int64_t j, std::int64_t k) {
      return static_cast<std::size_t>((i * cells.counts[1] + j) * cells.counts[2] + k);
    };
    // Unlabelled cells hold 2 until their piece of free space is labelled.
    constexpr std::int8_t kUnlabelled = 2;
    cells.side.assign(total, kUnlabelled);
    // Every cell a triangle's box reaches, widened by a millionth of a cell so that a point rounded
    // into a neighbouring cell still finds the triangle's cells marked.
    constexpr double kWiden = 1e-6;
    const auto cell_range = [&cells](double lo, double hi, int axis) {
      const double from = (lo - cells.origin[axis]) * cells.cellsPerUnit - kWiden;
      const double to = (hi - cells.origin[axis]) * cells.cellsPerUnit + kWiden;
      const std::int64_t last = cells.counts[axis] - 1;
      return std::pair{std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(from)), 0, last),
                       std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(to)), 0, last)};
    };
    for (std::size_t j = 0; j < leafTriangles_.size(); ++j) {
      const Vector3d& a = LeafCorner(static_cast<int>(j), 0);
      const Vector3d& b = LeafCorner(static_cast<int>(j), 1);
      const Vector3d& c = LeafCorner(static_cast<int>(j), 2);
      const Vector3d lo = a.cwiseMin(b).cwiseMin(c);
      const Vector3d hi = a.cwiseMax(b).cwiseMax(c);
      const auto [i0, i1] = cell_range(lo.x(), hi.x(), 0);
      const auto [j0, j1] = cell_range(lo.y(), hi.y(), 1);
      const auto [k0, k1] = cell_range(lo.z(), hi.z(), 2);
      for (std::int64_t i = i0; i <= i1; ++i)
        for (std::int64_t jj = j0; jj <= j1; ++jj)
          for (std::int64_t k = k0; k <= k1; ++k) cells.side[index(i, jj, k)] = CellSides::kOnSurface;
    }
    // Free cells that share a face bound one connected piece of free space, where the winding number
    // is one constant: one exact ray from the first cell's centre labels the whole piece.
    std::vector<std::array<std::int64_t, 3>> stack;
    for (std::int64_t i = 0; i < cells.counts[0]; ++i)
      for (std::int64_t j = 0; j < cells.counts[1]; ++j)
        for (std::int64_t k = 0; k < cells.counts[2]; ++k) {
          if (cells.side[index(i, j, k)] != kUnlabelled) continue;
          const Vector3d centre =
              cells.origin + (Vector3d(static_cast<double>(i), static_cast<double>(j), static_cast<double>(k)) +
                              Vector3d::Constant(0.5)) /
                                 cells.cellsPerUnit;
          const std::int8_t label = CrossingWinding(centre) > 0 ? 1 : 0;
          cells.side[index(i, j, k)] = label;
          stack.assign(1, {i, j, k});
          while (!stack.empty()) {
            const auto cell = stack.back();
            stack.pop_back();
            for (int axis = 0; axis < 3; ++axis)
              for (const std::int64_t step : {-1, 1}) {
                auto next = cell;
                next[axis] += step;
                if (next[axis] < 0 || next[axis] >= cells.counts[axis]) continue;
                std::int8_t& side = cells.side[index(next[0], next[1], next[2])];
                if (side != kUnlabelled) continue;
                side = label;
                stack.push_back(next);
              }
          }
        }
  });
  return cellsCache_->cells;
}

inline int Distance::Tree::CellSide(const Vector3d& point) const {
  const CellSides& cells = Cells();
  if (cells.side.empty()) return CellSides::kOnSurface;
  std::array<std::int64_t, 3> at;
  for (int a = 0; a < 3; ++a) {
    const double x = (point[a] - cells.origin[a]) * cells.cellsPerUnit;
    at[a] = std::clamp<std::int64_t>(static_cast<std::int64_t>(x), 0, cells.counts[a] - 1);
  }
  return cells.side[static_cast<std::size_t>((at[0] * cells.counts[1] + at[1]) * cells.counts[2] + at[2])];
}

}  // namespace OB
