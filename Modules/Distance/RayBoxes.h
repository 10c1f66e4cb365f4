#pragma once
// The layout rays walk: a hierarchy of axis-aligned boxes, eight children to a node, over the triangles
// of a closest-point tree. Boxes bound far more tightly than the tree's spheres along a ray, and all
// children of a node are tested at once.

#include <array>
#include <cstdint>
#include <vector>

namespace OB::detail {

// Children per node: a walk waits on memory once per level, and eight children make the levels half
// as many as two, and a third fewer than four.
inline constexpr int kRayWidth = 8;

// The children's boxes in single precision, rounded outward (and padded) so that every triangle lies
// strictly inside its box. A child is a node (code >= 0, its index) or a run of at most
// kRayLeafMax triangles (code < 0, see RayLeafCode). An unused child has an empty box (low above
// high), which no ray enters. Four cache lines each.
struct alignas(64) RayBoxNode {
  // bounds[kRayWidth axis + k] is the low end of child k's box along axis, bounds[3 kRayWidth +
  // kRayWidth axis + k] the high end.
  std::array<float, 6 * kRayWidth> bounds;
  std::array<std::int32_t, kRayWidth> child;
};

// One triangle in the order of the box leaves: its corners as indices into the tree's positions (which
// the tree numbers by first use in its own leaf order, so the corners of nearby triangles lie close
// together) and its place in the tree's leaf order, which names its face.
struct RayBoxTriangle {
  std::array<int, 3> corners;
  int leaf;
};

// Four consecutive triangles of the box leaf order: in single precision, corner k's coordinate along
// axis for triangle j in corners[k][axis][j] (zero past the last triangle), which lets a ray reject
// most triangles four at a time before the exact test in doubles; and, for that test, the records of
// the four (corner k of triangle j in corner_ids[k][j], its place in the tree's leaf order in
// leaf[j]), beside the floats so that a triangle that passes costs no further wait on memory. 52
// bytes per triangle.
struct alignas(16) RayTrianglePack {
  std::array<std::array<std::array<float, 4>, 3>, 3> corners;
  std::array<std::array<int, 4>, 3> corner_ids;
  std::array<int, 4> leaf;
};

inline constexpr int kRayLeafMax = 8;

inline constexpr std::int32_t RayLeafCode(int begin, int count) { return -1 - (begin * kRayLeafMax + count - 1); }
inline constexpr int RayLeafBegin(std::int32_t code) { return (-1 - code) / kRayLeafMax; }
inline constexpr int RayLeafCount(std::int32_t code) { return (-1 - code) % kRayLeafMax + 1; }

struct RayBoxes {
  std::vector<RayBoxNode> nodes;       // nodes[0] is the root
  std::vector<RayTrianglePack> packs;  // triangles [4 i, 4 i + 4) in packs[i]
  int count = 0;                       // of triangles

  RayBoxTriangle Triangle(int i) const {
    const RayTrianglePack& pack = packs[static_cast<std::size_t>(i / 4)];
    const int j = i % 4;
    return {{pack.corner_ids[0][j], pack.corner_ids[1][j], pack.corner_ids[2][j]}, pack.leaf[j]};
  }
};

}  // namespace OB::detail
