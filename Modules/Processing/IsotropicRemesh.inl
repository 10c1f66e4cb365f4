#pragma once
// Isotropic remeshing: rounds of splitting long edges, collapsing short ones, flipping toward even
// valence and smoothing along the surface, each round pulled back onto the input surface.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <vector>

#include "Core/detail/Parallel.h"
#include "Modules/Distance.h"

namespace OB {

inline void Processing::IsotropicRemesh(Trimesh& mesh, double target_edge_length, int iterations,
                                        bool preserve_boundaries, std::optional<double> feature_angle) {
  detail::RequireFinitePositions(mesh);
  if (!(target_edge_length > 0.0) || !std::isfinite(target_edge_length)) {
    throw std::invalid_argument("target_edge_length must be a positive finite number.");
  }
  if (iterations < 0) throw std::invalid_argument("iterations must be at least 0.");
  if (feature_angle && !(*feature_angle >= 0.0 && *feature_angle <= 180.0)) {
    throw std::invalid_argument("feature_angle must be an angle in degrees from 0 to 180.");
  }
  if (mesh.NumFaces() == 0 || iterations == 0) return;

  const Distance::Tree surface(mesh);  // the input, which every round is pulled back onto
  const double high = 4.0 / 3.0 * target_edge_length, high_sq = high * high;
  const double low_sq = std::pow(0.8 * target_edge_length, 2);
  // Edges bent by more than this between their faces are kept (cosine of the dihedral angle).
  const double feature_cos = feature_angle ? std::cos(*feature_angle * std::numbers::pi / 180.0) : -2.0;

  std::vector<char> locked;  // per vertex: boundary (when kept), on a feature edge, or not manifold
  std::vector<F> removed_faces;
  std::vector<V> removed_vertices;
  std::vector<V> ring_a, ring_b;

  auto position = [&mesh](V v) -> const Vector3d& { return mesh.VPosition(v); };
  auto length_sq = [&](H h) { return (position(mesh.HEnd(h)) - position(mesh.HStart(h))).squaredNorm(); };
  auto face_normal = [&](F f) {
    const Vector3d& a = position(mesh.HStart(3 * f));
    return Vector3d((position(mesh.HStart(3 * f + 1)) - a).cross(position(mesh.HStart(3 * f + 2)) - a));
  };
  auto is_feature = [&](H h, H opposite) {
    if (opposite == kInvalidId) return preserve_boundaries;
    if (!feature_angle) return false;
    const Vector3d n1 = face_normal(mesh.HFace(h)).normalized(), n2 = face_normal(mesh.HFace(opposite)).normalized();
    return n1.dot(n2) < feature_cos;
  };
  // Every vertex joined to v by an edge (the ends of its outgoing halfedges and the starts of the
  // incoming ones, which differ only along a boundary), without repeats.
  auto ring = [&](V v, std::vector<V>& out) {
    out.clear();
    for (const H h : mesh.VStartingsView(v)) {
      out.push_back(mesh.HEnd(h));
      out.push_back(mesh.HStart(mesh.HPrev(h)));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  };
  auto mark_locks = [&] {
    locked.assign(mesh.NumVertices(), 0);
    for (H h = 0; h < mesh.NumHalfedges(); ++h) {
      const H opposite = mesh.HOpposite(h);
      if (!mesh.EdgeIsManifold(h) || is_feature(h, opposite)) locked[mesh.HStart(h)] = locked[mesh.HEnd(h)] = 1;
    }
    for (V v = 0; v < mesh.NumVertices(); ++v) {
      if (!mesh.VIsManifold(v)) locked[v] = 1;
    }
  };

  auto split_long_edges = [&] {
    // The edges there were at the start of the pass (a split keeps the ids of the halfedges it
    // shortens); the pieces of a very long edge wait for the next round.
    const H n_halfedges = mesh.NumHalfedges();
    for (H h = 0; h < n_halfedges; ++h) {
      PollInterrupt();
      if (length_sq(h) <= high_sq) continue;
      const H opposite = mesh.HOpposite(h);
      if (opposite != kInvalidId && opposite < h) continue;  // one halfedge per edge
      if (!mesh.EdgeIsManifold(h)) continue;
      // The midpoint of a kept edge stays on it.
      const char keep = locked[mesh.HStart(h)] && locked[mesh.HEnd(h)] && is_feature(h, opposite);
      mesh.SplitEdge(h);
      locked.push_back(keep);
    }
  };

  // Whether collapsing the edge of h into `target` keeps the surface a manifold, keeps the faces
  // around turned the same way and makes no edge longer than `high`.
  auto can_collapse = [&](H h, const Vector3d& target) {
    const V a = mesh.HStart(h), b = mesh.HEnd(h);
    const H opposite = mesh.HOpposite(h);
    if (!mesh.EdgeIsManifold(h)) return false;
    const V c = mesh.HStart(mesh.HPrev(h));
    const V d = opposite == kInvalidId ? kInvalidId : mesh.HStart(mesh.HPrev(opposite));
    // An inner edge between two boundary vertices would pinch the surface there.
    if (opposite != kInvalidId && mesh.VIsBoundary(a) && mesh.VIsBoundary(b)) return false;
    // The ends may share no neighbour but the far corners of the edge's faces.
    ring(a, ring_a);
    ring(b, ring_b);
    std::size_t shared = 0;
    for (const V v : ring_a) {
      if (!std::binary_search(ring_b.begin(), ring_b.end(), v)) continue;
      if (v != c && v != d) return false;
      ++shared;
    }
    if (shared != (opposite == kInvalidId ? 1u : 2u)) return false;
    for (const V v : ring_a) {
      if (v != b && (position(v) - target).squaredNorm() > high_sq) return false;
    }
    for (const V v : ring_b) {
      if (v != a && (position(v) - target).squaredNorm() > high_sq) return false;
    }
    // Faces that stay, with a or b moved to target: none may turn over or lose its area.
    for (const V moved : {a, b}) {
      for (const H g : mesh.VStartingsView(moved)) {
        const F f = mesh.HFace(g);
        const V p = mesh.HEnd(g), q = mesh.HStart(mesh.HPrev(g));
        if (p == a || p == b || q == a || q == b) continue;  // a face on the edge, which goes
        const Vector3d before = face_normal(f);
        const Vector3d after = (position(p) - target).cross(position(q) - target);
        if (!(after.dot(before) > 0.0) || !(after.squaredNorm() > 1e-12 * before.squaredNorm())) return false;
      }
    }
    return mesh.NumFaces() > 4;
  };

  auto collapse_short_edges = [&] {
    for (H h = 0; h < mesh.NumHalfedges();) {
      PollInterrupt();
      if (length_sq(h) >= low_sq) {
        ++h;
        continue;
      }
      const V a = mesh.HStart(h), b = mesh.HEnd(h);
      if (locked[a] && locked[b]) {
        ++h;
        continue;
      }
      // A kept vertex stays where it is; otherwise the two meet halfway.
      const Vector3d target = locked[a]   ? position(a)
                              : locked[b] ? position(b)
                                          : Vector3d((position(a) + position(b)) / 2);
      const char keep = locked[a] || locked[b];
      if (!can_collapse(h, target)) {
        ++h;
        continue;
      }
      const V survivor = mesh.CollapseEdge(h, target, removed_faces, removed_vertices);
      for (const V v : removed_vertices) {
        locked[v] = locked.back();
        locked.pop_back();
      }
      if (survivor != kInvalidId) locked[survivor] = keep;
      // h now names another halfedge (or none): look at it again.
    }
  };

  auto smallest_angle = [](const Vector3d& p, const Vector3d& q, const Vector3d& r) {
    auto angle = [](const Vector3d& corner, const Vector3d& u, const Vector3d& w) {
      const Vector3d a = u - corner, b = w - corner;
      return std::atan2(a.cross(b).norm(), a.dot(b));
    };
    return std::min({angle(p, q, r), angle(q, r, p), angle(r, p, q)});
  };
  auto flip_toward_even_valence = [&] {
    // Valence = neighbours; the ideal is 6 inside and 4 on the boundary.
    std::vector<int> valence(mesh.NumVertices(), 0), ideal(mesh.NumVertices(), 6);
    for (H h = 0; h < mesh.NumHalfedges(); ++h) {
      ++valence[mesh.HStart(h)];
      if (mesh.HOpposite(h) == kInvalidId) {
        ++valence[mesh.HEnd(h)];
        ideal[mesh.HStart(h)] = ideal[mesh.HEnd(h)] = 4;
      }
    }
    for (H h = 0; h < mesh.NumHalfedges(); ++h) {
      PollInterrupt();
      const H opposite = mesh.HOpposite(h);
      if (opposite == kInvalidId || opposite < h || !mesh.EdgeIsManifold(h)) continue;
      const V a = mesh.HStart(h), b = mesh.HEnd(h);
      const V c = mesh.HStart(mesh.HPrev(h)), d = mesh.HStart(mesh.HPrev(opposite));
      if (c == d || (locked[a] && locked[b] && is_feature(h, opposite))) continue;
      if (valence[a] <= 3 || valence[b] <= 3) continue;
      auto deviation = [&](int da, int db, int dc, int dd) {
        return std::abs(valence[a] + da - ideal[a]) + std::abs(valence[b] + db - ideal[b]) +
               std::abs(valence[c] + dc - ideal[c]) + std::abs(valence[d] + dd - ideal[d]);
      };
      if (deviation(-1, -1, 1, 1) >= deviation(0, 0, 0, 0)) continue;
      // The new edge must not exist already, and both new faces must face the old way.
      bool exists = false;
      for (const H g : mesh.VStartingsView(c)) exists = exists || mesh.HEnd(g) == d;
      for (const H g : mesh.VStartingsView(d)) exists = exists || mesh.HEnd(g) == c;
      if (exists) continue;
      const Vector3d normal = face_normal(mesh.HFace(h)) + face_normal(mesh.HFace(opposite));
      // The new faces are (c, a, d) and (d, b, c).
      const Vector3d n1 = (position(d) - position(c)).cross(position(b) - position(c));
      const Vector3d n2 = (position(a) - position(c)).cross(position(d) - position(c));
      if (!(n1.dot(normal) > 0.0 && n2.dot(normal) > 0.0)) continue;
      // Nor may it make an edge too long or a sharper corner than the two faces had.
      if ((position(c) - position(d)).squaredNorm() > high_sq) continue;
      const Vector3d &pa = position(a), &pb = position(b), &pc = position(c), &pd = position(d);
      if (std::min(smallest_angle(pb, pc, pd), smallest_angle(pd, pc, pa)) <
          std::min(smallest_angle(pa, pb, pc), smallest_angle(pb, pa, pd))) {
        continue;
      }
      mesh.FlipHalfedgeWithOpposite(h);
      --valence[a], --valence[b], ++valence[c], ++valence[d];
    }
  };

  auto smooth_and_project = [&] {
    const V n = mesh.NumVertices();
    std::vector<Vector3d> moved(n);
    const int threads = detail::DefaultThreads();
    detail::ParallelFor(n, 1024, threads, [&](std::size_t first, std::size_t last) {
      std::vector<V> neighbours;
      for (std::size_t i = first; i < last; ++i) {
        PollInterrupt();
        const V v = static_cast<V>(i);
        moved[v] = position(v);
        if (locked[v]) continue;
        ring(v, neighbours);
        if (neighbours.empty()) continue;
        Vector3d centroid = Vector3d::Zero();
        for (const V u : neighbours) centroid += position(u);
        centroid /= static_cast<double>(neighbours.size());
        // Along the surface only: the part along the normal would shrink it.
        const Vector3d normal = mesh.VNormal(v);
        const Vector3d step = centroid - position(v);
        moved[v] = surface.ClosestPoint(position(v) + 0.5 * (step - normal.dot(step) * normal));
      }
    });
    // A vertex pulled onto another sheet of a thin part can turn its faces over: such faces keep their
    // corners where they were (a few rounds, as putting one back can turn a neighbour).
    std::vector<Vector3d> before(mesh.Positions().begin(), mesh.Positions().end());
    std::vector<Vector3d> normals(mesh.NumFaces());
    for (F f = 0; f < mesh.NumFaces(); ++f) normals[f] = face_normal(f);
    for (V v = 0; v < n; ++v) mesh.VPosition(v) = moved[v];
    for (int round = 0; round < 3; ++round) {
      bool reverted = false;
      for (F f = 0; f < mesh.NumFaces(); ++f) {
        const Vector3d now = face_normal(f);
        if (now.dot(normals[f]) > 0.0 && now.squaredNorm() > 1e-8 * normals[f].squaredNorm()) continue;
        for (H g = 3 * f; g < 3 * f + 3; ++g) {
          const V v = mesh.HStart(g);
          reverted = reverted || mesh.VPosition(v) != before[v];
          mesh.VPosition(v) = before[v];
        }
      }
      if (!reverted) break;
    }
  };

  for (int i = 0; i < iterations; ++i) {
    mark_locks();
    split_long_edges();
    collapse_short_edges();
    flip_toward_even_valence();
    // Valence alone leaves thin faces; Delaunay flips round them off (they know no feature edges, so
    // they are left out when features are kept).
    if (!feature_angle) MakeDelaunay(mesh);
    smooth_and_project();
  }
}

}  // namespace OB
