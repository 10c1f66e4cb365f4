// What Python cannot reach on the closest-point tree: the region and weights of the point-triangle
// step, the shape of the hierarchy, the pseudonormals and the internal guards.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Modules/Distance.h"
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
  static std::vector<int> LeafIds(const Tree& tree) {
    std::vector<int> ids;
    for (const auto& leaf : tree.leafTriangles_) ids.push_back(leaf.id_);
    return ids;
  }
  static const std::vector<Vector3d>& TriangleNormals(const Tree& tree) { return tree.pseudonormalsTriangles_; }
  static const std::vector<Vector3d>& VertexNormals(const Tree& tree) { return tree.pseudonormalsVertices_; }
  static const std::vector<std::array<Vector3d, 3>>& EdgeNormals(const Tree& tree) { return tree.pseudonormalsEdges_; }
  static Tree Unconstructed() { return Tree(); }
  static void Build(Tree& tree, const std::vector<Vector3d>& vertices, const std::vector<std::array<int, 3>>& t) {
    tree.Construct(vertices, t);
  }
  static void BuildEmptyRange(Tree& tree) {
    std::vector<Tree::Triangle> none;
    tree.nodes_.emplace_back();
    tree.BuildTree(0, tree.rootBv_, none, 0, 0);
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

TEST(DistanceTree, CoincidingCornersContributeNothingBetweenThem) {
  // a == b: the edge parameter is 0/0, so the squared distance is not a number and never wins.
  const Probe::Step step = Probe::PointTriangle(Vector3d(0.5, 0.5, 1), kA, kA, Vector3d(1, 1, 0));
  EXPECT_TRUE(std::isnan(step.distance_sq));
}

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
  ASSERT_EQ(nodes.size(), static_cast<std::size_t>(2 * n - 1));

  std::vector<int> seen;
  // Walk in depth-first order: every node's children come right after it, left subtree first.
  std::function<int(int, const Probe::Sphere&)> walk = [&](int id, const Probe::Sphere& sphere) {
    const Probe::Node& node = nodes[id];
    if (node.left_ == -1) {
      seen.push_back(node.right_);
      for (int k = 0; k < 3; ++k) {
        const Vector3d& corner = vertices[triangles[node.right_][k]];
        EXPECT_LE((corner - sphere.center_).norm(), sphere.radius_ * (1 + 1e-12));
      }
      return id + 1;
    }
    EXPECT_EQ(node.left_, id + 1);
    const int after_left = walk(node.left_, node.bvLeft_);
    EXPECT_EQ(node.right_, after_left);
    return walk(node.right_, node.bvRight_);
  };
  EXPECT_EQ(walk(0, Probe::RootSphere(tree)), 2 * n - 1);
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
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].left_, -1);
  EXPECT_EQ(nodes[0].right_, 0);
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

}  // namespace
