#pragma once
// A flat triangle list for simplification by passes of edge collapses: corners in one array, the
// faces around each vertex in one compact list rebuilt at the start of every pass, face planes and
// vertex quadrics beside them. Within a pass the lists are not re-linked: a collapse kills the faces on
// its edge in place and renames the gone vertex in its other faces, and the survivor is not touched
// again before the next pass, so every list a later collapse of the same pass reads is still complete.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <string>
#include <optional>
#include <utility>
#include <vector>

#include "Core/detail/DisjointSets.h"
#include "Core/detail/MemoryHints.h"
#include "Modules/Processing/detail/CollapseCarry.inl"
#include "Modules/Processing/detail/QuadricCollapse.inl"

namespace OB::detail {

class CollapsePassMesh {
public:
  // Upper triangle of a symmetric 4x4 quadric: (00 01 02 03 11 12 13 22 23 33).
  using Quadric = std::array<double, 10>;

  explicit CollapsePassMesh(const Trimesh& mesh)
      : position_(mesh.Positions().begin(), mesh.Positions().end()),
        corner_(mesh.HalfedgeStarts().begin(), mesh.HalfedgeStarts().end()),
        piece_(mesh.NumFaces()),
        origin_(mesh.NumFaces()),
        liveFaces_(mesh.NumFaces()) {
    DisjointSets pieces(mesh.NumVertices());
    for (F f = 0; f < mesh.NumFaces(); ++f) {
      pieces.Unite(corner_[3 * f], corner_[3 * f + 1]);
      pieces.Unite(corner_[3 * f], corner_[3 * f + 2]);
    }
    // Pieces are numbered by a vertex of theirs, so the counts are per vertex id.
    pieceFaces_.assign(mesh.NumVertices(), 0);
    for (F f = 0; f < mesh.NumFaces(); ++f) {
      piece_[f] = static_cast<std::uint32_t>(pieces.Find(corner_[3 * f]));
      ++pieceFaces_[piece_[f]];
    }
    vertexAlive_.assign(mesh.NumVertices(), 1);
    std::iota(origin_.begin(), origin_.end(), F{0});
    for (const Vector3d& p : position_) {
      inputLow_ = inputLow_.cwiseMin(p);
      inputHigh_ = inputHigh_.cwiseMax(p);
    }
  }

  // Makes the collapses carry the attributes of mesh, the mesh this one was copied from.
  void Carry(Trimesh& mesh) {
    values_.emplace(mesh);
    if (values_->HasCorners()) seam_.assign(NumVertices(), 0);
  }
  bool Carries() const { return values_.has_value(); }
  // See CarriedValues::Weigh; needs Carry first.
  void Weigh(const std::map<std::string, double>& weights, double unit_cost) { values_->Weigh(weights, unit_cost); }
  bool Weighs() const { return values_ && (values_->WeighsVertices() || values_->WeighsCorners()); }
  // What the weighted attributes add to the cost of collapsing v1-v2 to target: each end's values
  // move by its share of the difference along the edge, t and 1 - t of it, and a corner difference
  // is the mean over the faces on the edge.
  double AttributeCost(V v1, V v2, const Vector3d& target) const {
    const Vector3d edge = position_[v2] - position_[v1];
    const double length2 = SquaredNorm(edge);
    double t = length2 > 0 ? (target - position_[v1]).dot(edge) / length2 : 0.5;
    t = std::isfinite(t) ? std::clamp(t, 0.0, 1.0) : 0.5;
    double difference = values_->VertexDifference(v1, v2);
    if (values_->WeighsCorners()) {
      double corners = 0;
      int faces = 0;
      ForCorners(v1, [&](std::uint32_t c) {
        if (Next(c) == v2) corners += values_->CornerDifference(Original(c), Original(NextCorner(c)));
        if (Prev(c) == v2) corners += values_->CornerDifference(Original(c), Original(PrevCorner(c)));
        faces += Next(c) == v2 || Prev(c) == v2;
      });
      if (faces > 0) difference += corners / faces;
    }
    return (t * t + (1 - t) * (1 - t)) * difference;
  }
  // Whether the corners at v disagree in some corner attribute: a texture seam or split normals run
  // through v.
  bool Seam(V v) const { return !seam_.empty() && seam_[v] != 0; }
  // Whether the corners at v hold more than two different values: three charts meet there.
  bool Junction(V v) const {
    std::uint32_t first = kInvalidId, second = kInvalidId;
    bool third = false;
    ForCorners(v, [&](std::uint32_t c) {
      if (third) return;
      if (first == kInvalidId || values_->SameCorner(Original(first), Original(c))) {
        if (first == kInvalidId) first = c;
      } else if (second == kInvalidId || values_->SameCorner(Original(second), Original(c))) {
        if (second == kInvalidId) second = c;
      } else {
        third = true;
      }
    });
    return third;
  }
  // Whether the edge v1-v2 is itself a seam: the faces on its two sides disagree at one of its ends.
  bool SeamEdge(V v1, V v2) const {
    bool seam = false;
    ForCorners(v1, [&](std::uint32_t c) {
      if (seam || Next(c) != v2) return;
      ForCorners(v2, [&](std::uint32_t k) {
        if (Next(k) == v1 && (!values_->SameCorner(Original(c), Original(NextCorner(k))) ||
                              !values_->SameCorner(Original(NextCorner(c)), Original(k))))
          seam = true;
      });
    });
    return seam;
  }

  std::size_t NumFaces() const { return liveFaces_; }
  V NumVertices() const { return static_cast<V>(position_.size()); }
  const Vector3d& Position(V v) const { return position_[v]; }
  bool Alive(V v) const { return vertexAlive_[v] != 0; }

  // Drops the faces killed in the last pass, lists the faces around every vertex again, and measures
  // the vertices a collapse of the last pass touched (all of them the first time).
  void StartPass() {
    const bool first = plane_.empty();
    std::size_t kept = 0;
    const std::size_t num_faces = corner_.size() / 3;
    if (first) {
      plane_.resize(num_faces);
      for (F f = 0; f < num_faces; ++f) Measure(f);
    }
    for (std::size_t f = 0; f < num_faces; ++f) {
      if (corner_[3 * f] == kInvalidId) continue;
      if (kept != f) {
        std::copy_n(&corner_[3 * f], 3, &corner_[3 * kept]);
        piece_[kept] = piece_[f];
        origin_[kept] = origin_[f];
        plane_[kept] = plane_[f];
      }
      ++kept;
    }
    corner_.resize(3 * kept);
    piece_.resize(kept);
    origin_.resize(kept);
    plane_.resize(kept);

    const V num_vertices = NumVertices();
    first_.assign(num_vertices + 1, 0);
    for (const V v : corner_) ++first_[v + 1];
    for (V v = 0; v < num_vertices; ++v) first_[v + 1] += first_[v];
    incident_.resize(corner_.size());
    fill_.assign(first_.begin(), first_.end() - 1);
    for (std::size_t c = 0; c < corner_.size(); ++c) incident_[fill_[corner_[c]]++] = static_cast<std::uint32_t>(c);

    if (first) {
      quadric_.resize(num_vertices);
      boundary_.resize(num_vertices);
      mark_.assign(num_vertices, kDirty | kChanged);
    }
    for (V v = 0; v < num_vertices; ++v) {
      mark_[v] &= static_cast<std::uint8_t>(~kLocked);
      if ((mark_[v] & kDirty) != 0 && first_[v] != first_[v + 1]) Refresh(v);
    }
  }

  // Starts loading what judging a collapse at v reads first: its flags, position, quadric and the
  // start of its face list (far ahead), then the list itself (once the start is in).
  void PrefetchFar(V v) const {
    PrefetchKept(&mark_[v]);
    PrefetchKept(&first_[v]);
    PrefetchKept(&position_[v]);
    PrefetchKept(&quadric_[v]);
  }
  void PrefetchNear(V v) const {
    if (first_[v] == first_[v + 1]) return;
    const std::uint32_t* list = &incident_[first_[v]];
    PrefetchKept(list);
    PrefetchKept(&corner_[*list]);
  }

  // Forgets which vertices the last pass changed, once the new pass has priced their edges.
  void ClearChanged() {
    for (std::uint8_t& mark : mark_) mark &= static_cast<std::uint8_t>(~kChanged);
  }

  bool Locked(V v) const { return (mark_[v] & kLocked) != 0; }
  // Whether a collapse of this pass (or of the last, until ClearChanged) changed a face around v.
  bool Changed(V v) const { return (mark_[v] & kChanged) != 0; }

  // Measures the vertex again if a face around it changed since it was last measured.
  void RefreshIfDirty(V v) {
    if ((mark_[v] & kDirty) != 0) Refresh(v);
  }

  bool Boundary(V v) const { return boundary_[v] != 0; }
  const Quadric& VertexQuadric(V v) const { return quadric_[v]; }

  // Calls visit(corner) for every live corner at v.
  template <class Visit>
  void ForCorners(V v, Visit&& visit) const {
    for (std::uint32_t i = first_[v]; i < first_[v + 1]; ++i) {
      const std::uint32_t c = incident_[i];
      if (corner_[c - c % 3] != kInvalidId) visit(c);
    }
  }
  // Whether the halfedge of corner c (from its vertex v to the next corner) is the only one on its
  // edge: no face at v runs the edge the other way.
  bool Unpaired(V v, std::uint32_t c) const {
    const V w = Next(c);
    bool paired = false;
    ForCorners(v, [&](std::uint32_t k) { paired = paired || Prev(k) == w; });
    return !paired;
  }
  // Whether the halfedge ending at corner c (from the previous corner to its vertex v) is the only
  // one on its edge.
  bool UnpairedInto(V v, std::uint32_t c) const {
    const V u = Prev(c);
    bool paired = false;
    ForCorners(v, [&](std::uint32_t k) { paired = paired || Next(k) == u; });
    return !paired;
  }
  V Next(std::uint32_t c) const { return corner_[NextCorner(c)]; }
  V Prev(std::uint32_t c) const { return corner_[PrevCorner(c)]; }
  static std::uint32_t NextCorner(std::uint32_t c) { return c % 3 == 2 ? c - 2 : c + 1; }
  static std::uint32_t PrevCorner(std::uint32_t c) { return c % 3 == 0 ? c + 2 : c - 1; }
  // The halfedge of the original mesh that corner c was copied from.
  H Original(std::uint32_t c) const { return 3 * origin_[c / 3] + c % 3; }

  // The link condition of the edge v1-v2, and no two faces folded onto the same three vertices.
  bool TopologyAllows(V v1, V v2) {
    opposite_.clear();
    ForCorners(v1, [&](std::uint32_t c) {
      if (Next(c) == v2) opposite_.push_back(Prev(c));
      if (Prev(c) == v2) opposite_.push_back(Next(c));
    });
    Neighbours(v1, neighbours1_);
    Neighbours(v2, neighbours2_);
    const auto is_opposite = [this](V v) {
      return std::find(opposite_.begin(), opposite_.end(), v) != opposite_.end();
    };
    auto it1 = neighbours1_.begin();
    auto it2 = neighbours2_.begin();
    while (it1 != neighbours1_.end() && it2 != neighbours2_.end()) {
      if (*it1 < *it2) {
        ++it1;
      } else if (*it2 < *it1) {
        ++it2;
      } else {
        if (*it1 != v1 && *it1 != v2 && !is_opposite(*it1)) return false;
        ++it1;
        ++it2;
      }
    }
    bool doubled = false;
    ForCorners(v2, [&](std::uint32_t c) {
      const V a = Next(c), b = Prev(c);
      if (doubled || a == v1 || b == v1 || !is_opposite(a) || !is_opposite(b)) return;
      ForCorners(v1, [&](std::uint32_t k) {
        const V x = Next(k), y = Prev(k);
        if ((x == a && y == b) || (x == b && y == a)) doubled = true;
      });
    });
    return !doubled;
  }

  // Whether the collapse of v1-v2 leaves at least one face in its piece.
  bool LeavesAFace(V v1, V v2) const {
    std::size_t on_edge = 0;
    F face = kInvalidId;
    ForCorners(v1, [&](std::uint32_t c) {
      if (Next(c) == v2 || Prev(c) == v2) {
        ++on_edge;
        face = c / 3;
      }
    });
    return face == kInvalidId || on_edge < pieceFaces_[piece_[face]];
  }

  // Whether every surviving triangle around v keeps facing its way and a hundredth of its area once v
  // moves to target; the faces that also hold `other` disappear and are not judged.
  bool FacesKeepFacing(V v, V other, const Vector3d& target) const {
    bool keeps = true;
    ForCorners(v, [&](std::uint32_t c) {
      if (!keeps) return;
      const F f = c / 3;
      std::array<Vector3d, 3> p;
      for (int k = 0; k < 3; ++k) {
        const V corner = corner_[3 * f + k];
        if (corner == other) return;
        p[k] = corner == v ? target : position_[corner];
      }
      const Vector3d n = (p[1] - p[0]).cross(p[2] - p[0]);
      const FacePlane& plane = plane_[f];
      if (Vector3d(plane.plane[0], plane.plane[1], plane.plane[2]).dot(n) <= 0.0 ||
          std::sqrt(SquaredNorm(n)) < 0.01 * plane.area)
        keeps = false;
    });
    return keeps;
  }

  // Collapses the edge keep-gone into keep, moved to target. Both ends are locked for the rest of the
  // pass; every vertex of a face that changed is marked to be measured again before its next use.
  void Collapse(V keep, V gone, const Vector3d& target) {
    if (values_) {
      // Where the collapse point falls along the edge, measured on the edge's line.
      const Vector3d edge = position_[gone] - position_[keep];
      const double length2 = SquaredNorm(edge);
      const double t = length2 > 0 ? (target - position_[keep]).dot(edge) / length2 : 0.5;
      values_->StartCollapse(keep, gone, std::isfinite(t) ? std::clamp(t, 0.0, 1.0) : 0.5);
      ForCorners(gone, [&](std::uint32_t c) {
        if (Next(c) == keep) values_->JoinCorners(Original(NextCorner(c)), Original(c));
        if (Prev(c) == keep) values_->JoinCorners(Original(PrevCorner(c)), Original(c));
      });
    }
    ForCorners(gone, [&](std::uint32_t c) {
      const F f = c / 3;
      if (Next(c) == keep || Prev(c) == keep) {
        --pieceFaces_[piece_[f]];
        --liveFaces_;
        corner_[3 * f] = kInvalidId;
      } else {
        corner_[c] = keep;
      }
    });
    position_[keep] = target;
    vertexAlive_[gone] = 0;
    if (values_ && values_->HasCorners()) {
      const auto follow = [&](std::uint32_t c) {
        if (corner_[c] == keep) values_->FollowCorner(Original(c));
      };
      ForCorners(keep, follow);
      ForCorners(gone, follow);
    }
    mark_[keep] |= kLocked;
    mark_[gone] |= kLocked;
    const auto remeasure = [&](std::uint32_t c) {
      const F f = c / 3;
      Measure(f);
      for (int k = 0; k < 3; ++k) mark_[corner_[3 * f + k]] |= kDirty | kChanged;
    };
    ForCorners(keep, remeasure);
    ForCorners(gone, remeasure);
  }

  // The surviving faces as corner lists, vertex ids unchanged.
  std::vector<V> TakeCorners() {
    StartPassFacesOnly();
    return std::move(corner_);
  }
  std::vector<Vector3d> TakePositions() { return std::move(position_); }
  // The original face of every surviving face, after TakeCorners.
  std::vector<F> TakeOrigins() { return std::move(origin_); }

  // The quadric's value at p: p'Ap + 2b'p + c over the upper triangle.
  static double Evaluate(const Quadric& q, const Vector3d& p) {
    const double x = p.x(), y = p.y(), z = p.z();
    return x * (q[0] * x + 2.0 * (q[1] * y + q[2] * z + q[3])) + y * (q[4] * y + 2.0 * (q[5] * z + q[6])) +
           z * (q[7] * z + 2.0 * q[8]) + q[9];
  }

  // Of the edge's midpoint and two ends, the one of least cost under q (the midpoint on ties).
  static std::pair<double, Vector3d> CheapestOnEdge(const Quadric& q, const Vector3d& p1, const Vector3d& p2) {
    std::pair<double, Vector3d> best{0.0, (p1 + p2) * 0.5};
    best.first = Evaluate(q, best.second);
    for (const Vector3d* p : {&p1, &p2}) {
      const double cost = Evaluate(q, *p);
      if (cost < best.first || std::isnan(best.first)) best = {cost, *p};
    }
    return best;
  }

  // The point of least cost under q on the segment p1-p2: the quadric restricted to the segment is a
  // parabola in the parameter, so its vertex (when it falls inside) is tried beside the ends and the midpoint.
  static std::pair<double, Vector3d> CheapestOnSegment(const Quadric& q, const Vector3d& p1, const Vector3d& p2) {
    std::pair<double, Vector3d> best = CheapestOnEdge(q, p1, p2);
    const Vector3d mid = (p1 + p2) * 0.5;
    const double f0 = Evaluate(q, p1), fm = Evaluate(q, mid), f1 = Evaluate(q, p2);
    // f(t) = a t^2 + b t + f0 through f(0), f(1/2), f(1).
    const double a = 2.0 * (f1 + f0) - 4.0 * fm, b = f1 - f0 - a;
    if (!(a > 0.0)) return best;
    const double t = -b / (2.0 * a);
    if (!(t > 0.0 && t < 1.0)) return best;
    const Vector3d p = p1 + t * (p2 - p1);
    const double cost = Evaluate(q, p);
    if (cost < best.first) best = {cost, p};
    return best;
  }

  // The minimiser of q when its 3x3 part is well conditioned: every pivot of a symmetric elimination
  // that takes the largest diagonal entry first is at least kRelativePivot times that entry (below
  // that a valley of near-minimisers lets the exact one drift far from the edge). For the positive
  // semi-definite part of a quadric the pivots are the largest diagonal entry d, the larger of the two
  // 2x2 minors through it over d, and the determinant over that minor, so the cofactors that solve the
  // system also decide the test.
  static std::optional<Vector3d> Minimiser(const Quadric& q) {
    const double a = q[0], b = q[1], c = q[2], d = q[4], e = q[5], f = q[7];
    const double c00 = d * f - e * e, c01 = c * e - b * f, c02 = b * e - c * d;
    const double c11 = a * f - c * c, c12 = b * c - a * e, c22 = a * d - b * b;
    const double det = a * c00 + b * c01 + c * c02;
    // The first pivot and the larger minor through it (the minor leaving out k is c_kk).
    double pivot = a, minor = std::max(c11, c22);
    if (d > pivot) {
      pivot = d;
      minor = std::max(c00, c22);
    }
    if (f > pivot) {
      pivot = f;
      minor = std::max(c00, c11);
    }
    const double tolerance = kRelativePivot * pivot;
    if (!(pivot > 0.0) || !(minor > tolerance * pivot) || !(det > tolerance * minor)) return std::nullopt;
    const double r0 = -q[3], r1 = -q[6], r2 = -q[8];
    return Vector3d(c00 * r0 + c01 * r1 + c02 * r2, c01 * r0 + c11 * r1 + c12 * r2, c02 * r0 + c12 * r1 + c22 * r2) /
           det;
  }

  // Cost and target of collapsing the edge v1-v2 under the summed quadric q. A border end stays where
  // it is and an edge along the border goes to the cheapest of its ends and midpoint; otherwise the
  // minimiser of q when there is a well-defined one near the edge (a minimiser farther from the
  // midpoint than three edge lengths comes from planes that nearly agree, a folded double sheet), else
  // the cheapest point of the edge. The minimiser is pulled into the input's box: every other target
  // lies on an edge, so no vertex ever leaves it, while a bulge a little past the ends' neighbours
  // keeps its best point.
  std::pair<double, Vector3d> Price(const Quadric& q, V v1, V v2, bool boundary1, bool boundary2) const {
    const Vector3d& p1 = position_[v1];
    const Vector3d& p2 = position_[v2];
    if (boundary1 && boundary2) return CheapestOnEdge(q, p1, p2);
    if (boundary1) return {Evaluate(q, p1), p1};
    if (boundary2) return {Evaluate(q, p2), p2};
    if (const auto x = Minimiser(q)) {
      const double reach = 3.0 * (p2 - p1).norm();
      if ((*x - (p1 + p2) / 2).squaredNorm() <= reach * reach) {
        const Vector3d inside = x->cwiseMax(inputLow_).cwiseMin(inputHigh_);
        return {Evaluate(q, inside), inside};
      }
    }
    return CheapestOnEdge(q, p1, p2);
  }

private:
  static constexpr std::uint8_t kLocked = 1;
  static constexpr std::uint8_t kDirty = 2;    // quadric and boundary flag out of date
  static constexpr std::uint8_t kChanged = 4;  // edges priced before the change are out of date
  static constexpr std::size_t kFanSize = 32;

  struct FacePlane {
    std::array<double, 4> plane;
    double area;
  };

  void StartPassFacesOnly() {
    std::size_t kept = 0;
    for (std::size_t f = 0; f < corner_.size() / 3; ++f)
      if (corner_[3 * f] != kInvalidId) {
        std::copy_n(&corner_[3 * f], 3, &corner_[3 * kept]);
        origin_[kept++] = origin_[f];
      }
    corner_.resize(3 * kept);
    origin_.resize(kept);
  }

  // The plane and area Trimesh's FNormal, FCentroid and FArea give.
  void Measure(F f) {
    const Vector3d& p0 = position_[corner_[3 * f]];
    const Vector3d& p1 = position_[corner_[3 * f + 1]];
    const Vector3d& p2 = position_[corner_[3 * f + 2]];
    const Vector3d normal = TriangleNormal(p0, p1, p2);
    const double d = -normal.dot((p0 + p1 + p2) / 3.0);
    plane_[f] = {{normal.x(), normal.y(), normal.z(), d}, TriangleArea(p0, p1, p2)};
  }

  static void AddPlane(Quadric& q, const std::array<double, 4>& p) {
    q[0] += p[0] * p[0];
    q[1] += p[0] * p[1];
    q[2] += p[0] * p[2];
    q[3] += p[0] * p[3];
    q[4] += p[1] * p[1];
    q[5] += p[1] * p[2];
    q[6] += p[1] * p[3];
    q[7] += p[2] * p[2];
    q[8] += p[2] * p[3];
    q[9] += p[3] * p[3];
  }

  // The face planes around v, and for a boundary vertex the plane upright on each border edge at v:
  // moving along a straight border costs nothing, moving across it or off a corner costs as much as
  // moving off a face.
  void Refresh(V v) {
    if (!seam_.empty()) {
      bool seam = false;
      std::uint32_t first = kInvalidId;
      ForCorners(v, [&](std::uint32_t c) {
        if (first == kInvalidId)
          first = c;
        else
          seam = seam || !values_->SameCorner(Original(first), Original(c));
      });
      seam_[v] = seam;
    }
    Quadric q{};
    std::array<std::pair<V, V>, kFanSize> fan;  // (next, prev) of each corner at v, while they fit
    std::size_t size = 0;
    ForCorners(v, [&](std::uint32_t c) {
      AddPlane(q, plane_[c / 3].plane);
      if (size < kFanSize) fan[size] = {Next(c), Prev(c)};
      ++size;
    });
    if (size > kFanSize) {
      RefreshLargeFan(v, q);
      return;
    }
    // A halfedge at v has an opposite when a face at v runs it the other way.
    const auto has_incoming_from = [&](V w) {
      for (std::size_t i = 0; i < size; ++i)
        if (fan[i].second == w) return true;
      return false;
    };
    const auto has_outgoing_to = [&](V w) {
      for (std::size_t i = 0; i < size; ++i)
        if (fan[i].first == w) return true;
      return false;
    };
    bool boundary = false;
    for (std::size_t i = 0; i < size; ++i) boundary = boundary || !has_incoming_from(fan[i].first);
    boundary_[v] = boundary;
    if (boundary) {
      std::size_t i = 0;
      ForCorners(v, [&](std::uint32_t c) {
        const auto [next, prev] = fan[i++];
        if (!has_incoming_from(next)) AddBorderPlane(q, v, next, c / 3);
        if (!has_outgoing_to(prev)) AddBorderPlane(q, prev, v, c / 3);
      });
    }
    quadric_[v] = q;
    mark_[v] &= static_cast<std::uint8_t>(~kDirty);
  }

  // The same for a vertex with more faces than the scratch holds.
  void RefreshLargeFan(V v, Quadric& q) {
    const auto has_incoming_from = [&](V w) {
      bool found = false;
      ForCorners(v, [&](std::uint32_t c) { found = found || Prev(c) == w; });
      return found;
    };
    const auto has_outgoing_to = [&](V w) {
      bool found = false;
      ForCorners(v, [&](std::uint32_t c) { found = found || Next(c) == w; });
      return found;
    };
    bool boundary = false;
    ForCorners(v, [&](std::uint32_t c) { boundary = boundary || !has_incoming_from(Next(c)); });
    boundary_[v] = boundary;
    if (boundary)
      ForCorners(v, [&](std::uint32_t c) {
        if (!has_incoming_from(Next(c))) AddBorderPlane(q, v, Next(c), c / 3);
        if (!has_outgoing_to(Prev(c))) AddBorderPlane(q, Prev(c), v, c / 3);
      });
    quadric_[v] = q;
    mark_[v] &= static_cast<std::uint8_t>(~kDirty);
  }

  // The plane through the border edge from-to that stands upright on face f.
  void AddBorderPlane(Quadric& q, V from, V to, F f) const {
    const std::array<double, 4>& face = plane_[f].plane;
    const Vector3d& start = position_[from];
    const Vector3d across = (position_[to] - start).cross(Vector3d(face[0], face[1], face[2]));
    const double length = std::sqrt(SquaredNorm(across));
    if (!(length > 0.0)) return;
    const Vector3d unit = across / length;
    AddPlane(q, {unit.x(), unit.y(), unit.z(), -unit.dot(start)});
  }

  void Neighbours(V v, std::vector<V>& out) const {
    out.clear();
    ForCorners(v, [&](std::uint32_t c) {
      out.push_back(Next(c));
      out.push_back(Prev(c));
    });
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }

  std::vector<Vector3d> position_;
  Vector3d inputLow_ = Vector3d::Constant(std::numeric_limits<double>::infinity());
  Vector3d inputHigh_ = Vector3d::Constant(-std::numeric_limits<double>::infinity());
  std::vector<V> corner_;             // three per face; a killed face has kInvalidId first
  std::vector<std::uint32_t> piece_;  // by face
  std::vector<F> origin_;             // by face: its id in the original mesh
  std::optional<CarriedValues> values_;
  std::vector<char> seam_;  // by vertex, kept with the quadric when corner values are carried
  std::vector<std::size_t> pieceFaces_;
  std::size_t liveFaces_;
  std::vector<char> vertexAlive_;
  std::vector<std::uint32_t> first_;  // faces around v: incident_[first_[v], first_[v + 1])
  std::vector<std::uint32_t> fill_;
  std::vector<std::uint32_t> incident_;  // corner ids
  std::vector<FacePlane> plane_;
  std::vector<Quadric> quadric_;
  std::vector<char> boundary_;
  std::vector<std::uint8_t> mark_;
  std::vector<V> opposite_;
  std::vector<V> neighbours1_;
  std::vector<V> neighbours2_;
};

}  // namespace OB::detail
