#pragma once
// Binary tree of axis-aligned boxes over tagged triangles, split at the median of the first corners
// along the box's longest axis, and the query that asks whether a triangle's edges cross any other
// triangle held in the tree.

#include <algorithm>
#include <memory>

namespace OB {

namespace detail {

inline void ExtendByCorners(AlignedBox3d& box, const std::vector<Processing::TaggedTriangle>& triangles, size_t start,
                            size_t end) {
  for (size_t i = start; i < end; ++i) {
    for (const Vector3d& corner : triangles[i].second) box.extend(corner);
  }
}

// The split rule of the box tree, shared by every builder: order triangles[start, end) (at least two)
// by the first corner along the longest extent of their box (ties to the lower axis) and return the
// middle, the left part getting the smaller half of an odd count.
inline size_t SplitAtMiddle(std::vector<Processing::TaggedTriangle>& triangles, size_t start, size_t end,
                            const AlignedBox3d& box) {
  const Vector3d extents = box.max() - box.min();
  int axis = 0;
  if (extents.y() > extents.x()) axis = 1;
  if (extents.z() > extents[axis]) axis = 2;

  // Each part orders its own range again, so only which triangles fall left of the middle matters:
  // a selection makes the same split as a full sort, in linear time per level.
  const size_t mid = start + (end - start) / 2;
  const auto first = triangles.begin();
  std::nth_element(first + static_cast<std::ptrdiff_t>(start), first + static_cast<std::ptrdiff_t>(mid),
                   first + static_cast<std::ptrdiff_t>(end),
                   [axis](const Processing::TaggedTriangle& a, const Processing::TaggedTriangle& b) {
                     return kNanLastLess(a.second[0][axis], b.second[0][axis]);
                   });
  return mid;
}

// DoesIntersect below a node once the query triangle's box is known; recursion as deep as the tree.
inline bool DoesIntersectBelow(const Processing::BVHNode* node, const Processing::TaggedTriangle& tri,
                               const EdgeDirections& directions, const Vector3d& tri_min, const Vector3d& tri_max) {
  if (node == nullptr) return false;
  const AlignedBox3d& box = node->bbox_;
  // Closed overlap: boxes that only touch still overlap. NaN bounds fail every comparison.
  for (int k = 0; k < 3; ++k) {
    if (!(box.min()[k] <= tri_max[k] && box.max()[k] >= tri_min[k])) return false;
  }
  if (node->triangle_ && node->triangle_->first != tri.first &&
      directions.EdgeMeets(tri.second, node->triangle_->second)) {
    return true;
  }
  return DoesIntersectBelow(node->left_.get(), tri, directions, tri_min, tri_max) ||
         DoesIntersectBelow(node->right_.get(), tri, directions, tri_min, tri_max);
}

}  // namespace detail

inline Processing::BVHNode* Processing::ConstructBVH(std::vector<TaggedTriangle>& triangles, size_t start, size_t end,
                                                     int depth) {
  auto node = std::make_unique<BVHNode>();
  detail::ExtendByCorners(node->bbox_, triangles, start, end);
  if (end - start == 1) {
    node->triangle_ = triangles[start];
    return node.release();
  }
  const size_t mid = detail::SplitAtMiddle(triangles, start, end, node->bbox_);
  node->left_.reset(ConstructBVH(triangles, start, mid, depth + 1));
  node->right_.reset(ConstructBVH(triangles, mid, end, depth + 1));
  return node.release();
}

inline bool Processing::DoesIntersect(BVHNode* node, const TaggedTriangle& tri) {
  const Triangle& corners = tri.second;
  const Vector3d tri_min = corners[0].cwiseMin(corners[1]).cwiseMin(corners[2]);
  const Vector3d tri_max = corners[0].cwiseMax(corners[1]).cwiseMax(corners[2]);
  return detail::DoesIntersectBelow(node, tri, detail::EdgeDirections(corners), tri_min, tri_max);
}

}  // namespace OB
