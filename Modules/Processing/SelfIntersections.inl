#pragma once
// Faces that cut through other faces of the same mesh, found on copies shrunk toward their centroids
// so that neighbours sharing only an edge or a corner do not count; and their removal in one pass.

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "Core/detail/Parallel.h"

namespace OB {

namespace detail {

// The box tree of the search, flattened in depth-first order: a node's left child follows it, and
// `skip` is the first node past its subtree (so the right child is the left child's skip).
// Ranges of at most kSearchBucket triangles end the tree (count > 0); the boxes of their triangles
// are tested one by one, which keeps the node array small and the walk inside few cache lines.
struct SearchBoxNode {
  Vector3d lo;
  Vector3d hi;
  std::uint32_t skip = 0;
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};

inline constexpr size_t kSearchBucket = 4;

// Finishes, inside one range, the splits the box tree makes, so the range ends in leaf order.
inline void OrderLikeBoxTree(std::vector<Processing::TaggedTriangle>& triangles, size_t start, size_t end,
                             const AlignedBox3d& box) {
  if (end - start < 2) return;
  const size_t mid = SplitAtMiddle(triangles, start, end, box);
  for (const auto& [part_start, part_end] : {std::pair{start, mid}, std::pair{mid, end}}) {
    AlignedBox3d part_box;
    ExtendByCorners(part_box, triangles, part_start, part_end);
    OrderLikeBoxTree(triangles, part_start, part_end, part_box);
  }
}

inline bool BoxesOverlap(const Vector3d& a_lo, const Vector3d& a_hi, const Vector3d& b_lo, const Vector3d& b_hi) {
  // Closed, and without short-circuits: six comparisons are cheaper than mispredicted branches.
  return static_cast<bool>((a_lo.x() <= b_hi.x()) & (a_hi.x() >= b_lo.x()) & (a_lo.y() <= b_hi.y()) &
                           (a_hi.y() >= b_lo.y()) & (a_lo.z() <= b_hi.z()) & (a_hi.z() >= b_lo.z()));
}

// Tolerances of the search, relative to the size of the triangles compared: a determinant below
// kParallelTolerance * size^2 counts as parallel, a distance below kPlaneTolerance * size as lying in the
// plane; kSliverArea * size^2 is the least area of a face that takes part at all.
inline constexpr double kParallelTolerance = 1e-11;
inline constexpr double kPlaneTolerance = 1e-11;
inline constexpr double kFoldTolerance = 1e-12;
inline constexpr double kSliverArea = 1e-10;
// A point this far from a plane, relative to the size of the triangles compared, is clear of it: a
// hundred times the widest tolerance, and far beyond the rounding of any test.
inline constexpr double kClearOfPlane = 1e-9;

// One face of the search: its corners as they are, its copy shrunk toward the centroid, and its
// longest edge as its size.
// The normal and the edge directions, read by most pairs of neighbours, are worked out once per face.
struct SearchFace {
  Processing::Triangle corners;
  Processing::Triangle shrunk;
  double size;
  Vector3d normal;  // (corner 1 - corner 0) x (corner 2 - corner 0)
  double normal_length;
  std::array<Vector3d, 3> edge_unit;  // corner i to corner i+1, normalized (zero for no length)
  std::array<double, 3> edge_length;
};

inline SearchFace MakeSearchFace(const Processing::Triangle& corners, const Processing::Triangle& shrunk, double size) {
  SearchFace face{corners, shrunk, size, (corners[1] - corners[0]).cross(corners[2] - corners[0]), 0.0, {}, {}};
  face.normal_length = face.normal.norm();
  for (int i = 0; i < 3; ++i) {
    const Vector3d edge = corners[(i + 1) % 3] - corners[i];
    face.edge_unit[i] = edge.normalized();
    face.edge_length[i] = edge.norm();
  }
  return face;
}

// Whether face x meets face y anywhere but in the corners (by position) they share. Faces sharing no
// corner are compared as the shrunk copies sx, sy. Faces sharing an edge
// meet beyond it only folded flat onto each other; faces sharing a corner only when the edge of x
// opposite it meets y, or when an edge of x from the corner runs inside y's angle there, in y's plane.
inline bool MeetsBeyondSharedCorners(const SearchFace& x, const SearchFace& y) {
  const Processing::Triangle& sx = x.shrunk;
  const Processing::Triangle& sy = y.shrunk;
  const Processing::Triangle& ox = x.corners;
  const Processing::Triangle& oy = y.corners;
  const double size = std::max(x.size, y.size);
  std::array<int, 3> in_y = {-1, -1, -1};
  int shared = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (ox[i] == oy[j]) {
        in_y[i] = j;
        ++shared;
        break;
      }
  const Vector3d& normal_y = y.normal;
  const double normal_length = y.normal_length;
  // Points clear of y's plane, all on one side, by far more than every tolerance below: nothing
  // between them reaches y. Most neighbours in a fan of slivers, and most boxes that merely
  // overlap, end here with three dot products.
  const double clear = kClearOfPlane * normal_length * size;
  const auto side = [&](const Vector3d& q) {
    const double d = normal_y.dot(q - oy[0]);
    return (d > clear) - (d < -clear);
  };
  // Few pairs share no corner: their edge directions are not worth keeping.
  if (shared == 0) {
    const int s0 = side(sx[0]);
    if (s0 != 0 && s0 == side(sx[1]) && s0 == side(sx[2])) return false;
    return EdgeDirections(sx).EdgeMeets(sx, sy, kParallelTolerance * size * size, kPlaneTolerance * size);
  }
  if (shared >= 3) return true;  // the same triangle twice

  auto in_plane_of_y = [&](const Vector3d& from, const Vector3d& to) {
    return std::abs(normal_y.dot(to - from)) <= kFoldTolerance * normal_length * size;
  };
  if (shared == 2) {
    int free_x = 0;
    while (in_y[free_x] >= 0) ++free_x;
    int free_y = 0;
    while (free_y == in_y[0] || free_y == in_y[1] || free_y == in_y[2]) ++free_y;
    const Vector3d& p = ox[(free_x + 1) % 3];
    const Vector3d& r = ox[(free_x + 2) % 3];
    const Vector3d& q = ox[free_x];
    const Vector3d& s = oy[free_y];
    if (!in_plane_of_y(p, q)) return false;
    const Vector3d along = r - p;
    return along.cross(q - p).dot(along.cross(s - p)) > 0.0;
  }

  int corner = 0;
  while (in_y[corner] < 0) ++corner;
  const Vector3d& p = ox[corner];
  const Vector3d& q1 = ox[(corner + 1) % 3];
  const Vector3d& q2 = ox[(corner + 2) % 3];
  if (const int s1 = side(q1); s1 != 0 && s1 == side(q2)) return false;
  // The edge q1 -> q2 is x's edge from corner + 1.
  const int opposite = (corner + 1) % 3;
  if (SegmentMeetsTriangle(q1, q2, x.edge_unit[opposite], x.edge_length[opposite], oy, kParallelTolerance * size * size,
                           kPlaneTolerance * size))
    return true;
  const Vector3d e1 = oy[(in_y[corner] + 1) % 3] - p;
  const Vector3d e2 = oy[(in_y[corner] + 2) % 3] - p;
  for (const Vector3d* q : {&q1, &q2}) {
    const Vector3d d = *q - p;
    if (!in_plane_of_y(p, *q)) continue;
    const double slack = kFoldTolerance * d.norm() * normal_length;
    if (e1.cross(d).dot(normal_y) >= -slack * e1.norm() && d.cross(e2).dot(normal_y) >= -slack * e2.norm()) return true;
  }
  return false;
}

// One step of a walk over pairs of nodes of a skip-linked box tree, where (a, a) stands for the pairs
// inside node a and (a, b) for those between two disjoint nodes: tests a pair of buckets, or pushes the
// pairs below onto `pending`, opening the node with the larger subtree (the only inner one when the
// other is a bucket).
template <class Index, class TestBuckets>
void StepNodePair(const std::vector<SearchBoxNode>& nodes, Index a, Index b,
                  std::vector<std::pair<Index, Index>>& pending, TestBuckets&& test_buckets) {
  const SearchBoxNode& node_a = nodes[a];
  const SearchBoxNode& node_b = nodes[b];
  if (a == b) {
    if (node_a.count > 0) {
      test_buckets(node_a, node_a);
    } else {
      const Index left = a + 1;
      const Index right = static_cast<Index>(nodes[left].skip);
      pending.insert(pending.end(), {{left, right}, {right, right}, {left, left}});
    }
    return;
  }
  if (!BoxesOverlap(node_a.lo, node_a.hi, node_b.lo, node_b.hi)) return;
  if (node_a.count > 0 && node_b.count > 0) {
    test_buckets(node_a, node_b);
  } else if (node_a.count > 0 || (node_b.count == 0 && node_b.skip - b > node_a.skip - a)) {
    const Index left = b + 1;
    pending.insert(pending.end(), {{a, static_cast<Index>(nodes[left].skip)}, {a, left}});
  } else {
    const Index left = a + 1;
    pending.insert(pending.end(), {{static_cast<Index>(nodes[left].skip), b}, {left, b}});
  }
}

// The exact power of two that brings the largest finite coordinate of the mesh into [0.5, 1), 1 for
// a mesh without one. Every tolerance of the search is relative to the faces' sizes, but products of
// coordinates would underflow to 0 below about 1e-150 (every face a sliver) and overflow above 1e150;
// scaled by a power of two, every computation keeps its rounding and the answer is that of a mesh of
// unit size, from 1e-300 to 1e300.
inline double SearchScale(const Trimesh& mesh) {
  double largest = 0.0;
  for (const Vector3d& p : mesh.Positions())
    for (int k = 0; k < 3; ++k)
      if (std::isfinite(p[k])) largest = std::max(largest, std::abs(p[k]));
  if (!(largest > 0.0)) return 1.0;
  int exponent = 0;
  std::frexp(largest, &exponent);
  return std::ldexp(1.0, -exponent);
}

// Face f as the search sets it up, in the frame scaled by `scale`: its corners and size, and false for
// a sliver (area at most kSliverArea times the squared longest edge) or a face with a non-finite
// corner, which take no part.
inline bool TakesPart(const Trimesh& mesh, F f, double scale, Processing::Triangle& original, double& size) {
  for (H i = 0; i < 3; ++i) original[i] = mesh.VPosition(mesh.HStart(3 * f + i)) * scale;
  size = std::sqrt(std::max({(original[1] - original[0]).squaredNorm(), (original[2] - original[1]).squaredNorm(),
                             (original[0] - original[2]).squaredNorm()}));
  const double area = TriangleArea(original[0], original[1], original[2]);
  return area > kSliverArea * size * size;
}

// Spreads the low 10 bits of x to every third bit, for a 30-bit Morton code.
inline std::uint32_t SpreadBits3(std::uint32_t x) {
  x &= 0x3ff;
  x = (x | x << 16) & 0x30000ff;
  x = (x | x << 8) & 0x300f00f;
  x = (x | x << 4) & 0x30c30c3;
  x = (x | x << 2) & 0x9249249;
  return x;
}

// The faces of one search, in leaf order along a Morton curve of their box centres, with the depth-first
// array of box nodes over them (buckets of kSearchBucket). Which pairs of boxes overlap does not depend
// on how the boxes are grouped, so the tree is free to be the cheapest to build.
struct SelfIntersectionSearch {
  std::vector<F> face_of;  // by leaf position
  std::vector<SearchFace> faces;
  std::vector<Vector3d> box_lo, box_hi;
  std::vector<SearchBoxNode> nodes;
};

inline SelfIntersectionSearch PrepareSelfIntersectionSearch(const Trimesh& mesh, double shrink_factor, int threads) {
  SelfIntersectionSearch search;
  const F nf = mesh.NumFaces();
  if (nf == 0) return search;
  const double frame = SearchScale(mesh);

  // Morton codes of the box centres of the faces taking part, in their bounding box.
  struct Keyed {
    std::uint32_t code;
    F face;
  };
  std::vector<Keyed> keyed(nf);
  std::vector<Vector3d> centre_of(nf);
  ParallelFor(nf, 1 << 14, threads, [&](std::size_t begin, std::size_t end) {
    for (F f = static_cast<F>(begin); f < end; ++f) {
      PollInterrupt();
      Processing::Triangle t;
      double size;
      keyed[f] = {0, TakesPart(mesh, f, frame, t, size) ? f : kInvalidId};
      centre_of[f] = 0.5 * (t[0].cwiseMin(t[1]).cwiseMin(t[2]) + t[0].cwiseMax(t[1]).cwiseMax(t[2]));
    }
  });
  AlignedBox3d bounds;
  for (F f = 0; f < nf; ++f)
    if (keyed[f].face != kInvalidId) bounds.extend(centre_of[f]);
  keyed.erase(std::remove_if(keyed.begin(), keyed.end(), [](const Keyed& k) { return k.face == kInvalidId; }),
              keyed.end());
  const std::size_t n = keyed.size();
  if (n == 0) return search;
  {
    const Vector3d lo = bounds.min();
    const Vector3d extent = bounds.max() - lo;
    const double scale = 1023.0 / std::max({extent.x(), extent.y(), extent.z(), 1e-300});
    for (Keyed& k : keyed) {
      std::uint32_t code = 0;
      for (int axis = 0; axis < 3; ++axis) {
        const double q = (centre_of[k.face][axis] - lo[axis]) * scale;
        code |= SpreadBits3(q > 0.0 ? static_cast<std::uint32_t>(std::min(q, 1023.0)) : 0u) << axis;
      }
      k.code = code;
    }
    // Three passes of ten bits, least significant first.
    std::vector<Keyed> scratch(n);
    for (int shift = 0; shift < 30; shift += 10) {
      std::array<std::size_t, 1025> start{};
      for (const Keyed& k : keyed) ++start[((k.code >> shift) & 0x3ff) + 1];
      for (std::size_t d = 0; d < 1024; ++d) start[d + 1] += start[d];
      for (const Keyed& k : keyed) scratch[start[(k.code >> shift) & 0x3ff]++] = k;
      keyed.swap(scratch);
    }
  }

  // Everything the pair tests read, laid out in leaf order.
  search.face_of.resize(n);
  search.faces.resize(n);
  search.box_lo.resize(n);
  search.box_hi.resize(n);
  ParallelFor(n, 1 << 14, threads, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      PollInterrupt();
      const F f = keyed[i].face;
      Processing::Triangle t;
      double size;
      TakesPart(mesh, f, frame, t, size);
      const Vector3d centroid = (t[0] + t[1] + t[2]) / 3.0;  // FCentroid's formula
      Processing::Triangle shrunk;
      for (H k = 0; k < 3; ++k) shrunk[k] = (centroid - t[k]) * shrink_factor + t[k];
      search.face_of[i] = f;
      search.faces[i] = MakeSearchFace(t, shrunk, size);
      search.box_lo[i] = t[0].cwiseMin(t[1]).cwiseMin(t[2]);
      search.box_hi[i] = t[0].cwiseMax(t[1]).cwiseMax(t[2]);
    }
  });

  // Depth-first node array; a node's box is its children's union.
  std::vector<SearchBoxNode>& nodes = search.nodes;
  nodes.reserve(2 * (n / kSearchBucket + 1));
  const auto build = [&](auto&& self, std::size_t start, std::size_t end) -> void {
    const std::size_t index = nodes.size();
    nodes.push_back({Vector3d::Zero(), Vector3d::Zero()});
    if (end - start <= kSearchBucket) {
      Vector3d node_lo = search.box_lo[start], node_hi = search.box_hi[start];
      for (std::size_t i = start + 1; i < end; ++i) {
        node_lo = node_lo.cwiseMin(search.box_lo[i]);
        node_hi = node_hi.cwiseMax(search.box_hi[i]);
      }
      nodes[index].lo = node_lo;
      nodes[index].hi = node_hi;
      nodes[index].first = static_cast<std::uint32_t>(start);
      nodes[index].count = static_cast<std::uint32_t>(end - start);
    } else {
      const std::size_t mid = start + (end - start) / 2;
      self(self, start, mid);
      const std::size_t right = nodes.size();
      self(self, mid, end);
      nodes[index].lo = nodes[index + 1].lo.cwiseMin(nodes[right].lo);
      nodes[index].hi = nodes[index + 1].hi.cwiseMax(nodes[right].hi);
    }
    nodes[index].skip = static_cast<std::uint32_t>(nodes.size());
  };
  build(build, 0, n);
  return search;
}

// Calls test_pair(x, y) once for every pair of leaf positions whose boxes overlap (closed), on up to
// `threads` threads, until stop() turns true. The top of the walk over pairs of nodes is opened
// breadth first into enough independent pairs to share, then every thread walks its pairs to the
// bottom; no recursion.
template <class TestPair, class Stop>
void ForEachOverlappingPair(const SelfIntersectionSearch& search, int threads, TestPair&& test_pair, Stop&& stop) {
  const std::vector<SearchBoxNode>& nodes = search.nodes;
  if (nodes.empty()) return;
  const auto test_buckets = [&](const SearchBoxNode& a, const SearchBoxNode& b) {
    for (std::size_t x = a.first; x < a.first + a.count; ++x) {
      const Vector3d& x_lo = search.box_lo[x];
      const Vector3d& x_hi = search.box_hi[x];
      for (std::size_t y = (&a == &b ? x + 1 : b.first); y < b.first + b.count; ++y)
        if (BoxesOverlap(x_lo, x_hi, search.box_lo[y], search.box_hi[y])) test_pair(x, y);
    }
  };
  using NodePair = std::pair<std::uint32_t, std::uint32_t>;
  const auto step = [&](NodePair pair, std::vector<NodePair>& pending) {
    StepNodePair(nodes, pair.first, pair.second, pending, test_buckets);
  };

  std::vector<NodePair> tasks = {{0, 0}};
  std::vector<NodePair> opened;
  const std::size_t enough = 64 * static_cast<std::size_t>(ResolveThreadCount(threads));
  while (tasks.size() < enough && !stop()) {
    opened.clear();
    bool progressed = false;
    for (const NodePair& pair : tasks) {
      if (nodes[pair.first].count > 0 && nodes[pair.second].count > 0) {
        opened.push_back(pair);
      } else {
        step(pair, opened);
        progressed = true;
      }
    }
    tasks.swap(opened);
    if (!progressed) break;
  }
  ParallelFor(tasks.size(), 1, threads, [&](std::size_t begin, std::size_t end) {
    std::vector<NodePair> pending;
    for (std::size_t t = begin; t < end; ++t) {
      pending.assign(1, tasks[t]);
      while (!pending.empty() && !stop()) {
        PollInterrupt();  // the search changes nothing, so it may stop anywhere
        const NodePair pair = pending.back();
        pending.pop_back();
        step(pair, pending);
      }
    }
  });
}

// Every face that meets another beyond the corners they share (one-sided: an edge of the face meets
// the other), as a flag per face id. The flags are the same for every thread count; only which
// tests a hit already found makes unnecessary can differ.
inline std::vector<char> FacesMeetingOthers(const Trimesh& mesh, double shrink_factor, int threads) {
  std::vector<char> meets(mesh.NumFaces(), 0);
  const SelfIntersectionSearch search = PrepareSelfIntersectionSearch(mesh, shrink_factor, threads);
  // Flags by leaf position; threads only ever set them to 1, through atomic references.
  std::vector<char> hit(search.faces.size(), 0);
  const auto is_hit = [&](std::size_t i) { return std::atomic_ref<char>(hit[i]).load(std::memory_order_relaxed); };
  const auto set_hit = [&](std::size_t i) { std::atomic_ref<char>(hit[i]).store(1, std::memory_order_relaxed); };
  ForEachOverlappingPair(
      search, threads,
      [&](std::size_t x, std::size_t y) {
        if (!is_hit(x) && MeetsBeyondSharedCorners(search.faces[x], search.faces[y])) set_hit(x);
        if (!is_hit(y) && MeetsBeyondSharedCorners(search.faces[y], search.faces[x])) set_hit(y);
      },
      [] { return false; });
  for (std::size_t i = 0; i < hit.size(); ++i)
    if (hit[i]) meets[search.face_of[i]] = 1;
  return meets;
}

// The pairs of faces of which at least one meets the other beyond their shared corners, the very
// pairs that make FacesMeetingOthers flag a face: counted up to max_pairs, and whether there were
// more (the search stops there). The same for every thread count.
inline std::pair<std::size_t, bool> CountFacePairsMeeting(const Trimesh& mesh, double shrink_factor, int threads,
                                                          std::size_t max_pairs) {
  const SelfIntersectionSearch search = PrepareSelfIntersectionSearch(mesh, shrink_factor, threads);
  std::atomic<std::size_t> pairs{0};
  ForEachOverlappingPair(
      search, threads,
      [&](std::size_t x, std::size_t y) {
        if (MeetsBeyondSharedCorners(search.faces[x], search.faces[y]) ||
            MeetsBeyondSharedCorners(search.faces[y], search.faces[x]))
          pairs.fetch_add(1, std::memory_order_relaxed);
      },
      [&] { return pairs.load(std::memory_order_relaxed) > max_pairs; });
  const std::size_t counted = pairs.load();
  return {std::min(counted, max_pairs), counted > max_pairs};
}

// For every body (a number per face, below count), whether two of its own faces meet beyond the
// corners they share; pairs from different bodies are passed over. One search answers for every body
// what CountFacePairsMeeting says of each body taken alone (the search's scaling is by a power of two,
// exact, so a body's tests give the same answers in the whole as alone). The same for every thread count.
inline std::vector<char> BodiesMeetingThemselves(const Trimesh& mesh, const std::vector<std::uint32_t>& body,
                                                 std::size_t count, double shrink_factor, int threads) {
  std::vector<char> meets(count, 0);
  const SelfIntersectionSearch search = PrepareSelfIntersectionSearch(mesh, shrink_factor, threads);
  ForEachOverlappingPair(
      search, threads,
      [&](std::size_t x, std::size_t y) {
        const std::uint32_t b = body[search.face_of[x]];
        if (b != body[search.face_of[y]] || std::atomic_ref<char>(meets[b]).load(std::memory_order_relaxed)) return;
        if (MeetsBeyondSharedCorners(search.faces[x], search.faces[y]) ||
            MeetsBeyondSharedCorners(search.faces[y], search.faces[x]))
          std::atomic_ref<char>(meets[b]).store(1, std::memory_order_relaxed);
      },
      [] { return false; });
  return meets;
}

// The thread count of a search over the whole mesh: every core from about a hundred thousand faces
// (below that, starting a thread costs more than it saves on a busy machine).
inline int SearchThreads(const Trimesh& mesh) { return mesh.NumFaces() >= 100000 ? DefaultThreads() : 1; }

}  // namespace detail

inline std::vector<F> Processing::FindSelfIntersections(Trimesh& mesh, double shrink_factor) {
  detail::RequireFinitePositions(mesh);
  std::vector<F> self_intersection_faces;
  const std::vector<char> meets = detail::FacesMeetingOthers(mesh, shrink_factor, 1);
  // The flagged faces in the leaf order of ConstructBVH over the faces taking part (slivers take none).
  const double frame = detail::SearchScale(mesh);
  std::vector<TaggedTriangle> triangles;
  triangles.reserve(mesh.NumFaces());
  for (F f : mesh.Faces()) {
    Triangle original;
    double size;
    if (!detail::TakesPart(mesh, f, frame, original, size)) continue;
    for (H i = 0; i < 3; ++i) original[i] = mesh.VPosition(mesh.HStart(3 * f + i));
    triangles.emplace_back(f, original);
  }
  if (triangles.empty()) return self_intersection_faces;
  AlignedBox3d box;
  detail::ExtendByCorners(box, triangles, 0, triangles.size());
  detail::OrderLikeBoxTree(triangles, 0, triangles.size(), box);
  for (const TaggedTriangle& triangle : triangles)
    if (meets[triangle.first]) self_intersection_faces.push_back(triangle.first);
  return self_intersection_faces;
}

inline void Processing::RemoveSelfIntersections(Trimesh& mesh) {
  detail::RequireFinitePositions(mesh);
  // The faces FindSelfIntersections(mesh, 1e-8) lists; their order does not matter to the removal.
  const std::vector<char> meets = detail::FacesMeetingOthers(mesh, 1e-8, detail::SearchThreads(mesh));
  std::vector<F> rm_faces;
  for (F f = 0; f < mesh.NumFaces(); ++f)
    if (meets[f]) rm_faces.push_back(f);
  mesh.RemoveFaces(std::move(rm_faces));
}

}  // namespace OB
