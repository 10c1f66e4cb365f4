#pragma once
// Rays against the tree: the watertight ray/triangle test, the walks for the first hit and for every
// hit, and the bulk queries built on them.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace OB {

namespace detail {

// a + b as a double and its rounding error, exactly.
inline void TwoSum(double a, double b, double& sum, double& error) {
  sum = a + b;
  const double b_virtual = sum - a;
  const double a_virtual = sum - b_virtual;
  error = (a - a_virtual) + (b - b_virtual);
}

// Sign of the exact sum of four doubles: they are grown into a non-overlapping expansion, whose
// largest non-zero component carries the sign.
inline int ExactSumSign(const std::array<double, 4>& terms) {
  std::array<double, 4> expansion{};
  int n = 0;
  for (const double term : terms) {
    double carry = term;
    for (int i = 0; i < n; ++i) TwoSum(carry, expansion[i], carry, expansion[i]);
    expansion[n++] = carry;
  }
  for (int i = n - 1; i >= 0; --i) {
    if (expansion[i] != 0.0) return expansion[i] > 0.0 ? 1 : -1;
  }
  return 0;
}

// Rounding bound of p.x q.y - p.y q.x computed in doubles (with or without a fused multiply-add),
// relative to |p.x q.y| + |p.y q.x|.
inline constexpr double kCrossErrorBound = 3.3306690738754716e-16;

// The sign of p x q = p.x q.y - p.y q.x for the given doubles, decided exactly, as seen from the
// origin moved by an infinitesimal (e, e^2): where the exact value is 0 (the origin on the line through
// p and q), the side of the moved origin decides. That rule is antisymmetric (swapping p and q flips
// the sign), so the two triangles on either side of an edge disagree on it and exactly one of them
// contains a point on it; and it is the true side of a point near the origin that lies on no line
// through two corners, so around a shared corner every point belongs to as many triangles as the
// surface covers it. 0 only when p and q coincide. value gets the value in doubles, 0 when its sign
// was wrong or undecided.
inline int EdgeSign(double px, double py, double qx, double qy, double& value) {
  const double l = px * qy;
  const double r = py * qx;
  value = l - r;
  const double bound = kCrossErrorBound * (std::abs(l) + std::abs(r));
  if (value > bound) return 1;
  if (value < -bound) return -1;
  int sign = ExactSumSign({l, -r, std::fma(px, qy, -l), -std::fma(py, qx, -r)});
  if (sign == 0) {
    // The moved origin's side: (p - o') x (q - o') = p x q + (q - p) x (e, e^2).
    sign = py > qy ? 1 : (py < qy ? -1 : 0);
    if (sign == 0) sign = qx > px ? 1 : (qx < px ? -1 : 0);
  }
  if ((value > 0.0 ? 1 : (value < 0.0 ? -1 : 0)) != sign) value = 0.0;
  return sign;
}

// a - s b, rounded the same way wherever it is computed: a corner shared by several triangles must land
// on the same sheared point in each, so a fused multiply-add is used everywhere or nowhere.
inline double Shear(double a, double s, double b) {
#if defined(__FMA__)
  return std::fma(-s, b, a);
#else
  return a - s * b;
#endif
}

inline void RequireRays(const Distance::Tree::Points& origins, const Distance::Tree::Points& directions, double t_max,
                        int threads) {
  RequireThreadCount(threads);
  if (origins.rows() != directions.rows()) {
    throw std::invalid_argument("origins and directions must have the same number of rows (" +
                                std::to_string(origins.rows()) + " and " + std::to_string(directions.rows()) + ").");
  }
  if (std::isnan(t_max) || t_max < 0.0) throw std::invalid_argument("t_max must be a number of at least 0.");
  for (Eigen::Index i = 0; i < origins.rows(); ++i) {
    if (!origins.row(i).allFinite()) {
      throw std::invalid_argument("Ray " + std::to_string(i) + " has an origin with a non-finite coordinate.");
    }
    if (!directions.row(i).allFinite()) {
      throw std::invalid_argument("Ray " + std::to_string(i) + " has a direction with a non-finite coordinate.");
    }
    if (directions.row(i).cwiseAbs().maxCoeff() == 0.0) {
      throw std::invalid_argument("Ray " + std::to_string(i) + " has a direction of zero length.");
    }
  }
}

}  // namespace detail

inline Distance::Tree::PreparedRay Distance::Tree::PrepareRay(const Vector3d& origin, const Vector3d& direction) {
  PreparedRay ray;
  ray.origin = origin;
  ray.direction = direction;
  ray.inv_dd = 1.0 / direction.squaredNorm();
  // The largest component of the direction becomes the ray's axis; the two others, in cyclic order
  // (swapped when the axis points backwards, to keep the handedness), span the plane the triangles are
  // sheared into.
  const Vector3d magnitude = direction.cwiseAbs();
  ray.kz = 0;
  if (magnitude[1] > magnitude[ray.kz]) ray.kz = 1;
  if (magnitude[2] > magnitude[ray.kz]) ray.kz = 2;
  ray.kx = (ray.kz + 1) % 3;
  ray.ky = (ray.kx + 1) % 3;
  if (direction[ray.kz] < 0.0) std::swap(ray.kx, ray.ky);
  ray.sx = direction[ray.kx] / direction[ray.kz];
  ray.sy = direction[ray.ky] / direction[ray.kz];
  ray.sz = 1.0 / direction[ray.kz];
  return ray;
}

inline bool Distance::Tree::RayTriangle(const PreparedRay& ray, int j, RayHit& hit) const {
  // Corners relative to the origin, sheared so that the ray runs along the axis through (0, 0).
  std::array<double, 3> x, y, z;
  for (int k = 0; k < 3; ++k) {
    const Vector3d& corner = LeafCorner(j, k);
    const double rx = corner[ray.kx] - ray.origin[ray.kx];
    const double ry = corner[ray.ky] - ray.origin[ray.ky];
    const double rz = corner[ray.kz] - ray.origin[ray.kz];
    x[k] = detail::Shear(rx, ray.sx, rz);
    y[k] = detail::Shear(ry, ray.sy, rz);
    z[k] = ray.sz * rz;
  }
  // Each weight is the doubled signed area spanned by the ray and one edge: u by the edge opposite
  // corner 0, and so on.
  double u, v, w;
  const int su = detail::EdgeSign(x[2], y[2], x[1], y[1], u);
  if (su == 0) return false;
  const int sv = detail::EdgeSign(x[0], y[0], x[2], y[2], v);
  if (sv != su) return false;
  const int sw = detail::EdgeSign(x[1], y[1], x[0], y[0], w);
  if (sw != su) return false;
  const double det = u + v + w;
  if (det != 0.0) {
    const double inv_det = 1.0 / det;
    hit.t = (u * z[0] + v * z[1] + w * z[2]) * inv_det;
    hit.barycentric = Vector3d(u * inv_det, v * inv_det, w * inv_det);
  } else {
    // Every weight too small to tell in doubles: the ray grazes a triangle seen almost edge-on.
    hit.t = (z[0] + z[1] + z[2]) / 3.0;
    hit.barycentric = Vector3d::Constant(1.0 / 3.0);
  }
  hit.leaf = j;
  // Negative weights: the ray runs along the normal (b - a) x (c - a), leaving the side it faces.
  hit.leaving = su < 0;
  return true;
}

inline double Distance::Tree::SphereEntry(const PreparedRay& ray, const BoundingSphere& sphere, double limit) {
  const double wx = sphere.center_.x() - ray.origin.x();
  const double wy = sphere.center_.y() - ray.origin.y();
  const double wz = sphere.center_.z() - ray.origin.z();
  const double dx = ray.direction.x(), dy = ray.direction.y(), dz = ray.direction.z();
  const double tc = (wx * dx + wy * dy + wz * dz) * ray.inv_dd;
  const double px = wx - tc * dx, py = wy - tc * dy, pz = wz - tc * dz;
  const double perp_sq = px * px + py * py + pz * pz;
  // Widened far past rounding, both of this test and of the sheared corners, so that a triangle the
  // ray only touches is never cut off.
  const double radius = sphere.radius_ * (1.0 + 1e-9) + 1e-12 * (std::abs(wx) + std::abs(wy) + std::abs(wz));
  const double radius_sq = radius * radius;
  constexpr double kMiss = std::numeric_limits<double>::quiet_NaN();
  if (!(perp_sq <= radius_sq)) return kMiss;
  const double half = std::sqrt((radius_sq - perp_sq) * ray.inv_dd);
  const double enter = tc - half;
  if (tc + half < 0.0 || enter > limit) return kMiss;
  return enter;
}

template <class Visit>
void Distance::Tree::ForEachRayHit(const PreparedRay& ray, double t_max, Visit&& visit) const {
  const int n_leaves = static_cast<int>(leafTriangles_.size());
  if (n_leaves == 0 || !(SphereEntry(ray, rootBv_, t_max) <= t_max)) return;
  struct Pending {
    const Node* node;
    int begin, end;
  };
  std::array<Pending, 128> pending;
  int n_pending = 0;
  const Node* current = nodes_.data();
  int begin = 0, end = n_leaves;
  for (;;) {
    if (end - begin == 1) {
      RayHit hit;
      if (RayTriangle(ray, begin, hit) && hit.t >= 0.0 && hit.t <= t_max) visit(hit);
    } else {
      const int mid = (begin + end) / 2;
      const Node* left = current + 1;
      const Node* right = current + (mid - begin);
      const bool visit_left = SphereEntry(ray, current->bvLeft_, t_max) <= t_max;
      const bool visit_right = SphereEntry(ray, current->bvRight_, t_max) <= t_max;
      if (visit_left && visit_right) {
        pending[n_pending++] = {right, mid, end};
        current = left, end = mid;
        continue;
      }
      if (visit_left) {
        current = left, end = mid;
        continue;
      }
      if (visit_right) {
        current = right, begin = mid;
        continue;
      }
    }
    if (n_pending == 0) return;
    const Pending& next = pending[--n_pending];
    current = next.node, begin = next.begin, end = next.end;
  }
}

inline bool Distance::Tree::FirstRayHit(const PreparedRay& ray, double t_max, RayHit& best) const {
  const int n_leaves = static_cast<int>(leafTriangles_.size());
  double limit = t_max;
  bool found = false;
  if (n_leaves == 0 || !(SphereEntry(ray, rootBv_, limit) <= limit)) return false;
  struct Deferred {
    const Node* node;
    int begin, end;
    double enter;
  };
  std::array<Deferred, 128> deferred;
  int n_deferred = 0;
  const Node* current = nodes_.data();
  int begin = 0, end = n_leaves;
  for (;;) {
    if (end - begin == 1) {
      RayHit hit;
      // Strict: of hits at the same distance the first one reached stays.
      if (RayTriangle(ray, begin, hit) && hit.t >= 0.0 && (hit.t < limit || (!found && hit.t <= limit))) {
        best = hit;
        limit = hit.t;
        found = true;
      }
    } else {
      const int mid = (begin + end) / 2;
      const Node* left = current + 1;
      const Node* right = current + (mid - begin);
      const double enter_left = SphereEntry(ray, current->bvLeft_, limit);
      const double enter_right = SphereEntry(ray, current->bvRight_, limit);
      Deferred near_child{left, begin, mid, enter_left}, far_child{right, mid, end, enter_right};
      if (enter_right < enter_left || std::isnan(enter_left)) std::swap(near_child, far_child);
      if (far_child.enter <= limit) deferred[n_deferred++] = far_child;
      if (near_child.enter <= limit) {
        current = near_child.node, begin = near_child.begin, end = near_child.end;
        continue;
      }
    }
    for (;;) {
      if (n_deferred == 0) return found;
      const Deferred& next = deferred[--n_deferred];
      if (next.enter <= limit) {
        current = next.node, begin = next.begin, end = next.end;
        break;
      }
    }
  }
}

inline std::tuple<Eigen::VectorXd, Distance::Tree::HitFaceIds, Distance::Tree::Points> Distance::Tree::RayIntersections(
    const Points& origins, const Points& directions, double t_max, int threads) const {
  if (!isConstructed_) throw std::logic_error("DistanceTriangleMesh error: not constructed.");
  detail::RequireRays(origins, directions, t_max, threads);
  const Eigen::Index n = origins.rows();
  Eigen::VectorXd t(n);
  HitFaceIds face_ids(n);
  Points barycentrics(n, 3);
  detail::ForEachPoint(origins, threads, [&](Eigen::Index row, const Vector3d& origin) {
    const PreparedRay ray = PrepareRay(origin, directions.row(row).transpose());
    RayHit hit;
    if (FirstRayHit(ray, t_max, hit)) {
      t[row] = hit.t;
      face_ids[row] = static_cast<std::uint32_t>(leafIds_[hit.leaf]);
      barycentrics.row(row) = hit.barycentric.transpose();
    } else {
      t[row] = std::numeric_limits<double>::infinity();
      face_ids[row] = kInvalidId;
      barycentrics.row(row).setConstant(std::numeric_limits<double>::quiet_NaN());
    }
  });
  return {std::move(t), std::move(face_ids), std::move(barycentrics)};
}

inline std::tuple<Distance::Tree::RayIds, Eigen::VectorXd, Distance::Tree::HitFaceIds>
Distance::Tree::RayIntersectionsAll(const Points& origins, const Points& directions, double t_max, int threads) const {
  if (!isConstructed_) throw std::logic_error("DistanceTriangleMesh error: not constructed.");
  detail::RequireRays(origins, directions, t_max, threads);
  const std::size_t n = static_cast<std::size_t>(origins.rows());
  struct Found {
    std::int64_t ray;
    double t;
    std::uint32_t face;
  };
  // Each chunk of rays keeps its own list; joined in chunk order they are sorted by ray.
  const std::size_t grain = detail::kQueryGrain;
  std::vector<std::vector<Found>> chunks((n + grain - 1) / grain);
  detail::ParallelFor(n, grain, threads, [&](std::size_t first, std::size_t last) {
    std::vector<Found>& found = chunks[first / grain];
    for (std::size_t i = first; i < last; ++i) {
      PollInterrupt();
      const Eigen::Index row = static_cast<Eigen::Index>(i);
      const PreparedRay ray = PrepareRay(origins.row(row).transpose(), directions.row(row).transpose());
      const std::size_t ray_begin = found.size();
      ForEachRayHit(ray, t_max, [&](const RayHit& hit) {
        found.push_back({static_cast<std::int64_t>(i), hit.t, static_cast<std::uint32_t>(leafIds_[hit.leaf])});
      });
      std::sort(found.begin() + static_cast<std::ptrdiff_t>(ray_begin), found.end(),
                [](const Found& a, const Found& b) { return a.t != b.t ? a.t < b.t : a.face < b.face; });
    }
  });
  std::size_t total = 0;
  for (const auto& chunk : chunks) total += chunk.size();
  RayIds ray_ids(static_cast<Eigen::Index>(total));
  Eigen::VectorXd t(static_cast<Eigen::Index>(total));
  HitFaceIds face_ids(static_cast<Eigen::Index>(total));
  Eigen::Index k = 0;
  for (const auto& chunk : chunks) {
    for (const Found& found : chunk) {
      ray_ids[k] = found.ray;
      t[k] = found.t;
      face_ids[k] = found.face;
      ++k;
    }
  }
  return {std::move(ray_ids), std::move(t), std::move(face_ids)};
}

inline Distance::Tree::RayIds Distance::Tree::RayHitCounts(const Points& origins, const Points& directions,
                                                           double t_max, int threads) const {
  if (!isConstructed_) throw std::logic_error("DistanceTriangleMesh error: not constructed.");
  detail::RequireRays(origins, directions, t_max, threads);
  RayIds counts(origins.rows());
  detail::ForEachPoint(origins, threads, [&](Eigen::Index row, const Vector3d& origin) {
    std::int64_t count = 0;
    ForEachRayHit(PrepareRay(origin, directions.row(row).transpose()), t_max, [&count](const RayHit&) { ++count; });
    counts[row] = count;
  });
  return counts;
}

}  // namespace OB
