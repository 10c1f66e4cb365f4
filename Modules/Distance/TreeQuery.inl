#pragma once
// Closest-point queries of the tree and the point-triangle step.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "Core/detail/MemoryHints.h"

namespace OB {

inline double Distance::Tree::Distance(const Vector3d& point) const { return UnsignedResult(point).distance_; }

inline Vector3d Distance::Tree::ClosestPoint(const Vector3d& point) const {
  return UnsignedResult(point).nearestPoint_;
}

namespace detail {
// Beyond this size a coordinate difference squared can overflow; 1e150 leaves room for sums of three.
inline constexpr double kFarCoordinate = 1e150;
}  // namespace detail

inline bool Distance::Tree::IsFar(const Vector3d& point) const {
  const double largest = point.cwiseAbs().maxCoeff();
  return (largest > detail::kFarCoordinate && std::isfinite(largest)) || largestCoordinate_ > detail::kFarCoordinate;
}

inline Distance::Tree::Result Distance::Tree::UnsignedResult(const Vector3d& point) const {
  if (!isConstructed_) throw std::logic_error("DistanceTriangleMesh error: not constructed.");
  if (IsFar(point)) [[unlikely]] {
    if (point.allFinite()) return FarResult(point);
  }
  Result result;
  Query(result, point);
  return result;
}

inline Distance::Tree::Result Distance::Tree::FarResult(const Vector3d& point) const {
  // Each triangle is measured in its own power-of-two scale, that of the largest coordinate among its
  // corners and the point. Scaling by a power of two is exact, every squared distance then stays below
  // about 16, and a small triangle keeps its small distances whatever else lies far away (one common
  // scale for the whole mesh would flush them to zero beside a vertex at 1e200).
  Result result;
  double best = std::numeric_limits<double>::infinity();
  const double point_largest = point.cwiseAbs().maxCoeff();
  for (int j = 0; j < static_cast<int>(leafTriangles_.size()); ++j) {
    PollInterrupt();
    const Vector3d& a = LeafCorner(j, 0);
    const Vector3d& b = LeafCorner(j, 1);
    const Vector3d& c = LeafCorner(j, 2);
    const double largest =
        std::max({point_largest, a.cwiseAbs().maxCoeff(), b.cwiseAbs().maxCoeff(), c.cwiseAbs().maxCoeff()});
    const int exponent = largest > 0.0 ? std::ilogb(largest) : 0;
    auto scaled = [exponent](const Vector3d& v) {
      return Vector3d(std::ldexp(v.x(), -exponent), std::ldexp(v.y(), -exponent), std::ldexp(v.z(), -exponent));
    };
    double distance_sq;
    NearestEntity entity;
    Vector3d barycentric, nearest;
    PointTriangleSqUnsigned(distance_sq, entity, barycentric, nearest, scaled(point), scaled(a), scaled(b), scaled(c));
    const double distance = std::ldexp(std::sqrt(distance_sq), exponent);
    if (distance < best) {
      best = distance;
      result.nearestEntity_ = entity;
      result.barycentric_ = barycentric;
      result.nearestPoint_ = Vector3d(std::ldexp(nearest.x(), exponent), std::ldexp(nearest.y(), exponent),
                                      std::ldexp(nearest.z(), exponent));
      result.triangleId_ = leafIds_[j];
      result.leaf_ = j;
    }
  }
  if (result.triangleId_ != -1) result.distance_ = best;
  return result;
}

inline double Distance::Tree::DistanceNear(const Vector3d& point, int& triangle_hint) const {
  if (!isConstructed_ || triangle_hint < 0 || triangle_hint >= static_cast<int>(leafTriangles_.size()) ||
      IsFar(point)) {
    const Result result = UnsignedResult(point);
    triangle_hint = result.leaf_;
    return result.distance_;
  }
  // Query returns the rounded square root of the least squared distance among the triangles it
  // reaches, whatever their order: it passes over a nearer triangle only when that one's squared
  // distance is not below the square of the rounded current distance, and then both round to the same
  // distance. So a search that reaches every triangle that could be nearest, in any order, returns the
  // same value. This one starts from the distance to the triangle nearest to the previous point of the
  // stream (usually nearest again), visits nearer-looking children first without square roots, and
  // skips a subtree only when its sphere lies beyond the best distance widened far past rounding.
  double hint_sq;
  NearestEntity entity;
  Vector3d barycentric, nearest;
  PointTriangleSqUnsigned(hint_sq, entity, barycentric, nearest, point, LeafCorner(triangle_hint, 0),
                          LeafCorner(triangle_hint, 1), LeafCorner(triangle_hint, 2));
  const double margin = 1e-12 * point.cwiseAbs().maxCoeff();
  double best_sq = hint_sq;
  double reach = std::sqrt(best_sq) * (1.0 + 1e-9) + margin;
  if (!(reach < std::numeric_limits<double>::max())) {
    const Result result = UnsignedResult(point);
    triangle_hint = result.leaf_;
    return result.distance_;
  }
  int best_id = triangle_hint;
  // Subtrees put off for later, rechecked against the best distance of the moment when taken up.
  struct Pending {
    const Node* node;
    int begin, end;
    double q, radius;
  };
  std::array<Pending, 128> pending;
  int n_pending = 0;
  const double px = point.x(), py = point.y(), pz = point.z();
  auto center_sq = [px, py, pz](const BoundingSphere& sphere) {
    const double dx = px - sphere.center_.x();
    const double dy = py - sphere.center_.y();
    const double dz = pz - sphere.center_.z();
    return dx * dx + dy * dy + dz * dz;
  };
  // Children as in Query: the left one follows its parent, the right one follows the left subtree.
  const Node* current = nodes_.data();
  int begin = 0, end = static_cast<int>(leafTriangles_.size());
  for (;;) {
    if (end - begin == 1) {
      double distance_sq;
      PointTriangleSqUnsigned(distance_sq, entity, barycentric, nearest, point, LeafCorner(begin, 0),
                              LeafCorner(begin, 1), LeafCorner(begin, 2));
      if (distance_sq < best_sq) {
        best_sq = distance_sq;
        best_id = begin;
        reach = std::sqrt(best_sq) * (1.0 + 1e-9) + margin;
      }
    } else {
      const int mid = (begin + end) / 2;
      const Node* left = current + 1;
      const Node* right = current + (mid - begin);
      const double q_left = center_sq(current->bvLeft_);
      const double q_right = center_sq(current->bvRight_);
      const double reach_left = reach + current->bvLeft_.radius_;
      const double reach_right = reach + current->bvRight_.radius_;
      const bool visit_left = q_left < reach_left * reach_left;
      const bool visit_right = q_right < reach_right * reach_right;
      if (visit_left && visit_right) {
        if (q_left < q_right) {
          pending[n_pending++] = {right, mid, end, q_right, current->bvRight_.radius_};
          current = left, end = mid;
        } else {
          pending[n_pending++] = {left, begin, mid, q_left, current->bvLeft_.radius_};
          current = right, begin = mid;
        }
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
    for (;;) {
      if (n_pending == 0) {
        triangle_hint = best_id;
        return std::sqrt(best_sq);
      }
      const Pending& next = pending[--n_pending];
      const double next_reach = reach + next.radius;
      if (next.q < next_reach * next_reach) {
        current = next.node, begin = next.begin, end = next.end;
        break;
      }
    }
  }
}

inline void Distance::Tree::Query(Result& result, const Vector3d& point) const {
  // The search tracks the triangle range of each node as the build split it
  // ([begin, end), halved at (begin + end) / 2), so a child of one triangle is known to be a leaf
  // without reading its node, and its corners are read from the leaf-ordered copy, where the leaves of
  // one subtree lie side by side.
  struct Deferred {
    const Node* node;
    int begin, end;
    double bound;
  };
  // The farther child of every inner node on the way down waits here with its sphere bound and is
  // taken up only if the bound still beats the best distance when its turn comes. Median splits keep
  // the depth at ceil(log2 T) + 1, far below the capacity. This walk stays apart from DistanceNear's:
  // its exact bounds and visiting order decide which of equally near triangles wins (the face id and
  // point it reports), where DistanceNear needs only the distance and may prune on squared bounds.
  std::array<Deferred, 128> deferred;
  int n_deferred = 0;

  const double px = point.x(), py = point.y(), pz = point.z();
  auto sphere_bound = [px, py, pz](const BoundingSphere& sphere) {
    const double dx = px - sphere.center_.x();
    const double dy = py - sphere.center_.y();
    const double dz = pz - sphere.center_.z();
    return std::sqrt(dx * dx + dy * dy + dz * dz) - sphere.radius_;
  };
  auto prefetch = [this](const Node* child, int begin, int end) {
    // A node is one cache line; a leaf's corner triple is 12 bytes.
    detail::Prefetch(end - begin == 1 ? static_cast<const void*>(&leafTriangles_[begin])
                                      : static_cast<const void*>(child));
  };

  // Not read when the root is a leaf (one triangle, no inner node).
  const Node* current = nodes_.data();
  int begin = 0, end = static_cast<int>(leafTriangles_.size());
  for (;;) {
    if (end - begin == 1) {
      double distance_sq;
      NearestEntity entity;
      Vector3d barycentric, nearest;
      PointTriangleSqUnsigned(distance_sq, entity, barycentric, nearest, point, LeafCorner(begin, 0),
                              LeafCorner(begin, 1), LeafCorner(begin, 2));
      // Strict: of triangles at equal distance the first one reached stays.
      if (distance_sq < result.distance_ * result.distance_) {
        result.nearestEntity_ = entity;
        result.barycentric_ = barycentric;
        result.nearestPoint_ = nearest;
        result.distance_ = std::sqrt(distance_sq);
        result.triangleId_ = leafIds_[begin];
        result.leaf_ = begin;
      }
    } else {
      const int mid = (begin + end) / 2;
      const Node* left = current + 1;
      const Node* right = current + (mid - begin);
      // Both children are about to be needed (the farther one usually is, after the nearer): start
      // loading them while the bounds are computed.
      prefetch(left, begin, mid);
      prefetch(right, mid, end);
      // And the grandchildren: in depth-first order the left child of inner node i is i + 1 and its
      // right child i + (leaves of the left subtree), so their places are known before anything is
      // read.
      if (mid - begin > 1) {
        const int quarter = (begin + mid) / 2;
        prefetch(left + 1, begin, quarter);
        prefetch(left + (quarter - begin), quarter, mid);
      }
      if (end - mid > 1) {
        const int quarter = (mid + end) / 2;
        prefetch(right + 1, mid, quarter);
        prefetch(right + (quarter - mid), quarter, end);
      }
      const double d_left = sphere_bound(current->bvLeft_);
      const double d_right = sphere_bound(current->bvRight_);
      // Left first only when strictly nearer.
      Deferred near_child, far_child;
      if (d_left < d_right) {
        near_child = {left, begin, mid, d_left}, far_child = {right, mid, end, d_right};
      } else {
        near_child = {right, mid, end, d_right}, far_child = {left, begin, mid, d_left};
      }
      // The best distance only shrinks, so a child out of reach now stays out of reach.
      if (far_child.bound < result.distance_) deferred[n_deferred++] = far_child;
      if (near_child.bound < result.distance_) {
        current = near_child.node, begin = near_child.begin, end = near_child.end;
        continue;
      }
    }
    for (;;) {
      if (n_deferred == 0) return;
      const Deferred& next = deferred[--n_deferred];
      if (next.bound < result.distance_) {
        current = next.node, begin = next.begin, end = next.end;
        break;
      }
    }
  }
}

// Inlined into the query loop: it runs at every leaf reached.
[[gnu::always_inline]] inline void Distance::Tree::PointTriangleSqUnsigned(
    double& distance_sq, NearestEntity& nearestEntity, Vector3d& barycentric, Vector3d& nearestPoint, const Vector3d& p,
    const Vector3d& a, const Vector3d& b, const Vector3d& c) {
  PointTriangleRegions(distance_sq, nearestEntity, barycentric, nearestPoint, p, a, b, c);
  // Only a degenerate triangle (0/0 in an edge or interior step) or a query point that is not finite
  // gets here; the latter stays not a number and so never wins.
  if (std::isnan(distance_sq)) [[unlikely]] {
    PointTriangleSides(distance_sq, nearestEntity, barycentric, nearestPoint, p, a, b, c);
  }
}

inline void Distance::Tree::PointTriangleSides(double& distance_sq, NearestEntity& nearestEntity, Vector3d& barycentric,
                                               Vector3d& nearestPoint, const Vector3d& p, const Vector3d& a,
                                               const Vector3d& b, const Vector3d& c) {
  const std::array<const Vector3d*, 3> corners = {&a, &b, &c};
  constexpr std::array<NearestEntity, 3> kEdges = {NearestEntity::E01, NearestEntity::E12, NearestEntity::E02};
  double best_sq = std::numeric_limits<double>::infinity();
  for (int k = 0; k < 3; ++k) {
    const int k1 = (k + 1) % 3;
    const Vector3d& s = *corners[k];
    const Vector3d d = *corners[k1] - s;
    const double length_sq = d.squaredNorm();
    double t = length_sq > 0.0 ? (p - s).dot(d) / length_sq : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    const Vector3d q = t == 1.0 ? *corners[k1] : Vector3d(s + t * d);
    const double q_sq = (p - q).squaredNorm();
    if (!(q_sq < best_sq)) continue;
    best_sq = q_sq;
    nearestPoint = q;
    barycentric = Vector3d::Zero();
    if (t == 0.0) {
      nearestEntity = static_cast<NearestEntity>(k);
      barycentric[k] = 1.0;
    } else if (t == 1.0) {
      nearestEntity = static_cast<NearestEntity>(k1);
      barycentric[k1] = 1.0;
    } else {
      nearestEntity = kEdges[k];
      barycentric[k] = 1.0 - t;
      barycentric[k1] = t;
    }
  }
  // Nothing found only for a query point that is not finite: not a number, so it never wins.
  distance_sq = best_sq < std::numeric_limits<double>::infinity() ? best_sq : std::numeric_limits<double>::quiet_NaN();
}

[[gnu::always_inline]] inline void Distance::Tree::PointTriangleRegions(double& distance_sq,
                                                                        NearestEntity& nearestEntity,
                                                                        Vector3d& barycentric, Vector3d& nearestPoint,
                                                                        const Vector3d& p, const Vector3d& a,
                                                                        const Vector3d& b, const Vector3d& c) {
  // Corner regions first, then edge regions (the signed areas va, vb, vc tell on which side of each
  // edge the projection of p falls), then the interior. Differences are formed once: a - b is -(b - a)
  // exactly, so (a - b)·(p - b) = -((b - a)·(p - b)) to the last bit, and (a - p) × (b - p) equals
  // (p - a) × (p - b).
  auto dot = [](const Vector3d& u, const Vector3d& v) { return (u.x() * v.x() + u.y() * v.y()) + u.z() * v.z(); };
  auto finish = [&](NearestEntity entity, const Vector3d& weights, const Vector3d& point) {
    nearestEntity = entity;
    barycentric = weights;
    nearestPoint = point;
    const Vector3d d = p - point;
    distance_sq = dot(d, d);
  };

  const Vector3d ab = b - a, ac = c - a, ap = p - a;
  const double snom = dot(ab, ap);
  const double tnom = dot(ac, ap);
  if (snom <= 0.0 && tnom <= 0.0) return finish(NearestEntity::V0, Vector3d(1.0, 0.0, 0.0), a);

  const Vector3d bc = c - b, bp = p - b;
  const double sdenom = -dot(ab, bp);
  const double unom = dot(bc, bp);
  if (sdenom <= 0.0 && unom <= 0.0) return finish(NearestEntity::V1, Vector3d(0.0, 1.0, 0.0), b);

  const Vector3d cp = p - c;
  const double tdenom = -dot(ac, cp);
  const double udenom = -dot(bc, cp);
  if (tdenom <= 0.0 && udenom <= 0.0) return finish(NearestEntity::V2, Vector3d(0.0, 0.0, 1.0), c);

  const Vector3d n = ab.cross(ac);
  const double vc = dot(n, ap.cross(bp));
  if (vc <= 0.0 && snom >= 0.0 && sdenom >= 0.0) {
    const double s = snom / (sdenom + snom);
    return finish(NearestEntity::E01, Vector3d(1.0 - s, s, 0.0), s * b + (1.0 - s) * a);
  }
  const double va = dot(n, bp.cross(cp));
  if (va <= 0.0 && unom >= 0.0 && udenom >= 0.0) {
    const double u = unom / (udenom + unom);
    return finish(NearestEntity::E12, Vector3d(0.0, 1.0 - u, u), u * c + (1.0 - u) * b);
  }
  const double vb = dot(n, cp.cross(ap));
  if (vb <= 0.0 && tnom >= 0.0 && tdenom >= 0.0) {
    const double t = tnom / (tdenom + tnom);
    return finish(NearestEntity::E02, Vector3d(1.0 - t, 0.0, t), t * c + (1.0 - t) * a);
  }
  const double r = va + vb + vc;
  const double u = va / r;
  const double v = vb / r;
  const double w = 1.0 - u - v;
  return finish(NearestEntity::F, Vector3d(u, v, w), u * a + v * b + w * c);
}

}  // namespace OB
