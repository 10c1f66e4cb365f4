// What Python cannot reach on the closest-point tree: the region and weights of the point-triangle
// step, the shape of the hierarchy, the pseudonormals and the internal guards.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <deque>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Modules/Distance.h"
#include "Modules/IO.h"
#include "test_support.h"

namespace OB::detail {

struct DistanceTreeProbe {
  using Tree = Distance::Tree;
  using Entity = Tree::NearestEntity;

  struct Step {
    double distance_sq;
    Entity entity;
    Vector3d barycentric, nearest;
  };
  static Step PointTriangle(const Vector3d& p, const Vector3d& a, const Vector3d& b, const Vector3d& c) {
    Step step;
    Tree::PointTriangleSqUnsigned(step.distance_sq, step.entity, step.barycentric, step.nearest, p, a, b, c);
    return step;
  }
  using Node = Tree::Node;
  using Sphere = Tree::BoundingSphere;
  static Tree::Result Query(const Tree& tree, const Vector3d& p) { return tree.UnsignedResult(p); }
  static const std::vector<Node>& Nodes(const Tree& tree) { return tree.nodes_; }
  static const Sphere& RootSphere(const Tree& tree) { return tree.rootBv_; }
  static const std::vector<int>& LeafIds(const Tree& tree) { return tree.leafIds_; }
  static const std::vector<std::array<int, 3>>& LeafTriangles(const Tree& tree) { return tree.leafTriangles_; }
  static const std::vector<Vector3d>& LeafVertices(const Tree& tree) { return tree.leafVertices_; }
  static void ComputePseudonormals(Tree& tree, const std::vector<Vector3d>& vertices,
                                   const std::vector<std::array<int, 3>>& triangles) {
    tree.ComputePseudonormals(vertices, triangles);
  }
  static const std::vector<Vector3d>& TriangleNormals(const Tree& tree) { return tree.pseudonormalsTriangles_; }
  static const std::vector<Vector3d>& VertexNormals(const Tree& tree) { return tree.pseudonormalsVertices_; }
  static const std::vector<std::array<Vector3d, 3>>& EdgeNormals(const Tree& tree) { return tree.pseudonormalsEdges_; }
  static Tree Unconstructed() { return Tree(); }
  static void Build(Tree& tree, const std::vector<Vector3d>& vertices, const std::vector<std::array<int, 3>>& t) {
    tree.Construct(vertices, t);
  }
  static double RefineHausdorff(const Tree& tree, const Trimesh& mesh, double precision, std::size_t cache,
                                int threads) {
    return Distance::RefineHausdorff(tree, mesh, precision, cache, threads);
  }
  static double MeanOfSamples(const Tree& tree, const Trimesh& mesh, double precision, int threads) {
    return Distance::MeanOfSamples(tree, mesh, precision, threads);
  }
  static const RayBoxes& RayLayout(const Tree& tree) { return tree.Boxes(); }
  // Whether the exact test lets the ray from origin along direction through triangle k of corners,
  // and, as a mask over the four, which triangles the single-precision test keeps (-1 when it is not
  // used at these coordinates).
  static bool RayMeets(const Vector3d& origin, const Vector3d& direction, const std::array<Vector3d, 3>& corners) {
    Tree::RayHit hit;
    return Tree::RayTriangle(Tree::PrepareRay(origin, direction), corners[0], corners[1], corners[2], hit);
  }
  static int PackKeeps(const Vector3d& origin, const Vector3d& direction,
                       const std::array<std::array<Vector3d, 3>, 4>& triangles) {
    RayTrianglePack pack{};
    double largest = 0.0;
    for (int j = 0; j < 4; ++j) {
      for (int k = 0; k < 3; ++k) {
        for (int axis = 0; axis < 3; ++axis) pack.corners[k][axis][j] = static_cast<float>(triangles[j][k][axis]);
        largest = std::max(largest, triangles[j][k].cwiseAbs().maxCoeff());
      }
    }
    const Tree::PreparedRay ray = Tree::PrepareRay(origin, direction);
    const float delta = PackRounding(largest + ray.origin_extent);
    return delta == 0.0f ? -1 : Tree::PackCandidates(ray, pack, delta);
  }
  // Children of node entered by the ray and their entry distances, by the 256-bit slab test (wide) or
  // the 128-bit one.
  static std::pair<int, std::array<float, kRayWidth>> Entered(const Vector3d& origin, const Vector3d& direction,
                                                              const RayBoxNode& node, float limit, bool wide) {
    Tree::PreparedRay ray = Tree::PrepareRay(origin, direction);
    ray.wide = wide;
    std::array<float, kRayWidth> enter{};
    const int mask = Tree::EnteredChildren(ray, node, limit, enter);
    return {mask, enter};
  }
  static void BuildEmptyRange(Tree& tree) {
    std::vector<Tree::Triangle> none;
    tree.BuildTree(tree.rootBv_, none.data(), 0, 0);
  }
};

}  // namespace OB::detail

namespace {

using namespace OB;
using Probe = detail::DistanceTreeProbe;
using Entity = Probe::Entity;

const Vector3d kA(0, 0, 0), kB(1, 0, 0), kC(0, 1, 0);

struct RegionCase {
  const char* name;
  Vector3d point;
  Entity entity;
  Vector3d barycentric;
};

class PointTriangleRegions : public testing::TestWithParam<RegionCase> {};

TEST_P(PointTriangleRegions, ReportRegionWeightsAndNearestPoint) {
  const RegionCase& c = GetParam();
  const Probe::Step step = Probe::PointTriangle(c.point, kA, kB, kC);
  EXPECT_EQ(step.entity, c.entity);
  EXPECT_NEAR((step.barycentric - c.barycentric).norm(), 0.0, 1e-15);
  EXPECT_NEAR(step.barycentric.sum(), 1.0, 1e-15);
  const Vector3d expected = c.barycentric[0] * kA + c.barycentric[1] * kB + c.barycentric[2] * kC;
  EXPECT_NEAR((step.nearest - expected).norm(), 0.0, 1e-15);
  EXPECT_DOUBLE_EQ(step.distance_sq, (c.point - step.nearest).squaredNorm());
}

INSTANTIATE_TEST_SUITE_P(
    Distance, PointTriangleRegions,
    testing::Values(RegionCase{"BeyondCorner0", Vector3d(-1, -1, 2), Entity::V0, Vector3d(1, 0, 0)},
                    RegionCase{"BeyondCorner1", Vector3d(3, -1, 0), Entity::V1, Vector3d(0, 1, 0)},
                    RegionCase{"BeyondCorner2", Vector3d(-1, 3, 1), Entity::V2, Vector3d(0, 0, 1)},
                    RegionCase{"BesideEdge01", Vector3d(0.25, -1, 1), Entity::E01, Vector3d(0.75, 0.25, 0)},
                    RegionCase{"BesideEdge12", Vector3d(1, 1, -2), Entity::E12, Vector3d(0, 0.5, 0.5)},
                    RegionCase{"BesideEdge02", Vector3d(-2, 0.75, 0), Entity::E02, Vector3d(0.25, 0, 0.75)},
                    RegionCase{"AboveInterior", Vector3d(0.25, 0.5, 3), Entity::F, Vector3d(0.25, 0.25, 0.5)},
                    RegionCase{"OnTriangle", Vector3d(0.2, 0.3, 0), Entity::F, Vector3d(0.5, 0.2, 0.3)}),
    OB::test::NameOfParam());

struct DegenerateCase {
  const char* name;
  Vector3d p, a, b, c;
  Vector3d nearest;
};

class DegenerateTriangles : public testing::TestWithParam<DegenerateCase> {};

// Coinciding corners make an edge parameter 0/0; such a triangle is its segment or its point.
TEST_P(DegenerateTriangles, AnswerAsTheirSegmentOrPoint) {
  const DegenerateCase& c = GetParam();
  const Probe::Step step = Probe::PointTriangle(c.p, c.a, c.b, c.c);
  EXPECT_NEAR((step.nearest - c.nearest).norm(), 0.0, 1e-15);
  EXPECT_DOUBLE_EQ(step.distance_sq, (c.p - c.nearest).squaredNorm());
  EXPECT_NEAR(step.barycentric.sum(), 1.0, 1e-15);
  const Vector3d from_weights = step.barycentric[0] * c.a + step.barycentric[1] * c.b + step.barycentric[2] * c.c;
  EXPECT_NEAR((from_weights - step.nearest).norm(), 0.0, 1e-15);
}

const Vector3d kD(1, 1, 0);
INSTANTIATE_TEST_SUITE_P(
    Distance, DegenerateTriangles,
    testing::Values(DegenerateCase{"FirstTwoCoincide", Vector3d(0.5, 0.5, 1), kA, kA, kD, Vector3d(0.5, 0.5, 0)},
                    DegenerateCase{"LastTwoCoincide", Vector3d(0.5, 0.5, 1), kD, kA, kA, Vector3d(0.5, 0.5, 0)},
                    DegenerateCase{"OuterTwoCoincide", Vector3d(0.5, 0.5, 1), kA, kD, kA, Vector3d(0.5, 0.5, 0)},
                    DegenerateCase{"BeyondTheSegment", Vector3d(3, 2, 0), kA, kA, kD, kD},
                    DegenerateCase{"AllThreeCoincide", Vector3d(0.5, 0.5, 1), kD, kD, kD, kD}),
    OB::test::NameOfParam());

std::vector<Vector3d> RandomPoints(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<Vector3d> points(n);
  for (Vector3d& p : points) p = Vector3d(u(rng), u(rng), u(rng));
  return points;
}

TEST(DistanceTree, HierarchyHasOneLeafPerTriangleInDepthFirstOrder) {
  const std::vector<Vector3d> vertices = RandomPoints(60, 3);
  std::vector<std::array<int, 3>> triangles;
  for (int i = 0; i + 2 < 60; ++i) triangles.push_back({i, i + 1, i + 2});
  Distance::Tree tree = Probe::Unconstructed();
  Probe::Build(tree, vertices, triangles);
  const auto& nodes = Probe::Nodes(tree);
  const int n = static_cast<int>(triangles.size());
  ASSERT_EQ(nodes.size(), static_cast<std::size_t>(n - 1));

  const std::vector<int> leaf_ids = Probe::LeafIds(tree);
  std::vector<int> seen;
  // Walk in depth-first order over inner nodes only: a range of one triangle is a leaf, the left
  // child follows its parent and the right child lies (leaves on the left) nodes on. Every sphere
  // holds the corners of every triangle below it.
  std::function<int(int, int, int, const Probe::Sphere&)> walk = [&](int id, int begin, int end,
                                                                     const Probe::Sphere& sphere) {
    for (int j = begin; j < end; ++j) {
      for (int k = 0; k < 3; ++k) {
        const Vector3d& corner = vertices[triangles[leaf_ids[j]][k]];
        EXPECT_LE((corner - sphere.center_).norm(), sphere.radius_ * (1 + 1e-12));
      }
    }
    if (end - begin == 1) {
      seen.push_back(leaf_ids[begin]);
      return id;
    }
    const Probe::Node& node = nodes[id];
    const int mid = (begin + end) / 2;
    const int after_left = walk(id + 1, begin, mid, node.bvLeft_);
    EXPECT_EQ(after_left, id + (mid - begin));
    return walk(id + (mid - begin), mid, end, node.bvRight_);
  };
  EXPECT_EQ(walk(0, 0, n, Probe::RootSphere(tree)), n - 1);
  EXPECT_EQ(seen, Probe::LeafIds(tree));
  std::sort(seen.begin(), seen.end());
  std::vector<int> all(n);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(seen, all);
}

TEST(DistanceTree, SingleTriangleIsARootLeaf) {
  const Trimesh mesh({kA, kB, kC});
  const Distance::Tree tree(mesh);
  const auto& nodes = Probe::Nodes(tree);
  EXPECT_TRUE(nodes.empty());
  const auto result = Probe::Query(tree, Vector3d(0.25, 0.25, -2));
  EXPECT_EQ(result.triangleId_, 0);
  EXPECT_EQ(result.nearestEntity_, Entity::F);
  EXPECT_DOUBLE_EQ(result.distance_, 2.0);
}

TEST(DistanceTree, QueryReportsTheNearestTriangleAndItsRegion) {
  // A strip of unit squares along x; the point hangs over the middle of square 3's first triangle.
  std::vector<Trimesh::PointEntry> entries;
  for (int i = 0; i < 6; ++i) {
    const double x = i;
    entries.insert(entries.end(), {Vector3d(x, 0, 0), Vector3d(x + 1, 0, 0), Vector3d(x + 1, 1, 0)});
    entries.insert(entries.end(), {Vector3d(x, 0, 0), Vector3d(x + 1, 1, 0), Vector3d(x, 1, 0)});
  }
  const Distance::Tree tree((Trimesh(entries)));
  const auto inside = Probe::Query(tree, Vector3d(3.7, 0.2, 0.5));
  EXPECT_EQ(inside.triangleId_, 6);
  EXPECT_EQ(inside.nearestEntity_, Entity::F);
  EXPECT_NEAR(inside.distance_, 0.5, 1e-15);
  const auto beside = Probe::Query(tree, Vector3d(3.5, -2, 0));
  EXPECT_EQ(beside.triangleId_, 6);
  EXPECT_EQ(beside.nearestEntity_, Entity::E01);
  EXPECT_NEAR(beside.barycentric_[1], 0.5, 1e-15);
}

TEST(DistanceTree, PseudonormalsOfAClosedCube) {
  std::vector<Vector3d> v;
  for (int i = 0; i < 8; ++i) v.emplace_back(i & 1, (i >> 1) & 1, (i >> 2) & 1);
  // Outward-facing quads split along one diagonal.
  const int quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  std::vector<std::array<int, 3>> triangles;
  for (const auto& q : quads) {
    triangles.push_back({q[0], q[1], q[2]});
    triangles.push_back({q[0], q[2], q[3]});
  }
  Distance::Tree tree = Probe::Unconstructed();
  Probe::Build(tree, v, triangles);
  Probe::ComputePseudonormals(tree, v, triangles);
  const Vector3d center(0.5, 0.5, 0.5);
  for (int i = 0; i < 12; ++i) {
    const Vector3d& n = Probe::TriangleNormals(tree)[i];
    EXPECT_NEAR(n.norm(), 1.0, 1e-15);
    EXPECT_GT(n.dot(v[triangles[i][0]] - center), 0.0);  // outward
  }
  // Every corner sees three faces at right angles: its pseudonormal is the diagonal direction.
  for (int i = 0; i < 8; ++i) {
    EXPECT_NEAR((Probe::VertexNormals(tree)[i] - (v[i] - center).normalized()).norm(), 0.0, 1e-12) << i;
  }
  // A cube edge's normal halves its two faces' normals; a face diagonal keeps its face's normal.
  // Either way it points from the centre to the edge midpoint.
  for (int i = 0; i < 12; ++i) {
    for (int k = 0; k < 3; ++k) {
      const Vector3d mid = (v[triangles[i][k]] + v[triangles[i][(k + 1) % 3]]) / 2;
      EXPECT_NEAR((Probe::EdgeNormals(tree)[i][k] - (mid - center).normalized()).norm(), 0.0, 1e-12) << i << k;
    }
  }
}

TEST(DistanceTree, GuardsThrowInsteadOfEndingTheProcess) {
  Distance::Tree tree = Probe::Unconstructed();
  EXPECT_THROW(Probe::Query(tree, Vector3d::Zero()), std::logic_error);
  EXPECT_THROW(Probe::BuildEmptyRange(tree), std::logic_error);
  EXPECT_THROW(Probe::Build(tree, {kA}, {}), std::invalid_argument);
}

// A UV sphere of radius r around centre, rows x columns quads, poles fanned.
Trimesh Sphere(double r, const Vector3d& centre, int rows, int columns) {
  std::vector<Vector3d> points;
  auto at = [&](int i, int j) -> Vector3d {
    const double theta = M_PI * i / rows, phi = 2 * M_PI * j / columns;
    return centre + r * Vector3d(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta));
  };
  std::vector<Trimesh::PointEntry> entries;
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < columns; ++j) {
      const Vector3d p00 = at(i, j), p01 = at(i, j + 1), p10 = at(i + 1, j), p11 = at(i + 1, j + 1);
      if (i != 0) entries.insert(entries.end(), {p00, p10, p01});
      if (i != rows - 1) entries.insert(entries.end(), {p01, p10, p11});
    }
  }
  return Trimesh(entries);  // unwelded: every face its own corners, enough for distances
}

// The refinement as first written: one first-in-first-out queue of every piece still to measure.
double QueueHausdorff(const Distance::Tree& tree, const Trimesh& mesh, double precision) {
  using Piece = std::array<Vector3d, 3>;
  std::deque<std::pair<Piece, double>> queue;
  for (F f = 0; f < mesh.NumFaces(); ++f) {
    queue.push_back({detail::FaceCorners(mesh, f), std::numeric_limits<double>::max()});
  }
  double hausdorff_d = 0.0;
  while (!queue.empty()) {
    const auto [piece, cur_max] = queue.front();
    queue.pop_front();
    if (cur_max < hausdorff_d + precision) continue;
    const Vector3d bary = detail::PieceBarycentre(piece);
    const double bary_dist = tree.Distance(bary);
    if (bary_dist > hausdorff_d) hausdorff_d = bary_dist;
    double r_sq = 0.0;
    for (const Vector3d& corner : piece) r_sq = std::max(r_sq, (bary - corner).squaredNorm());
    const double max_feasible = bary_dist + std::sqrt(r_sq);
    if (max_feasible > hausdorff_d + precision) {
      for (const Piece& child : detail::PieceChildren(piece)) queue.push_back({child, max_feasible});
    }
  }
  return hausdorff_d;
}

struct HausdorffCase {
  const char* name;
  double precision;
  std::size_t cache;
  int threads;
};

class HausdorffRefinement : public testing::TestWithParam<HausdorffCase> {};

// Walking each level afresh gives the queue's value bit for bit, whether earlier levels are kept or
// measured again (cache 0, a cache that fills up part way) and however many threads measure.
TEST_P(HausdorffRefinement, EqualsTheQueueBitForBit) {
  const HausdorffCase& c = GetParam();
  const Trimesh source = Sphere(1.0, Vector3d(0.05, 0.0, 0.0), 6, 9);
  const Trimesh target = Sphere(1.02, Vector3d(-0.03, 0.02, 0.0), 8, 11);
  const Distance::Tree tree(target);
  const double expected = QueueHausdorff(tree, source, c.precision);
  EXPECT_EQ(Probe::RefineHausdorff(tree, source, c.precision, c.cache, c.threads), expected);
}

INSTANTIATE_TEST_SUITE_P(Distance, HausdorffRefinement,
                         testing::Values(HausdorffCase{"Coarse", 0.05, 1u << 20, 1},
                                         HausdorffCase{"FineAllKept", 2e-4, 1u << 20, 1},
                                         HausdorffCase{"FineNoneKept", 1e-3, 0, 1},
                                         HausdorffCase{"FineCacheFillsUp", 1e-3, 150, 1},
                                         HausdorffCase{"FineTwoThreads", 2e-4, 1u << 20, 2},
                                         HausdorffCase{"FineThreeThreadsNoneKept", 1e-3, 0, 3}),
                         OB::test::NameOfParam());

TEST(MeanEuclidean, SameSumForAnyThreadCount) {
  const Trimesh source = Sphere(1.0, Vector3d(0.05, 0.0, 0.0), 6, 9);
  const Distance::Tree tree(Sphere(1.1, Vector3d(-0.03, 0.02, 0.0), 8, 11));
  const double one = Probe::MeanOfSamples(tree, source, 0.02, 1);
  for (int threads : {2, 3}) EXPECT_EQ(Probe::MeanOfSamples(tree, source, 0.02, threads), one) << threads;
}

// ---- interruption ---------------------------------------------------------------------------------------

std::atomic<int> g_hook_calls{0};
bool StopAtOnce() {
  ++g_hook_calls;
  return true;
}

class InterruptHook : public testing::Test {
protected:
  void SetUp() override {
    g_hook_calls = 0;
    SetInterruptHook(&StopAtOnce);
  }
  void TearDown() override { SetInterruptHook(nullptr); }
};

// Every call whose length the arguments decide gives up as soon as the host says stop, and the hook is
// asked from inside the loop (not once before it).
TEST_F(InterruptHook, StopsEveryLongCall) {
  const Trimesh a = Sphere(1.0, Vector3d::Zero(), 6, 8), b = Sphere(1.2, Vector3d::Zero(), 6, 8);
  const std::vector<std::function<void()>> calls = {
      [&] { Distance::AsymmetricHausdorff(a, b, 1e-9); },
      [&] { Distance::Hausdorff(a, b, 1e-9); },
      [&] { Distance::AsymmetricMeanEuclidean(a, b, 1e-5); },
      [&] { Distance::MeanEuclidean(a, b, 1e-5); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    g_hook_calls = 0;
    EXPECT_THROW(calls[i](), Interrupted) << i;
    EXPECT_GT(g_hook_calls.load(), 0) << i;
  }
  const Distance::Tree tree(b);
  const Distance::Tree::Points points = Distance::Tree::Points::Random(200000, 3);
  for (int threads : {1, 2}) {
    EXPECT_THROW(tree.Distances(points, threads), Interrupted);
    EXPECT_THROW(tree.ClosestPoints(points, threads), Interrupted);
    EXPECT_THROW(tree.SignedDistances(points, threads), Interrupted);
    EXPECT_THROW(tree.WindingNumbers(points, threads), Interrupted);
  }
}

TEST(ParallelFor, VisitsEveryItemOnceAndPassesOnTheFirstError) {
  for (int threads : {1, 2, 5}) {
    std::vector<int> hits(1003, 0);
    detail::ParallelFor(hits.size(), 10, threads, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) ++hits[i];
    });
    EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), 1003) << threads;
    EXPECT_THROW(detail::ParallelFor(100, 1, threads,
                                     [](std::size_t begin, std::size_t) {
                                       if (begin == 37) throw std::range_error("item 37");
                                     }),
                 std::range_error);
  }
}

}  // namespace

// ---- The compact hierarchy against the first layout and a scan of every triangle ----------------------

namespace {

struct TriangleSet {
  std::vector<Vector3d> vertices;
  std::vector<std::array<int, 3>> triangles;
};

TriangleSet ArraysOf(const Trimesh& mesh) {
  TriangleSet set;
  const auto positions = mesh.Positions();
  set.vertices.assign(positions.begin(), positions.end());
  for (F f = 0; f < mesh.NumFaces(); ++f) {
    set.triangles.push_back({static_cast<int>(mesh.HStart(3 * f)), static_cast<int>(mesh.HStart(3 * f + 1)),
                             static_cast<int>(mesh.HStart(3 * f + 2))});
  }
  return set;
}

// A soup of small random triangles in the unit cube, one in five of them degenerate (two corners
// shared, or three on one line).
TriangleSet RandomSoup(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1), small(-0.1, 0.1);
  TriangleSet set;
  for (int i = 0; i < n; ++i) {
    const Vector3d a(u(rng), u(rng), u(rng));
    const Vector3d b = a + Vector3d(small(rng), small(rng), small(rng));
    Vector3d c = a + Vector3d(small(rng), small(rng), small(rng));
    if (i % 10 == 3) c = b;
    if (i % 10 == 7) c = a + 2.5 * (b - a);
    const int base = static_cast<int>(set.vertices.size());
    set.vertices.insert(set.vertices.end(), {a, b, c});
    set.triangles.push_back({base, base + 1, base + 2});
  }
  return set;
}

// Query points of several kinds around a triangle set: spread through its box, just off its triangles,
// on its corners (where several triangles are equally near), and far away.
std::vector<Vector3d> QueriesAround(const TriangleSet& set, int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1), jitter(-1e-3, 1e-3);
  Vector3d lo = set.vertices[0], hi = set.vertices[0];
  for (const Vector3d& v : set.vertices) lo = lo.cwiseMin(v), hi = hi.cwiseMax(v);
  const double diagonal = (hi - lo).norm();
  std::uniform_int_distribution<std::size_t> pick_t(0, set.triangles.size() - 1);
  std::vector<Vector3d> points;
  for (int i = 0; i < n; ++i) {
    const Vector3d box = lo + Vector3d(u(rng), u(rng), u(rng)).cwiseProduct(hi - lo);
    const auto& t = set.triangles[pick_t(rng)];
    double w0 = u(rng), w1 = u(rng);
    if (w0 + w1 > 1) w0 = 1 - w0, w1 = 1 - w1;
    const Vector3d on = set.vertices[t[0]] + w0 * (set.vertices[t[1]] - set.vertices[t[0]]) +
                        w1 * (set.vertices[t[2]] - set.vertices[t[0]]);
    const Vector3d offset = Vector3d(jitter(rng), jitter(rng), jitter(rng)) * diagonal;
    const Vector3d corner = set.vertices[t[i % 3]];
    points.insert(points.end(), {box, on + offset, corner, corner + 0.01 * offset, box + (box - lo) * 1e3});
  }
  return points;
}

// Every answer of the tree is the rounded root of the least squared distance a scan of all triangles
// finds, and its point and distance are the point-triangle result of the face it names.
void ExpectScanAnswers(const TriangleSet& set, const std::vector<Vector3d>& points) {
  Distance::Tree tree = Probe::Unconstructed();
  Probe::Build(tree, set.vertices, set.triangles);
  int mismatches = 0;
  for (const Vector3d& p : points) {
    const auto result = Probe::Query(tree, p);
    const auto& t = set.triangles[result.triangleId_];
    const Probe::Step own = Probe::PointTriangle(p, set.vertices[t[0]], set.vertices[t[1]], set.vertices[t[2]]);
    EXPECT_EQ(std::sqrt(own.distance_sq), result.distance_);
    EXPECT_TRUE((own.nearest.array() == result.nearestPoint_.array()).all());
    double least = std::numeric_limits<double>::infinity();
    for (const auto& s : set.triangles) {
      least = std::min(least,
                       Probe::PointTriangle(p, set.vertices[s[0]], set.vertices[s[1]], set.vertices[s[2]]).distance_sq);
    }
    if (result.distance_ != std::sqrt(least) && ++mismatches <= 3) {
      ADD_FAILURE() << "at " << p.transpose() << ": face " << result.triangleId_ << " d " << result.distance_
                    << ", a scan finds " << std::sqrt(least);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace

TEST(CompactTree, AnswersAsAScanOnRandomAndDegenerateSoups) {
  for (const int n : {1, 2, 3, 7, 300}) {
    SCOPED_TRACE(n);
    const TriangleSet set = RandomSoup(n, 11u + static_cast<unsigned>(n));
    ExpectScanAnswers(set, QueriesAround(set, 200, 5));
  }
}

TEST(CompactTree, AnswersAsAScanOnSharedMeshes) {
  for (const char* name : {"armadillo_86k.obj", "fandisk.obj", "degenerated_duplicate_faces.obj"}) {
    SCOPED_TRACE(name);
    const TriangleSet set = ArraysOf(IO::ReadMeshFile(OB::test::SharedMesh(name).string()));
    // About ten million point-triangle tests per mesh: five kinds of query point per group.
    const int groups = static_cast<int>(std::clamp<std::size_t>(2000000 / set.triangles.size(), 20, 400));
    ExpectScanAnswers(set, QueriesAround(set, groups, 9));
  }
}

// ---- The build on several threads -------------------------------------------------------------------

namespace {

// Sets the build's thread count for one scope.
struct BuildThreads {
  explicit BuildThreads(int threads) { SetDefaultThreads(threads); }
  ~BuildThreads() { SetDefaultThreads(0); }
};

// Everything a build leaves behind, compared bit for bit (a sphere's double equal is not enough: the
// same value must come from the same additions).
void ExpectSameTree(const Distance::Tree& tree, const Distance::Tree& reference, const std::vector<Vector3d>& points) {
  auto bytes_equal = [](const auto& a, const auto& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
  };
  const auto& nodes = Probe::Nodes(tree);
  const auto& reference_nodes = Probe::Nodes(reference);
  ASSERT_EQ(nodes.size(), reference_nodes.size());
  std::size_t different_nodes = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    for (const auto& [sphere, other] : {std::pair{&nodes[i].bvLeft_, &reference_nodes[i].bvLeft_},
                                        std::pair{&nodes[i].bvRight_, &reference_nodes[i].bvRight_}}) {
      different_nodes += std::memcmp(sphere->center_.data(), other->center_.data(), 3 * sizeof(double)) != 0 ||
                         std::memcmp(&sphere->radius_, &other->radius_, sizeof(double)) != 0;
    }
  }
  EXPECT_EQ(different_nodes, 0u);
  EXPECT_TRUE(Probe::RootSphere(tree).center_ == Probe::RootSphere(reference).center_);
  EXPECT_EQ(Probe::RootSphere(tree).radius_, Probe::RootSphere(reference).radius_);
  EXPECT_TRUE(bytes_equal(Probe::LeafIds(tree), Probe::LeafIds(reference)));
  EXPECT_TRUE(bytes_equal(Probe::LeafTriangles(tree), Probe::LeafTriangles(reference)));
  EXPECT_TRUE(bytes_equal(Probe::LeafVertices(tree), Probe::LeafVertices(reference)));
  int different_answers = 0;
  for (const Vector3d& p : points) {
    const auto result = Probe::Query(tree, p);
    const auto expected = Probe::Query(reference, p);
    different_answers += result.triangleId_ != expected.triangleId_ || result.distance_ != expected.distance_ ||
                         !(result.nearestPoint_.array() == expected.nearestPoint_.array()).all();
  }
  EXPECT_EQ(different_answers, 0);
}

// A welded height field of (n - 1)^2 quads: rows of equal coordinates (ties for the median
// selection) and vertices shared by six triangles (for the numbering by first use), listed in an
// order the faces do not follow.
Trimesh RidgedGrid(int n) {
  std::vector<Vector3d> points;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) points.emplace_back(i, j, (i % 7 == 0 ? 0.0 : std::sin(0.3 * i) * std::cos(0.2 * j)));
  }
  std::vector<V> corners;
  for (int i = 0; i + 1 < n; ++i) {
    for (int j = 0; j + 1 < n; ++j) {
      const V a = static_cast<V>(i * n + j), b = a + 1, c = a + static_cast<V>(n), d = c + 1;
      corners.insert(corners.end(), {a, c, b, b, c, d});
    }
  }
  std::reverse(corners.begin(), corners.end());
  return Trimesh(std::move(points), std::move(corners));
}

}  // namespace

// Large enough that the top levels and the gathering of the triangles go to several threads.
TEST(TreeBuildThreads, EveryThreadCountBuildsTheSameTree) {
  const Trimesh grid = RidgedGrid(110);
  const TriangleSet soup = RandomSoup(20000, 5u);
  std::vector<Vector3d> grid_points, soup_points;
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-5, 115), w(-1.5, 1.5);
  for (int i = 0; i < 300; ++i) {
    grid_points.emplace_back(u(rng), u(rng), w(rng));
    soup_points.emplace_back(w(rng), w(rng), w(rng));
  }

  auto build_grid = [&] { return Distance::Tree(grid); };
  auto build_soup = [&] {
    Distance::Tree tree = Probe::Unconstructed();
    Probe::Build(tree, soup.vertices, soup.triangles);
    return tree;
  };
  std::optional<Distance::Tree> grid_reference, soup_reference;
  {
    const BuildThreads one(1);
    grid_reference.emplace(build_grid());
    soup_reference.emplace(build_soup());
  }
  for (int threads : {2, 3}) {
    SCOPED_TRACE(threads);
    const BuildThreads several(threads);
    ExpectSameTree(build_grid(), *grid_reference, grid_points);
    ExpectSameTree(build_soup(), *soup_reference, soup_points);
  }
}

// The ray layout holds every place of the tree's leaf order once, each triangle strictly inside the
// box of the child that leads to it (its padding keeps corners off the box's faces).
void ExpectRayLayoutCoversEveryTriangle(const Distance::Tree& tree) {
  const detail::RayBoxes& boxes = Probe::RayLayout(tree);
  const std::vector<Vector3d>& vertices = Probe::LeafVertices(tree);
  std::vector<int> seen(static_cast<std::size_t>(boxes.count), 0);
  struct Pending {
    std::int32_t code;
    AlignedBox3d box;
  };
  std::vector<Pending> pending = {{0, AlignedBox3d()}};
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    if (next.code >= 0) {
      const detail::RayBoxNode& node = boxes.nodes.at(static_cast<std::size_t>(next.code));
      for (int k = 0; k < detail::kRayWidth; ++k) {
        Vector3d lo, hi;
        for (int axis = 0; axis < 3; ++axis) {
          lo[axis] = node.bounds[detail::kRayWidth * axis + k];
          hi[axis] = node.bounds[3 * detail::kRayWidth + detail::kRayWidth * axis + k];
        }
        if (lo.x() > hi.x()) continue;  // an unused child
        pending.push_back({node.child[k], AlignedBox3d(lo, hi)});
      }
      continue;
    }
    const int begin = detail::RayLeafBegin(next.code), count = detail::RayLeafCount(next.code);
    ASSERT_GE(count, 1);
    ASSERT_LE(count, detail::kRayLeafMax);
    for (int i = begin; i < begin + count; ++i) {
      ASSERT_LT(i, boxes.count);
      const detail::RayBoxTriangle triangle = boxes.Triangle(i);
      ++seen.at(static_cast<std::size_t>(triangle.leaf));
      for (const int corner : triangle.corners) {
        const Vector3d& p = vertices.at(static_cast<std::size_t>(corner));
        EXPECT_TRUE((p.array() > next.box.min().array()).all() && (p.array() < next.box.max().array()).all());
      }
    }
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(seen.size()));
}

TEST(RayLayout, CoversEveryTriangleAndIsTheSameForEveryThreadCount) {
  const Trimesh grid = RidgedGrid(200);
  const TriangleSet soup = RandomSoup(40000, 7u);
  auto layout_of = [&](bool of_grid) {
    Distance::Tree tree = Probe::Unconstructed();
    if (of_grid) {
      tree = Distance::Tree(grid);
    } else {
      Probe::Build(tree, soup.vertices, soup.triangles);
    }
    Probe::RayLayout(tree);  // built now, on the build threads of the caller's setting
    return tree;
  };
  for (const bool of_grid : {true, false}) {
    SCOPED_TRACE(of_grid ? "grid" : "soup");
    std::optional<Distance::Tree> reference;
    {
      const BuildThreads one(1);
      reference.emplace(layout_of(of_grid));
    }
    ExpectRayLayoutCoversEveryTriangle(*reference);
    const detail::RayBoxes& expected = Probe::RayLayout(*reference);
    for (int threads : {2, 3}) {
      SCOPED_TRACE(threads);
      const BuildThreads several(threads);
      const Distance::Tree tree = layout_of(of_grid);
      const detail::RayBoxes& boxes = Probe::RayLayout(tree);
      ASSERT_EQ(boxes.nodes.size(), expected.nodes.size());
      ASSERT_EQ(boxes.count, expected.count);
      for (std::size_t i = 0; i < boxes.nodes.size(); ++i) {
        ASSERT_EQ(boxes.nodes[i].bounds, expected.nodes[i].bounds);
        ASSERT_EQ(boxes.nodes[i].child, expected.nodes[i].child);
      }
      for (int i = 0; i < boxes.count; ++i) {
        ASSERT_EQ(boxes.Triangle(i).corners, expected.Triangle(i).corners);
        ASSERT_EQ(boxes.Triangle(i).leaf, expected.Triangle(i).leaf);
      }
    }
  }
}

// Processors with and without 256-bit registers walk the same children at the same distances: both
// slab tests on every node of a layout, for rays from every side, along axes and at random, with and
// without a limit.
TEST(RayLayout, BothSlabTestsEnterTheSameChildren) {
  if (!detail::WideSlabs()) GTEST_SKIP() << "no 256-bit slab test on this processor";
  const Distance::Tree tree(RidgedGrid(60));
  const detail::RayBoxes& boxes = Probe::RayLayout(tree);
  std::mt19937 random(11u);
  auto uniform = [&random](double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random);
  };
  std::vector<std::pair<Vector3d, Vector3d>> rays = {{Vector3d(-5, 20.5, 0.5), Vector3d(1, 0, 0)},
                                                     {Vector3d(30.5, 20.5, 5), Vector3d(0, 0, -1)},
                                                     {Vector3d(10.5, -5, 0.2), Vector3d(0, 1, 1e-30)}};
  for (int i = 0; i < 200; ++i) {
    const Vector3d origin(uniform(-20, 80), uniform(-20, 80), uniform(-10, 10));
    rays.emplace_back(origin, Vector3d(uniform(0, 59), uniform(0, 59), uniform(-1, 1)) - origin);
  }
  int entered = 0;
  for (const auto& [origin, direction] : rays) {
    for (const float limit : {std::numeric_limits<float>::infinity(), 0.5f}) {
      for (const detail::RayBoxNode& node : boxes.nodes) {
        const auto [wide_mask, wide_enter] = Probe::Entered(origin, direction, node, limit, true);
        const auto [mask, enter] = Probe::Entered(origin, direction, node, limit, false);
        ASSERT_EQ(wide_mask, mask);
        for (int k = 0; k < detail::kRayWidth; ++k) {
          if ((mask >> k) & 1) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(wide_enter[k]), std::bit_cast<std::uint32_t>(enter[k]));
          }
        }
        entered += std::popcount(static_cast<unsigned>(mask));
      }
    }
  }
  EXPECT_GT(entered, 1000);
}

// The quick test of four triangles in single precision may keep a triangle the ray misses, never drop
// one it meets: rays aimed exactly at corners, at points of edges and just past them, on small, thin
// and ordinary triangles near the origin and far from it, where floats resolve them coarsely or not
// at all.
TEST(RayPack, DropsOnlyTrianglesTheExactTestMisses) {
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> unit(-1.0, 1.0), part(0.0, 1.0);
  for (const double offset : {0.0, 1e3, 3e5 + 0.1, 1e7, 0x1p40}) {
    for (const double size : {1e-6, 1.0, 1e6}) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << " size " << size);
      int met = 0, kept = 0, missed = 0, dropped = 0;
      for (int round = 0; round < 2000; ++round) {
        std::array<std::array<Vector3d, 3>, 4> triangles;
        const Vector3d centre = Vector3d::Constant(offset) + size * Vector3d(unit(rng), unit(rng), unit(rng));
        for (auto& triangle : triangles) {
          for (Vector3d& corner : triangle) corner = centre + size * Vector3d(unit(rng), unit(rng), unit(rng));
        }
        if (round % 3 == 0) triangles[1][2] = triangles[1][0] + 1e-9 * (triangles[1][1] - triangles[1][0]);  // thin
        // Aimed at a corner, a point of an edge (or just past it) or the inside of triangle 0.
        const std::array<Vector3d, 3>& aim = triangles[static_cast<std::size_t>(round % 4)];
        const double s = part(rng), past = round % 5 == 0 ? 1e-12 : 0.0;
        const Vector3d target = round % 3 == 0   ? aim[0]
                                : round % 3 == 1 ? Vector3d(aim[0] + (s + past) * (aim[1] - aim[0]))
                                                 : Vector3d((aim[0] + aim[1] + aim[2]) / 3.0);
        const Vector3d origin = target + 10.0 * size * Vector3d(unit(rng), unit(rng), unit(rng));
        const Vector3d direction = target - origin;
        const int keeps = Probe::PackKeeps(origin, direction, triangles);
        ASSERT_NE(keeps, -1);
        for (int j = 0; j < 4; ++j) {
          const bool meets = Probe::RayMeets(origin, direction, triangles[static_cast<std::size_t>(j)]);
          const bool keep = (keeps >> j & 1) != 0;
          EXPECT_TRUE(keep || !meets) << "triangle " << j << " of round " << round;
          met += meets, kept += keep, missed += !meets, dropped += !keep;
        }
      }
      EXPECT_GT(met, 600);
      // Where floats resolve the triangles, most of those the ray misses are dropped at once.
      if (offset == 0.0) {
        EXPECT_GT(dropped, missed * 3 / 4);
      }
    }
  }
}

TEST(ParallelInvoke, RunsBothAndPassesOnTheFirstOnesError) {
  for (bool parallel : {false, true}) {
    std::atomic<int> runs{0};
    detail::ParallelInvoke(parallel, [&] { ++runs; }, [&] { ++runs; });
    EXPECT_EQ(runs, 2);
    // When both throw, the first one's error wins, as in a run one after the other.
    EXPECT_THROW(detail::ParallelInvoke(
                     parallel, [] { throw std::range_error("first"); }, [] { throw std::domain_error("second"); }),
                 std::range_error);
    EXPECT_THROW(detail::ParallelInvoke(parallel, [] {}, [] { throw std::domain_error("second"); }), std::domain_error);
  }
}
