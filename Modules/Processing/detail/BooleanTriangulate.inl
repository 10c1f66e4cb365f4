#pragma once
// One cut face split into triangles in its own plane: the points on its edges split the border, the
// points inside split the triangles holding them, and the cut segments are made edges by flipping the
// edges that cross them. Every decision is an exact orientation of projected coordinates.

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace OB::detail::boolean {

class FaceSplitter {
public:
  FaceSplitter(const Soup& soup, std::uint32_t f) : soup_(soup), face_(f), pr_(ProjectionOf(soup, f)) {
    const auto& c = soup.faces[f];
    triangles_.push_back({c[0], c[1], c[2]});
    for (int k = 0; k < 3; ++k) sides_[c[k]] |= (1u << k) | (1u << ((k + 2) % 3));
    // The border, edge by edge: each point splits the piece of the edge it lies in.
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t from = c[k], to = c[(k + 1) % 3];
      const auto it = soup.edge_points.find(EdgeKey(from, to));
      if (it == soup.edge_points.end()) continue;
      std::vector<std::uint32_t> on = it->second;
      SortAlong(soup, from, to, on);
      on.erase(std::unique(on.begin(), on.end()), on.end());
      std::uint32_t previous = from;
      for (const std::uint32_t x : on) {
        if (x == from || x == to) continue;
        sides_[x] |= 1u << k;
        SplitEdge(previous, to, x);
        border_.insert(EdgeKey(previous, x));
        previous = x;
      }
      border_.insert(EdgeKey(previous, to));
    }
  }

  void AddInside(std::uint32_t x) {
    if (std::find(vertices_.begin(), vertices_.end(), x) != vertices_.end()) return;
    // The triangle holding x, or the edge x lies on.
    int best = -1, best_zero = -1, best_score = -4;
    for (std::size_t t = 0; t < triangles_.size(); ++t) {
      const auto& tri = triangles_[t];
      int score = 0, zero = -1;
      for (int k = 0; k < 3; ++k) {
        const int s = Orient(tri[k], tri[(k + 1) % 3], x);
        score += s;
        if (s == 0) zero = k;
      }
      if (score > best_score) best_score = score, best = static_cast<int>(t), best_zero = zero;
      if (score == 3) break;
    }
    const std::array<std::uint32_t, 3> tri = triangles_[best];
    if (best_score == 3 || best_zero < 0) {
      // Strictly inside (or, after rounding, nearest to inside): three triangles.
      triangles_[best] = {tri[0], tri[1], x};
      triangles_.push_back({tri[1], tri[2], x});
      triangles_.push_back({tri[2], tri[0], x});
    } else {
      SplitEdge(tri[best_zero], tri[(best_zero + 1) % 3], x);
    }
    vertices_.push_back(x);
  }

  // Makes p q an edge, through the points lying on it; returns false when flipping could not.
  bool AddSegment(std::uint32_t p, std::uint32_t q) {
    if (p == q) return true;
    // A point strictly between p and q on their line splits the segment.
    const int k = AxisBetween(soup_, p, q);
    const int direction = CompareAlong(soup_, k, q, p);
    std::uint32_t nearest = p;
    for (const auto& tri : triangles_) {
      for (const std::uint32_t r : tri) {
        if (r == p || r == q || r == nearest) continue;
        if (direction * CompareAlong(soup_, k, r, p) <= 0 || direction * CompareAlong(soup_, k, r, q) >= 0) continue;
        if (nearest != p && direction * CompareAlong(soup_, k, r, nearest) >= 0) continue;
        if (Orient(p, q, r) == 0) nearest = r;
      }
    }
    if (nearest != p) return AddSegment(p, nearest) && AddSegment(nearest, q);
    for (int round = 0; round < 64 + 4 * static_cast<int>(triangles_.size()); ++round) {
      if (HasEdge(p, q)) {
        fixed_.insert(EdgeKey(p, q));
        return true;
      }
      bool flipped = false;
      for (std::size_t t = 0; t < triangles_.size(); ++t) {
        for (int j = 0; j < 3; ++j) {
          const std::uint32_t u = triangles_[t][j], w = triangles_[t][(j + 1) % 3];
          if (u > w) continue;  // each edge once, from the triangle that runs it upwards
          if (Crosses(p, q, u, w) && Flip(u, w)) flipped = true;
        }
      }
      if (!flipped) return false;
    }
    return false;
  }

  // Flips free edges towards the Delaunay triangulation of the face, so that the pieces are no thinner
  // than the points and cut lines make them. Each flip is checked exactly; which flips to make is
  // read from rounded positions and only shapes the pieces.
  void Improve() {
    for (int round = 0; round < 16; ++round) {
      bool flipped = false;
      for (std::size_t t = 0; t < triangles_.size(); ++t) {
        for (int k = 0; k < 3; ++k) {
          const std::uint32_t u = triangles_[t][k], w = triangles_[t][(k + 1) % 3];
          if (u > w || fixed_.count(EdgeKey(u, w)) || border_.count(EdgeKey(u, w))) continue;
          int j = 0;
          const int other = Find(w, u, j);
          if (other < 0) continue;
          const std::uint32_t c = triangles_[t][(k + 2) % 3], d = triangles_[other][(j + 2) % 3];
          if (InCircle(u, w, c, d) > 0 && Flip(u, w)) flipped = true;
        }
      }
      if (!flipped) break;
    }
  }

  const std::vector<std::array<std::uint32_t, 3>>& Triangles() const { return triangles_; }
  const std::unordered_set<std::uint64_t>& Fixed() const { return fixed_; }

private:
  // Orientation of three points of the face: zero for points that lie on one line by construction
  // (on one side of the face, or all on one plane crossing it), exact on the coordinates otherwise.
  int Orient(std::uint32_t a, std::uint32_t b, std::uint32_t c) const {
    if ((Side(a) & Side(b) & Side(c)) != 0 || OnOneCrossingPlane(a, b, c)) return 0;
    return OrientPoints(soup_, pr_, a, b, c);
  }
  unsigned Side(std::uint32_t x) const {
    const auto it = sides_.find(x);
    return it == sides_.end() ? 0u : it->second;
  }
  bool OnOneCrossingPlane(std::uint32_t a, std::uint32_t b, std::uint32_t c) const {
    const std::uint32_t points[3] = {a, b, c};
    const std::uint32_t* made = nullptr;
    for (const std::uint32_t& x : points)
      if (x >= soup_.input_vertices) made = &x;
    if (made == nullptr) return false;  // input positions: the exact test is the truth
    for (const std::uint32_t p : soup_.supports[*made - soup_.input_vertices]) {
      if (InOwnPlane(p)) continue;
      bool all = true;
      for (const std::uint32_t x : points) all = all && OnPlane(x, p);
      if (all) return true;
    }
    return false;
  }
  bool OnPlane(std::uint32_t x, std::uint32_t p) const {
    if (x >= soup_.input_vertices) {
      const auto& on = soup_.supports[x - soup_.input_vertices];
      return std::binary_search(on.begin(), on.end(), p);
    }
    const auto& c = soup_.faces[p];
    return Orient3d(soup_.P(c[0]), soup_.P(c[1]), soup_.P(c[2]), soup_.P(x)) == 0;
  }
  bool InOwnPlane(std::uint32_t p) const {
    if (p == soup_.plane[face_]) return true;
    const auto [it, fresh] = ownPlane_.try_emplace(p, false);
    if (fresh) {
      const auto& c = soup_.faces[face_];
      bool all = true;
      for (const std::uint32_t v : soup_.faces[p])
        all = all && Orient3d(soup_.P(c[0]), soup_.P(c[1]), soup_.P(c[2]), soup_.P(v)) == 0;
      it->second = all;
    }
    return it->second;
  }
  bool Crosses(std::uint32_t p, std::uint32_t q, std::uint32_t u, std::uint32_t w) const {
    if (u == p || u == q || w == p || w == q) return false;
    return Orient(p, q, u) * Orient(p, q, w) < 0 && Orient(u, w, p) * Orient(u, w, q) < 0;
  }
  // How far d lies inside the circle through a, b, c (counter-clockwise), on rounded positions; a
  // relative margin keeps nearly cocircular points from flipping back and forth.
  double InCircle(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) const {
    auto at = [&](std::uint32_t x) {
      const double* p = soup_.P(x);
      const double* o = soup_.P(d);
      return std::array<double, 2>{p[pr_.u] - o[pr_.u], p[pr_.v] - o[pr_.v]};
    };
    const auto pa = at(a), pb = at(b), pc = at(c);
    const double la = pa[0] * pa[0] + pa[1] * pa[1], lb = pb[0] * pb[0] + pb[1] * pb[1];
    const double lc = pc[0] * pc[0] + pc[1] * pc[1];
    const double det = la * (pb[0] * pc[1] - pb[1] * pc[0]) - lb * (pa[0] * pc[1] - pa[1] * pc[0]) +
                       lc * (pa[0] * pb[1] - pa[1] * pb[0]);
    const double scale = std::max({la, lb, lc});
    return pr_.sign * det - 1e-10 * scale * scale;
  }
  int Find(std::uint32_t u, std::uint32_t w, int& corner) const {
    for (std::size_t t = 0; t < triangles_.size(); ++t)
      for (int k = 0; k < 3; ++k)
        if (triangles_[t][k] == u && triangles_[t][(k + 1) % 3] == w) {
          corner = k;
          return static_cast<int>(t);
        }
    return -1;
  }
  bool HasEdge(std::uint32_t u, std::uint32_t w) const {
    int corner = 0;
    return Find(u, w, corner) >= 0 || Find(w, u, corner) >= 0;
  }
  // Splits the edge u w at x in the triangles on both sides.
  void SplitEdge(std::uint32_t u, std::uint32_t w, std::uint32_t x) {
    for (const auto& [from, to] : {std::pair{u, w}, std::pair{w, u}}) {
      int k = 0;
      const int t = Find(from, to, k);
      if (t < 0) continue;
      const std::uint32_t apex = triangles_[t][(k + 2) % 3];
      triangles_[t] = {from, x, apex};
      triangles_.push_back({x, to, apex});
    }
    if (fixed_.erase(EdgeKey(u, w)) > 0) fixed_.insert(EdgeKey(u, x)), fixed_.insert(EdgeKey(x, w));
  }
  // Replaces edge u w by the other diagonal of its two triangles when that is a proper flip.
  bool Flip(std::uint32_t u, std::uint32_t w) {
    if (fixed_.count(EdgeKey(u, w)) || border_.count(EdgeKey(u, w))) return false;
    int k1 = 0, k2 = 0;
    const int t1 = Find(u, w, k1), t2 = Find(w, u, k2);
    if (t1 < 0 || t2 < 0) return false;
    const std::uint32_t c = triangles_[t1][(k1 + 2) % 3], d = triangles_[t2][(k2 + 2) % 3];
    if (Orient(c, u, d) <= 0 || Orient(d, w, c) <= 0) return false;
    triangles_[t1] = {c, u, d};
    triangles_[t2] = {d, w, c};
    return true;
  }

  const Soup& soup_;
  std::uint32_t face_;
  Projection pr_;
  std::unordered_map<std::uint32_t, unsigned> sides_;  // bit k: on the side from corner k to k + 1
  mutable std::unordered_map<std::uint32_t, bool> ownPlane_;
  std::vector<std::array<std::uint32_t, 3>> triangles_;
  std::vector<std::uint32_t> vertices_;
  std::unordered_set<std::uint64_t> border_, fixed_;
};

}  // namespace OB::detail::boolean
