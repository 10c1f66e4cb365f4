#pragma once
// Inside tests and signed-distance grids: exact signed ray crossings on closed surfaces, the winding
// number elsewhere.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace OB {

inline const Distance::Tree::SurfaceFacts& Distance::Tree::Surface() const {
  std::call_once(surfaceCache_->once, [this] {
    SurfaceFacts& facts = surfaceCache_->facts;
    // Closed: every edge is walked as often one way as the other (a cycle without boundary), which is
    // what makes the signed count of crossings along any ray the winding number. Holds for closed
    // manifold surfaces, for several of them nested or crossing, and for edges shared by four faces.
    std::vector<std::uint64_t> forward, backward;
    forward.reserve(3 * leafTriangles_.size());
    backward.reserve(3 * leafTriangles_.size());
    for (const std::array<int, 3>& corners : leafTriangles_) {
      for (int k = 0; k < 3; ++k) {
        const std::uint64_t a = static_cast<std::uint32_t>(corners[k]);
        const std::uint64_t b = static_cast<std::uint32_t>(corners[(k + 1) % 3]);
        forward.push_back(a << 32 | b);
        backward.push_back(b << 32 | a);
      }
    }
    std::sort(forward.begin(), forward.end());
    std::sort(backward.begin(), backward.end());
    facts.closed = forward == backward;
    facts.box = AlignedBox3d();
    for (const Vector3d& v : leafVertices_) facts.box.extend(v);
  });
  return surfaceCache_->facts;
}

template <class Visit>
void Distance::Tree::ForEachCrossing(const Vector3d& origin, int axis, double sign, Visit&& visit) const {
  Vector3d direction = Vector3d::Zero();
  direction[axis] = sign;
  ForEachRayHit(PrepareRay(origin, direction), std::numeric_limits<double>::infinity(),
                [&visit](const RayHit& hit) { visit(hit.t, hit.leaving ? 1 : -1); });
}

inline int Distance::Tree::CrossingWinding(const Vector3d& point) const {
  const AlignedBox3d& box = Surface().box;
  if (!box.contains(point)) return 0;
  // Along the axis that leaves the box soonest: the fewest subtrees to walk.
  int best_axis = 0;
  double best_sign = 1.0, best_gap = std::numeric_limits<double>::infinity();
  for (int axis = 0; axis < 3; ++axis) {
    const double gaps[2] = {box.max()[axis] - point[axis], point[axis] - box.min()[axis]};
    for (int s = 0; s < 2; ++s) {
      if (gaps[s] < best_gap) best_gap = gaps[s], best_axis = axis, best_sign = s == 0 ? 1.0 : -1.0;
    }
  }
  // A face through the point itself (t = 0) is not counted: the point is on the surface, where the
  // winding number is 1/2 and the point is not inside.
  int winding = 0;
  ForEachCrossing(point, best_axis, best_sign, [&winding](double t, int crossing) {
    if (t > 0.0) winding += crossing;
  });
  return winding;
}

inline bool Distance::Tree::IsInside(const Vector3d& point) const {
  if (!point.allFinite()) return false;
  if (Surface().closed) {
    if (!Surface().box.contains(point)) return false;
    const int side = CellSide(point);
    return side != CellSides::kOnSurface ? side > 0 : CrossingWinding(point) > 0;
  }
  // A coarse sum settles the side wherever it is clearly away from 1/2; near a hole the accurate one.
  double winding = WindingNumber(point, detail::kWindingSignRatio);
  if (std::abs(winding - 0.5) < detail::kWindingSignMargin) winding = WindingNumber(point);
  return winding > 0.5;
}

inline Distance::Tree::Flags Distance::Tree::Contains(const Points& points, int threads) const {
  if (!isConstructed_) throw std::logic_error("DistanceTriangleMesh error: not constructed.");
  detail::RequireThreadCount(threads);
  // Built once before the threads start reading.
  if (Surface().closed)
    Cells();
  else
    Moments();
  Flags inside(points.rows());
  detail::ForEachPoint(points, threads,
                       [&](Eigen::Index row, const Vector3d& point) { inside[row] = IsInside(point); });
  return inside;
}

inline Eigen::VectorXd Distance::Tree::SignedDistanceGrid(const Vector3d& bounds_min, const Vector3d& bounds_max,
                                                          const std::array<std::int64_t, 3>& shape, int threads) const {
  if (!isConstructed_) throw std::logic_error("DistanceTriangleMesh error: not constructed.");
  detail::RequireThreadCount(threads);
  if (!bounds_min.allFinite() || !bounds_max.allFinite()) {
    throw std::invalid_argument("bounds_min and bounds_max must have finite coordinates.");
  }
  if ((bounds_max.array() < bounds_min.array()).any()) {
    throw std::invalid_argument("bounds_max must be at least bounds_min on every axis.");
  }
  std::size_t total = 1;
  for (const std::int64_t n : shape) {
    if (n < 1) throw std::invalid_argument("shape must hold three counts of at least 1.");
    if (static_cast<std::uint64_t>(n) > (std::uint64_t{1} << 40) / total) {
      throw std::length_error("The grid has too many points.");
    }
    total *= static_cast<std::size_t>(n);
  }
  const bool closed = Surface().closed;
  if (!closed) Moments();
  auto coordinate = [&](int axis, std::int64_t i) {
    const std::int64_t n = shape[static_cast<std::size_t>(axis)];
    if (n == 1) return bounds_min[axis];
    // The last point lands exactly on the upper bound.
    if (i == n - 1) return bounds_max[axis];
    // Rounded as numpy.linspace rounds, so that the grid's points can be made again in Python.
    const double step = (bounds_max[axis] - bounds_min[axis]) / static_cast<double>(n - 1);
    return static_cast<double>(i) * step + bounds_min[axis];
  };
  const std::int64_t nz = shape[2];
  Eigen::VectorXd values(static_cast<Eigen::Index>(total));
  const std::size_t rows = total / static_cast<std::size_t>(nz);
  detail::ParallelFor(rows, 8, threads, [&](std::size_t first, std::size_t last) {
    std::vector<std::pair<double, int>> crossings;
    for (std::size_t row = first; row < last; ++row) {
      PollInterrupt();
      const std::int64_t i = static_cast<std::int64_t>(row) / shape[1];
      const std::int64_t j = static_cast<std::int64_t>(row) % shape[1];
      const double x = coordinate(0, i), y = coordinate(1, j);
      const double z0 = coordinate(2, 0);
      // On a closed surface one ray up the row gives the winding number of every point on it: the
      // signed crossings beyond the point. Each point's own ray would meet the same faces (the same line,
      // so the same exact edge tests), so the signs are those of the point-by-point test.
      crossings.clear();
      if (closed) {
        ForEachCrossing(Vector3d(x, y, z0), 2, 1.0,
                        [&crossings, z0](double t, int crossing) { crossings.emplace_back(z0 + t, crossing); });
        std::sort(crossings.begin(), crossings.end());
      }
      int winding_beyond = 0;
      for (const auto& crossing : crossings) winding_beyond += crossing.second;
      std::size_t next_crossing = 0;
      int triangle_hint = -1;
      for (std::int64_t k = 0; k < nz; ++k) {
        const Vector3d point(x, y, coordinate(2, k));
        const double distance = DistanceNear(point, triangle_hint);
        bool inside;
        if (closed) {
          while (next_crossing < crossings.size() && crossings[next_crossing].first <= point.z()) {
            winding_beyond -= crossings[next_crossing++].second;
          }
          inside = winding_beyond > 0;
        } else {
          inside = IsInside(point);
        }
        values[static_cast<Eigen::Index>(row * static_cast<std::size_t>(nz) + static_cast<std::size_t>(k))] =
            inside ? -distance : distance;
      }
    }
  });
  return values;
}

}  // namespace OB
