#pragma once
// Closest-point queries of the tree and the point-triangle step.

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace OB {

inline double Distance::Tree::Distance(const Vector3d& point) const { return UnsignedResult(point).distance_; }

inline Vector3d Distance::Tree::ClosestPoint(const Vector3d& point) const {
  return UnsignedResult(point).nearestPoint_;
}

inline Distance::Tree::Result Distance::Tree::UnsignedResult(const Vector3d& point) const {
  if (!isConstructed_) throw std::logic_error("DistanceTriangleMesh error: not constructed.");
  Result result;
  Query(result, nodes_[0], point);
  return result;
}

inline double Distance::Tree::DistanceNear(const Vector3d& point, const Vector3d& previous_point,
                                          double previous_distance) const {
  // |p - q| + d(q) bounds d(p). Widened far beyond rounding, the bound leaves every triangle that could
  // win inside the search, so skipping what lies beyond it cannot change the value.
  const double step = (point - previous_point).norm();
  const double bound = (previous_distance + step) * (1.0 + 1e-9) + 1e-9 * (point.cwiseAbs().maxCoeff() + step);
  if (!isConstructed_ || !(bound < std::numeric_limits<double>::max())) return UnsignedResult(point).distance_;
  Result result;
  result.distance_ = bound;
  Query(result, nodes_[0], point);
  // Nothing inside the bound (the point is not finite, or rounding beat the margin): search everything.
  if (result.triangleId_ == -1) return UnsignedResult(point).distance_;
  return result.distance_;
}

inline void Distance::Tree::Query(Result& result, const Node& node, const Vector3d& point) const {
  // The farther child of every inner node on the way down waits here with its sphere bound and is
  // taken up only if the bound still beats the best distance when its turn comes. Median splits keep
  // the depth at ceil(log2 T) + 1, far below the capacity.
  struct Deferred {
    const Node* node;
    double bound;
  };
  std::array<Deferred, 128> deferred;
  int n_deferred = 0;

  const double px = point.x(), py = point.y(), pz = point.z();
  auto sphere_bound = [px, py, pz](const BoundingSphere& sphere) {
    const double dx = px - sphere.center_.x();
    const double dy = py - sphere.center_.y();
    const double dz = pz - sphere.center_.z();
    return std::sqrt(dx * dx + dy * dy + dz * dz) - sphere.radius_;
  };

  const Node* current = &node;
  for (;;) {
    if (current->left_ == -1) {
      const int id = current->right_;
      const std::array<int, 3>& corners = triangles_[id];
      double distance_sq;
      NearestEntity entity;
      Vector3d barycentric, nearest;
      PointTriangleSqUnsigned(distance_sq, entity, barycentric, nearest, point, vertices_[corners[0]],
                              vertices_[corners[1]], vertices_[corners[2]]);
      // Strict: of triangles at equal distance the first one reached stays.
      if (distance_sq < result.distance_ * result.distance_) {
        result.nearestEntity_ = entity;
        result.barycentric_ = barycentric;
        result.nearestPoint_ = nearest;
        result.distance_ = std::sqrt(distance_sq);
        result.triangleId_ = id;
      }
    } else {
      const double d_left = sphere_bound(current->bvLeft_);
      const double d_right = sphere_bound(current->bvRight_);
      const Node* near_child;
      const Node* far_child;
      double d_near, d_far;
      if (d_left < d_right) {
        near_child = &nodes_[current->left_], far_child = &nodes_[current->right_];
        d_near = d_left, d_far = d_right;
      } else {
        near_child = &nodes_[current->right_], far_child = &nodes_[current->left_];
        d_near = d_right, d_far = d_left;
      }
      // The best distance only shrinks, so a child out of reach now stays out of reach.
      if (d_far < result.distance_) deferred[n_deferred++] = {far_child, d_far};
      if (d_near < result.distance_) {
        current = near_child;
        continue;
      }
    }
    for (;;) {
      if (n_deferred == 0) return;
      const Deferred& next = deferred[--n_deferred];
      if (next.bound < result.distance_) {
        current = next.node;
        break;
      }
    }
  }
}

inline void Distance::Tree::PointTriangleSqUnsigned(double& distance_sq, NearestEntity& nearestEntity,
                                                    Vector3d& barycentric, Vector3d& nearestPoint,
                                                    const Vector3d& p, const Vector3d& a, const Vector3d& b,
                                                    const Vector3d& c) {
  // Corner regions first, then edge regions (the signed areas va, vb, vc tell on which side of each
  // edge the projection of p falls), then the interior.
  auto finish = [&](NearestEntity entity, const Vector3d& weights, const Vector3d& point) {
    nearestEntity = entity;
    barycentric = weights;
    nearestPoint = point;
    distance_sq = (p - point).squaredNorm();
  };

  const double snom = (b - a).dot(p - a);
  const double tnom = (c - a).dot(p - a);
  if (snom <= 0.0 && tnom <= 0.0) return finish(NearestEntity::V0, Vector3d(1.0, 0.0, 0.0), a);

  const double sdenom = (a - b).dot(p - b);
  const double unom = (c - b).dot(p - b);
  if (sdenom <= 0.0 && unom <= 0.0) return finish(NearestEntity::V1, Vector3d(0.0, 1.0, 0.0), b);

  const double tdenom = (a - c).dot(p - c);
  const double udenom = (b - c).dot(p - c);
  if (tdenom <= 0.0 && udenom <= 0.0) return finish(NearestEntity::V2, Vector3d(0.0, 0.0, 1.0), c);

  const Vector3d n = (b - a).cross(c - a);
  const double vc = n.dot((a - p).cross(b - p));
  if (vc <= 0.0 && snom >= 0.0 && sdenom >= 0.0) {
    const double s = snom / (sdenom + snom);
    return finish(NearestEntity::E01, Vector3d(1.0 - s, s, 0.0), s * b + (1.0 - s) * a);
  }
  const double va = n.dot((b - p).cross(c - p));
  if (va <= 0.0 && unom >= 0.0 && udenom >= 0.0) {
    const double u = unom / (udenom + unom);
    return finish(NearestEntity::E12, Vector3d(0.0, 1.0 - u, u), u * c + (1.0 - u) * b);
  }
  const double vb = n.dot((c - p).cross(a - p));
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
