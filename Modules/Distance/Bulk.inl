#pragma once
// Queries of many points at once, split over threads, and the generalised winding number.

#include <cmath>
#include <cstddef>
#include <numbers>
#include <stdexcept>
#include <tuple>

namespace OB {

namespace detail {
// Points per chunk handed to one thread: large enough that handing out costs nothing, small enough
// that two threads finish together.
inline constexpr std::size_t kQueryGrain = 512;

// A cluster is summed from its moments once the query point lies this many sphere radii from its
// centre; the neglected third-order terms then stay far below 1e-3 of a full turn on real meshes.
inline constexpr double kWindingFarRatio = 2.5;

inline void RequireThreadCount(int threads) {
  if (threads < 0) throw std::invalid_argument("threads must be 0 (every core) or a positive count.");
}
}  // namespace detail

inline std::tuple<Distance::Tree::Points, Eigen::VectorXd, Distance::Tree::FaceIds> Distance::Tree::ClosestPoints(
    const Points& points, int threads) const {
  detail::RequireThreadCount(threads);
  const Eigen::Index n = points.rows();
  Points closest(n, 3);
  Eigen::VectorXd distances(n);
  FaceIds face_ids(n);
  detail::ParallelFor(static_cast<std::size_t>(n), detail::kQueryGrain, threads, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      PollInterrupt();
      const Eigen::Index row = static_cast<Eigen::Index>(i);
      const Result result = UnsignedResult(points.row(row).transpose());
      closest.row(row) = result.nearestPoint_.transpose();
      distances[row] = result.distance_;
      face_ids[row] = result.triangleId_;
    }
  });
  return {std::move(closest), std::move(distances), std::move(face_ids)};
}

inline Eigen::VectorXd Distance::Tree::Distances(const Points& points, int threads) const {
  detail::RequireThreadCount(threads);
  const Eigen::Index n = points.rows();
  Eigen::VectorXd distances(n);
  detail::ParallelFor(static_cast<std::size_t>(n), detail::kQueryGrain, threads, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      PollInterrupt();
      const Eigen::Index row = static_cast<Eigen::Index>(i);
      distances[row] = UnsignedResult(points.row(row).transpose()).distance_;
    }
  });
  return distances;
}

inline Eigen::VectorXd Distance::Tree::WindingNumbers(const Points& points, int threads) const {
  if (!isConstructed_) throw std::logic_error("DistanceTriangleMesh error: not constructed.");
  detail::RequireThreadCount(threads);
  Moments();  // built once before the threads start reading
  const Eigen::Index n = points.rows();
  Eigen::VectorXd numbers(n);
  detail::ParallelFor(static_cast<std::size_t>(n), detail::kQueryGrain, threads, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      PollInterrupt();
      const Eigen::Index row = static_cast<Eigen::Index>(i);
      numbers[row] = WindingNumber(points.row(row).transpose());
    }
  });
  return numbers;
}

inline Eigen::VectorXd Distance::Tree::SignedDistances(const Points& points, int threads) const {
  if (!isConstructed_) throw std::logic_error("DistanceTriangleMesh error: not constructed.");
  detail::RequireThreadCount(threads);
  Moments();
  const Eigen::Index n = points.rows();
  Eigen::VectorXd distances(n);
  detail::ParallelFor(static_cast<std::size_t>(n), detail::kQueryGrain, threads, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      PollInterrupt();
      const Eigen::Index row = static_cast<Eigen::Index>(i);
      const Vector3d point = points.row(row).transpose();
      const double distance = UnsignedResult(point).distance_;
      distances[row] = WindingNumber(point) > 0.5 ? -distance : distance;
    }
  });
  return distances;
}

namespace detail {
// Solid angle of triangle (a, b, c) seen from p, positive from the side its normal (b - a) x (c - a)
// points away from. A point in the triangle's own plane sees it edge-on: 0, which also makes a point
// on the surface the average of both sides.
inline double TriangleSolidAngle(const Vector3d& p, const Vector3d& a, const Vector3d& b, const Vector3d& c) {
  const Vector3d pa = a - p, pb = b - p, pc = c - p;
  const double numerator = pa.dot(pb.cross(pc));
  if (numerator == 0.0) return 0.0;
  const double la = pa.norm(), lb = pb.norm(), lc = pc.norm();
  const double denominator = la * lb * lc + pa.dot(pb) * lc + pb.dot(pc) * la + pc.dot(pa) * lb;
  return 2.0 * std::atan2(numerator, denominator);
}
}  // namespace detail

inline const std::vector<Distance::Tree::WindingMoments>& Distance::Tree::Moments() const {
  std::call_once(windingCache_->once, [this] {
    std::vector<WindingMoments>& moments = windingCache_->moments;
    moments.assign(nodes_.size(), WindingMoments{});
    // Post-order over the depth-first node array with the triangle range of each node, as the build
    // split it; a node's moments are taken about the centre of its own sphere.
    struct Frame {
      int node, begin, end;
      Vector3d centre;
      bool children_done;
    };
    std::vector<Frame> stack;
    stack.push_back({0, 0, static_cast<int>(leafTriangles_.size()), rootBv_.center_, false});
    while (!stack.empty()) {
      Frame& frame = stack.back();
      WindingMoments& own = moments[frame.node];
      if (frame.end - frame.begin == 1) {
        const auto& corners = leafTriangles_[frame.begin].vertices_;
        own.normal = 0.5 * (corners[1] - corners[0]).cross(corners[2] - corners[0]);
        const Vector3d centroid = (corners[0] + corners[1] + corners[2]) / 3.0;
        own.first = (centroid - frame.centre) * own.normal.transpose();
        stack.pop_back();
        continue;
      }
      const Node& node = nodes_[frame.node];
      const int mid = (frame.begin + frame.end) / 2;
      if (!frame.children_done) {
        frame.children_done = true;
        const Frame left{node.left_, frame.begin, mid, node.bvLeft_.center_, false};
        const Frame right{node.right_, mid, frame.end, node.bvRight_.center_, false};
        stack.push_back(left);
        stack.push_back(right);
        continue;
      }
      // Moving a child's expansion centre c' to this node's centre c adds (c' - c) N'^T.
      own = WindingMoments{};
      for (const auto& [child, sphere] : {std::pair{node.left_, &node.bvLeft_}, std::pair{node.right_, &node.bvRight_}}) {
        const WindingMoments& m = moments[child];
        own.normal += m.normal;
        own.first += m.first + (sphere->center_ - frame.centre) * m.normal.transpose();
      }
      stack.pop_back();
    }
  });
  return windingCache_->moments;
}

inline double Distance::Tree::WindingNumber(const Vector3d& point) const {
  if (!isConstructed_) throw std::logic_error("DistanceTriangleMesh error: not constructed.");
  const std::vector<WindingMoments>& moments = Moments();
  struct Pending {
    int node, begin, end;
    const BoundingSphere* sphere;
  };
  std::array<Pending, 256> stack;
  int n_stack = 0;
  stack[n_stack++] = {0, 0, static_cast<int>(leafTriangles_.size()), &rootBv_};
  double solid_angle = 0.0;
  while (n_stack > 0) {
    const Pending pending = stack[--n_stack];
    if (pending.end - pending.begin == 1) {
      const auto& corners = leafTriangles_[pending.begin].vertices_;
      solid_angle += detail::TriangleSolidAngle(point, corners[0], corners[1], corners[2]);
      continue;
    }
    const Vector3d r = pending.sphere->center_ - point;
    const double r_sq = r.squaredNorm();
    const double far = detail::kWindingFarRatio * pending.sphere->radius_;
    if (r_sq > far * far) {
      // Second-order expansion of the sum of n dA . (x - p) / |x - p|^3 about the centre.
      const WindingMoments& m = moments[pending.node];
      const double inv_sq = 1.0 / r_sq;
      const double inv_cube = inv_sq / std::sqrt(r_sq);
      solid_angle += inv_cube * (m.normal.dot(r) + m.first.trace() - 3.0 * inv_sq * r.dot(m.first * r));
      continue;
    }
    const Node& node = nodes_[pending.node];
    const int mid = (pending.begin + pending.end) / 2;
    stack[n_stack++] = {node.right_, mid, pending.end, &node.bvRight_};
    stack[n_stack++] = {node.left_, pending.begin, mid, &node.bvLeft_};
  }
  return solid_angle / (4.0 * std::numbers::pi);
}

}  // namespace OB
