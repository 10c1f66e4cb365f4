#pragma once
// Construction of the closest-point tree: the sphere hierarchy and the pseudonormals.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "Core/detail/MemoryHints.h"

namespace OB {

namespace detail {
inline constexpr const char* kEmptyTriangleListMessage = "DistanceTriangleMesh error: Empty triangle list.";
}  // namespace detail

inline Distance::Tree::Tree(const Trimesh& mesh) {
  detail::RequireFinitePositions(mesh);
  // Read straight from the mesh: no copy of its positions and corners is needed.
  Construct(
      static_cast<int>(mesh.NumFaces()), mesh.NumVertices(),
      [&mesh](int i, int k) { return static_cast<int>(mesh.HStart(3 * static_cast<H>(i) + static_cast<H>(k))); },
      [&mesh](int v) -> const Vector3d& { return mesh.VPosition(static_cast<V>(v)); });
}

inline void Distance::Tree::Construct(std::vector<Vector3d> vertices, std::vector<std::array<int, 3>> triangles) {
  Construct(
      static_cast<int>(triangles.size()), vertices.size(), [&triangles](int i, int k) { return triangles[i][k]; },
      [&vertices](int v) -> const Vector3d& { return vertices[v]; });
}

template <class Corner, class Position>
void Distance::Tree::Construct(int n_triangles, std::size_t n_vertices, const Corner& corner,
                               const Position& position) {
  if (n_triangles == 0) throw std::invalid_argument(detail::kEmptyTriangleListMessage);
  const int threads = static_cast<int>(detail::ResolveThreadCount(detail::DefaultThreads()));
  constexpr std::size_t kGrain = std::size_t{1} << 14;
  const std::size_t n = static_cast<std::size_t>(n_triangles);

  // The build sorts these records into leaf order (leaf ranges are [j, j + 1)). Left unset until
  // the threads fill their parts, so that the pages are first touched (and cleared) in parallel.
  std::unique_ptr<Triangle[]> records(new Triangle[n]);
  detail::AdviseHugePages(records.get(), n * sizeof(Triangle));
  detail::ParallelFor(n, kGrain, threads, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      const int t = static_cast<int>(i);
      records[i] = {{position(corner(t, 0)), position(corner(t, 1)), position(corner(t, 2))}, t};
    }
  });

  // A binary tree over T leaves has T - 1 inner nodes, and the place of each is known from its
  // triangle range, so subtrees are built side by side into the one array (whose nodes stay unset
  // until then).
  nodes_.clear();
  nodes_.reserve(n - 1);
  detail::AdviseHugePages(nodes_.data(), nodes_.capacity() * sizeof(Node));
  nodes_.resize(n - 1);
  BuildTree(rootBv_, records.get(), 0, n_triangles, 0, threads);
  leafIds_.resize(n);
  detail::ParallelFor(n, kGrain, threads, [&](std::size_t first, std::size_t last) {
    for (std::size_t j = first; j < last; ++j) leafIds_[j] = records[j].id_;
  });

  records.reset();

  // Number the positions by their first use in leaf order (the same doubles, only moved).
  leafTriangles_.resize(n);
  leafVertices_.clear();
  // One pass: splitting it into passes over pieces (first uses found by an atomic minimum, then
  // counted and numbered) gave the same numbering but took longer on two cores than this on one.
  std::vector<int> renumbered(n_vertices, -1);
  leafVertices_.reserve(n_vertices);
  for (std::size_t j = 0; j < n; ++j) {
    for (int k = 0; k < 3; ++k) {
      const int v = corner(leafIds_[j], k);
      int& number = renumbered[v];
      if (number < 0) {
        number = static_cast<int>(leafVertices_.size());
        leafVertices_.push_back(position(v));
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

namespace detail {
// Ranges below this many triangles are built by one thread: starting another costs more than it saves.
inline constexpr int kParallelBuildRange = 1 << 14;
}  // namespace detail

inline void Distance::Tree::BuildTree(BoundingSphere& bounding_sphere, Triangle* triangles, int begin, int end,
                                      std::size_t node_id, int threads) {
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
  const bool parallel = threads > 1 && end - begin >= detail::kParallelBuildRange;
  Vector3d top = Vector3d::Constant(-kLargest);
  Vector3d bottom = Vector3d::Constant(kLargest);
  Vector3d sum = Vector3d::Zero();
  if (!parallel) {
    for (int i = begin; i < end; ++i) {
      for (const Vector3d& corner : triangles[i].vertices_) {
        top = top.cwiseMax(corner);
        bottom = bottom.cwiseMin(corner);
        sum += corner;
      }
    }
  } else {
    // The sum must add the corners in order to give the same centre; the box takes any order, so one
    // thread adds while the others find the box.
    detail::ParallelInvoke(
        true,
        [&] {
          std::vector<std::pair<Vector3d, Vector3d>> boxes(static_cast<std::size_t>(threads - 1));
          const std::size_t n = static_cast<std::size_t>(end - begin);
          const std::size_t grain = (n + boxes.size() - 1) / boxes.size();
          detail::ParallelFor(n, grain, threads - 1, [&](std::size_t first, std::size_t last) {
            Vector3d chunk_top = Vector3d::Constant(-kLargest);
            Vector3d chunk_bottom = Vector3d::Constant(kLargest);
            for (std::size_t i = first; i < last; ++i) {
              for (const Vector3d& corner : triangles[begin + i].vertices_) {
                chunk_top = chunk_top.cwiseMax(corner);
                chunk_bottom = chunk_bottom.cwiseMin(corner);
              }
            }
            boxes[first / grain] = {chunk_top, chunk_bottom};
          });
          for (const auto& [chunk_top, chunk_bottom] : boxes) {
            top = top.cwiseMax(chunk_top);
            bottom = bottom.cwiseMin(chunk_bottom);
          }
        },
        [&] {
          for (int i = begin; i < end; ++i) {
            for (const Vector3d& corner : triangles[i].vertices_) sum += corner;
          }
        });
  }
  const Vector3d center = sum / (3.0 * (end - begin));
  const Vector3d diagonal = top - bottom;
  // The lowest axis wins ties.
  int split_dim = 0;
  if (diagonal[1] > diagonal[0]) split_dim = 1;
  if (diagonal[2] > diagonal[split_dim]) split_dim = 2;

  // The largest of the squared distances, which no order of visiting changes.
  auto largest_sq = [&triangles, &center](int first, int last) {
    double radius_sq = 0.0;
    for (int i = first; i < last; ++i) {
      for (const Vector3d& corner : triangles[i].vertices_)
        radius_sq = std::max(radius_sq, (corner - center).squaredNorm());
    }
    return radius_sq;
  };
  double radius_sq = 0.0;
  if (!parallel) {
    radius_sq = largest_sq(begin, end);
  } else {
    const std::size_t n = static_cast<std::size_t>(end - begin);
    const std::size_t grain = (n + threads - 1) / threads;
    std::vector<double> chunk_sq(static_cast<std::size_t>(threads), 0.0);
    detail::ParallelFor(n, grain, threads, [&](std::size_t first, std::size_t last) {
      chunk_sq[first / grain] = largest_sq(begin + static_cast<int>(first), begin + static_cast<int>(last));
    });
    for (const double value : chunk_sq) radius_sq = std::max(radius_sq, value);
  }
  // Written before the children are built: bounding_sphere may live in the node array.
  bounding_sphere.center_ = center;
  bounding_sphere.radius_ = std::sqrt(radius_sq);

  // Only the median matters, so a selection replaces the full sort (the order of equal keys is open
  // either way). A coordinate that is not a number sorts last so the ordering stays strict.
  const int mid = (begin + end) / 2;
  std::nth_element(triangles + begin, triangles + mid, triangles + end,
                   [split_dim](const Triangle& lhs, const Triangle& rhs) {
                     return detail::kNanLastLess(lhs.vertices_[0][split_dim], rhs.vertices_[0][split_dim]);
                   });

  // Depth-first places: the left child's node follows this one, the right child's follows the
  // mid - begin - 1 inner nodes of the left subtree. The two subtrees touch disjoint triangles and
  // nodes, so they may be built at once, the threads shared out between them.
  Node& node = nodes_[node_id];
  const int left_threads = threads / 2;
  detail::ParallelInvoke(
      parallel, [&] { BuildTree(node.bvLeft_, triangles, begin, mid, node_id + 1, std::max(left_threads, 1)); },
      [&] {
        BuildTree(node.bvRight_, triangles, mid, end, node_id + static_cast<std::size_t>(mid - begin),
                  parallel ? threads - left_threads : 1);
      });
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
