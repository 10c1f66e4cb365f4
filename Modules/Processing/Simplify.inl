#pragma once
// Quadric simplification: one greedy sweep over the faces, collapsing the first halfedge of each face
// whose quadric cost is small against the squared median edge length and whose collapse keeps the
// surviving triangles facing the same way.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace OB {

namespace detail {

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

}  // namespace detail

inline void Processing::Simplify(Trimesh& mesh, double max_collapse_cost_ratio, bool preserve_boundaries) {
  detail::RequireFinitePositions(mesh);
  const double median_edge_length = mesh.MedianEdgeLength();
  const double max_collapse_cost = max_collapse_cost_ratio * (median_edge_length * median_edge_length);

  // The plane (unit normal, offset) and area of every face, measured once and kept in step with the
  // mesh: a collapse moves faces into the deleted ids and moves the survivor, and only the faces
  // around the survivor change shape. The values are those FNormal, FCentroid and FArea give.
  struct FaceGeometry {
    std::array<double, 4> plane;
    double area;
  };
  std::vector<FaceGeometry> face_geometry(mesh.NumFaces());
  auto measure_face = [&mesh, &face_geometry](F f) {
    const Vector3d normal = mesh.FNormal(f);
    const Vector3d point_on_plane = mesh.FCentroid(f);
    const double d = -normal.dot(point_on_plane);
    face_geometry[f] = {{normal.x(), normal.y(), normal.z(), d}, mesh.FArea(f)};
  };
  for (F f = 0; f < mesh.NumFaces(); ++f) measure_face(f);
  auto face_normal = [&face_geometry](F f) {
    const std::array<double, 4>& plane = face_geometry[f].plane;
    return Vector3d(plane[0], plane[1], plane[2]);
  };

  // Sum of the plane quadrics of the faces around v, in outgoing-list order, each face weighing the
  // same. The quadric is symmetric and every entry is accumulated in the same order, so only the upper
  // triangle is summed.
  auto compute_vertex_quadric = [&mesh, &face_geometry](V v) {
    Matrix4d Q = Matrix4d::Zero();
    for (const H h : mesh.VStartingsView(v)) {
      const std::array<double, 4>& plane = face_geometry[mesh.HFace(h)].plane;
      for (int col = 0; col < 4; ++col)
        for (int row = 0; row <= col; ++row) Q(row, col) += plane[row] * plane[col];
    }
    for (int col = 0; col < 4; ++col)
      for (int row = col + 1; row < 4; ++row) Q(row, col) = Q(col, row);
    return Q;
  };

  // Whether some outgoing halfedge of v has no opposite. The halfedges that end at v are exactly the
  // previous halfedges of its outgoing ones, so for a small valence v's own list answers it without
  // walking the neighbours' lists; a large fan would make that quadratic, and goes the usual way.
  constexpr std::size_t kLocalBoundaryValence = 16;
  auto is_boundary_vertex = [&mesh](V v) {
    std::size_t valence = 0;
    for ([[maybe_unused]] const H h : mesh.VStartingsView(v))
      if (++valence > kLocalBoundaryValence) return mesh.VIsBoundary(v);
    for (const H h : mesh.VStartingsView(v)) {
      const V end = mesh.HEnd(h);
      bool has_opposite = false;
      for (const H g : mesh.VStartingsView(v)) {
        if (mesh.HStart(mesh.HPrev(g)) == end) {
          has_opposite = true;
          break;
        }
      }
      if (!has_opposite) return true;
    }
    return false;
  };

  // The three corners of the face under examination, with their quadrics and boundary flags worked
  // out on first use: nothing changes between the halfedges of one face until a collapse ends it.
  struct CornerCache {
    std::array<V, 3> vertex;
    std::array<Matrix4d, 3> quadric;
    std::array<bool, 3> quadric_known;
    std::array<signed char, 3> boundary;  // -1 unknown
  } corners;
  auto reset_corners = [&](F f) {
    for (int k = 0; k < 3; ++k) {
      corners.vertex[k] = mesh.HStart(3 * f + k);
      corners.quadric_known[k] = false;
      corners.boundary[k] = -1;
    }
  };
  auto corner_quadric = [&](int k) -> const Matrix4d& {
    if (!corners.quadric_known[k]) {
      corners.quadric[k] = compute_vertex_quadric(corners.vertex[k]);
      corners.quadric_known[k] = true;
    }
    return corners.quadric[k];
  };
  auto corner_is_boundary = [&](int k) {
    if (corners.boundary[k] < 0) corners.boundary[k] = is_boundary_vertex(corners.vertex[k]) ? 1 : 0;
    return corners.boundary[k] == 1;
  };

  // Cost and target position of collapsing the edge of halfedge 3f+k, from corner k to corner k+1.
  auto collapse_cost = [&](H h) -> std::pair<double, Vector3d> {
    const int k1 = static_cast<int>(h % 3);
    const int k2 = (k1 + 1) % 3;
    const V v1 = corners.vertex[k1];
    const V v2 = corners.vertex[k2];
    if (preserve_boundaries && (corner_is_boundary(k1) || corner_is_boundary(k2)))
      return {std::numeric_limits<double>::max(), Vector3d::Zero()};

    const Matrix4d Q = corner_quadric(k1) + corner_quadric(k2);
    const bool boundary1 = corner_is_boundary(k1);
    const bool boundary2 = corner_is_boundary(k2);
    Eigen::Vector4d v_bar;
    if (boundary1 || boundary2) {
      // Keep the boundary where it is: slide onto the boundary vertex, or along a boundary edge. This
      // replaces the minimiser, which is therefore not computed.
      Vector3d target;
      if (!boundary1)
        target = mesh.VPosition(v2);
      else if (!boundary2)
        target = mesh.VPosition(v1);
      else
        target = mesh.HCentroid(h);
      v_bar << target, 1.0;
    } else {
      Matrix4d Q_bar = Q;
      Q_bar.row(3) << 0.0, 0.0, 0.0, 1.0;
      if (Q_bar.determinant() == 0.0) {
        // No unique minimiser: fall back to the midpoint.
        v_bar << (mesh.VPosition(v1) + mesh.VPosition(v2)) * 0.5, 1.0;
      } else {
        v_bar = Q_bar.inverse() * Eigen::Vector4d(0.0, 0.0, 0.0, 1.0);
      }
    }

    const double cost = v_bar.transpose() * Q * v_bar;
    return {cost, v_bar.head<3>()};
  };

  // Refuses a collapse that would turn a surviving triangle around v1 or v2 over, or shrink it to a
  // sliver (the faces that contain the edge disappear and are not judged), and one that would pinch
  // the surface or double a face.
  detail::CollapseTopology topology;
  auto is_valid_collapse = [&](H h, const Vector3d& midpoint) {
    const V v1 = mesh.HStart(h);
    const V v2 = mesh.HEnd(h);
    auto faces_keep_facing = [&](V v, V other) {
      for (const H hv : mesh.VStartingsView(v)) {
        const F f = mesh.HFace(hv);
        std::array<Vector3d, 3> c;
        int recorded = 0;
        for (H hc = 3 * f; hc < 3 * f + 3; ++hc) {
          const V corner = mesh.HStart(hc);
          if (corner == other) break;
          c[recorded++] = corner == v ? midpoint : mesh.VPosition(corner);
        }
        if (recorded != 3) continue;
        const Vector3d n = (c[1] - c[0]).cross(c[2] - c[0]);
        if (face_normal(f).dot(n) <= 0.0) return false;
        if (std::sqrt(detail::SquaredNorm(n)) < 0.01 * face_geometry[f].area) return false;
      }
      return true;
    };
    return faces_keep_facing(v2, v1) && faces_keep_facing(v1, v2) && topology.Allows(mesh, v1, v2);
  };

  std::vector<F> vf;
  std::vector<F> deleted_faces;
  std::vector<V> deleted_verts;
  for (F st_f = 0; st_f < mesh.NumFaces(); ++st_f) {
    vf.assign(1, st_f);
    while (!vf.empty() && mesh.NumFaces() > 0) {
      PollInterrupt();  // between whole collapses
      const F f = vf.back();
      vf.pop_back();
      // Ids above st_f are still ahead of the sweep; ids past the last face no longer exist.
      if (f > std::min(st_f, mesh.NumFaces() - 1)) continue;
      reset_corners(f);
      for (H h = 3 * f; h < 3 * f + 3; ++h) {
        const auto [cost, midpoint] = collapse_cost(h);
        if (cost < max_collapse_cost && is_valid_collapse(h, midpoint)) {
          F last_face_id = mesh.NumFaces() - 1;
          const V survivor = mesh.CollapseEdge(h, midpoint, deleted_faces, deleted_verts);
          vf.insert(vf.end(), deleted_faces.begin(), deleted_faces.end());
          // Keep the face measurements in step: replay the face moves, then re-measure the faces
          // around the survivor, the only vertex that moved.
          for (const F deleted : deleted_faces) {
            if (deleted != last_face_id) face_geometry[deleted] = face_geometry[last_face_id];
            --last_face_id;
          }
          face_geometry.resize(mesh.NumFaces());
          if (survivor != kInvalidId)
            for (const H hv : mesh.VStartingsView(survivor)) measure_face(mesh.HFace(hv));
          break;
        }
      }
    }
  }
}

}  // namespace OB
