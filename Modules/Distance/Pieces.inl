#pragma once
// Sampled pieces of a source surface: the midpoint subdivision shared by both mesh distances.

#include <array>

namespace OB {

namespace detail {

// Barycentre of a sampled piece, ((t0 + t1) + t2) / 3.
inline Vector3d PieceBarycentre(const std::array<Vector3d, 3>& piece) {
  return ((piece[0] + piece[1]) + piece[2]) / 3.0;
}

// The four midpoint children of a piece, always in this order: {a, b, c}, {t0, a, c}, {t1, b, a},
// {t2, c, b}, with a, b, c the midpoints of t0t1, t1t2, t2t0.
inline std::array<std::array<Vector3d, 3>, 4> PieceChildren(const std::array<Vector3d, 3>& piece) {
  const Vector3d a = (piece[0] + piece[1]) * 0.5;
  const Vector3d b = (piece[1] + piece[2]) * 0.5;
  const Vector3d c = (piece[2] + piece[0]) * 0.5;
  return {{{a, b, c}, {piece[0], a, c}, {piece[1], b, a}, {piece[2], c, b}}};
}

inline std::array<Vector3d, 3> FaceCorners(const Trimesh& mesh, F f) {
  return {mesh.VPosition(mesh.HStart(3 * f)), mesh.VPosition(mesh.HStart(3 * f + 1)),
          mesh.VPosition(mesh.HStart(3 * f + 2))};
}

}  // namespace detail

}  // namespace OB
