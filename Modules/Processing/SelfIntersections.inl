#pragma once
// Faces that cut through other faces of the same mesh, found on copies shrunk toward their centroids
// so that neighbours sharing only an edge or a corner do not count; and their removal in one pass.

#include <cstdint>
#include <utility>
#include <vector>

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

// Builds the search tree over triangles[start, end) with the splits of ConstructBVH, leaving the range
// in the same leaf order. Recursion as deep as the tree.
inline void BuildSearchBoxTree(std::vector<Processing::TaggedTriangle>& triangles, size_t start, size_t end,
                               std::vector<SearchBoxNode>& nodes) {
  AlignedBox3d box;
  ExtendByCorners(box, triangles, start, end);
  const size_t index = nodes.size();
  nodes.push_back({box.min(), box.max()});
  if (end - start <= kSearchBucket) {
    nodes[index].first = static_cast<std::uint32_t>(start);
    nodes[index].count = static_cast<std::uint32_t>(end - start);
    OrderLikeBoxTree(triangles, start, end, box);
  } else {
    const size_t mid = SplitAtMiddle(triangles, start, end, box);
    BuildSearchBoxTree(triangles, start, mid, nodes);
    BuildSearchBoxTree(triangles, mid, end, nodes);
  }
  nodes[index].skip = static_cast<std::uint32_t>(nodes.size());
}

inline bool BoxesOverlap(const Vector3d& a_lo, const Vector3d& a_hi, const Vector3d& b_lo, const Vector3d& b_hi) {
  // Closed, and without short-circuits: six comparisons are cheaper than mispredicted branches.
  return static_cast<bool>((a_lo.x() <= b_hi.x()) & (a_hi.x() >= b_lo.x()) & (a_lo.y() <= b_hi.y()) &
                           (a_hi.y() >= b_lo.y()) & (a_lo.z() <= b_hi.z()) & (a_hi.z() >= b_lo.z()));
}

// DoesIntersect for every triangle of the leaf-ordered list at once: entry i is 1 when an edge of
// triangle i meets another face's triangle whose box overlaps its own. Each pair of overlapping nodes
// is visited once (a node with itself, then two distinct nodes), so each pair of triangles is met once
// and tested in both directions, a direction being skipped once its triangle has a hit. The pairs
// wait on an explicit stack: no recursion.
inline std::vector<char> MarkEdgeHits(const std::vector<SearchBoxNode>& nodes,
                                      const std::vector<Processing::TaggedTriangle>& triangles) {
  std::vector<EdgeDirections> directions;
  directions.reserve(triangles.size());
  for (const Processing::TaggedTriangle& tri : triangles) directions.emplace_back(tri.second);
  std::vector<char> hit(triangles.size(), 0);

  const auto test_pair = [&](size_t x, const Vector3d& x_lo, const Vector3d& x_hi, size_t y) {
    const Processing::Triangle& tx = triangles[x].second;
    const Processing::Triangle& ty = triangles[y].second;
    if (triangles[x].first == triangles[y].first) return;
    const Vector3d y_lo = ty[0].cwiseMin(ty[1]).cwiseMin(ty[2]);
    const Vector3d y_hi = ty[0].cwiseMax(ty[1]).cwiseMax(ty[2]);
    if (!BoxesOverlap(x_lo, x_hi, y_lo, y_hi)) return;
    if (!hit[x] && directions[x].EdgeMeets(tx, ty)) hit[x] = 1;
    if (!hit[y] && directions[y].EdgeMeets(ty, tx)) hit[y] = 1;
  };
  // Every triangle of bucket a against every later one of bucket b (all of b when they differ).
  const auto test_buckets = [&](const SearchBoxNode& a, const SearchBoxNode& b) {
    for (size_t x = a.first; x < a.first + a.count; ++x) {
      const Processing::Triangle& tx = triangles[x].second;
      const Vector3d x_lo = tx[0].cwiseMin(tx[1]).cwiseMin(tx[2]);
      const Vector3d x_hi = tx[0].cwiseMax(tx[1]).cwiseMax(tx[2]);
      for (size_t y = (&a == &b ? x + 1 : b.first); y < b.first + b.count; ++y) test_pair(x, x_lo, x_hi, y);
    }
  };

  // (a, a) stands for the pairs inside node a, (a, b) for those between two disjoint nodes.
  std::vector<std::pair<size_t, size_t>> pending = {{0, 0}};
  while (!pending.empty()) {
    PollInterrupt();  // the search changes nothing, so it may stop anywhere
    const auto [a, b] = pending.back();
    pending.pop_back();
    const SearchBoxNode& node_a = nodes[a];
    const SearchBoxNode& node_b = nodes[b];
    if (a == b) {
      if (node_a.count > 0) {
        test_buckets(node_a, node_a);
      } else {
        const size_t left = a + 1;
        const size_t right = nodes[left].skip;
        pending.insert(pending.end(), {{left, right}, {right, right}, {left, left}});
      }
      continue;
    }
    if (!BoxesOverlap(node_a.lo, node_a.hi, node_b.lo, node_b.hi)) continue;
    if (node_a.count > 0 && node_b.count > 0) {
      test_buckets(node_a, node_b);
    } else if (node_a.count > 0 || (node_b.count == 0 && node_b.skip - b > node_a.skip - a)) {
      // Open the node with the larger subtree (the only inner one when the other is a bucket).
      const size_t left = b + 1;
      pending.insert(pending.end(), {{a, nodes[left].skip}, {a, left}});
    } else {
      const size_t left = a + 1;
      pending.insert(pending.end(), {{nodes[left].skip, b}, {left, b}});
    }
  }
  return hit;
}

}  // namespace detail

inline std::vector<F> Processing::FindSelfIntersections(Trimesh& mesh, double shrink_factor) {
  detail::RequireFinitePositions(mesh);
  std::vector<F> self_intersection_faces;
  if (mesh.NumFaces() == 0) return self_intersection_faces;

  // Slivers have no reliable plane for the predicates: they are neither reported nor tested against.
  std::vector<TaggedTriangle> triangles;
  triangles.reserve(mesh.NumFaces());
  for (F f : mesh.Faces()) {
    if (!(mesh.FArea(f) > 1e-10)) continue;
    const Vector3d centroid = mesh.FCentroid(f);
    Triangle corners;
    for (H i = 0; i < 3; ++i) {
      const Vector3d& position = mesh.VPosition(mesh.HStart(3 * f + i));
      corners[i] = (centroid - position) * shrink_factor + position;
    }
    triangles.emplace_back(f, corners);
  }
  if (triangles.empty()) return self_intersection_faces;

  // The tree of ConstructBVH and its leaf order, laid out flat and searched for all faces at once:
  // the answers are those of one DoesIntersect query per face, without a heap node per triangle.
  std::vector<detail::SearchBoxNode> nodes;
  nodes.reserve(triangles.size());
  detail::BuildSearchBoxTree(triangles, 0, triangles.size(), nodes);
  const std::vector<char> hit = detail::MarkEdgeHits(nodes, triangles);
  for (size_t i = 0; i < triangles.size(); ++i) {
    if (hit[i]) self_intersection_faces.push_back(triangles[i].first);
  }
  return self_intersection_faces;
}

inline void Processing::RemoveSelfIntersections(Trimesh& mesh) {
  const std::vector<F> rm_faces = FindSelfIntersections(mesh, 1e-8);
  mesh.RemoveFaces(rm_faces);
}

}  // namespace OB
