#pragma once
// Consistent winding. Two faces that share an edge agree when they run it in opposite directions; a
// breadth-first walk over the edges that exactly two faces share gives every face of a patch a parity
// relative to the patch's first face, and a patch where a walk comes back with the other parity (a
// Moebius band) cannot be oriented. Each orientable patch then takes the winding that turns it outward
// when it is a closed shell (a shell lying inside an odd number of others bounds a cavity and faces
// inward), or the one that flips fewer of its faces when it is open.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "Core/detail/Interrupt.h"
#include "Modules/Distance.h"

namespace OB {

namespace detail {

// One use of an edge by a face: the unordered pair (lo, hi) and the halfedge that runs it.
struct EdgeUse {
  V lo, hi;
  H h;
};

// Every halfedge as an edge use, sorted by vertex pair (then halfedge): the uses of one edge stand
// side by side, however many faces share it and whichever way they run it. Bucketed by the lower
// vertex in halfedge order, then each bucket (a vertex's few edges) ordered by the other vertex: the
// order of one sort by (lo, hi, h), in about linear time.
inline std::vector<EdgeUse> SortedEdgeUses(const Trimesh& mesh) {
  const H nh = mesh.NumHalfedges();
  const V nv = mesh.NumVertices();
  // begin[v]: where the uses with lower vertex v start; begin[nv] = nh.
  std::vector<std::uint32_t> begin(static_cast<std::size_t>(nv) + 1, 0);
  for (H h = 0; h < nh; ++h) ++begin[std::min(mesh.HStart(h), mesh.HEnd(h)) + 1];
  for (V v = 0; v < nv; ++v) begin[v + 1] += begin[v];
  std::vector<std::uint32_t> next(begin.begin(), begin.end() - 1);
  std::vector<EdgeUse> uses(nh);
  for (H h = 0; h < nh; ++h) {
    const V a = mesh.HStart(h), b = mesh.HEnd(h);
    const V lo = std::min(a, b);
    uses[next[lo]++] = {lo, std::max(a, b), h};
  }
  auto by_other = [](const EdgeUse& x, const EdgeUse& y) { return x.hi != y.hi ? x.hi < y.hi : x.h < y.h; };
  for (V v = 0; v < nv; ++v)
    if (begin[v + 1] - begin[v] > 1) std::sort(uses.begin() + begin[v], uses.begin() + begin[v + 1], by_other);
  return uses;
}

// Sum of terms whose sign is known only where it exceeds the rounding of the additions: each term is
// rounded once, each addition once more, so the error stays below about (n + 2) eps times the sum of
// magnitudes. Sign() is 0 where that bound does not settle it.
class SignedSum {
public:
  void Add(double term) {
    sum_ += term;
    magnitude_ += std::abs(term);
    ++terms_;
  }
  int Sign() const {
    const double bound = (static_cast<double>(terms_) + 2.0) * std::numeric_limits<double>::epsilon() * magnitude_;
    return sum_ > bound ? 1 : (sum_ < -bound ? -1 : 0);
  }
  double Value() const { return sum_; }

private:
  double sum_ = 0.0, magnitude_ = 0.0;
  std::size_t terms_ = 0;
};

struct OrientationPatches {
  std::vector<std::uint32_t> patch;  // per face
  std::vector<std::uint8_t> flip;    // per face: parity relative to the patch's first face
  std::vector<std::uint8_t> closed;  // per patch: every edge of the patch shared by exactly two of its faces
  std::vector<std::uint8_t> orientable;
  std::size_t count = 0;
};

// Splits the faces into patches joined across edges that exactly two faces use, with each face's parity.
inline OrientationPatches FindOrientationPatches(const Trimesh& mesh) {
  const F nf = mesh.NumFaces();
  const H nh = mesh.NumHalfedges();
  const std::vector<EdgeUse> uses = SortedEdgeUses(mesh);
  // partner[h]: the other halfedge on h's edge when exactly two faces use it, else kInvalidId.
  std::vector<H> partner(nh, kInvalidId);
  std::vector<std::uint8_t> open_edge(nh, 0);  // h lies on an edge used once or more than twice
  for (std::size_t i = 0; i < uses.size();) {
    std::size_t j = i;
    while (j < uses.size() && uses[j].lo == uses[i].lo && uses[j].hi == uses[i].hi) ++j;
    if (j - i == 2) {
      partner[uses[i].h] = uses[i + 1].h;
      partner[uses[i + 1].h] = uses[i].h;
    } else {
      for (std::size_t k = i; k < j; ++k) open_edge[uses[k].h] = 1;
    }
    i = j;
  }

  OrientationPatches out;
  out.patch.assign(nf, kInvalidId);
  out.flip.assign(nf, 0);
  std::vector<F> queue;
  queue.reserve(nf);
  for (F seed = 0; seed < nf; ++seed) {
    if (out.patch[seed] != kInvalidId) continue;
    const auto id = static_cast<std::uint32_t>(out.count++);
    bool closed = true, orientable = true;
    queue.clear();
    queue.push_back(seed);
    out.patch[seed] = id;
    for (std::size_t q = 0; q < queue.size(); ++q) {
      PollInterrupt();
      const F f = queue[q];
      for (H h = 3 * f; h < 3 * f + 3; ++h) {
        if (open_edge[h]) closed = false;
        const H other = partner[h];
        if (other == kInvalidId) continue;
        const F g = mesh.HFace(other);
        // Running the edge the same way means the two faces disagree.
        const std::uint8_t parity = out.flip[f] ^ static_cast<std::uint8_t>(mesh.HStart(h) == mesh.HStart(other));
        if (out.patch[g] == kInvalidId) {
          out.patch[g] = id;
          out.flip[g] = parity;
          queue.push_back(g);
        } else if (out.flip[g] != parity) {
          orientable = false;
        }
      }
    }
    out.closed.push_back(closed);
    out.orientable.push_back(orientable);
  }
  return out;
}

// For every patch with a volume sign (a closed, orientable shell that is not flat), the number of other
// such shells around the first corner of its first face; 0 for the other patches. A ray from that corner
// crosses an enclosing shell an odd number of times (hits at the corner itself, where shells touch,
// are passed over). Only corners inside another shell's box cast a ray, against one tree of all shells.
inline std::vector<int> EnclosingShells(const Trimesh& mesh, const std::vector<std::vector<F>>& faces_of,
                                        const std::vector<AlignedBox3d>& boxes, const std::vector<int>& volume_sign) {
  const std::size_t np = faces_of.size();
  std::vector<int> depth(np, 0);
  std::vector<std::size_t> shells;
  for (std::size_t p = 0; p < np; ++p)
    if (volume_sign[p] != 0) shells.push_back(p);
  if (shells.size() < 2) return depth;
  auto probe = [&](std::size_t p) -> const Vector3d& { return mesh.VPosition(mesh.HStart(3 * faces_of[p].front())); };
  std::vector<std::size_t> casting;
  for (std::size_t p : shells) {
    const bool boxed =
        std::any_of(shells.begin(), shells.end(), [&](std::size_t q) { return q != p && boxes[q].contains(probe(p)); });
    if (boxed) casting.push_back(p);
  }
  if (casting.empty()) return depth;

  // One mesh of the faces of every shell whose box holds a casting corner, shell after shell, so that
  // a hit face tells its shell; a shell that holds none encloses none.
  std::vector<std::uint32_t> shell_of_face;
  std::vector<V> corners;
  for (std::size_t p : shells) {
    if (std::none_of(casting.begin(), casting.end(),
                     [&](std::size_t c) { return c != p && boxes[p].contains(probe(c)); }))
      continue;
    for (F f : faces_of[p]) {
      shell_of_face.push_back(static_cast<std::uint32_t>(p));
      for (H h = 3 * f; h < 3 * f + 3; ++h) corners.push_back(mesh.HStart(h));
    }
  }
  const Distance::Tree tree(
      Trimesh(std::vector<Vector3d>(mesh.Positions().begin(), mesh.Positions().end()), std::move(corners)));
  Distance::Tree::Points origins(static_cast<Eigen::Index>(casting.size()), 3);
  Distance::Tree::Points directions(static_cast<Eigen::Index>(casting.size()), 3);
  for (std::size_t i = 0; i < casting.size(); ++i) {
    origins.row(static_cast<Eigen::Index>(i)) = probe(casting[i]).transpose();
    // Off the axes, so that rays along the grid lines of CAD parts rarely graze edges (the test is
    // exact either way).
    directions.row(static_cast<Eigen::Index>(i)) << 0.8017, 0.4633, 0.3779;
  }
  const auto [ray_ids, ts, face_ids] =
      tree.RayIntersectionsAll(origins, directions, std::numeric_limits<double>::infinity(), 1);
  // Hits are sorted by ray: count crossings per shell along each ray, then read the parities.
  std::vector<std::uint32_t> crossings(np, 0);
  std::vector<std::size_t> touched;
  auto settle = [&](std::size_t p) {
    for (std::size_t q : touched) {
      if (q != p && crossings[q] % 2 == 1) ++depth[p];
      crossings[q] = 0;
    }
    touched.clear();
  };
  std::int64_t current = -1;
  for (Eigen::Index i = 0; i < ray_ids.size(); ++i) {
    if (ray_ids[i] != current) {
      if (current >= 0) settle(casting[static_cast<std::size_t>(current)]);
      current = ray_ids[i];
    }
    if (!(ts[i] > 0.0)) continue;
    const std::size_t q = shell_of_face[face_ids[i]];
    if (crossings[q]++ == 0) touched.push_back(q);
  }
  if (current >= 0) settle(casting[static_cast<std::size_t>(current)]);
  return depth;
}

}  // namespace detail

inline Processing::OrientReport Processing::OrientFaces(Trimesh& mesh, bool outward) {
  const F nf = mesh.NumFaces();
  OrientReport report;
  if (nf == 0) return report;
  detail::OrientationPatches patches = detail::FindOrientationPatches(mesh);
  const std::size_t np = patches.count;
  report.patches = np;

  auto corner = [&](F f, int k) -> const Vector3d& { return mesh.VPosition(mesh.HStart(3 * f + k)); };
  // Corners in the winding the patch parity gives.
  auto oriented_corners = [&](F f) {
    std::array<Vector3d, 3> c = {corner(f, 0), corner(f, 1), corner(f, 2)};
    if (patches.flip[f]) std::swap(c[1], c[2]);
    return c;
  };

  std::vector<std::vector<F>> faces_of(np);
  for (F f = 0; f < nf; ++f) faces_of[patches.patch[f]].push_back(f);

  // Signed volume of each closed patch (about its first corner, to keep the terms small) and its box.
  std::vector<int> volume_sign(np, 0);
  std::vector<AlignedBox3d> boxes(np);
  for (std::size_t p = 0; p < np; ++p) {
    if (!patches.orientable[p]) ++report.non_orientable;
    for (F f : faces_of[p])
      for (int k = 0; k < 3; ++k) boxes[p].extend(corner(f, k));
    if (!outward || !patches.closed[p] || !patches.orientable[p]) continue;
    const Vector3d origin = corner(faces_of[p].front(), 0);
    detail::SignedSum volume;
    for (F f : faces_of[p]) {
      PollInterrupt();
      const auto c = oriented_corners(f);
      volume.Add((c[0] - origin).dot((c[1] - origin).cross(c[2] - origin)));
    }
    volume_sign[p] = volume.Sign();
  }

  // How many other closed shells enclose each closed shell: one ray from a corner of the shell, cast
  // at once against all the other shells, crosses each enclosing one an odd number of times. The
  // exact, watertight ray test makes the parity an integer fact, not a sum of angles.
  const std::vector<int> depth = detail::EnclosingShells(mesh, faces_of, boxes, volume_sign);

  for (std::size_t p = 0; p < np; ++p) {
    std::vector<F>& faces = faces_of[p];
    bool invert = false;  // flip the patch's parity as a whole
    if (!patches.orientable[p]) {
      for (F f : faces) patches.flip[f] = 0;  // left as it is
      continue;
    }
    if (volume_sign[p] != 0) {
      // A shell inside an odd number of other closed shells bounds a cavity: it faces inward.
      const int wanted = depth[p] % 2 == 0 ? 1 : -1;
      invert = volume_sign[p] != wanted;
    } else {
      // Open, flat or not asked to face outward: the winding that changes fewer faces (ties keep the
      // first face as it is).
      const std::size_t flipped = static_cast<std::size_t>(
          std::count_if(faces.begin(), faces.end(), [&](F f) { return patches.flip[f] != 0; }));
      invert = 2 * flipped > faces.size();
    }
    if (invert)
      for (F f : faces) patches.flip[f] ^= 1;
  }

  for (F f = 0; f < nf; ++f) report.flipped += patches.flip[f];
  if (report.flipped == 0) return report;

  // Rebuild with corners 1 and 2 swapped in every flipped face: face and vertex ids stay as they were.
  std::vector<Vector3d> positions(mesh.Positions().begin(), mesh.Positions().end());
  std::vector<V> corners;
  corners.reserve(3 * static_cast<std::size_t>(nf));
  for (F f = 0; f < nf; ++f) {
    const V a = mesh.HStart(3 * f), b = mesh.HStart(3 * f + 1), c = mesh.HStart(3 * f + 2);
    if (patches.flip[f]) {
      corners.insert(corners.end(), {a, c, b});
    } else {
      corners.insert(corners.end(), {a, b, c});
    }
  }
  Trimesh oriented(std::move(positions), std::move(corners));
  if (mesh.HasAnyAttributes()) {
    // Ids stay; a flipped face's corners 1 and 2 trade their values with their vertices.
    std::vector<std::uint32_t> same(std::max(mesh.NumVertices(), mesh.NumFaces()));
    for (std::uint32_t i = 0; i < same.size(); ++i) same[i] = i;
    oriented.GatherAttributesFrom(mesh, MeshComponent::kVertex, std::span(same).first(mesh.NumVertices()));
    oriented.GatherAttributesFrom(mesh, MeshComponent::kFace, std::span(same).first(mesh.NumFaces()));
    std::vector<std::uint32_t> halfedge_of(mesh.NumHalfedges());
    for (F f = 0; f < nf; ++f) {
      halfedge_of[3 * f] = 3 * f;
      halfedge_of[3 * f + 1] = patches.flip[f] ? 3 * f + 2 : 3 * f + 1;
      halfedge_of[3 * f + 2] = patches.flip[f] ? 3 * f + 1 : 3 * f + 2;
    }
    oriented.GatherAttributesFrom(mesh, MeshComponent::kHalfedge, halfedge_of);
  }
  mesh = std::move(oriented);
  return report;
}

}  // namespace OB
