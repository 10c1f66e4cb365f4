#pragma once
// Construction of the closest-point tree: the sphere hierarchy and the pseudonormals.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "Core/detail/MemoryHints.h"

namespace OB {

namespace detail {
inline constexpr const char* kEmptyTriangleListMessage = "DistanceTriangleMesh error: Empty triangle list.";
}  // namespace detail

inline Distance::Tree::Tree(const Trimesh& mesh) {
  detail::RequireFinitePositions(mesh);
  const auto positions = mesh.Positions();
  std::vector<Vector3d> vertices(positions.begin(), positions.end());
  std::vector<std::array<int, 3>> triangles(mesh.NumFaces());
  for (F f = 0; f < mesh.NumFaces(); ++f) {
    for (int k = 0; k < 3; ++k) triangles[f][k] = static_cast<int>(mesh.HStart(3 * f + k));
  }
  Construct(std::move(vertices), std::move(triangles));
}

inline void Distance::Tree::Construct(std::vector<Vector3d> vertices, std::vector<std::array<int, 3>> triangles) {
  if (triangles.empty()) throw std::invalid_argument(detail::kEmptyTriangleListMessage);

  const int n_triangles = static_cast<int>(triangles.size());
  // The build sorts these records into leaf order (leaf ranges are [j, j + 1)), and the queries keep
  // reading them there.
  std::vector<Triangle> records;
  records.reserve(n_triangles);
  detail::AdviseHugePages(records.data(), records.capacity() * sizeof(Triangle));
  for (int i = 0; i < n_triangles; ++i) {
    records.push_back({{vertices[triangles[i][0]], vertices[triangles[i][1]], vertices[triangles[i][2]]}, i});
  }

  // A binary tree over T leaves has T - 1 inner nodes; reserving them keeps the node array in place
  // (a sphere being written may live in it).
  nodes_.clear();
  nodes_.reserve(static_cast<std::size_t>(n_triangles) - 1);
  detail::AdviseHugePages(nodes_.data(), nodes_.capacity() * sizeof(Node));
  BuildTree(rootBv_, records, 0, n_triangles);
  leafIds_.resize(n_triangles);
  for (int j = 0; j < n_triangles; ++j) leafIds_[j] = records[j].id_;
  records = std::vector<Triangle>();

  // Number the positions by their first use in leaf order (the same doubles, only moved).
  std::vector<int> renumbered(vertices.size(), -1);
  leafTriangles_.resize(n_triangles);
  leafVertices_.clear();
  leafVertices_.reserve(vertices.size());
  for (int j = 0; j < n_triangles; ++j) {
    const std::array<int, 3>& corners = triangles[leafIds_[j]];
    for (int k = 0; k < 3; ++k) {
      int& number = renumbered[corners[k]];
      if (number < 0) {
        number = static_cast<int>(leafVertices_.size());
        leafVertices_.push_back(vertices[corners[k]]);
      }
      leafTriangles_[j][k] = number;
    }
  }
  leafVertices_.shrink_to_fit();

  largestCoordinate_ = 0.0;
  for (const Vector3d& v : leafVertices_) largestCoordinate_ = std::max(largestCoordinate_, v.cwiseAbs().maxCoeff());
  // The pseudonormals are not computed here: no query reads them (the sign of a signed distance comes
  // from the winding number), and they would take more memory than the hierarchy.
  isConstructed_ = true;
}

inline void Distance::Tree::BuildTree(BoundingSphere& bounding_sphere, std::vector<Triangle>& triangles, int begin,
                                      int end) {
  if (begin == end) throw std::logic_error("DistanceTriangleMesh::Construct error: Empty leave.");

  if (end - begin == 1) {
    const Triangle& tri = triangles[begin];
    const Vector3d center = (tri.vertices_[0] + tri.vertices_[1] + tri.vertices_[2]) / 3.0;
    double radius = 0.0;
    for (const Vector3d& corner : tri.vertices_) radius = std::max(radius, (corner - center).norm());
    bounding_sphere.center_ = center;
    bounding_sphere.radius_ = radius;
    return;
  }

  constexpr double kLargest = std::numeric_limits<double>::max();
  Vector3d top = Vector3d::Constant(-kLargest);
  Vector3d bottom = Vector3d::Constant(kLargest);
  Vector3d sum = Vector3d::Zero();
  for (int i = begin; i < end; ++i) {
    for (const Vector3d& corner : triangles[i].vertices_) {
      top = top.cwiseMax(corner);
      bottom = bottom.cwiseMin(corner);
      sum += corner;
    }
  }
  const Vector3d center = sum / (3.0 * (end - begin));
  const Vector3d diagonal = top - bottom;
  // The lowest axis wins ties.
  int split_dim = 0;
  if (diagonal[1] > diagonal[0]) split_dim = 1;
  if (diagonal[2] > diagonal[split_dim]) split_dim = 2;

  double radius_sq = 0.0;
  for (int i = begin; i < end; ++i) {
    for (const Vector3d& corner : triangles[i].vertices_) radius_sq = std::max(radius_sq, (corner - center).squaredNorm());
  }
  // Written before any node is appended: bounding_sphere may live in the node array.
  bounding_sphere.center_ = center;
  bounding_sphere.radius_ = std::sqrt(radius_sq);

  // Only the median matters, so a selection replaces the full sort (the order of equal keys is open
  // either way). A coordinate that is not a number sorts last so the ordering stays strict.
  const int mid = (begin + end) / 2;
  std::nth_element(triangles.begin() + begin, triangles.begin() + mid, triangles.begin() + end,
                   [split_dim](const Triangle& lhs, const Triangle& rhs) {
                     const double l = lhs.vertices_[0][split_dim];
                     const double r = rhs.vertices_[0][split_dim];
                     return l < r || (std::isnan(r) && !std::isnan(l));
                   });

  const std::size_t node_id = nodes_.size();
  nodes_.emplace_back();
  BuildTree(nodes_[node_id].bvLeft_, triangles, begin, mid);
  BuildTree(nodes_[node_id].bvRight_, triangles, mid, end);
}

inline void Distance::Tree::ComputePseudonormals(const std::vector<Vector3d>& vertices,
                                                 const std::vector<std::array<int, 3>>& triangles) {
  const std::size_t n_triangles = triangles.size();
  const std::size_t n_vertices = vertices.size();
  pseudonormalsTriangles_.assign(n_triangles, Vector3d::Zero());
  pseudonormalsEdges_.assign(n_triangles, {Vector3d::Zero(), Vector3d::Zero(), Vector3d::Zero()});
  pseudonormalsVertices_.assign(n_vertices, Vector3d::Zero());

  // Edges are grouped by their lower vertex id (a compressed adjacency list) instead of a hash map:
  // slot 3i + k is edge k of triangle i, listed in triangle order under its lower vertex, so every
  // edge's normal sum adds its triangles in id order.
  struct EdgeSlot {
    int other;      // the higher vertex id
    unsigned slot;  // 3 * triangle + edge index
  };
  auto edge_ends = [&triangles](std::size_t i, int k) {
    const int a = triangles[i][k];
    const int b = triangles[i][(k + 1) % 3];
    return std::pair{std::min(a, b), std::max(a, b)};
  };
  std::vector<unsigned> first(n_vertices + 1, 0);
  for (std::size_t i = 0; i < n_triangles; ++i) {
    for (int k = 0; k < 3; ++k) ++first[edge_ends(i, k).first + 1];
  }
  for (std::size_t v = 0; v < n_vertices; ++v) first[v + 1] += first[v];
  std::vector<EdgeSlot> slots(3 * n_triangles);
  {
    std::vector<unsigned> fill(first.begin(), first.end() - 1);
    for (std::size_t i = 0; i < n_triangles; ++i) {
      for (int k = 0; k < 3; ++k) {
        const auto [lo, hi] = edge_ends(i, k);
        slots[fill[lo]++] = {hi, static_cast<unsigned>(3 * i + k)};
      }
    }
  }

  for (std::size_t i = 0; i < n_triangles; ++i) {
    const Vector3d& a = vertices[triangles[i][0]];
    const Vector3d& b = vertices[triangles[i][1]];
    const Vector3d& c = vertices[triangles[i][2]];
    const Vector3d triangle_normal = detail::Normalised((b - a).cross(c - a));
    pseudonormalsTriangles_[i] = triangle_normal;
    const double alpha_0 = std::acos(detail::Normalised(b - a).dot(detail::Normalised(c - a)));
    const double alpha_1 = std::acos(detail::Normalised(a - b).dot(detail::Normalised(c - b)));
    const double alpha_2 = std::acos(detail::Normalised(b - c).dot(detail::Normalised(a - c)));
    pseudonormalsVertices_[triangles[i][0]] += alpha_0 * triangle_normal;
    pseudonormalsVertices_[triangles[i][1]] += alpha_1 * triangle_normal;
    pseudonormalsVertices_[triangles[i][2]] += alpha_2 * triangle_normal;
  }
  for (Vector3d& normal : pseudonormalsVertices_) normal = detail::Normalised(normal);

  // Per lower vertex, order the slots by upper neighbour and then by slot (so a vertex of high valence
  // costs a sort, not a quadratic scan); each run of equal neighbours is one edge, its triangles in id
  // order. Slot k of a triangle is its edge (t_k, t_k+1); (t2, t0) is the same edge as (t0, t2).
  for (std::size_t v = 0; v < n_vertices; ++v) {
    const auto bucket_begin = slots.begin() + first[v];
    const auto bucket_end = slots.begin() + first[v + 1];
    std::sort(bucket_begin, bucket_end, [](const EdgeSlot& lhs, const EdgeSlot& rhs) {
      return lhs.other != rhs.other ? lhs.other < rhs.other : lhs.slot < rhs.slot;
    });
    for (auto run = bucket_begin; run != bucket_end;) {
      auto run_end = run + 1;
      Vector3d sum = pseudonormalsTriangles_[run->slot / 3];
      for (; run_end != bucket_end && run_end->other == run->other; ++run_end) {
        sum += pseudonormalsTriangles_[run_end->slot / 3];
      }
      const Vector3d edge_normal = detail::Normalised(sum);
      for (; run != run_end; ++run) pseudonormalsEdges_[run->slot / 3][run->slot % 3] = edge_normal;
    }
  }
}

}  // namespace OB
