#pragma once
// Faces that cut through other faces of the same mesh, found on copies shrunk toward their centroids
// so that neighbours sharing only an edge or a corner do not count; and their removal in one pass.

#include <cstdint>
#include <utility>
#include <vector>

namespace OB {

namespace detail {

// The box tree of the search, flattened in depth-first order: a node's left child follows it, and
// `skip` is the first node past its subtree, so a query walks it front to back without a stack.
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

// DoesIntersect over the search tree: whether an edge of tri meets a triangle of another face whose
// box overlaps tri's (closed overlap); stops at the first such triangle.
inline bool EdgeMeetsAnotherTriangle(const std::vector<SearchBoxNode>& nodes,
                                     const std::vector<Processing::TaggedTriangle>& triangles,
                                     const Processing::TaggedTriangle& tri) {
  const Processing::Triangle& corners = tri.second;
  const Vector3d lo = corners[0].cwiseMin(corners[1]).cwiseMin(corners[2]);
  const Vector3d hi = corners[0].cwiseMax(corners[1]).cwiseMax(corners[2]);
  const auto overlaps = [&lo, &hi](const Vector3d& other_lo, const Vector3d& other_hi) {
    // Non-short-circuit: six comparisons are cheaper than the mispredicted branches between them.
    return static_cast<bool>((other_lo.x() <= hi.x()) & (other_hi.x() >= lo.x()) & (other_lo.y() <= hi.y()) &
                             (other_hi.y() >= lo.y()) & (other_lo.z() <= hi.z()) & (other_hi.z() >= lo.z()));
  };
  const TriangleProbe probe(corners);

  size_t i = 0;
  while (i < nodes.size()) {
    const SearchBoxNode& node = nodes[i];
    if (!overlaps(node.lo, node.hi)) {
      i = node.skip;
      continue;
    }
    if (node.count == 0) {
      ++i;
      continue;
    }
    for (size_t j = node.first; j < node.first + node.count; ++j) {
      const Processing::TaggedTriangle& other = triangles[j];
      if (other.first == tri.first) continue;
      const Processing::Triangle& c = other.second;
      if (!overlaps(c[0].cwiseMin(c[1]).cwiseMin(c[2]), c[0].cwiseMax(c[1]).cwiseMax(c[2]))) continue;
      if (probe.MeetsTriangle(c)) return true;
    }
    i = node.skip;
  }
  return false;
}

}  // namespace detail

inline std::vector<F> Processing::FindSelfIntersections(Trimesh& mesh, double shrink_factor) {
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

  // The same tree and leaf order as ConstructBVH, laid out flat for the queries: one query per face,
  // as DoesIntersect would answer it, without a heap node per triangle.
  std::vector<detail::SearchBoxNode> nodes;
  nodes.reserve(triangles.size());
  detail::BuildSearchBoxTree(triangles, 0, triangles.size(), nodes);
  for (const TaggedTriangle& tri : triangles) {
    if (detail::EdgeMeetsAnotherTriangle(nodes, triangles, tri)) self_intersection_faces.push_back(tri.first);
  }
  return self_intersection_faces;
}

inline void Processing::RemoveSelfIntersections(Trimesh& mesh) {
  const std::vector<F> rm_faces = FindSelfIntersections(mesh, 1e-8);
  mesh.RemoveFaces(rm_faces);
}

}  // namespace OB
