#pragma once
// Geometric measurements and whole-mesh transforms.

#include <algorithm>
#include <cmath>

#include "Core/detail/Median.h"

namespace OB {

namespace detail {
// x² + y² + z² summed in that order, so lengths do not depend on how the vector code groups terms.
inline double SquaredNorm(const Vector3d& n) { return n.x() * n.x() + n.y() * n.y() + n.z() * n.z(); }

// Unit vector along n, or n itself when it is zero (a degenerate face keeps a zero normal).
inline Vector3d Normalised(const Vector3d& n) {
  const double squared = SquaredNorm(n);
  return squared > 0 ? Vector3d(n / std::sqrt(squared)) : n;
}

// The unit normal and the area of a triangle from two of its edges, a = p1 - p0 and b = p0 - p2, always
// with these operations in this order, so that every caller (the mesh queries, the array getters, the
// crossing search) gets the same bits.
inline Vector3d TriangleNormal(const Vector3d& a, const Vector3d& b) { return Normalised(b.cross(a)); }
inline double TriangleArea(const Vector3d& a, const Vector3d& b) { return 0.5 * std::sqrt(SquaredNorm(a.cross(b))); }

inline Vector3d TriangleNormal(const Vector3d& p0, const Vector3d& p1, const Vector3d& p2) {
  return TriangleNormal(p1 - p0, p0 - p2);
}
inline double TriangleArea(const Vector3d& p0, const Vector3d& p1, const Vector3d& p2) {
  return TriangleArea(p1 - p0, p0 - p2);
}
}  // namespace detail

inline double Trimesh::HLength(H h) const { return std::sqrt(detail::SquaredNorm(HGeometry(h))); }

inline Vector3d Trimesh::FNormal(F f) const {
  const Vector3d a = HGeometry(3 * f);      // p1 - p0
  const Vector3d b = HGeometry(3 * f + 2);  // p0 - p2
  return detail::TriangleNormal(a, b);
}

inline double Trimesh::FArea(F f) const {
  const Vector3d a = HGeometry(3 * f);
  const Vector3d b = HGeometry(3 * f + 2);
  return detail::TriangleArea(a, b);
}

inline Vector3d Trimesh::VNormal(V v) const {
  // Every incident face weighs the same, whatever its area or angle.
  Vector3d sum = Vector3d::Zero();
  for (H h = VStarting(v); h != kInvalidId; h = hCoStart_[h]) sum += FNormal(HFace(h));
  return detail::Normalised(sum);
}

inline std::pair<Vector3d, Vector3d> Trimesh::FBoundingBox(F f) const {
  const Vector3d& p0 = VPosition(HStart(3 * f));
  const Vector3d& p1 = VPosition(HStart(3 * f + 1));
  const Vector3d& p2 = VPosition(HStart(3 * f + 2));
  return {p0.cwiseMin(p1).cwiseMin(p2), p0.cwiseMax(p1).cwiseMax(p2)};
}

inline Vector3d Trimesh::FCentroid(F f) const {
  return (VPosition(HStart(3 * f)) + VPosition(HStart(3 * f + 1)) + VPosition(HStart(3 * f + 2))) / 3.0;
}

inline double Trimesh::MedianEdgeLength() const {
  std::vector<double> lengths(NumHalfedges());
  for (H h = 0; h < NumHalfedges(); ++h) lengths[h] = HLength(h);
  return detail::UpperMedian(lengths);
}

inline std::pair<Vector3d, Vector3d> Trimesh::BoundingBox() const {
  if (position_.empty()) throw std::runtime_error("Mesh has no vertices.");
  Vector3d lo = position_[0];
  Vector3d hi = position_[0];
  for (const Vector3d& p : position_) {
    lo = lo.cwiseMin(p);
    hi = hi.cwiseMax(p);
  }
  return {lo, hi};
}

inline Vector3d Trimesh::Centroid() const {
  if (position_.empty()) throw std::runtime_error("Mesh has no vertices.");
  Vector3d sum = Vector3d::Zero();
  for (const Vector3d& p : position_) sum += p;
  return sum / static_cast<double>(position_.size());
}

inline void Trimesh::Rotate(const Matrix3d& R) {
  for (Vector3d& p : position_) p = R * p;
}

inline void Trimesh::Translate(const Vector3d& t) {
  for (Vector3d& p : position_) p += t;
}

inline void Trimesh::Scale(double s) {
  for (Vector3d& p : position_) p *= s;
}

}  // namespace OB
