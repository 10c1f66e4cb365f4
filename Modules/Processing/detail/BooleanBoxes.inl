#pragma once
// A flat box tree over some faces of a boolean's soup: the faces sorted along a Morton curve of their
// box centres, a few to a leaf, the nodes in depth-first order with the index of the node after each
// subtree, so that a walk needs neither a stack nor pointers. Built and walked on one thread, so the
// order in which faces are reported is always the same.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace OB::detail::boolean {

class FaceBoxes {
public:
  FaceBoxes(const std::vector<Vector3d>& points, const std::vector<std::array<std::uint32_t, 3>>& faces,
            std::vector<std::uint32_t> chosen) {
    const std::size_t n = chosen.size();
    if (n == 0) return;
    AlignedBox3d bounds;
    for (const std::uint32_t f : chosen)
      for (const std::uint32_t v : faces[f]) bounds.extend(points[v]);
    // Morton codes of the box centres, ten bits an axis.
    const Vector3d origin = bounds.min();
    const Vector3d extent = bounds.max() - origin;
    const double scale = 1023.0 / std::max({extent.x(), extent.y(), extent.z(), 1e-300});
    auto spread = [](std::uint32_t x) {
      x &= 0x3ff;
      x = (x | (x << 16)) & 0x30000ff;
      x = (x | (x << 8)) & 0x300f00f;
      x = (x | (x << 4)) & 0x30c30c3;
      x = (x | (x << 2)) & 0x9249249;
      return x;
    };
    auto box_of = [&](std::uint32_t f, Vector3d& lo, Vector3d& hi) {
      const auto& c = faces[f];
      lo = points[c[0]].cwiseMin(points[c[1]]).cwiseMin(points[c[2]]);
      hi = points[c[0]].cwiseMax(points[c[1]]).cwiseMax(points[c[2]]);
    };
    std::vector<std::pair<std::uint32_t, std::uint32_t>> keyed(n);  // code, index into chosen
    for (std::size_t i = 0; i < n; ++i) {
      Vector3d lo, hi;
      box_of(chosen[i], lo, hi);
      std::uint32_t code = 0;
      for (int k = 0; k < 3; ++k) {
        const double q = (0.5 * (lo[k] + hi[k]) - origin[k]) * scale;
        code |= spread(q > 0 ? static_cast<std::uint32_t>(std::min(q, 1023.0)) : 0u) << k;
      }
      keyed[i] = {code, static_cast<std::uint32_t>(i)};
    }
    std::sort(keyed.begin(), keyed.end());
    face_.resize(n);
    lo_.resize(n);
    hi_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      face_[i] = chosen[keyed[i].second];
      Vector3d lo, hi;
      box_of(face_[i], lo, hi);
      for (int k = 0; k < 3; ++k) lo_[i][k] = Down(lo[k]), hi_[i][k] = Up(hi[k]);
    }
    nodes_.reserve(2 * (n / kBucket + 1));
    const auto build = [&](auto&& self, std::size_t start, std::size_t end) -> void {
      const std::size_t index = nodes_.size();
      nodes_.push_back({});
      if (end - start <= kBucket) {
        Box node_lo = lo_[start], node_hi = hi_[start];
        for (std::size_t i = start + 1; i < end; ++i) {
          node_lo = node_lo.cwiseMin(lo_[i]);
          node_hi = node_hi.cwiseMax(hi_[i]);
        }
        nodes_[index].lo = node_lo;
        nodes_[index].hi = node_hi;
        nodes_[index].first = static_cast<std::uint32_t>(start);
        nodes_[index].count = static_cast<std::uint32_t>(end - start);
      } else {
        const std::size_t mid = start + (end - start) / 2;
        self(self, start, mid);
        const std::size_t right = nodes_.size();
        self(self, mid, end);
        nodes_[index].lo = nodes_[index + 1].lo.cwiseMin(nodes_[right].lo);
        nodes_[index].hi = nodes_[index + 1].hi.cwiseMax(nodes_[right].hi);
      }
      nodes_[index].skip = static_cast<std::uint32_t>(nodes_.size());
    };
    build(build, 0, n);
  }

  // Corners of boxes, in floats rounded outward: each box holds its faces, and takes half the memory.
  using Box = Eigen::Vector3f;

  // Calls visit(face) for every face whose box meets the closed box [lo, hi] (as the query asks:
  // `meets(node_lo, node_hi)` tells whether a box may hold a face of interest).
  template <class Meets, class Visit>
  void ForEach(Meets&& meets, Visit&& visit) const {
    for (std::size_t i = 0; i < nodes_.size();) {
      const Node& node = nodes_[i];
      if (!meets(node.lo, node.hi)) {
        i = node.skip;
        continue;
      }
      for (std::uint32_t k = node.first; k < node.first + node.count; ++k)
        if (meets(lo_[k], hi_[k])) visit(face_[k]);
      ++i;
    }
  }

  template <class Visit>
  void ForEachMeetingBox(const Vector3d& lo, const Vector3d& hi, Visit&& visit) const {
    ForEach(
        [&](const Box& node_lo, const Box& node_hi) {
          return node_lo.x() <= hi.x() && node_hi.x() >= lo.x() && node_lo.y() <= hi.y() && node_hi.y() >= lo.y() &&
                 node_lo.z() <= hi.z() && node_hi.z() >= lo.z();
        },
        visit);
  }

  // Calls visit(i, j) for every face i of this tree and j of other whose boxes meet (closed), as
  // positions in the two trees' leaf orders (Face() names them), in the order of a walk over pairs of
  // nodes that always takes the same steps.
  template <class Visit>
  void ForEachMeetingPair(const FaceBoxes& other, Visit&& visit) const {
    if (nodes_.empty() || other.nodes_.empty()) return;
    auto meets = [](const Box& lo1, const Box& hi1, const Box& lo2, const Box& hi2) {
      return lo1.x() <= hi2.x() && hi1.x() >= lo2.x() && lo1.y() <= hi2.y() && hi1.y() >= lo2.y() &&
             lo1.z() <= hi2.z() && hi1.z() >= lo2.z();
    };
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pending{{0, 0}};
    while (!pending.empty()) {
      const auto [i, j] = pending.back();
      pending.pop_back();
      const Node& a = nodes_[i];
      const Node& b = other.nodes_[j];
      if (!meets(a.lo, a.hi, b.lo, b.hi)) continue;
      if (a.count > 0 && b.count > 0) {
        for (std::uint32_t x = a.first; x < a.first + a.count; ++x)
          for (std::uint32_t y = b.first; y < b.first + b.count; ++y)
            if (meets(lo_[x], hi_[x], other.lo_[y], other.hi_[y])) visit(x, y);
        continue;
      }
      // Open the node that is not a leaf, or the larger of two inner nodes; its children are the next
      // node and the one after its first child's subtree.
      const bool open_a = b.count > 0 || (a.count == 0 && (a.hi - a.lo).sum() >= (b.hi - b.lo).sum());
      if (open_a) {
        pending.emplace_back(nodes_[i + 1].skip, j);
        pending.emplace_back(i + 1, j);
      } else {
        pending.emplace_back(i, other.nodes_[j + 1].skip);
        pending.emplace_back(i, j + 1);
      }
    }
  }

  // Calls visit(face, face) once for every unordered pair of faces of this tree whose boxes meet
  // (closed), in the order of a walk that always takes the same steps.
  template <class Visit>
  void ForEachMeetingPairWithin(Visit&& visit) const {
    if (nodes_.empty()) return;
    auto meets = [](const Box& lo1, const Box& hi1, const Box& lo2, const Box& hi2) {
      return lo1.x() <= hi2.x() && hi1.x() >= lo2.x() && lo1.y() <= hi2.y() && hi1.y() >= lo2.y() &&
             lo1.z() <= hi2.z() && hi1.z() >= lo2.z();
    };
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pending{{0, 0}};
    while (!pending.empty()) {
      const auto [i, j] = pending.back();
      pending.pop_back();
      const Node& a = nodes_[i];
      const Node& b = nodes_[j];
      if (i == j) {
        if (a.count > 0) {
          for (std::uint32_t x = a.first; x < a.first + a.count; ++x)
            for (std::uint32_t y = x + 1; y < a.first + a.count; ++y)
              if (meets(lo_[x], hi_[x], lo_[y], hi_[y])) visit(face_[x], face_[y]);
        } else {
          const std::uint32_t left = i + 1, right = nodes_[i + 1].skip;
          pending.emplace_back(left, right);
          pending.emplace_back(right, right);
          pending.emplace_back(left, left);
        }
        continue;
      }
      if (!meets(a.lo, a.hi, b.lo, b.hi)) continue;
      if (a.count > 0 && b.count > 0) {
        for (std::uint32_t x = a.first; x < a.first + a.count; ++x)
          for (std::uint32_t y = b.first; y < b.first + b.count; ++y)
            if (meets(lo_[x], hi_[x], lo_[y], hi_[y])) visit(face_[x], face_[y]);
        continue;
      }
      const bool open_a = b.count > 0 || (a.count == 0 && (a.hi - a.lo).sum() >= (b.hi - b.lo).sum());
      if (open_a) {
        pending.emplace_back(nodes_[i + 1].skip, j);
        pending.emplace_back(i + 1, j);
      } else {
        pending.emplace_back(i, nodes_[j + 1].skip);
        pending.emplace_back(i, j + 1);
      }
    }
  }

  std::uint32_t Face(std::uint32_t position) const { return face_[position]; }

private:
  static float Down(double x) {
    if (x > std::numeric_limits<float>::max()) return std::numeric_limits<float>::max();
    if (x < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    const float f = static_cast<float>(x);
    return f > x ? std::nextafter(f, -std::numeric_limits<float>::infinity()) : f;
  }
  static float Up(double x) { return -Down(-x); }

  static constexpr std::size_t kBucket = 4;
  struct Node {
    Box lo = Box::Zero(), hi = Box::Zero();
    std::uint32_t first = 0, count = 0, skip = 0;
  };
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> face_;
  std::vector<Box> lo_, hi_;
};

}  // namespace OB::detail::boolean
