#pragma once
// Principal curvature directions at the vertices: the shape operator of each vertex fitted, in its
// tangent plane, to how the vertex normals turn along the edges around it.

#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "Core/detail/Interrupt.h"

namespace OB {

inline std::pair<Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>,
                 Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>>
Trimesh::VertexPrincipalDirections() const {
  using VertexRows = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;
  const std::size_t n = NumVertices();
  std::vector<Vector3d> normals(n, Vector3d::Zero());
  std::vector<std::array<V, 3>> corners(NumFaces());
  // Angle-weighted normals (a fan split unevenly into triangles leaves them where they were), the
  // corners read once for both passes.
  for (F f = 0; f < NumFaces(); ++f) {
    PollInterrupt();
    const std::array<V, 3> v = {HStart(3 * f), HStart(3 * f + 1), HStart(3 * f + 2)};
    corners[f] = v;
    const std::array<Vector3d, 3> p = {position_[v[0]], position_[v[1]], position_[v[2]]};
    const Vector3d area_vector = (p[1] - p[0]).cross(p[2] - p[0]);
    const double double_area = area_vector.norm();
    if (!(double_area > 0.0)) continue;
    const Vector3d unit = area_vector / double_area;
    for (int k = 0; k < 3; ++k) {
      const double dot = (p[(k + 1) % 3] - p[k]).dot(p[(k + 2) % 3] - p[k]);
      normals[v[k]] += std::atan2(double_area, dot) * unit;
    }
  }
  // A tangent frame (t, b) per vertex, with t across the normal's smallest component.
  std::vector<std::array<Vector3d, 2>> frames(n);
  for (std::size_t v = 0; v < n; ++v) {
    const double length = normals[v].norm();
    if (!(length > 0.0)) continue;
    normals[v] /= length;
    Eigen::Index smallest;
    normals[v].cwiseAbs().minCoeff(&smallest);
    const Vector3d t = normals[v].cross(Vector3d::Unit(smallest)).normalized();
    frames[v] = {t, normals[v].cross(t)};
  }

  // Least squares over the edges from each vertex: the symmetric operator S = [[a, b], [b, c]] with
  // S e = dn for each edge e and the difference dn of the normals at its ends, both taken in the
  // vertex's tangent plane. An edge between two faces is seen from both. The normal equations need
  // only the sums of et^2, et eb, eb^2 and of the products of e and dn.
  struct Fit {
    double tt = 0.0, tb = 0.0, bb = 0.0;
    Vector3d right_side = Vector3d::Zero();
  };
  std::vector<Fit> fits(n);
  for (F f = 0; f < NumFaces(); ++f) {
    PollInterrupt();
    const std::array<V, 3>& v = corners[f];
    for (int k = 0; k < 3; ++k) {
      const V from = v[k];
      if (normals[from].isZero()) continue;
      const auto& [t, b] = frames[from];
      Fit& fit = fits[from];
      for (const int step : {1, 2}) {
        const V to = v[(k + step) % 3];
        if (normals[to].isZero()) continue;
        const Vector3d e = position_[to] - position_[from];
        const Vector3d dn = normals[to] - normals[from];
        const double et = e.dot(t), eb = e.dot(b), dt = dn.dot(t), db = dn.dot(b);
        fit.tt += et * et, fit.tb += et * eb, fit.bb += eb * eb;
        fit.right_side += Vector3d(dt * et, dt * eb + db * et, db * eb);
      }
    }
  }

  VertexRows largest(static_cast<Eigen::Index>(n), 3), smallest(static_cast<Eigen::Index>(n), 3);
  constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t v = 0; v < n; ++v) {
    const Eigen::Index row = static_cast<Eigen::Index>(v);
    // Cramer's rule; undetermined without a normal or when the edges span less than the tangent
    // plane (the determinant vanishes against the size of the matrix).
    const Fit& fit = fits[v];
    Eigen::Matrix3d m;
    m << fit.tt, fit.tb, 0.0, fit.tb, fit.tt + fit.bb, fit.tb, 0.0, fit.tb, fit.bb;
    const double det = m.determinant();
    const double size = m.trace();
    Vector3d abc;
    for (int k = 0; k < 3; ++k) {
      Eigen::Matrix3d replaced = m;
      replaced.col(k) = fit.right_side;
      abc[k] = replaced.determinant() / det;
    }
    if (normals[v].isZero() || !(std::abs(det) > 1e-9 * size * size * size) || !abc.allFinite()) {
      largest.row(row).setConstant(kNotANumber);
      smallest.row(row).setConstant(kNotANumber);
      continue;
    }
    // The eigenvector of the larger eigenvalue of S lies at half the angle of (a - c, 2 b).
    const double angle = 0.5 * std::atan2(2.0 * abc[1], abc[0] - abc[2]);
    const auto& [t, b] = frames[v];
    const Vector3d first = std::cos(angle) * t + std::sin(angle) * b;
    largest.row(row) = first.transpose();
    smallest.row(row) = normals[v].cross(first).transpose();
  }
  return {std::move(largest), std::move(smallest)};
}

}  // namespace OB
