#pragma once
// Building the box hierarchy rays walk: binary splits chosen by the surface-area heuristic over binned
// triangle centres, then folded into nodes of four children.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace OB {

namespace detail {

// Bins per axis of the split search, and the depth past which ranges are split at their median (which
// bounds the depth, and so the walk's stack, whatever the triangles).
inline constexpr int kRayBins = 16;
inline constexpr int kRaySahDepth = 60;
// A walk stack holds at most kRayWidth - 1 entries per level.
inline constexpr int kRayStackSize = (kRayWidth - 1) * (kRaySahDepth + 40) + kRayWidth;
// Cost of visiting a binary node against testing one triangle, in the split heuristic: a node costs a
// dependent load and a branch the processor guesses poorly, so larger leaves (and a build half as long)
// walked faster here than the usual 1.
inline constexpr double kRayNodeCost = 3.0;

// An axis-aligned box as plain numbers, grown by the build's inner loops.
struct RayExtent {
  std::array<double, 3> lo = {kInfinity, kInfinity, kInfinity};
  std::array<double, 3> hi = {-kInfinity, -kInfinity, -kInfinity};
  static constexpr double kInfinity = std::numeric_limits<double>::infinity();

  void Grow(const RayExtent& other) {
    for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], other.lo[a]), hi[a] = std::max(hi[a], other.hi[a]);
  }
  void Grow(const std::array<double, 3>& point) {
    for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], point[a]), hi[a] = std::max(hi[a], point[a]);
  }
  // Half the surface area, 0 for an empty box.
  double HalfArea() const {
    const double x = std::max(hi[0] - lo[0], 0.0), y = std::max(hi[1] - lo[1], 0.0), z = std::max(hi[2] - lo[2], 0.0);
    return x * y + y * z + z * x;
  }
};

// x as a float no larger (lower = true) or no smaller than it.
inline float RoundedOutward(double x, bool lower) {
  float f = static_cast<float>(x);
  if (lower && static_cast<double>(f) > x) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
  if (!lower && static_cast<double>(f) < x) f = std::nextafter(f, std::numeric_limits<float>::infinity());
  return f;
}

// The same, found without branches: stepping a float by at least one unit in the last place on the far
// side. May land a unit further than needed, which only widens a bound.
inline float WidenedOutward(double x, bool lower) {
  const float f = static_cast<float>(x);
  const float step = std::abs(f) * 0x1p-23f + std::numeric_limits<float>::min();
  return lower ? f - step : f + step;
}

// Ranges at least this long split their two halves between threads.
inline constexpr int kRayParallelRange = 1 << 15;

inline RayBoxes BuildRayBoxes(const std::vector<std::array<int, 3>>& triangles, const std::vector<Vector3d>& vertices,
                              double largest_coordinate, int threads) {
  const int n = static_cast<int>(triangles.size());
  if (static_cast<std::int64_t>(n) * kRayLeafMax >= std::numeric_limits<std::int32_t>::max()) {
    throw std::length_error("Too many triangles for the ray hierarchy.");
  }
  struct Item {
    RayExtent box;
    std::array<double, 3> centre;  // twice the centre: only the order matters
  };
  std::vector<Item> items(static_cast<std::size_t>(n));
  ParallelFor(static_cast<std::size_t>(n), std::size_t{1} << 14, threads, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      Item& item = items[i];
      for (const int corner : triangles[i]) {
        const Vector3d& p = vertices[static_cast<std::size_t>(corner)];
        item.box.Grow(std::array<double, 3>{p.x(), p.y(), p.z()});
      }
      for (int a = 0; a < 3; ++a) item.centre[a] = item.box.lo[a] + item.box.hi[a];
    }
  });
  std::vector<int> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);

  // Binary hierarchy first, each subtree in depth-first order (a node, its left subtree, its right
  // subtree): a node over order[begin, begin + count), a leaf when left < 0.
  struct BinaryNode {
    RayExtent box;
    double area;
    int left, right, begin, count;
  };
  using Nodes = std::vector<BinaryNode>;

  // Appends the subtree over order[begin, end) to out; returns its root's index there.
  // Bounds of the triangles and of their centres over a range, when known from the parent's bins.
  struct RangeBounds {
    RayExtent box, centres;
    bool known = false;
  };
  auto build = [&](auto& self, Nodes& out, int begin, int end, int depth, int workers, RangeBounds known) -> int {
    if (!known.known) {
      for (int i = begin; i < end; ++i) {
        const Item& item = items[static_cast<std::size_t>(order[i])];
        known.box.Grow(item.box);
        known.centres.Grow(item.centre);
      }
    }
    const RayExtent& bounds = known.box;
    const RayExtent& centre_bounds = known.centres;
    const int count = end - begin;
    const int node = static_cast<int>(out.size());
    out.push_back({bounds, bounds.HalfArea(), -1, -1, begin, count});
    if (count == 1) return node;

    // The split plane of least estimated cost among the bin borders of every axis.
    struct Bin {
      RayExtent box, centres;
      int count = 0;
    };
    std::array<double, 3> scale{};
    for (int a = 0; a < 3; ++a) {
      const double extent = centre_bounds.hi[a] - centre_bounds.lo[a];
      scale[a] = extent > 0.0 ? kRayBins / extent : 0.0;
    }
    auto bin_of = [&](int triangle, int axis) {
      const double scaled =
          (items[static_cast<std::size_t>(triangle)].centre[axis] - centre_bounds.lo[axis]) * scale[axis];
      return std::clamp(static_cast<int>(scaled), 0, kRayBins - 1);
    };
    double best_cost = std::numeric_limits<double>::infinity();
    int best_axis = -1, best_border = 0;
    std::array<Bin, kRayBins> bins;
    if (depth < kRaySahDepth) {
      // Along the axis of widest spread of the centres only: a third of the work for splits that ray
      // walks found as good.
      int widest = 0;
      for (int a = 1; a < 3; ++a) {
        if (centre_bounds.hi[a] - centre_bounds.lo[a] > centre_bounds.hi[widest] - centre_bounds.lo[widest]) widest = a;
      }
      for (int i = begin; i < end; ++i) {
        Bin& bin = bins[bin_of(order[i], widest)];
        const Item& item = items[static_cast<std::size_t>(order[i])];
        bin.box.Grow(item.box);
        bin.centres.Grow(item.centre);
        ++bin.count;
      }
      for (int a = widest; a == widest; ++a) {
        if (scale[a] == 0.0) continue;
        std::array<double, kRayBins> right_cost{};
        RayExtent right;
        int right_count = 0;
        for (int b = kRayBins - 1; b > 0; --b) {
          right.Grow(bins[b].box);
          right_count += bins[b].count;
          right_cost[b] = right.HalfArea() * right_count;
        }
        RayExtent left;
        int left_count = 0;
        for (int b = 1; b < kRayBins; ++b) {
          left.Grow(bins[b - 1].box);
          left_count += bins[b - 1].count;
          if (left_count == 0 || left_count == count) continue;
          const double cost = left.HalfArea() * left_count + right_cost[b];
          if (cost < best_cost) best_cost = cost, best_axis = a, best_border = b;
        }
      }
    }
    const double area = out[node].area;
    const double split_cost = kRayNodeCost + (area > 0.0 ? best_cost / area : 0.0);
    if (count <= kRayLeafMax && (best_axis < 0 || count <= split_cost)) return node;

    int mid;
    RangeBounds left_bounds, right_bounds;
    if (best_axis >= 0) {
      mid = static_cast<int>(std::partition(order.begin() + begin, order.begin() + end,
                                            [&](int triangle) { return bin_of(triangle, best_axis) < best_border; }) -
                             order.begin());
      for (int b = 0; b < kRayBins; ++b) {
        RangeBounds& side = b < best_border ? left_bounds : right_bounds;
        side.box.Grow(bins[b].box);
        side.centres.Grow(bins[b].centres);
      }
      left_bounds.known = right_bounds.known = true;
    } else {
      // Too deep, or every centre in one place: halve the range along the widest spread.
      int axis = 0;
      for (int a = 1; a < 3; ++a) {
        if (centre_bounds.hi[a] - centre_bounds.lo[a] > centre_bounds.hi[axis] - centre_bounds.lo[axis]) axis = a;
      }
      mid = (begin + end) / 2;
      auto key = [&](int triangle) { return items[static_cast<std::size_t>(triangle)].centre[axis]; };
      std::nth_element(order.begin() + begin, order.begin() + mid, order.begin() + end,
                       [&](int a, int b) { return key(a) < key(b) || (key(a) == key(b) && a < b); });
    }
    // The right subtree goes into a list of its own (built on another thread for a long range) and is
    // appended after the left one: the same layout either way.
    const bool parallel = workers > 1 && count >= kRayParallelRange;
    Nodes right_nodes;
    int left_child = -1, right_child = -1;
    ParallelInvoke(
        parallel,
        [&] { right_child = self(self, right_nodes, mid, end, depth + 1, parallel ? workers / 2 : 1, right_bounds); },
        [&] {
          left_child = self(self, out, begin, mid, depth + 1, parallel ? workers - workers / 2 : 1, left_bounds);
        });
    const int offset = static_cast<int>(out.size());
    for (BinaryNode& moved : right_nodes) {
      if (moved.left >= 0) moved.left += offset, moved.right += offset;
      out.push_back(moved);
    }
    out[node].left = left_child;
    out[node].right = right_child + offset;
    return node;
  };
  Nodes binary;
  binary.reserve(static_cast<std::size_t>(n));
  build(build, binary, 0, n, 0, threads, RangeBounds{});

  RayBoxes result;
  result.count = n;
  result.packs.resize((static_cast<std::size_t>(n) + 3) / 4);
  ParallelFor(static_cast<std::size_t>(n), std::size_t{1} << 14, threads, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      const std::array<int, 3>& corners = triangles[static_cast<std::size_t>(order[i])];
      RayTrianglePack& pack = result.packs[i / 4];
      pack.leaf[i % 4] = order[i];
      for (int k = 0; k < 3; ++k) {
        pack.corner_ids[k][i % 4] = corners[k];
        const Vector3d& p = vertices[static_cast<std::size_t>(corners[k])];
        for (int axis = 0; axis < 3; ++axis) pack.corners[k][axis][i % 4] = static_cast<float>(p[axis]);
      }
    }
  });

  // Padding far beyond the rounding of the walk and of the sheared corners, so that no triangle a ray
  // touches lies outside the boxes it tests.
  const double pad = largest_coordinate * 0x1p-30;
  // Folds binary nodes into nodes of up to kRayWidth children, opening the largest inner child first.
  auto fold = [&](auto& self, int b) -> std::int32_t {
    std::array<int, kRayWidth> kids{};
    int m = 0;
    if (binary[b].left < 0) {
      kids[m++] = b;  // a root that is a leaf: one child
    } else {
      kids[m++] = binary[b].left;
      kids[m++] = binary[b].right;
    }
    while (m < kRayWidth) {
      int widest = -1;
      for (int k = 0; k < m; ++k) {
        if (binary[kids[k]].left >= 0 && (widest < 0 || binary[kids[k]].area > binary[kids[widest]].area)) widest = k;
      }
      if (widest < 0) break;
      const BinaryNode& opened = binary[kids[widest]];
      kids[widest] = opened.left;
      kids[m++] = opened.right;
    }
    const std::size_t index = result.nodes.size();
    result.nodes.emplace_back();
    RayBoxNode& node = result.nodes.back();
    for (int k = 0; k < kRayWidth; ++k) {
      for (int axis = 0; axis < 3; ++axis) {
        float& lo = node.bounds[kRayWidth * axis + k];
        float& hi = node.bounds[3 * kRayWidth + kRayWidth * axis + k];
        if (k < m) {
          lo = RoundedOutward(binary[kids[k]].box.lo[axis] - pad, true);
          hi = RoundedOutward(binary[kids[k]].box.hi[axis] + pad, false);
        } else {
          lo = std::numeric_limits<float>::infinity();
          hi = -std::numeric_limits<float>::infinity();
        }
      }
      node.child[k] = 0;
    }
    for (int k = 0; k < m; ++k) {
      const BinaryNode& kid = binary[kids[k]];
      const std::int32_t code = kid.left < 0 ? RayLeafCode(kid.begin, kid.count) : self(self, kids[k]);
      result.nodes[index].child[k] = code;
    }
    return static_cast<std::int32_t>(index);
  };
  result.nodes.reserve(binary.size() / (kRayWidth - 1) + 1);
  fold(fold, 0);
  result.nodes.shrink_to_fit();
  return result;
}

}  // namespace detail

inline const detail::RayBoxes& Distance::Tree::Boxes() const {
  if (!rayCache_->built.load(std::memory_order_acquire)) {
    std::call_once(rayCache_->once, [this] {
      rayCache_->boxes = detail::BuildRayBoxes(leafTriangles_, leafVertices_, largestCoordinate_,
                                               static_cast<int>(detail::ResolveThreadCount(detail::DefaultThreads())));
      rayCache_->built.store(true, std::memory_order_release);
    });
  }
  return rayCache_->boxes;
}

}  // namespace OB
