#pragma once
// Pieces of the repair ladder: bodies (edge-connected pieces) taken apart and put back together, the
// removal of repeated and zero-area faces, and how far a repair moved the surface.

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_set>
#include <vector>

#include "Core/detail/DisjointSets.h"
#include "Core/detail/HashedKeyTable.h"
#include "Core/detail/Interrupt.h"
#include "Modules/Distance.h"

namespace OB::detail {

// The body of every face: faces sharing an edge (by its two vertices, however many faces use it) are
// one body. Bodies are numbered in the order of their lowest face.
inline std::vector<std::uint32_t> BodyOfFaces(const Trimesh& mesh, std::size_t& count) {
  const std::vector<EdgeUse> uses = SortedEdgeUses(mesh);
  DisjointSets sets(mesh.NumFaces());
  for (std::size_t i = 1; i < uses.size(); ++i)
    if (uses[i].lo == uses[i - 1].lo && uses[i].hi == uses[i - 1].hi)
      sets.Unite(mesh.HFace(uses[i].h), mesh.HFace(uses[i - 1].h));
  std::vector<std::uint32_t> body(mesh.NumFaces());
  std::vector<std::uint32_t> number(mesh.NumFaces(), kInvalidId);
  count = 0;
  for (F f = 0; f < mesh.NumFaces(); ++f) {
    std::uint32_t& n = number[sets.Find(f)];
    if (n == kInvalidId) n = static_cast<std::uint32_t>(count++);
    body[f] = n;
  }
  return body;
}

// Every face that meets another face of its own body beyond the corners they share, as a flag per face
// id (the one-sided test RemoveSelfIntersections removes by): crossings between bodies are left to the
// slicer, which unites overlapping bodies. The same for every thread count.
inline std::vector<char> FacesMeetingOwnBody(const Trimesh& mesh, const std::vector<std::uint32_t>& body) {
  const int threads = SearchThreads(mesh);
  const SelfIntersectionSearch search = PrepareSelfIntersectionSearch(mesh, 1e-8, threads);
  std::vector<char> hit(search.faces.size(), 0);
  const auto is_hit = [&](std::size_t i) { return std::atomic_ref<char>(hit[i]).load(std::memory_order_relaxed); };
  const auto set_hit = [&](std::size_t i) { std::atomic_ref<char>(hit[i]).store(1, std::memory_order_relaxed); };
  ForEachOverlappingPair(
      search, threads,
      [&](std::size_t x, std::size_t y) {
        if (body[search.face_of[x]] != body[search.face_of[y]]) return;
        if (!is_hit(x) && MeetsBeyondSharedCorners(search.faces[x], search.faces[y])) set_hit(x);
        if (!is_hit(y) && MeetsBeyondSharedCorners(search.faces[y], search.faces[x])) set_hit(y);
      },
      [] { return false; });
  std::vector<char> meets(mesh.NumFaces(), 0);
  for (std::size_t i = 0; i < hit.size(); ++i)
    if (hit[i]) meets[search.face_of[i]] = 1;
  return meets;
}

// What the ladder asks of the crossing faces between rungs, in one search: the pairs of faces of which
// one meets the other (counted as Health counts them, up to max_pairs, and whether there were more),
// whether each body meets itself, which faces meet a face of their own body, and which pairs of bodies
// cross one another. The flags and links are complete and, like the capped count, the same for every
// thread count.
struct CrossingScan {
  std::size_t pairs = 0;
  bool more = false;
  std::vector<char> body_meets;                                // per body
  std::vector<char> face_meets;                                // per face
  std::vector<std::pair<std::uint32_t, std::uint32_t>> links;  // bodies crossing each other, lower first, sorted
};

inline CrossingScan ScanCrossings(const Trimesh& mesh, const std::vector<std::uint32_t>& body, std::size_t count,
                                  std::size_t max_pairs) {
  const int threads = SearchThreads(mesh);
  const SelfIntersectionSearch search = PrepareSelfIntersectionSearch(mesh, 1e-8, threads);
  CrossingScan scan;
  scan.body_meets.assign(count, 0);
  std::vector<char> hit(search.faces.size(), 0);
  auto set = [](char& flag) { std::atomic_ref<char>(flag).store(1, std::memory_order_relaxed); };
  std::atomic<std::size_t> pairs{0};
  std::mutex links_lock;
  std::set<std::pair<std::uint32_t, std::uint32_t>> links;
  auto linked = [&](std::pair<std::uint32_t, std::uint32_t> link) {
    const std::lock_guard<std::mutex> lock(links_lock);
    return links.contains(link);
  };
  ForEachOverlappingPair(
      search, threads,
      [&](std::size_t x, std::size_t y) {
        const std::uint32_t b = body[search.face_of[x]];
        const std::uint32_t c = body[search.face_of[y]];
        if (b != c) {
          // Past the cap, a pair between bodies matters only when it is the first to join them.
          const std::pair<std::uint32_t, std::uint32_t> link = std::minmax(b, c);
          const bool counting = pairs.load(std::memory_order_relaxed) <= max_pairs;
          if (!counting && linked(link)) return;
          if (!MeetsBeyondSharedCorners(search.faces[x], search.faces[y]) &&
              !MeetsBeyondSharedCorners(search.faces[y], search.faces[x]))
            return;
          if (counting) pairs.fetch_add(1, std::memory_order_relaxed);
          const std::lock_guard<std::mutex> lock(links_lock);
          links.insert(link);
          return;
        }
        const bool x_meets = MeetsBeyondSharedCorners(search.faces[x], search.faces[y]);
        const bool y_meets = MeetsBeyondSharedCorners(search.faces[y], search.faces[x]);
        if (!x_meets && !y_meets) return;
        pairs.fetch_add(1, std::memory_order_relaxed);
        set(scan.body_meets[b]);
        if (x_meets) set(hit[x]);
        if (y_meets) set(hit[y]);
      },
      [] { return false; });
  const std::size_t counted = pairs.load();
  scan.pairs = std::min(counted, max_pairs);
  scan.more = counted > max_pairs;
  scan.face_meets.assign(mesh.NumFaces(), 0);
  for (std::size_t i = 0; i < hit.size(); ++i)
    if (hit[i]) scan.face_meets[search.face_of[i]] = 1;
  scan.links.assign(links.begin(), links.end());
  return scan;
}

// A mesh of the given faces, in that order, with their corner order; vertices numbered by first use.
inline Trimesh MeshOfFaces(const Trimesh& mesh, const std::vector<F>& faces) {
  std::vector<V> new_id(mesh.NumVertices(), kInvalidId);
  std::vector<Vector3d> positions;
  std::vector<V> corners;
  corners.reserve(3 * faces.size());
  std::vector<V> vertex_of;
  for (F f : faces)
    for (H h = 3 * f; h < 3 * f + 3; ++h) {
      V& id = new_id[mesh.HStart(h)];
      if (id == kInvalidId) {
        id = static_cast<V>(positions.size());
        positions.push_back(mesh.VPosition(mesh.HStart(h)));
        if (mesh.HasAnyAttributes()) vertex_of.push_back(mesh.HStart(h));
      }
      corners.push_back(id);
    }
  Trimesh result(std::move(positions), std::move(corners));
  if (mesh.HasAnyAttributes()) result.GatherAttributesFrom(mesh, vertex_of, faces);
  return result;
}

// The meshes side by side in one mesh, ids following in order.
inline Trimesh MeshOfParts(const std::vector<Trimesh>& parts) {
  std::vector<Vector3d> positions;
  std::vector<V> corners;
  for (const Trimesh& part : parts) {
    const V offset = static_cast<V>(positions.size());
    for (V v = 0; v < part.NumVertices(); ++v) positions.push_back(part.VPosition(v));
    for (H h = 0; h < part.NumHalfedges(); ++h) corners.push_back(offset + part.HStart(h));
  }
  return Trimesh(std::move(positions), std::move(corners));
}

// Removes the faces that repeat an earlier face's three vertices (in any order) and the faces whose
// corners lie exactly on one line (their cross product is exactly zero). Returns how many went.
// repeats false says that no two faces share their three vertices (as the health counts them), so
// only flat faces are looked for.
inline std::size_t RemoveRepeatedAndFlatFaces(Trimesh& mesh, bool repeats = true) {
  std::vector<F> kept;
  kept.reserve(mesh.NumFaces());
  std::unordered_set<std::array<V, 3>, PositionKeyHash> seen;
  if (repeats) seen.reserve(mesh.NumFaces());
  for (F f = 0; f < mesh.NumFaces(); ++f) {
    PollInterrupt();
    std::array<V, 3> ids = {mesh.HStart(3 * f), mesh.HStart(3 * f + 1), mesh.HStart(3 * f + 2)};
    const Vector3d& a = mesh.VPosition(ids[0]);
    const bool flat = (mesh.VPosition(ids[1]) - a).cross(mesh.VPosition(ids[2]) - a) == Vector3d::Zero();
    if (flat) continue;
    if (repeats) {
      std::sort(ids.begin(), ids.end());
      if (!seen.insert(ids).second) continue;
    }
    kept.push_back(f);
  }
  const std::size_t removed = mesh.NumFaces() - kept.size();
  if (removed > 0) mesh = MeshOfFaces(mesh, kept);
  return removed;
}

// What of a mesh is still there, to the bit, in another: its positions, and its faces as sets of three
// positions. Vertices and faces found there have moved by nothing, so only the changed places need a
// query of the closest-point tree.
class ExactlyKept {
public:
  explicit ExactlyKept(const Trimesh& other) : vertexAt_(other.NumVertices()), faces_(other.NumFaces()) {
    for (V v = 0; v < other.NumVertices(); ++v) {
      bool inserted = false;
      const Vector3d& p = other.VPosition(v);
      vertexAt_.FindOrInsert(p, vertexAt_.HashOf(p), v, inserted);
    }
    for (F f = 0; f < other.NumFaces(); ++f) {
      std::array<V, 3> ids = {other.HStart(3 * f), other.HStart(3 * f + 1), other.HStart(3 * f + 2)};
      std::sort(ids.begin(), ids.end());
      bool inserted = false;
      faces_.FindOrInsert(ids, faces_.HashOf(ids), f, inserted);
    }
  }
  bool Vertex(const Vector3d& p) const { return VertexAt(p) != kInvalidId; }
  bool Face(const Trimesh& mesh, F f) const {
    std::array<V, 3> ids;
    for (int k = 0; k < 3; ++k)
      if ((ids[k] = VertexAt(mesh.VPosition(mesh.HStart(3 * f + k)))) == kInvalidId) return false;
    std::sort(ids.begin(), ids.end());
    return faces_.Find(ids, faces_.HashOf(ids)) != nullptr;
  }

private:
  V VertexAt(const Vector3d& p) const {
    const unsigned* found = vertexAt_.Find(p, vertexAt_.HashOf(p));
    return found ? *found : kInvalidId;
  }
  HashedKeyTable<Vector3d, PositionKeyHash> vertexAt_;
  HashedKeyTable<std::array<V, 3>, PositionKeyHash> faces_;  // sorted vertex ids of every face
};

// Exact distances from points to the surface of a mesh with faces. Where the points gather in a small
// part of the model (the places a repair changed), a closest-point tree over only the faces near them
// answers: a grid of cells marks the cells holding a point and their neighbours, the tree takes the
// faces whose boxes reach a marked cell, and an answer within half a cell of its point is the
// surface's, since every face left out lies at least a cell away. Farther answers, and points off the
// grid, are asked of a tree of the whole mesh.
inline std::vector<double> DistancesToSurface(const Trimesh& to, const std::vector<Vector3d>& points) {
  std::vector<double> distances(points.size(), 0.0);
  if (points.empty() || to.NumFaces() == 0) return distances;
  std::unique_ptr<Distance::Tree> whole;
  auto from_whole = [&](const Vector3d& p) {
    if (!whole) whole = std::make_unique<Distance::Tree>(to);
    return whole->Distance(p);
  };
  AlignedBox3d box;
  for (const Vector3d& p : to.Positions())
    if (p.allFinite()) box.extend(p);
  constexpr int kCells = 64;  // along the diagonal
  const double cell = box.isEmpty() ? 0.0 : box.diagonal().norm() / kCells;
  if (!(cell > 0.0) || !std::isfinite(cell)) {
    for (std::size_t i = 0; i < points.size(); ++i) distances[i] = from_whole(points[i]);
    return distances;
  }
  // Cells numbered from one cell below the box, so that the ring around the box has cells too.
  const int n = kCells + 3;
  auto index_of = [&](double x, int axis) {
    const double q = std::floor((x - box.min()[axis]) / cell) + 1.0;
    return q >= 0.0 && q < n ? static_cast<int>(q) : -1;
  };
  auto cell_of = [&](const Vector3d& p, std::array<int, 3>& c) {
    for (int axis = 0; axis < 3; ++axis)
      if ((c[axis] = index_of(p[axis], axis)) < 0) return false;
    return true;
  };
  auto at = [&](int x, int y, int z) { return (static_cast<std::size_t>(x) * n + y) * n + z; };
  std::vector<char> marked(static_cast<std::size_t>(n) * n * n, 0);
  std::vector<char> on_grid(points.size(), 0);
  for (std::size_t i = 0; i < points.size(); ++i) {
    std::array<int, 3> c;
    if (!cell_of(points[i], c)) continue;
    on_grid[i] = 1;
    for (int x = std::max(c[0] - 1, 0); x <= std::min(c[0] + 1, n - 1); ++x)
      for (int y = std::max(c[1] - 1, 0); y <= std::min(c[1] + 1, n - 1); ++y)
        for (int z = std::max(c[2] - 1, 0); z <= std::min(c[2] + 1, n - 1); ++z) marked[at(x, y, z)] = 1;
  }
  // The faces whose boxes reach a marked cell, as a mesh of their own.
  std::vector<V> corners;
  for (F f = 0; f < to.NumFaces(); ++f) {
    PollInterrupt();
    AlignedBox3d face_box;
    for (H h = 3 * f; h < 3 * f + 3; ++h) face_box.extend(to.VPosition(to.HStart(h)));
    std::array<int, 3> lo, hi;
    for (int axis = 0; axis < 3; ++axis) {
      const double a = std::floor((face_box.min()[axis] - box.min()[axis]) / cell) + 1.0;
      const double b = std::floor((face_box.max()[axis] - box.min()[axis]) / cell) + 1.0;
      lo[axis] = static_cast<int>(std::clamp(a, 0.0, n - 1.0));
      hi[axis] = static_cast<int>(std::clamp(b, 0.0, n - 1.0));
    }
    bool near = false;
    for (int x = lo[0]; x <= hi[0] && !near; ++x)
      for (int y = lo[1]; y <= hi[1] && !near; ++y)
        for (int z = lo[2]; z <= hi[2] && !near; ++z) near = marked[at(x, y, z)] != 0;
    if (near)
      for (H h = 3 * f; h < 3 * f + 3; ++h) corners.push_back(to.HStart(h));
  }
  // Most of the surface near the points: the whole mesh's tree costs no more.
  if (corners.empty() || 2 * corners.size() > std::size_t{3} * to.NumFaces()) {
    for (std::size_t i = 0; i < points.size(); ++i) distances[i] = from_whole(points[i]);
    return distances;
  }
  const Distance::Tree near_tree(
      Trimesh(std::vector<Vector3d>(to.Positions().begin(), to.Positions().end()), std::move(corners)));
  for (std::size_t i = 0; i < points.size(); ++i) {
    PollInterrupt();
    const double d = on_grid[i] ? near_tree.Distance(points[i]) : std::numeric_limits<double>::infinity();
    distances[i] = d <= 0.5 * cell ? d : from_whole(points[i]);
  }
  return distances;
}

// How far the surface moved, measured at the vertices and face centroids of `from` against the surface
// of `to` (what `kept` finds in `to` is at distance 0). The distance of every vertex and centroid is
// kept in `distances` (vertices first, then faces) when it is given.
struct Movement {
  double mean = 0.0, max = 0.0;
};
inline Movement MeasureMovement(const Trimesh& from, const Trimesh& to, const ExactlyKept& kept,
                                std::vector<double>* distances = nullptr) {
  Movement movement;
  const std::size_t samples = std::size_t{from.NumVertices()} + from.NumFaces();
  if (distances) distances->assign(samples, 0.0);
  std::vector<Vector3d> points;
  std::vector<std::size_t> sample_of;
  for (V v = 0; v < from.NumVertices(); ++v) {
    PollInterrupt();
    if (kept.Vertex(from.VPosition(v))) continue;
    points.push_back(from.VPosition(v));
    sample_of.push_back(v);
  }
  for (F f = 0; f < from.NumFaces(); ++f) {
    PollInterrupt();
    if (kept.Face(from, f)) continue;
    points.push_back(from.FCentroid(f));
    sample_of.push_back(std::size_t{from.NumVertices()} + f);
  }
  const std::vector<double> found = DistancesToSurface(to, points);
  for (std::size_t i = 0; i < found.size(); ++i) {
    movement.mean += found[i];
    movement.max = std::max(movement.max, found[i]);
    if (distances) (*distances)[sample_of[i]] = found[i];
  }
  if (samples > 0) movement.mean /= static_cast<double>(samples);
  return movement;
}

// Fraction of input's area whose faces lie (corners and centroid) within `reach` of the result, read
// from the distances MeasureMovement found from the input to the result.
inline double AreaKept(const Trimesh& input, const std::vector<double>& distances, double reach) {
  double kept_area = 0.0, total = 0.0;
  for (F f = 0; f < input.NumFaces(); ++f) {
    const double area = input.FArea(f);
    total += area;
    bool all_near = distances[std::size_t{input.NumVertices()} + f] <= reach;
    for (H h = 3 * f; all_near && h < 3 * f + 3; ++h) all_near = distances[input.HStart(h)] <= reach;
    if (all_near) kept_area += area;
  }
  return total > 0.0 ? kept_area / total : 1.0;
}

// Fraction of input's vertices whose position is still a vertex position of the result, to the bit.
inline double VerticesKept(const Trimesh& input, const ExactlyKept& kept) {
  if (input.NumVertices() == 0) return 1.0;
  std::size_t count = 0;
  for (V v = 0; v < input.NumVertices(); ++v) count += kept.Vertex(input.VPosition(v));
  return static_cast<double>(count) / static_cast<double>(input.NumVertices());
}

}  // namespace OB::detail
