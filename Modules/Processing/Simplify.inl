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

inline void Processing::Simplify(Trimesh& mesh, double max_collapse_cost_ratio, bool preserve_boundaries) {
  detail::RequireFinitePositions(mesh);
  const double median_edge_length = mesh.MedianEdgeLength();
  const double max_collapse_cost = max_collapse_cost_ratio * (median_edge_length * median_edge_length);

  // Face planes and areas, kept in step with the mesh through every collapse.
  detail::FacePlanes face_planes(mesh);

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
      corners.quadric[k] = face_planes.VertexQuadric(mesh, corners.vertex[k]);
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
    const Eigen::Vector4d v_bar = detail::CollapseTarget(Q, mesh.VPosition(v1), mesh.VPosition(v2),
                                                         corner_is_boundary(k1), corner_is_boundary(k2));
    const double cost = v_bar.transpose() * Q * v_bar;
    return {cost, v_bar.head<3>()};
  };

  // Refuses a collapse that would turn a surviving triangle around v1 or v2 over, or shrink it to a
  // sliver (the faces that contain the edge disappear and are not judged), and one that would pinch
  // the surface or double a face.
  detail::CollapseTopology topology;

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
        if (cost < max_collapse_cost &&
            face_planes.CollapseAllowed(mesh, topology, mesh.HStart(h), mesh.HEnd(h), midpoint)) {
          const V survivor = mesh.CollapseEdge(h, midpoint, deleted_faces, deleted_verts);
          vf.insert(vf.end(), deleted_faces.begin(), deleted_faces.end());
          face_planes.FollowCollapse(mesh, deleted_faces, survivor);
          break;
        }
      }
    }
  }
}

}  // namespace OB
