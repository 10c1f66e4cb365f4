#pragma once
// Polygons of the indexed formats split into triangles. A convex polygon becomes the fan from its
// first corner, as it always did; any other is split by ear clipping in its plane, so that a concave
// outline or a polygon with a hole bridged in (a keyhole: corners repeated along the bridge) gives
// triangles that cover it once, all facing the polygon's way. The decisions are exact: orientations of
// three projected corners are evaluated with a floating-point filter and, where that cannot tell,
// exactly as a sum of products.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "Core/detail/Exact.h"

namespace OB {

namespace detail::io {

// Fan triangulation from the first corner, appended to corners; triangles naming a vertex twice are
// skipped.
inline void AddFanTriangles(std::vector<V>& corners, const unsigned* indices, std::size_t n) {
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const unsigned a = indices[0], b = indices[i], c = indices[i + 1];
    if (a == b || b == c || a == c) continue;
    corners.push_back(a);
    corners.push_back(b);
    corners.push_back(c);
  }
}

struct Point2 {
  double u, v;
  bool operator==(const Point2&) const = default;
};

// The exact orientation of three points: positive when a, b, c turn counter-clockwise.
inline int Orientation(const Point2& a, const Point2& b, const Point2& c) {
  return Orient2d(a.u, a.v, b.u, b.v, c.u, c.v);
}

// Whether the rays from c through d and through e point the same way (d and e on one line with c).
inline bool SameDirection(const Point2& c, const Point2& d, const Point2& e) {
  auto sign = [](double x, double y) { return (x > y) - (x < y); };
  return sign(d.u, c.u) == sign(e.u, c.u) && sign(d.v, c.v) == sign(e.v, c.v);
}

// Splits polygons into triangles, reusing its buffers from one polygon to the next.
class PolygonSplitter {
public:
  // Appends the triangles of the polygon with the given file indices to corners (as file indices);
  // points holds every position the indices name. Returns false when the polygon is not convex and
  // could not be split in its plane (it crosses itself, or needs more work than kWorkPerCorner
  // allows): it then got the fan, as a convex one does.
  bool Add(std::vector<V>& corners, const unsigned* indices, std::size_t n, const std::vector<Vector3d>& points) {
    if (n <= 3 || (n == 4 && QuadFanIsClearlyProper(indices, points))) {
      AddFanTriangles(corners, indices, n);
      return true;
    }
    // Corners that repeat the one before them add nothing to the outline (the fan skips them too);
    // the first corner, the fan's apex, stays first.
    ring_.assign(indices, indices + 1);
    for (std::size_t k = 1; k < n; ++k)
      if (indices[k] != ring_.back()) ring_.push_back(indices[k]);
    while (ring_.size() > 1 && ring_.back() == ring_.front()) ring_.pop_back();
    const Plane plane = ring_.size() <= 3 ? Plane::kNone : Project(points);
    if (plane != Plane::kFound || KeepsFan()) {
      AddFanTriangles(corners, indices, n);
      // Without a normal the polygon either has no area at all (its fan is as good as any split) or
      // crosses itself so that its turns cancel (a bow tie).
      return plane != Plane::kNone || ring_.size() <= 3 || AllOnOneLine(points);
    }
    const std::size_t before = corners.size();
    if (ClipEars(corners)) return true;
    corners.resize(before);
    AddFanTriangles(corners, indices, n);
    return false;
  }

  // Every ear test walks the nodes that could block an ear; a polygon that needs more steps than this
  // many per corner is left as a fan, so that reading stays linear in the size of the file.
  static constexpr std::size_t kWorkPerCorner = 512;

private:
  enum class Plane { kFound, kNone, kNonFinite };

  // The common case of meshes made of quads, decided without projecting: the fan of a quad a b c d
  // is proper when both its triangles turn the way of the quad's normal, which is the cross product
  // of its diagonals. Taken only when both turns are farther from zero than any rounding of these few
  // products could carry them (and nothing overflowed or fell below the normal range); every other
  // quad goes the exact way.
  static bool QuadFanIsClearlyProper(const unsigned* indices, const std::vector<Vector3d>& points) {
    if (indices[0] == indices[1] || indices[0] == indices[2] || indices[0] == indices[3] || indices[1] == indices[2] ||
        indices[1] == indices[3] || indices[2] == indices[3])
      return false;
    const Vector3d &a = points[indices[0]], &b = points[indices[1]], &c = points[indices[2]], &d = points[indices[3]];
    const Vector3d ac = c - a;
    const Vector3d normal = ac.cross(d - b);
    const Vector3d first = (b - a).cross(ac), second = ac.cross(d - a);
    constexpr double kMargin = 1e-12, kSmallest = 1e-280, kLargest = 1e280;
    auto clearly_positive = [&](const Vector3d& turn) {
      const double scale = turn.norm() * normal.norm();
      return scale > kSmallest && scale < kLargest && turn.dot(normal) > kMargin * scale;
    };
    return clearly_positive(first) && clearly_positive(second);
  }

  // Whether all corners lie on one line, exactly: on one line in space when on one line in each of the
  // three coordinate planes.
  bool AllOnOneLine(const std::vector<Vector3d>& points) const {
    const Vector3d& a = points[ring_[0]];
    std::size_t j = 1;
    while (j < ring_.size() && points[ring_[j]] == a) ++j;
    if (j == ring_.size()) return true;
    const Vector3d& b = points[ring_[j]];
    for (std::size_t k = j + 1; k < ring_.size(); ++k) {
      const Vector3d& c = points[ring_[k]];
      for (int axis = 0; axis < 3; ++axis) {
        const int s = (axis + 1) % 3, t = (axis + 2) % 3;
        if (Orientation({a[s], a[t]}, {b[s], b[t]}, {c[s], c[t]}) != 0) return false;
      }
    }
    return true;
  }

  // The corners projected orthogonally onto the polygon's best-fit plane (the plane of its Newell
  // normal), in coordinates that turn counter-clockwise where the polygon turns about its normal.
  // Every decision after this is exact on these points, so the decisions agree with each other even
  // where rounding moved a corner. kNone when the polygon has no normal, kNonFinite when a corner is
  // not finite; either keeps its fan.
  Plane Project(const std::vector<Vector3d>& points) {
    const std::size_t m = ring_.size();
    // Relative to the first corner and scaled by a power of two, so that nothing overflows or
    // vanishes at any scale or distance from the origin.
    const Vector3d& origin = points[ring_[0]];
    double largest = 0;
    for (const unsigned index : ring_) {
      if (!points[index].allFinite()) return Plane::kNonFinite;
      largest = std::max(largest, (points[index] - origin).cwiseAbs().maxCoeff());
    }
    if (!std::isfinite(largest)) return Plane::kNonFinite;
    if (largest == 0) return Plane::kNone;
    const int exponent = std::ilogb(largest);
    local_.resize(m);
    for (std::size_t k = 0; k < m; ++k) {
      const Vector3d d = points[ring_[k]] - origin;
      local_[k] = Vector3d(std::ldexp(d.x(), -exponent), std::ldexp(d.y(), -exponent), std::ldexp(d.z(), -exponent));
    }
    Vector3d normal = Vector3d::Zero();
    for (std::size_t k = 0; k < m; ++k) {
      const Vector3d& a = local_[k];
      const Vector3d& b = local_[(k + 1) % m];
      normal += Vector3d((a.y() - b.y()) * (a.z() + b.z()), (a.z() - b.z()) * (a.x() + b.x()),
                         (a.x() - b.x()) * (a.y() + b.y()));
    }
    const double length = normal.norm();
    if (!(length > 0)) return Plane::kNone;
    normal /= length;
    // Any unit vector in the plane, then the one that completes a right-handed frame with the normal.
    const Vector3d e1 = (std::abs(normal.x()) > std::abs(normal.z()) ? Vector3d(-normal.y(), normal.x(), 0)
                                                                     : Vector3d(0, -normal.z(), normal.y()))
                            .normalized();
    const Vector3d e2 = normal.cross(e1);
    projected_.resize(m);
    for (std::size_t k = 0; k < m; ++k) projected_[k] = {local_[k].dot(e1), local_[k].dot(e2)};
    return Plane::kFound;
  }

  // Whether the fan from the first corner is kept: the polygon is convex, or the fan splits it
  // properly all the same.
  bool KeepsFan() {
    bool repeats = false;
    if (IsConvex(repeats)) return true;
    return !repeats && FanIsProper();
  }

  // Whether the fan from the first corner splits the polygon (no vertex named twice): every fan
  // triangle turns left, and together they go round the first corner less than once, seen from the
  // ray to the second corner (the polygon is star-shaped around its first corner).
  bool FanIsProper() const {
    const std::size_t m = ring_.size();
    const Point2& apex = projected_[0];
    bool past_half = false;
    for (std::size_t k = 1; k + 1 < m; ++k) {
      if (Orientation(apex, projected_[k], projected_[k + 1]) <= 0) return false;
      const int side = Orientation(apex, projected_[1], projected_[k + 1]);
      if (side < 0) {
        past_half = true;
      } else if (past_half || (side == 0 && SameDirection(apex, projected_[1], projected_[k + 1]))) {
        return false;
      }
    }
    return true;
  }

  // Convex: every turn of the outline (corners at one place taken once) is to the left or straight
  // on, the outline goes round once and names no vertex twice (repeats tells whether it does). A
  // polygon whose corners all lie on one line counts as convex too: its fan is as good as any split.
  bool IsConvex(bool& repeats) {
    outline_.clear();
    for (const Point2& point : projected_)
      if (outline_.empty() || !(point == outline_.back())) outline_.push_back(point);
    while (outline_.size() > 1 && outline_.front() == outline_.back()) outline_.pop_back();
    const std::size_t m = outline_.size();
    if (m < 3) return true;
    bool left = false, right = false, back = false;
    std::size_t upward = 0;  // edges whose direction passes from the lower to the upper half-plane
    auto upper = [](const Point2& from, const Point2& to) {
      return to.v > from.v || (to.v == from.v && to.u > from.u);
    };
    for (std::size_t k = 0; k < m; ++k) {
      const Point2& a = outline_[(k + m - 1) % m];
      const Point2& b = outline_[k];
      const Point2& c = outline_[(k + 1) % m];
      const int turn = Orientation(a, b, c);
      left = left || turn > 0;
      right = right || turn < 0;
      back = back || (turn == 0 && !StraightOn(a, b, c));
      upward += !upper(a, b) && upper(b, c);
    }
    if (!left && !right) return true;
    // A repeated vertex (a keyhole) makes the outline meet itself.
    sorted_.assign(ring_.begin(), ring_.end());
    std::sort(sorted_.begin(), sorted_.end());
    repeats = std::adjacent_find(sorted_.begin(), sorted_.end()) != sorted_.end();
    return !right && !back && upward == 1 && !repeats;
  }

  // a, b, c on one line with b between a and c (the outline goes straight on at b).
  static bool StraightOn(const Point2& a, const Point2& b, const Point2& c) {
    auto between = [](double x, double y, double z) { return (x <= y && y <= z) || (x >= y && y >= z); };
    return between(a.u, b.u, c.u) && between(a.v, b.v, c.v);
  }

  // Ear clipping over a ring of nodes. Only nodes that are not strictly convex, or share their place
  // with another node, can block an ear; they are the candidates every ear test walks.
  bool ClipEars(std::vector<V>& corners) {
    const std::size_t m = ring_.size();
    next_.resize(m);
    prev_.resize(m);
    for (std::size_t k = 0; k < m; ++k) {
      next_[k] = static_cast<unsigned>((k + 1) % m);
      prev_[k] = static_cast<unsigned>((k + m - 1) % m);
    }
    shared_.assign(m, 0);
    {
      order_.resize(m);
      for (std::size_t k = 0; k < m; ++k) order_[k] = static_cast<unsigned>(k);
      std::sort(order_.begin(), order_.end(), [this](unsigned a, unsigned b) {
        return projected_[a].u < projected_[b].u ||
               (projected_[a].u == projected_[b].u && projected_[a].v < projected_[b].v);
      });
      for (std::size_t k = 1; k < m; ++k)
        if (projected_[order_[k]] == projected_[order_[k - 1]]) shared_[order_[k]] = shared_[order_[k - 1]] = 1;
    }
    alive_.assign(m, 1);
    turn_.resize(m);
    for (unsigned k = 0; k < m; ++k) turn_[k] = static_cast<signed char>(Turn(k));
    auto gather_candidates = [&] {
      candidates_.clear();
      for (unsigned k = 0; k < m; ++k)
        if (alive_[k] && (shared_[k] || turn_[k] <= 0)) candidates_.push_back(k);
      BuildGrid();
    };
    gather_candidates();

    std::size_t work = 0;
    const std::size_t budget = kWorkPerCorner * m;
    // Cuts off corner i with its two neighbours; a triangle naming one vertex twice (across a bridge)
    // adds nothing, as in a fan.
    auto cut = [&](unsigned i) {
      const V a = ring_[prev_[i]], b = ring_[i], c = ring_[next_[i]];
      if (a != b && b != c && a != c) corners.insert(corners.end(), {a, b, c});
      alive_[i] = 0;
      next_[prev_[i]] = next_[i];
      prev_[next_[i]] = prev_[i];
      turn_[prev_[i]] = static_cast<signed char>(Turn(prev_[i]));
      turn_[next_[i]] = static_cast<signed char>(Turn(next_[i]));
    };
    unsigned current = 0;
    for (std::size_t remaining = m; remaining > 3; --remaining) {
      bool clipped = false;
      for (std::size_t tried = 0; tried < remaining && !clipped; ++tried) {
        if (++work > budget) return false;
        if (turn_[current] > 0 && IsEar(current, work)) {
          const unsigned p = prev_[current], q = next_[current];
          cut(current);
          // Cutting an ear narrows the corners beside it; should one stop being convex it may block.
          for (const unsigned k : {p, q})
            if (turn_[k] <= 0) lateCandidates_.push_back(k);
          // The corner before may have become an ear now: look there first.
          current = p;
          clipped = true;
        } else {
          current = next_[current];
        }
      }
      if (clipped) continue;
      // No proper ear: a corner where the outline runs straight on or doubles back has no area to
      // lose; cutting it off keeps every corner in the triangles.
      for (std::size_t tried = 0; tried < remaining && !clipped; ++tried) {
        if (++work > budget) return false;
        if (turn_[current] == 0) {
          const unsigned q = next_[current];
          cut(current);
          current = q;
          clipped = true;
        } else {
          current = next_[current];
        }
      }
      if (!clipped) return false;
      gather_candidates();
    }
    if (turn_[current] < 0) return false;
    cut(current);
    return true;
  }

  int Turn(unsigned i) const { return Orientation(projected_[prev_[i]], projected_[i], projected_[next_[i]]); }

  // The candidates sorted into a grid of cells over their bounding box, about one per cell, so that
  // an ear test looks only at those near its triangle. A cell is found by a monotone function of the
  // coordinates, so a point inside a box always lies in a cell of the box's range of cells.
  void BuildGrid() {
    lateCandidates_.clear();
    gridSize_ = 1;
    while (gridSize_ * gridSize_ < candidates_.size() && gridSize_ < 1024) gridSize_ *= 2;
    uMin_ = vMin_ = std::numeric_limits<double>::infinity();
    double u_max = -uMin_, v_max = -vMin_;
    for (const unsigned j : candidates_) {
      uMin_ = std::min(uMin_, projected_[j].u), u_max = std::max(u_max, projected_[j].u);
      vMin_ = std::min(vMin_, projected_[j].v), v_max = std::max(v_max, projected_[j].v);
    }
    uScale_ = u_max > uMin_ ? static_cast<double>(gridSize_) / (u_max - uMin_) : 0.0;
    vScale_ = v_max > vMin_ ? static_cast<double>(gridSize_) / (v_max - vMin_) : 0.0;
    if (!std::isfinite(uScale_)) uScale_ = 0.0;
    if (!std::isfinite(vScale_)) vScale_ = 0.0;
    cellStart_.assign(gridSize_ * gridSize_ + 1, 0);
    for (const unsigned j : candidates_) ++cellStart_[CellOf(projected_[j]) + 1];
    for (std::size_t c = 0; c < gridSize_ * gridSize_; ++c) cellStart_[c + 1] += cellStart_[c];
    cellItems_.resize(candidates_.size());
    fill_.assign(cellStart_.begin(), cellStart_.end() - 1);
    for (const unsigned j : candidates_) cellItems_[fill_[CellOf(projected_[j])]++] = j;
  }

  std::size_t Cell(double x, double low, double scale) const {
    const double cell = (x - low) * scale;
    if (!(cell > 0)) return 0;
    return std::min(static_cast<std::size_t>(std::min(cell, 1e9)), gridSize_ - 1);
  }
  std::size_t CellOf(const Point2& p) const {
    return Cell(p.u, uMin_, uScale_) * gridSize_ + Cell(p.v, vMin_, vScale_);
  }

  // Whether the convex corner i with its neighbours is a triangle of the polygon: no candidate lies
  // in it or on its border, and a candidate at one of its corners opens its own wedge elsewhere.
  bool IsEar(unsigned i, std::size_t& work) {
    const unsigned p = prev_[i], q = next_[i];
    const Point2 &a = projected_[p], &b = projected_[i], &c = projected_[q];
    const double u_low = std::min({a.u, b.u, c.u}), u_high = std::max({a.u, b.u, c.u});
    const double v_low = std::min({a.v, b.v, c.v}), v_high = std::max({a.v, b.v, c.v});
    auto blocks = [&](unsigned j) {
      // Candidates that are gone or became strictly convex cannot block any more.
      if (!alive_[j] || j == p || j == i || j == q || (!shared_[j] && turn_[j] > 0)) return false;
      const Point2& d = projected_[j];
      if (d.u < u_low || d.u > u_high || d.v < v_low || d.v > v_high) return false;
      if (d == a || d == b || d == c) {
        const Point2 &from = d == a ? b : d == b ? c : a, &to = d == a ? c : d == b ? a : b;
        return WedgesOverlap(d, from, to, projected_[next_[j]], projected_[prev_[j]]);
      }
      return Orientation(a, b, d) >= 0 && Orientation(b, c, d) >= 0 && Orientation(c, a, d) >= 0;
    };
    for (const unsigned j : lateCandidates_) {
      ++work;
      if (blocks(j)) return false;
    }
    const std::size_t u_first = Cell(u_low, uMin_, uScale_), u_last = Cell(u_high, uMin_, uScale_);
    const std::size_t v_first = Cell(v_low, vMin_, vScale_), v_last = Cell(v_high, vMin_, vScale_);
    for (std::size_t cu = u_first; cu <= u_last; ++cu)
      for (std::size_t cv = v_first; cv <= v_last; ++cv) {
        const std::size_t cell = cu * gridSize_ + cv;
        ++work;
        for (std::size_t k = cellStart_[cell]; k < cellStart_[cell + 1]; ++k) {
          ++work;
          if (blocks(cellItems_[k])) return false;
        }
      }
    return true;
  }

  // Whether the inside of the convex wedge at apex turning counter-clockwise from the ray through
  // from to the ray through to overlaps the inside of the polygon's wedge at a node of the same place
  // (counter-clockwise from its next corner to its previous one). Two open arcs of directions overlap
  // exactly when they start together or one starts inside the other.
  static bool WedgesOverlap(const Point2& apex, const Point2& from, const Point2& to, const Point2& w_from,
                            const Point2& w_to) {
    if (w_from == apex || w_to == apex) return true;  // no direction to judge by: refuse the ear
    auto in_convex = [&](const Point2& d) { return Orientation(apex, from, d) > 0 && Orientation(apex, d, to) > 0; };
    auto in_wedge = [&](const Point2& d) {
      const int opening = Orientation(apex, w_from, w_to);
      if (opening > 0) return Orientation(apex, w_from, d) > 0 && Orientation(apex, d, w_to) > 0;
      if (opening < 0) return !(Orientation(apex, w_to, d) >= 0 && Orientation(apex, d, w_from) >= 0);
      if (SameDirection(apex, w_from, w_to)) return true;  // a needle or a spike: cannot tell, refuse
      return Orientation(apex, w_from, d) > 0;             // a straight angle: the half-plane on the left
    };
    const bool same_start = Orientation(apex, from, w_from) == 0 && SameDirection(apex, from, w_from);
    return same_start || in_wedge(from) || in_convex(w_from);
  }

  std::vector<unsigned> ring_, sorted_, next_, prev_, order_, candidates_, lateCandidates_, cellItems_;
  std::vector<std::size_t> cellStart_, fill_;
  std::size_t gridSize_ = 1;
  double uMin_ = 0, vMin_ = 0, uScale_ = 0, vScale_ = 0;
  std::vector<Point2> projected_, outline_;
  std::vector<Vector3d> local_;
  std::vector<char> shared_, alive_;
  std::vector<signed char> turn_;  // the turn at every node with its current neighbours
};

}  // namespace detail::io

}  // namespace OB
