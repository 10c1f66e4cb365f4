#pragma once
// What the two quadric simplifications share: the face planes they keep in step with the collapses,
// the vertex quadrics built from them, the target of a collapse, and the screening that refuses a
// collapse which would turn over or flatten a face, pinch the surface, double a face or take the last
// faces of a piece.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "Core/detail/DisjointSets.h"

namespace OB::detail {

// Topological screening of an edge collapse, with scratch lists reused from call to call. A collapse
// of the edge v1-v2 keeps a manifold neighbourhood manifold only when the two ends share no neighbour
// besides the third corners of the edge's own faces (the link condition), and it must not fold two
// faces onto the same three vertices (the one case the link condition lets through: a tetrahedron).
class CollapseTopology {
public:
  bool Allows(const Trimesh& mesh, V v1, V v2) {
    opposite_.clear();
    for (const H g : mesh.VStartingsView(v1)) {
      const V next = mesh.HEnd(g);
      const V prev = mesh.HStart(mesh.HPrev(g));
      if (next == v2) opposite_.push_back(prev);
      if (prev == v2) opposite_.push_back(next);
    }
    CollectNeighbours(mesh, v1, neighbours1_);
    CollectNeighbours(mesh, v2, neighbours2_);
    auto is_opposite = [this](V v) { return std::find(opposite_.begin(), opposite_.end(), v) != opposite_.end(); };
    auto it1 = neighbours1_.begin();
    auto it2 = neighbours2_.begin();
    while (it1 != neighbours1_.end() && it2 != neighbours2_.end()) {
      if (*it1 < *it2) {
        ++it1;
      } else if (*it2 < *it1) {
        ++it2;
      } else {
        if (*it1 != v1 && *it1 != v2 && !is_opposite(*it1)) return false;
        ++it1;
        ++it2;
      }
    }
    // A face (v2, a, b) becomes (v1, a, b); with the link condition met, a and b can both be
    // neighbours of v1 only as third corners of the edge's faces.
    for (const H g : mesh.VStartingsView(v2)) {
      const V a = mesh.HEnd(g);
      const V b = mesh.HStart(mesh.HPrev(g));
      if (a == v1 || b == v1 || !is_opposite(a) || !is_opposite(b)) continue;
      for (const H k : mesh.VStartingsView(v1)) {
        const V c = mesh.HEnd(k);
        const V d = mesh.HStart(mesh.HPrev(k));
        if ((c == a && d == b) || (c == b && d == a)) return false;
      }
    }
    return true;
  }

private:
  static void CollectNeighbours(const Trimesh& mesh, V v, std::vector<V>& out) {
    out.clear();
    for (const H g : mesh.VStartingsView(v)) {
      out.push_back(mesh.HEnd(g));
      out.push_back(mesh.HStart(mesh.HPrev(g)));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }

  std::vector<V> opposite_;
  std::vector<V> neighbours1_;
  std::vector<V> neighbours2_;
};

// The plane (unit normal, offset) and area of one face, with the values FNormal, FCentroid and FArea
// give, and the piece (vertex-connected component) it belongs to. A simplification measures every
// face once and keeps the list in step with the mesh: a collapse moves faces into the deleted ids and
// moves the survivor, and only the faces around the survivor change shape. A collapse never joins or
// splits pieces (its faces all hold both ends, and the survivor keeps the rest together), so each
// piece only counts down its faces.
struct FacePlane {
  std::array<double, 4> plane;
  double area;
  std::uint32_t piece;
};

class FacePlanes {
public:
  explicit FacePlanes(const Trimesh& mesh) : planes_(mesh.NumFaces()) {
    DisjointSets pieces(mesh.NumVertices());
    for (F f = 0; f < mesh.NumFaces(); ++f) {
      pieces.Unite(mesh.HStart(3 * f), mesh.HStart(3 * f + 1));
      pieces.Unite(mesh.HStart(3 * f), mesh.HStart(3 * f + 2));
    }
    // Pieces are numbered by their smallest vertex, so the counts are per vertex id.
    pieceFaces_.assign(mesh.NumVertices(), 0);
    for (F f = 0; f < mesh.NumFaces(); ++f) {
      Measure(mesh, f);
      planes_[f].piece = static_cast<std::uint32_t>(pieces.Find(mesh.HStart(3 * f)));
      ++pieceFaces_[planes_[f].piece];
    }
  }

  const FacePlane& operator[](F f) const { return planes_[f]; }

  void Measure(const Trimesh& mesh, F f) {
    const Vector3d normal = mesh.FNormal(f);
    const double d = -normal.dot(mesh.FCentroid(f));
    planes_[f].plane = {normal.x(), normal.y(), normal.z(), d};
    planes_[f].area = mesh.FArea(f);
  }

  // Replays the face moves of a collapse that deleted these faces (each deletion moves the last face
  // into the freed id), then re-measures the faces around the survivor, the only vertex that moved.
  void FollowCollapse(const Trimesh& mesh, const std::vector<F>& deleted_faces, V survivor) {
    F last_face_id = static_cast<F>(planes_.size() - 1);
    for (const F deleted : deleted_faces) {
      --pieceFaces_[planes_[deleted].piece];
      if (deleted != last_face_id) planes_[deleted] = planes_[last_face_id];
      --last_face_id;
    }
    planes_.resize(mesh.NumFaces());
    if (survivor != kInvalidId)
      for (const H hv : mesh.VStartingsView(survivor)) Measure(mesh, mesh.HFace(hv));
  }

  // Sum of the plane quadrics of the faces around v, in outgoing-list order, each face weighing the
  // same. The quadric is symmetric and every entry is accumulated in the same order, so only the upper
  // triangle is summed.
  Matrix4d VertexQuadric(const Trimesh& mesh, V v) const {
    Matrix4d Q = Matrix4d::Zero();
    for (const H h : mesh.VStartingsView(v)) {
      const std::array<double, 4>& plane = planes_[mesh.HFace(h)].plane;
      for (int col = 0; col < 4; ++col)
        for (int row = 0; row <= col; ++row) Q(row, col) += plane[row] * plane[col];
    }
    for (int col = 0; col < 4; ++col)
      for (int row = col + 1; row < 4; ++row) Q(row, col) = Q(col, row);
    return Q;
  }

  // The same with, for a vertex on the boundary, the plane through each boundary edge at v that stands
  // upright on the edge's face: moving along a straight border costs nothing, moving across it or
  // off a corner costs as much as moving off a face.
  Matrix4d VertexQuadricWithBorder(const Trimesh& mesh, V v) const {
    Matrix4d Q = VertexQuadric(mesh, v);
    const auto add_border = [&](H h) {
      if (mesh.HOpposite(h) != kInvalidId) return;
      const std::array<double, 4>& face = planes_[mesh.HFace(h)].plane;
      const Vector3d& start = mesh.VPosition(mesh.HStart(h));
      const Vector3d across = (mesh.VPosition(mesh.HEnd(h)) - start).cross(Vector3d(face[0], face[1], face[2]));
      const double length = across.norm();
      if (!(length > 0.0)) return;
      Eigen::Vector4d plane;
      plane << across / length, -(across / length).dot(start);
      Q += plane * plane.transpose();
    };
    for (const H h : mesh.VStartingsView(v)) {
      add_border(h);
      add_border(mesh.HPrev(h));
    }
    return Q;
  }

  // Whether collapsing the edge v1-v2 leaves at least one face in its piece.
  bool LeavesAFace(const Trimesh& mesh, V v1, V v2) const {
    std::size_t on_edge = 0;
    F face = kInvalidId;
    for (const auto& [from, to] : {std::pair{v1, v2}, std::pair{v2, v1}})
      for (const H h : mesh.VStartingsView(from))
        if (mesh.HEnd(h) == to) {
          ++on_edge;
          face = mesh.HFace(h);
        }
    return face == kInvalidId || on_edge < pieceFaces_[planes_[face].piece];
  }

  // Whether every surviving triangle around v keeps facing its old way and keeps a hundredth of its
  // old area once v moves to target; the faces that also hold `other` disappear and are not judged.
  bool FacesKeepFacing(const Trimesh& mesh, V v, V other, const Vector3d& target) const {
    for (const H hv : mesh.VStartingsView(v)) {
      const F f = mesh.HFace(hv);
      std::array<Vector3d, 3> c;
      int recorded = 0;
      for (H hc = 3 * f; hc < 3 * f + 3; ++hc) {
        const V corner = mesh.HStart(hc);
        if (corner == other) break;
        c[recorded++] = corner == v ? target : mesh.VPosition(corner);
      }
      if (recorded != 3) continue;
      const Vector3d n = (c[1] - c[0]).cross(c[2] - c[0]);
      const std::array<double, 4>& plane = planes_[f].plane;
      if (Vector3d(plane[0], plane[1], plane[2]).dot(n) <= 0.0) return false;
      if (std::sqrt(SquaredNorm(n)) < 0.01 * planes_[f].area) return false;
    }
    return true;
  }

  // The screening of collapsing v1 into v2's edge at target: geometry around both ends, then topology,
  // then whether the piece keeps a face.
  bool CollapseAllowed(const Trimesh& mesh, CollapseTopology& topology, V v1, V v2, const Vector3d& target) const {
    return FacesKeepFacing(mesh, v2, v1, target) && FacesKeepFacing(mesh, v1, v2, target) &&
           topology.Allows(mesh, v1, v2) && LeavesAFace(mesh, v1, v2);
  }

private:
  std::vector<FacePlane> planes_;
  std::vector<std::size_t> pieceFaces_;  // by piece number
};

// A quadric's minimiser is trusted only when the 3x3 part is well conditioned: every pivot of a
// symmetric pivoted elimination is at least kRelativePivot times the largest diagonal entry. A pivot
// below that leaves a valley (or a line) of near-minimisers along which the exact minimiser can sit
// arbitrarily far from the edge.
inline constexpr double kRelativePivot = 1e-6;

inline bool WellConditioned(const Matrix4d& Q) {
  std::array<std::array<double, 3>, 3> a;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) a[r][c] = Q(r, c);
  const double scale = std::max({std::abs(a[0][0]), std::abs(a[1][1]), std::abs(a[2][2])});
  std::array<bool, 3> used{false, false, false};
  for (int step = 0; step < 3; ++step) {
    int p = -1;
    for (int k = 0; k < 3; ++k)
      if (!used[k] && (p < 0 || a[k][k] > a[p][p])) p = k;
    const double pivot = a[p][p];
    if (!(pivot > kRelativePivot * scale)) return false;  // NaN too
    used[p] = true;
    for (int r = 0; r < 3; ++r) {
      if (used[r]) continue;
      const double factor = a[r][p] / pivot;
      for (int c = 0; c < 3; ++c)
        if (!used[c]) a[r][c] -= factor * a[p][c];
    }
  }
  return true;
}

// Of the edge's midpoint and two ends, the one of least cost under Q (the midpoint on ties).
inline Eigen::Vector4d CheapestOnEdge(const Matrix4d& Q, const Vector3d& p1, const Vector3d& p2) {
  Eigen::Vector4d best;
  best << (p1 + p2) * 0.5, 1.0;
  double best_cost = best.transpose() * Q * best;
  for (const Vector3d* p : {&p1, &p2}) {
    Eigen::Vector4d candidate;
    candidate << *p, 1.0;
    const double cost = candidate.transpose() * Q * candidate;
    if (cost < best_cost || std::isnan(best_cost)) {
      best = candidate;
      best_cost = cost;
    }
  }
  return best;
}

// Where the collapse of v1-v2 puts the surviving vertex under the summed quadric Q, as a homogeneous
// point. A boundary end stays where it is (both on the boundary: the midpoint), which keeps the
// boundary in place and replaces the minimiser; otherwise the minimiser of Q, or, when there is no
// well-defined one (see WellConditioned), the cheapest of the midpoint and the two ends.
inline Eigen::Vector4d CollapseTarget(const Matrix4d& Q, const Vector3d& p1, const Vector3d& p2, bool boundary1,
                                      bool boundary2) {
  Eigen::Vector4d v_bar;
  if (boundary1 || boundary2) {
    Vector3d target;
    if (!boundary1)
      target = p2;
    else if (!boundary2)
      target = p1;
    else
      target = (p1 + p2) / 2;
    v_bar << target, 1.0;
  } else {
    Matrix4d Q_bar = Q;
    Q_bar.row(3) << 0.0, 0.0, 0.0, 1.0;
    if (!WellConditioned(Q) || Q_bar.determinant() == 0.0) {
      v_bar = CheapestOnEdge(Q, p1, p2);
    } else {
      v_bar = Q_bar.inverse() * Eigen::Vector4d(0.0, 0.0, 0.0, 1.0);
      // A minimiser farther from the edge's midpoint than three times its length comes from planes
      // that nearly agree (a folded double sheet): it is not a place on the surface, so the edge's
      // cheapest point is used.
      const double reach = 3.0 * (p2 - p1).norm();
      if (!((v_bar.head<3>() - (p1 + p2) / 2).squaredNorm() <= reach * reach)) v_bar = CheapestOnEdge(Q, p1, p2);
    }
  }
  return v_bar;
}

}  // namespace OB::detail
