#pragma once
// Discrete curvatures at the vertices: the cotangent Laplacian for the mean curvature, the angle
// defect for the Gaussian curvature, both over the mixed Voronoi area around each vertex.

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "Core/detail/Interrupt.h"

namespace OB {

namespace detail {

// What the curvatures of one vertex are made of, summed face by face.
struct CurvatureParts {
  std::vector<double> area;         // mixed Voronoi area
  std::vector<Vector3d> laplacian;  // sum over edges of (cot alpha + cot beta) (x_i - x_j) = 4 A H n
  std::vector<Vector3d> normal;     // sum of the faces' area vectors
  std::vector<double> angle;        // sum of the corner angles
};

inline CurvatureParts SumCurvatureParts(const Trimesh& mesh) {
  const std::size_t n = mesh.NumVertices();
  CurvatureParts parts{std::vector<double>(n, 0.0), std::vector<Vector3d>(n, Vector3d::Zero()),
                       std::vector<Vector3d>(n, Vector3d::Zero()), std::vector<double>(n, 0.0)};
  for (F f = 0; f < mesh.NumFaces(); ++f) {
    PollInterrupt();
    const std::array<V, 3> v = {mesh.HStart(3 * f), mesh.HStart(3 * f + 1), mesh.HStart(3 * f + 2)};
    const std::array<Vector3d, 3> p = {mesh.VPosition(v[0]), mesh.VPosition(v[1]), mesh.VPosition(v[2])};
    const Vector3d area_vector = (p[1] - p[0]).cross(p[2] - p[0]);
    const double double_area = area_vector.norm();
    // A face without area bends nothing and covers nothing.
    if (!(double_area > 0.0)) continue;
    std::array<double, 3> cot, angle, edge_sq;
    bool obtuse = false;
    for (int k = 0; k < 3; ++k) {
      const Vector3d u = p[(k + 1) % 3] - p[k], w = p[(k + 2) % 3] - p[k];
      const double dot = u.dot(w);
      cot[k] = dot / double_area;
      angle[k] = std::atan2(double_area, dot);
      edge_sq[k] = (p[(k + 2) % 3] - p[(k + 1) % 3]).squaredNorm();  // the side opposite corner k
      obtuse = obtuse || dot < 0.0;
    }
    const double face_area = 0.5 * double_area;
    for (int k = 0; k < 3; ++k) {
      const int k1 = (k + 1) % 3, k2 = (k + 2) % 3;
      // Corner k's angle weighs the side opposite it, from both of its ends.
      const Vector3d side = p[k1] - p[k2];
      parts.laplacian[v[k1]] += cot[k] * side;
      parts.laplacian[v[k2]] -= cot[k] * side;
      parts.normal[v[k]] += area_vector;
      parts.angle[v[k]] += angle[k];
      // The Voronoi part of the face around corner k, or a fixed share where the face is obtuse
      // (its circumcentre lies outside it).
      double share;
      if (!obtuse) {
        share = (edge_sq[k1] * cot[k1] + edge_sq[k2] * cot[k2]) / 8.0;
      } else {
        share = (p[k1] - p[k]).dot(p[k2] - p[k]) < 0.0 ? face_area / 2.0 : face_area / 4.0;
      }
      parts.area[v[k]] += share;
    }
  }
  return parts;
}

// Mean curvature of vertex v from its parts.
inline double MeanCurvature(const CurvatureParts& parts, std::size_t v, bool boundary) {
  const Vector3d& laplacian = parts.laplacian[v];
  const double along_normal = laplacian.dot(parts.normal[v].normalized());
  // Inside the surface the Laplacian is along the normal; at the boundary it has a part along the
  // surface (the missing side's pull), which only the normal component leaves out.
  const double magnitude = boundary ? along_normal : std::copysign(laplacian.norm(), along_normal);
  return parts.area[v] > 0.0 ? magnitude / (4.0 * parts.area[v]) : std::numeric_limits<double>::quiet_NaN();
}

inline double GaussianCurvature(const CurvatureParts& parts, std::size_t v, bool boundary) {
  // A flat neighbourhood closes a full turn inside the surface and a half turn at its boundary.
  const double flat = boundary ? std::numbers::pi : 2.0 * std::numbers::pi;
  return parts.area[v] > 0.0 ? (flat - parts.angle[v]) / parts.area[v] : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace detail

inline Eigen::VectorXd Trimesh::VertexMeanCurvatures() const {
  const detail::CurvatureParts parts = detail::SumCurvatureParts(*this);
  Eigen::VectorXd mean(static_cast<Eigen::Index>(NumVertices()));
  for (V v = 0; v < NumVertices(); ++v) mean[v] = detail::MeanCurvature(parts, v, VIsBoundary(v));
  return mean;
}

inline Eigen::VectorXd Trimesh::VertexGaussianCurvatures() const {
  const detail::CurvatureParts parts = detail::SumCurvatureParts(*this);
  Eigen::VectorXd gaussian(static_cast<Eigen::Index>(NumVertices()));
  for (V v = 0; v < NumVertices(); ++v) gaussian[v] = detail::GaussianCurvature(parts, v, VIsBoundary(v));
  return gaussian;
}

inline Eigen::Matrix<double, Eigen::Dynamic, 2, Eigen::RowMajor> Trimesh::VertexPrincipalCurvatures() const {
  const detail::CurvatureParts parts = detail::SumCurvatureParts(*this);
  Eigen::Matrix<double, Eigen::Dynamic, 2, Eigen::RowMajor> principal(static_cast<Eigen::Index>(NumVertices()), 2);
  for (V v = 0; v < NumVertices(); ++v) {
    const bool boundary = VIsBoundary(v);
    const double mean = detail::MeanCurvature(parts, v, boundary);
    const double gaussian = detail::GaussianCurvature(parts, v, boundary);
    // k1,2 = H +- sqrt(H^2 - K); the discrete values can make the root's argument slightly negative.
    const double spread = std::sqrt(std::max(mean * mean - gaussian, 0.0));
    principal(v, 0) = mean + spread;
    principal(v, 1) = mean - spread;
  }
  return principal;
}

}  // namespace OB
