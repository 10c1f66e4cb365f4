#pragma once
// Pieces of the repair ladder: bodies (edge-connected pieces) taken apart and put back together, the
// removal of repeated and zero-area faces, and how far a repair moved the surface.

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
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
inline std::size_t RemoveRepeatedAndFlatFaces(Trimesh& mesh) {
  std::vector<F> kept;
  kept.reserve(mesh.NumFaces());
  std::unordered_set<std::array<V, 3>, PositionKeyHash> seen;
  seen.reserve(mesh.NumFaces());
  for (F f = 0; f < mesh.NumFaces(); ++f) {
    PollInterrupt();
    std::array<V, 3> ids = {mesh.HStart(3 * f), mesh.HStart(3 * f + 1), mesh.HStart(3 * f + 2)};
    const Vector3d& a = mesh.VPosition(ids[0]);
    const bool flat = (mesh.VPosition(ids[1]) - a).cross(mesh.VPosition(ids[2]) - a) == Vector3d::Zero();
    std::sort(ids.begin(), ids.end());
    if (!seen.insert(ids).second || flat) continue;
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
  explicit ExactlyKept(const Trimesh& other) : vertexAt_(other.NumVertices()) {
    for (V v = 0; v < other.NumVertices(); ++v) {
      bool inserted = false;
      const Vector3d& p = other.VPosition(v);
      vertexAt_.FindOrInsert(p, vertexAt_.HashOf(p), v, inserted);
    }
    faces_.reserve(other.NumFaces());
    for (F f = 0; f < other.NumFaces(); ++f) {
      std::array<V, 3> ids = {other.HStart(3 * f), other.HStart(3 * f + 1), other.HStart(3 * f + 2)};
      std::sort(ids.begin(), ids.end());
      faces_.insert(ids);
    }
  }
  bool Vertex(const Vector3d& p) const { return VertexAt(p) != kInvalidId; }
  bool Face(const Trimesh& mesh, F f) const {
    std::array<V, 3> ids;
    for (int k = 0; k < 3; ++k)
      if ((ids[k] = VertexAt(mesh.VPosition(mesh.HStart(3 * f + k)))) == kInvalidId) return false;
    std::sort(ids.begin(), ids.end());
    return faces_.contains(ids);
  }

private:
  V VertexAt(const Vector3d& p) const {
    const unsigned* found = vertexAt_.Find(p, vertexAt_.HashOf(p));
    return found ? *found : kInvalidId;
  }
  HashedKeyTable<Vector3d, PositionKeyHash> vertexAt_;
  std::unordered_set<std::array<V, 3>, PositionKeyHash> faces_;
};

// How far the surface moved, measured at the vertices and face centroids of `from` against `to` (what
// `kept` finds in `to` is at distance 0). The distance of every vertex and centroid is kept in
// `distances` (vertices first, then faces) when it is given.
struct Movement {
  double mean = 0.0, max = 0.0;
};
inline Movement MeasureMovement(const Trimesh& from, const Distance::Tree& to, const ExactlyKept& kept,
                                std::vector<double>* distances = nullptr) {
  Movement movement;
  const std::size_t samples = std::size_t{from.NumVertices()} + from.NumFaces();
  if (distances) distances->assign(samples, 0.0);
  auto add = [&](std::size_t sample, double d) {
    movement.mean += d;
    movement.max = std::max(movement.max, d);
    if (distances) (*distances)[sample] = d;
  };
  for (V v = 0; v < from.NumVertices(); ++v) {
    PollInterrupt();
    if (!kept.Vertex(from.VPosition(v))) add(v, to.Distance(from.VPosition(v)));
  }
  for (F f = 0; f < from.NumFaces(); ++f) {
    PollInterrupt();
    if (!kept.Face(from, f)) add(std::size_t{from.NumVertices()} + f, to.Distance(from.FCentroid(f)));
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
