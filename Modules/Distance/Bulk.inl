#pragma once
// Queries of many points at once, split over threads, and the generalised winding number.

#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <tuple>

namespace OB {

namespace detail {
// Points per chunk handed to one thread: large enough that handing out costs nothing, small enough
// that two threads finish together.
inline constexpr std::size_t kQueryGrain = 512;

// A cluster is summed from its moments once the query point lies this many sphere radii from its
// centre. The neglected terms shrink with the cube of the ratio: at 2.5 the sum was off by up to 2e-3
// of a full turn on real scans, at 4.5 it stays within about 4e-4.
inline constexpr double kWindingFarRatio = 4.5;
// For the sign alone a coarser sum (off by up to about 3e-3) is enough where it is this far from 1/2.
inline constexpr double kWindingSignRatio = 2.5;
inline constexpr double kWindingSignMargin = 0.1;

// The answer of a bulk query for a row with a non-finite coordinate, which lies nowhere.
inline constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();

inline void RequireThreadCount(int threads) {
  if (threads < 0) throw std::invalid_argument("threads must be 0 (every core) or a positive count.");
}

// Calls query(row, point) for every row of an (N, 3) point array, split over `threads` threads in
// fixed chunks (so results never depend on the count), polling for an interrupt before each point.
template <class PointRows, class Query>
void ForEachPoint(const PointRows& points, int threads, Query&& query) {
  RequireThreadCount(threads);
  ParallelFor(static_cast<std::size_t>(points.rows()), kQueryGrain, threads, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      PollInterrupt();
      const Eigen::Index row = static_cast<Eigen::Index>(i);
      query(row, Vector3d(points.row(row).transpose()));
    }
  });
}

// As ForEachPoint, with query(row, point, hint): hint starts at -1 in every chunk and carries what the
// query leaves in it from one row to the next (the triangle nearest to the previous point).
template <class PointRows, class Query>
void ForEachPointWithHint(const PointRows& points, int threads, Query&& query) {
  RequireThreadCount(threads);
  ParallelFor(static_cast<std::size_t>(points.rows()), kQueryGrain, threads, [&](std::size_t begin, std::size_t end) {
    int hint = -1;
    for (std::size_t i = begin; i < end; ++i) {
      PollInterrupt();
      const Eigen::Index row = static_cast<Eigen::Index>(i);
      query(row, Vector3d(points.row(row).transpose()), hint);
    }
  });
}
}  // namespace detail

inline std::tuple<Distance::Tree::Points, Eigen::VectorXd, Distance::Tree::FaceIds> Distance::Tree::ClosestPoints(
    const Points& points, int threads) const {
  const Eigen::Index n = points.rows();
  Points closest(n, 3);
  Eigen::VectorXd distances(n);
  FaceIds face_ids(n);
  detail::ForEachPoint(points, threads, [&](Eigen::Index row, const Vector3d& point) {
    if (!point.allFinite()) [[unlikely]] {
      closest.row(row).setConstant(detail::kNotANumber);
      distances[row] = detail::kNotANumber;
      face_ids[row] = kInvalidId;
      return;
    }
    const Result result = UnsignedResult(point);
    closest.row(row) = result.nearestPoint_.transpose();
    distances[row] = result.distance_;
    face_ids[row] = result.triangleId_;
  });
  return {std::move(closest), std::move(distances), std::move(face_ids)};
}

inline Eigen::VectorXd Distance::Tree::Distances(const Points& points, int threads) const {
  Eigen::VectorXd distances(points.rows());
  // Points given in order (a grid, a scan line) are usually nearest to the triangle nearest to the
  // row before: starting from it prunes most of the tree, and the distance found is the same.
  detail::ForEachPointWithHint(points, threads, [&](Eigen::Index row, const Vector3d& point, int& hint) {
    distances[row] = point.allFinite() ? DistanceNear(point, hint) : detail::kNotANumber;
  });
  return distances;
}

inline Eigen::VectorXd Distance::Tree::WindingNumbers(const Points& points, int threads) const {
  if (!isConstructed_) throw std::logic_error("DistanceTriangleMesh error: not constructed.");
  detail::RequireThreadCount(threads);
  Moments();  // built once before the threads start reading
  Eigen::VectorXd numbers(points.rows());
  detail::ForEachPoint(points, threads, [&](Eigen::Index row, const Vector3d& point) {
    numbers[row] = point.allFinite() ? WindingNumber(point) : detail::kNotANumber;
  });
  return numbers;
}

inline Eigen::VectorXd Distance::Tree::SignedDistances(const Points& points, int threads) const {
  if (!isConstructed_) throw std::logic_error("DistanceTriangleMesh error: not constructed.");
  detail::RequireThreadCount(threads);
  // Built once before the threads start reading. On a closed surface the winding number is the exact
  // signed count of ray crossings, and most points read it from their cell without a ray.
  const bool closed = Surface().closed;
  if (closed)
    Cells();
  else
    Moments();
  Eigen::VectorXd distances(points.rows());
  detail::ForEachPointWithHint(points, threads, [&](Eigen::Index row, const Vector3d& point, int& hint) {
    if (!point.allFinite()) [[unlikely]] {
      distances[row] = detail::kNotANumber;
      return;
    }
    const double distance = DistanceNear(point, hint);
    if (closed) {
      distances[row] = IsInside(point) ? -distance : distance;
      return;
    }
    // A coarse sum settles the side wherever it is clearly away from 1/2 (everywhere off a closed
    // surface); only near a hole or crack the accurate sum decides.
    double winding = WindingNumber(point, detail::kWindingSignRatio);
    if (std::abs(winding - 0.5) < detail::kWindingSignMargin) winding = WindingNumber(point);
    distances[row] = winding > 0.5 ? -distance : distance;
  });
  return distances;
}

namespace detail {
// Solid angle of triangle (a, b, c) seen from p, positive from the side its normal (b - a) x (c - a)
// points away from. A point in the triangle's own plane, up to rounding (a point computed on the
// triangle is off its plane by a few ulps, which would flip a half turn), sees it edge-on: 0, which
// makes a point on the surface the average of both sides.
inline double TriangleSolidAngle(const Vector3d& p, const Vector3d& a, const Vector3d& b, const Vector3d& c) {
  const Vector3d pa = a - p, pb = b - p, pc = c - p;
  const double numerator = pa.dot(pb.cross(pc));
  const double la = pa.norm(), lb = pb.norm(), lc = pc.norm();
  if (std::abs(numerator) <= 1e-12 * (la * lb * lc)) return 0.0;
  const double denominator = la * lb * lc + pa.dot(pb) * lc + pb.dot(pc) * la + pc.dot(pa) * lb;
  return 2.0 * std::atan2(numerator, denominator);
}
}  // namespace detail

inline const std::vector<Distance::Tree::WindingMoments>& Distance::Tree::Moments() const {
  std::call_once(windingCache_->once, [this] {
    // Summed in double precision bottom-up, stored in single precision.
    struct Exact {
      Vector3d normal = Vector3d::Zero();
      Eigen::Matrix3d first = Eigen::Matrix3d::Zero();
      std::array<Eigen::Matrix3d, 3> second = {Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(),
                                               Eigen::Matrix3d::Zero()};
    };
    std::vector<WindingMoments>& moments = windingCache_->moments;
    moments.assign(nodes_.size(), WindingMoments{});
    // Moments about c of a child's moments about c' = c + t: d = d' + t.
    auto shift = [](Exact& to, const Exact& from, const Vector3d& t) {
      to.normal += from.normal;
      to.first += from.first + t * from.normal.transpose();
      for (int i = 0; i < 3; ++i) {
        const Vector3d n_d = from.first.col(i);  // sum of n_i d' dA
        to.second[i] +=
            from.second[i] + n_d * t.transpose() + t * n_d.transpose() + from.normal[i] * (t * t.transpose());
      }
    };
    // Depth-first over the node array with the triangle range of each node, as the build split it.
    auto build = [&](auto&& self, int node_id, int begin, int end, const Vector3d& centre) -> Exact {
      Exact own;
      if (end - begin == 1) {
        const std::array<Vector3d, 3> v = {LeafCorner(begin, 0), LeafCorner(begin, 1), LeafCorner(begin, 2)};
        const Vector3d n = 0.5 * (v[1] - v[0]).cross(v[2] - v[0]);
        const Vector3d g = (v[0] + v[1] + v[2]) / 3.0 - centre;
        const Vector3d a = v[0] - centre, b = v[1] - centre, c = v[2] - centre;
        // Over a triangle of area A: sum of d d^T dA = A / 12 (a a^T + b b^T + c c^T + 9 g g^T).
        const Eigen::Matrix3d dd =
            (a * a.transpose() + b * b.transpose() + c * c.transpose() + 9.0 * g * g.transpose()) / 12.0;
        own.normal = n;
        own.first = g * n.transpose();
        for (int i = 0; i < 3; ++i) own.second[i] = n[i] * dd;
      } else {
        const Node& node = nodes_[node_id];
        const int mid = (begin + end) / 2;
        const Exact left = self(self, node_id + 1, begin, mid, node.bvLeft_.center_);
        const Exact right = self(self, node_id + (mid - begin), mid, end, node.bvRight_.center_);
        shift(own, left, node.bvLeft_.center_ - centre);
        shift(own, right, node.bvRight_.center_ - centre);
        // Only inner nodes are stored; a single triangle is always summed exactly.
        WindingMoments& stored = moments[node_id];
        stored.normal = own.normal.cast<float>();
        stored.first = own.first.cast<float>();
        for (int i = 0; i < 3; ++i) stored.second[i] = own.second[i].cast<float>();
      }
      return own;
    };
    build(build, 0, 0, static_cast<int>(leafTriangles_.size()), rootBv_.center_);
  });
  return windingCache_->moments;
}

inline double Distance::Tree::WindingNumber(const Vector3d& point) const {
  return WindingNumber(point, detail::kWindingFarRatio);
}

inline double Distance::Tree::WindingNumber(const Vector3d& point, double far_ratio) const {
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
      const int j = pending.begin;
      solid_angle += detail::TriangleSolidAngle(point, LeafCorner(j, 0), LeafCorner(j, 1), LeafCorner(j, 2));
      continue;
    }
    const Vector3d r = pending.sphere->center_ - point;
    const double r_sq = r.squaredNorm();
    const double far = far_ratio * pending.sphere->radius_;
    if (r_sq > far * far) {
      // Taylor expansion of the sum of n dA . G(x - p), G(v) = v / |v|^3, about the centre (x - p = r + d)
      // to second order in d.
      const WindingMoments& m = moments[pending.node];
      const Vector3d normal = m.normal.cast<double>();
      const Eigen::Matrix3d first = m.first.cast<double>();
      const double inv_sq = 1.0 / r_sq;
      const double inv_cube = inv_sq / std::sqrt(r_sq);
      double term0 = normal.dot(r);
      double term1 = first.trace() - 3.0 * inv_sq * r.dot(first * r);
      // 1/2 sum H_ijk S_ijk with H_ijk = -3 (delta_ij r_k + delta_ik r_j + delta_jk r_i) / |r|^5
      // + 15 r_i r_j r_k / |r|^7.
      double contracted_ii = 0.0, traced = 0.0, cubic = 0.0;
      for (int i = 0; i < 3; ++i) {
        const Eigen::Matrix3d s = m.second[i].cast<double>();
        contracted_ii += s.row(i).dot(r);  // sum_k S_iik r_k
        traced += r[i] * s.trace();        // sum_i r_i sum_j S_ijj
        cubic += r[i] * r.dot(s * r);
      }
      const double term2 = 0.5 * inv_sq * (-3.0 * (2.0 * contracted_ii + traced) + 15.0 * inv_sq * cubic);
      solid_angle += inv_cube * (term0 + term1 + term2);
      continue;
    }
    const Node& node = nodes_[pending.node];
    const int mid = (pending.begin + pending.end) / 2;
    stack[n_stack++] = {pending.node + (mid - pending.begin), mid, pending.end, &node.bvRight_};
    stack[n_stack++] = {pending.node + 1, pending.begin, mid, &node.bvLeft_};
  }
  return solid_angle / (4.0 * std::numbers::pi);
}

}  // namespace OB
