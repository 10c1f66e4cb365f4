#pragma once
// Isotropic remeshing: rounds of splitting long edges, collapsing short ones, flipping toward even
// valence and smoothing along the surface, each round pulled back onto the input surface.

#include <algorithm>
#include <array>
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

  // Per vertex: free, sliding along one crease (exactly two feature edges meet there), or fixed (a
  // kept boundary, a corner where the creases meet or end, or not manifold).
  enum : char { kFree = 0, kCrease = 1, kFixed = 2 };
  std::vector<char> locked;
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
    locked.assign(mesh.NumVertices(), kFree);
    std::vector<int> creases(mesh.NumVertices(), 0);
    for (H h = 0; h < mesh.NumHalfedges(); ++h) {
      const H opposite = mesh.HOpposite(h);
      if (opposite != kInvalidId && opposite < h) continue;  // one halfedge per edge
      const V a = mesh.HStart(h), b = mesh.HEnd(h);
      if (!mesh.EdgeIsManifold(h) || (opposite == kInvalidId && preserve_boundaries)) {
        locked[a] = locked[b] = kFixed;
      } else if (is_feature(h, opposite)) {
        ++creases[a], ++creases[b];
      }
    }
    for (V v = 0; v < mesh.NumVertices(); ++v) {
      if (!mesh.VIsManifold(v)) locked[v] = kFixed;
      if (locked[v] == kFree && creases[v] > 0) locked[v] = creases[v] == 2 ? kCrease : kFixed;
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
      // The midpoint of a kept boundary stays where it is, that of a crease slides along it.
      const bool on_feature = locked[mesh.HStart(h)] && locked[mesh.HEnd(h)] && is_feature(h, opposite);
      mesh.SplitEdge(h);
      locked.push_back(on_feature ? (opposite == kInvalidId ? kFixed : kCrease) : kFree);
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
      // A free vertex may go anywhere, one on a crease only along it, a fixed one nowhere: the two
      // meet halfway when both may move alike, else at the one that may move less.
      const char kind_a = locked[a], kind_b = locked[b];
      if ((kind_a == kFixed && kind_b == kFixed) ||
          (kind_a != kFree && kind_b != kFree && !is_feature(h, mesh.HOpposite(h)))) {
        ++h;
        continue;
      }
      const Vector3d target = kind_a > kind_b   ? position(a)
                              : kind_b > kind_a ? position(b)
                                                : Vector3d((position(a) + position(b)) / 2);
      const char keep = std::max(kind_a, kind_b);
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
  // Whether flipping the edge of h (faces (a, b, c) and (b, a, d)) to c-d keeps the surface as it was:
  // the new edge must not exist already and both new faces must face the old way; for the sake of
  // valence, it may also make no edge too long nor a sharper corner than the two faces had.
  auto can_flip = [&](H h, H opposite, V a, V b, V c, V d, bool for_valence) {
    for (const H g : mesh.VStartingsView(c)) {
      if (mesh.HEnd(g) == d) return false;
    }
    for (const H g : mesh.VStartingsView(d)) {
      if (mesh.HEnd(g) == c) return false;
    }
    const Vector3d normal = face_normal(mesh.HFace(h)) + face_normal(mesh.HFace(opposite));
    // The new faces are (c, a, d) and (d, b, c).
    const Vector3d &pa = position(a), &pb = position(b), &pc = position(c), &pd = position(d);
    const Vector3d n1 = (pd - pc).cross(pb - pc), n2 = (pa - pc).cross(pd - pc);
    if (!(n1.dot(normal) > 0.0 && n2.dot(normal) > 0.0)) return false;
    if (!for_valence) return true;
    if ((pc - pd).squaredNorm() > high_sq) return false;
    return std::min(smallest_angle(pb, pc, pd), smallest_angle(pd, pc, pa)) >=
           std::min(smallest_angle(pa, pb, pc), smallest_angle(pb, pa, pd));
  };
  // Calls visit(h, opposite, a, b, c, d) once for every inner manifold edge, in halfedge order, except
  // creases between locked vertices: a and b are its ends, c and d the corners across it.
  auto for_each_flip_candidate = [&](auto&& visit) {
    for (H h = 0; h < mesh.NumHalfedges(); ++h) {
      PollInterrupt();
      const H opposite = mesh.HOpposite(h);
      if (opposite == kInvalidId || opposite < h || !mesh.EdgeIsManifold(h)) continue;
      const V a = mesh.HStart(h), b = mesh.HEnd(h);
      const V c = mesh.HStart(mesh.HPrev(h)), d = mesh.HStart(mesh.HPrev(opposite));
      if (c == d || (locked[a] && locked[b] && is_feature(h, opposite))) continue;
      visit(h, opposite, a, b, c, d);
    }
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
    for_each_flip_candidate([&](H h, H opposite, V a, V b, V c, V d) {
      if (valence[a] <= 3 || valence[b] <= 3) return;
      auto deviation = [&](int da, int db, int dc, int dd) {
        return std::abs(valence[a] + da - ideal[a]) + std::abs(valence[b] + db - ideal[b]) +
               std::abs(valence[c] + dc - ideal[c]) + std::abs(valence[d] + dd - ideal[d]);
      };
      if (deviation(-1, -1, 1, 1) >= deviation(0, 0, 0, 0) || !can_flip(h, opposite, a, b, c, d, true)) return;
      mesh.FlipHalfedgeWithOpposite(h);
      --valence[a], --valence[b], ++valence[c], ++valence[d];
    });
  };
  // Flips edges whose two far corners add up to more than half a turn (toward Delaunay), creases
  // excepted, for a few passes.
  auto flip_toward_delaunay = [&] {
    auto angle = [](const Vector3d& corner, const Vector3d& u, const Vector3d& w) {
      const Vector3d p = u - corner, q = w - corner;
      return std::atan2(p.cross(q).norm(), p.dot(q));
    };
    for (int pass = 0; pass < 3; ++pass) {
      bool flipped = false;
      for_each_flip_candidate([&](H h, H opposite, V a, V b, V c, V d) {
        const Vector3d &pa = position(a), &pb = position(b), &pc = position(c), &pd = position(d);
        if (angle(pc, pa, pb) + angle(pd, pb, pa) <= std::numbers::pi) return;
        if (!can_flip(h, opposite, a, b, c, d, false)) return;
        // Nor may the new edge bend the surface into a crease.
        const Vector3d n1 = (pd - pc).cross(pb - pc), n2 = (pa - pc).cross(pd - pc);
        if (!(n1.normalized().dot(n2.normalized()) >= feature_cos)) return;
        mesh.FlipHalfedgeWithOpposite(h);
        flipped = true;
      });
      if (!flipped) break;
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
        if (locked[v] == kFixed) continue;
        if (locked[v] == kCrease) {
          // Along the crease only, toward the middle of the two crease neighbours.
          std::array<V, 2> ends{};
          int found = 0;
          for (const H g : mesh.VStartingsView(v)) {
            const H opposite = mesh.HOpposite(g);
            if (opposite != kInvalidId && locked[mesh.HEnd(g)] != kFree && is_feature(g, opposite) && found < 2) {
              ends[static_cast<std::size_t>(found++)] = mesh.HEnd(g);
            }
          }
          if (found != 2 || position(ends[0]) == position(ends[1])) continue;
          const Vector3d tangent = (position(ends[1]) - position(ends[0])).normalized();
          const Vector3d step = (position(ends[0]) + position(ends[1])) / 2 - position(v);
          moved[v] = surface.ClosestPoint(position(v) + 0.5 * tangent.dot(step) * tangent);
          continue;
        }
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

  // Faces left with a corner sharper than kGoodAngle, mostly where creases run close together, end or
  // meet (whose vertices the rounds may not move or merge): a short edge facing the sharp corner is
  // collapsed into its end that may move less, when that keeps the surface in place; otherwise the
  // edge facing the widest corner is flipped, when that makes the sharpest corner of the two faces
  // less sharp. A few passes, as one repair can leave a neighbour sharp.
  constexpr double kGoodAngle = 30.0 * std::numbers::pi / 180.0;
  auto repair_sharp_faces = [&] {
    auto corner_angle = [&](F f, int k) {
      const Vector3d& p = position(mesh.HStart(3 * f + k));
      const Vector3d a = position(mesh.HStart(3 * f + (k + 1) % 3)) - p;
      const Vector3d b = position(mesh.HStart(3 * f + (k + 2) % 3)) - p;
      return std::atan2(a.cross(b).norm(), a.dot(b));
    };
    // Whether the faces around a and b, with both moved to target, stay close to the input: their
    // centres and the middles of their edges to target. Most sharp faces sit on a bend that merging
    // their corners would cut off; a tenth of an edge lets through only the merges that leave the
    // surface where it was (on the scans here: a quarter fewer sharp faces, the error unchanged).
    const double tolerance = 0.1 * target_edge_length;
    auto stays_near_input = [&](V a, V b, const Vector3d& target) {
      if (surface.Distance(target) > tolerance) return false;
      for (const V moved : {a, b}) {
        for (const H g : mesh.VStartingsView(moved)) {
          const V p = mesh.HEnd(g), q = mesh.HStart(mesh.HPrev(g));
          if (p == a || p == b || q == a || q == b) continue;
          if (surface.Distance((target + position(p) + position(q)) / 3) > tolerance ||
              surface.Distance((target + position(p)) / 2) > tolerance) {
            return false;
          }
        }
      }
      return true;
    };
    for (int pass = 0; pass < 3; ++pass) {
      mark_locks();
      bool repaired = false;
      for (F f = 0; f < mesh.NumFaces(); ++f) {
        PollInterrupt();
        std::array<double, 3> angles{};
        for (int k = 0; k < 3; ++k) angles[k] = corner_angle(f, k);
        const int sharp = static_cast<int>(std::min_element(angles.begin(), angles.end()) - angles.begin());
        if (angles[sharp] >= kGoodAngle) continue;
        const int wide = static_cast<int>(std::max_element(angles.begin(), angles.end()) - angles.begin());
        // The edge facing corner k runs from corner k + 1 to corner k + 2.
        const H facing_sharp = 3 * f + (sharp + 1) % 3;
        const V a = mesh.HStart(facing_sharp), b = mesh.HEnd(facing_sharp);
        if (length_sq(facing_sharp) < low_sq) {
          const Vector3d target = locked[a] > locked[b]   ? position(a)
                                  : locked[b] > locked[a] ? position(b)
                                  : locked[a] == kFree    ? Vector3d((position(a) + position(b)) / 2)
                                                          : position(a);
          const char keep = std::max(locked[a], locked[b]);
          if (can_collapse(facing_sharp, target) && stays_near_input(a, b, target)) {
            const V survivor = mesh.CollapseEdge(facing_sharp, target, removed_faces, removed_vertices);
            for (const V v : removed_vertices) {
              locked[v] = locked.back();
              locked.pop_back();
            }
            if (survivor != kInvalidId) locked[survivor] = keep;
            repaired = true;
            --f;  // another face now has this id
            continue;
          }
        }
        const H facing_wide = 3 * f + (wide + 1) % 3;
        const H opposite = mesh.HOpposite(facing_wide);
        if (opposite == kInvalidId || !mesh.EdgeIsManifold(facing_wide)) continue;
        const V c = mesh.HStart(facing_wide), d = mesh.HEnd(facing_wide);
        const V e = mesh.HStart(mesh.HPrev(facing_wide)), g = mesh.HStart(mesh.HPrev(opposite));
        if (e == g || (locked[c] && locked[d] && is_feature(facing_wide, opposite))) continue;
        if (!can_flip(facing_wide, opposite, c, d, e, g, true)) continue;
        mesh.FlipHalfedgeWithOpposite(facing_wide);
        repaired = true;
      }
      if (!repaired) break;
    }
  };

  for (int i = 0; i < iterations; ++i) {
    mark_locks();
    split_long_edges();
    collapse_short_edges();
    flip_toward_even_valence();
    // Valence alone leaves thin faces; Delaunay flips round them off (around the creases when they are
    // kept).
    if (feature_angle) {
      flip_toward_delaunay();
    } else {
      MakeDelaunay(mesh);
    }
    smooth_and_project();
  }
  repair_sharp_faces();
}

}  // namespace OB
