#pragma once
// Quadric simplification to a face budget: the quadrics, target positions and screening of Simplify,
// but the cheapest acceptable edge goes first, from a queue, until the budget is met.

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <queue>
#include <string>
#include <utility>
#include <vector>

namespace OB {

inline std::string Processing::SimplifyToFaceCount(Trimesh& mesh, size_t target_face_count,
                                                   bool preserve_boundaries) {
  detail::RequireFinitePositions(mesh);
  if (mesh.NumFaces() <= target_face_count) return {};

  // The plane (unit normal, offset) and area of every face, kept in step with the collapses exactly as
  // Simplify keeps them.
  struct FaceGeometry {
    std::array<double, 4> plane;
    double area;
  };
  std::vector<FaceGeometry> face_geometry(mesh.NumFaces());
  auto measure_face = [&mesh, &face_geometry](F f) {
    const Vector3d normal = mesh.FNormal(f);
    const double d = -normal.dot(mesh.FCentroid(f));
    face_geometry[f] = {{normal.x(), normal.y(), normal.z(), d}, mesh.FArea(f)};
  };
  for (F f = 0; f < mesh.NumFaces(); ++f) measure_face(f);

  auto vertex_quadric = [&mesh, &face_geometry](V v) {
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

  // Cost and target of collapsing v1-v2, as Simplify computes them; nothing for an edge that touches a
  // preserved boundary or whose cost is not a number. Quadrics and boundary flags are cached per
  // vertex and version (declared below with the queue), since every collapse re-prices about forty
  // edges around the same few vertices.
  struct VertexCache {
    Matrix4d quadric;
    std::uint32_t version = std::numeric_limits<std::uint32_t>::max();
    bool boundary = false;
  };
  std::vector<VertexCache> cache(mesh.NumVertices());
  std::vector<V> stable_of(mesh.NumVertices());
  std::vector<V> current_of(mesh.NumVertices());
  std::vector<std::uint32_t> version(mesh.NumVertices(), 0);
  for (V v = 0; v < mesh.NumVertices(); ++v) stable_of[v] = current_of[v] = v;
  auto cached = [&](V v) -> const VertexCache& {
    VertexCache& entry = cache[stable_of[v]];
    if (entry.version != version[stable_of[v]]) {
      entry.quadric = vertex_quadric(v);
      entry.boundary = mesh.VIsBoundary(v);
      entry.version = version[stable_of[v]];
    }
    return entry;
  };
  auto collapse_cost = [&](V v1, V v2) -> std::optional<std::pair<double, Vector3d>> {
    const VertexCache& c1 = cached(v1);
    const VertexCache& c2 = cached(v2);
    const bool boundary1 = c1.boundary;
    const bool boundary2 = c2.boundary;
    if (preserve_boundaries && (boundary1 || boundary2)) return std::nullopt;
    const Matrix4d Q = c1.quadric + c2.quadric;
    Eigen::Vector4d v_bar;
    if (boundary1 || boundary2) {
      Vector3d target;
      if (!boundary1)
        target = mesh.VPosition(v2);
      else if (!boundary2)
        target = mesh.VPosition(v1);
      else
        target = (mesh.VPosition(v1) + mesh.VPosition(v2)) / 2;
      v_bar << target, 1.0;
    } else {
      Matrix4d Q_bar = Q;
      Q_bar.row(3) << 0.0, 0.0, 0.0, 1.0;
      if (Q_bar.determinant() == 0.0)
        v_bar << (mesh.VPosition(v1) + mesh.VPosition(v2)) * 0.5, 1.0;
      else
        v_bar = Q_bar.inverse() * Eigen::Vector4d(0.0, 0.0, 0.0, 1.0);
    }
    const double cost = v_bar.transpose() * Q * v_bar;
    if (!std::isfinite(cost) || !v_bar.head<3>().allFinite()) return std::nullopt;
    return std::pair{cost, Vector3d(v_bar.head<3>())};
  };

  // Simplify's screening: no surviving triangle around the edge turns over or shrinks to a sliver,
  // and the collapse neither pinches the surface nor doubles a face.
  detail::CollapseTopology topology;
  auto is_valid_collapse = [&](V v1, V v2, const Vector3d& target) {
    auto faces_keep_facing = [&](V v, V other) {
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
        const std::array<double, 4>& plane = face_geometry[f].plane;
        if (plane[0] * n.x() + plane[1] * n.y() + plane[2] * n.z() <= 0.0) return false;
        if (n.norm() < 0.01 * face_geometry[f].area) return false;
      }
      return true;
    };
    return faces_keep_facing(v2, v1) && faces_keep_facing(v1, v2) && topology.Allows(mesh, v1, v2);
  };

  // Queue entries name their edge by stable vertex numbers (collapses renumber vertices, stable_of and
  // current_of above translate) and carry the versions of both ends: any change around an end makes the
  // entry stale.
  struct Entry {
    double cost;
    V a, b;
    std::uint32_t version_a, version_b;
  };
  auto later = [](const Entry& x, const Entry& y) {
    if (x.cost != y.cost) return x.cost > y.cost;
    return x.a != y.a ? x.a > y.a : x.b > y.b;
  };
  std::priority_queue<Entry, std::vector<Entry>, decltype(later)> queue(later);
  auto push_edge = [&](V v1, V v2) {
    if (const auto cost = collapse_cost(v1, v2)) {
      const V a = stable_of[v1], b = stable_of[v2];
      queue.push({cost->first, a, b, version[a], version[b]});
    }
  };
  for (H h = 0; h < mesh.NumHalfedges(); ++h) {
    const V v1 = mesh.HStart(h), v2 = mesh.HEnd(h);
    if (v1 < v2 || mesh.HOpposite(h) == kInvalidId) push_edge(v1, v2);
  }

  std::size_t refused = 0;
  std::vector<F> deleted_faces;
  std::vector<V> deleted_verts;
  std::vector<V> ring;
  std::vector<std::pair<V, V>> edges;
  while (mesh.NumFaces() > target_face_count) {
    if (queue.empty()) {
      return "Stopped at " + std::to_string(mesh.NumFaces()) +
             " faces: every remaining edge collapse would turn over or flatten a face, pinch the surface or "
             "double a face" +
             (preserve_boundaries ? ", or move a preserved boundary" : "") + " (" + std::to_string(refused) +
             " collapses refused).";
    }
    PollInterrupt();  // between whole collapses
    const Entry entry = queue.top();
    queue.pop();
    if (current_of[entry.a] == kInvalidId || current_of[entry.b] == kInvalidId) continue;
    if (version[entry.a] != entry.version_a || version[entry.b] != entry.version_b) continue;
    const V v1 = current_of[entry.a];
    const V v2 = current_of[entry.b];
    H h = kInvalidId;
    for (const H g : mesh.VStartingsView(v1))
      if (mesh.HEnd(g) == v2) h = g;
    if (h == kInvalidId)
      for (const H g : mesh.VStartingsView(v2))
        if (mesh.HEnd(g) == v1) h = g;
    if (h == kInvalidId) continue;
    const auto cost = collapse_cost(v1, v2);
    if (!cost) continue;
    const Vector3d target = cost->second;
    if (!is_valid_collapse(mesh.HStart(h), mesh.HEnd(h), target)) {
      ++refused;  // comes back when something around it changes
      continue;
    }

    F last_face_id = mesh.NumFaces() - 1;
    V last_vert_id = mesh.NumVertices() - 1;
    mesh.CollapseEdge(h, target, deleted_faces, deleted_verts);
    for (const F deleted : deleted_faces) {
      if (deleted != last_face_id) face_geometry[deleted] = face_geometry[last_face_id];
      --last_face_id;
    }
    face_geometry.resize(mesh.NumFaces());
    // Each deletion moves the last vertex into the freed id.
    for (const V rem_v : deleted_verts) {
      const V gone = stable_of[rem_v];
      const V moved = stable_of[last_vert_id];
      current_of[gone] = kInvalidId;
      if (rem_v != last_vert_id) {
        stable_of[rem_v] = moved;
        current_of[moved] = rem_v;
      }
      stable_of.pop_back();
      --last_vert_id;
    }
    const V survivor_stable = current_of[entry.a] != kInvalidId ? entry.a : entry.b;
    if (current_of[survivor_stable] == kInvalidId) continue;
    const V survivor = current_of[survivor_stable];
    for (const H hv : mesh.VStartingsView(survivor)) measure_face(mesh.HFace(hv));

    // The survivor's faces changed, and with them the quadrics of the survivor and its neighbours:
    // every edge at one of them gets a fresh entry.
    ring.assign(1, survivor);
    for (const H g : mesh.VStartingsView(survivor)) {
      ring.push_back(mesh.HEnd(g));
      ring.push_back(mesh.HStart(mesh.HPrev(g)));
    }
    std::sort(ring.begin(), ring.end());
    ring.erase(std::unique(ring.begin(), ring.end()), ring.end());
    for (const V w : ring) ++version[stable_of[w]];
    edges.clear();
    for (const V w : ring)
      for (const H g : mesh.VStartingsView(w)) {
        for (const V x : {mesh.HEnd(g), mesh.HStart(mesh.HPrev(g))}) edges.emplace_back(std::min(w, x), std::max(w, x));
      }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    for (const auto& [x, y] : edges) push_edge(x, y);
  }
  return {};
}

}  // namespace OB
