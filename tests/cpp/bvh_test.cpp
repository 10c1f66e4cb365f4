// Triangle box hierarchy, segment/triangle predicates and the self-intersection search.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Modules/Processing.h"
#include "test_support.h"

namespace {

using OB::F;
using OB::Processing;
using OB::Trimesh;
using OB::Vector3d;
using BVHNode = Processing::BVHNode;
using Intersection = Processing::Intersection;
using Segment = Processing::Segment;
using TaggedTriangle = Processing::TaggedTriangle;
using Triangle = Processing::Triangle;

std::unique_ptr<BVHNode> Build(std::vector<TaggedTriangle>& triangles) {
  return std::unique_ptr<BVHNode>(Processing::ConstructBVH(triangles, 0, triangles.size(), 0));
}

// Face ids of the leaves, left to right; checks the node shape and the boxes on the way.
void CollectLeaves(const BVHNode* node, std::vector<unsigned>& ids) {
  ASSERT_NE(node, nullptr);
  if (node->triangle_) {
    EXPECT_EQ(node->left_, nullptr);
    EXPECT_EQ(node->right_, nullptr);
    Eigen::AlignedBox3d box;
    for (const Vector3d& p : node->triangle_->second) box.extend(p);
    EXPECT_TRUE(node->bbox_.isApprox(box));
    ids.push_back(node->triangle_->first);
    return;
  }
  ASSERT_NE(node->left_, nullptr);
  ASSERT_NE(node->right_, nullptr);
  EXPECT_EQ(node->bbox_.min(), node->left_->bbox_.min().cwiseMin(node->right_->bbox_.min()));
  EXPECT_EQ(node->bbox_.max(), node->left_->bbox_.max().cwiseMax(node->right_->bbox_.max()));
  CollectLeaves(node->left_.get(), ids);
  CollectLeaves(node->right_.get(), ids);
}

size_t LeafCount(const BVHNode* node) {
  if (node == nullptr) return 0;
  if (node->triangle_) return 1;
  return LeafCount(node->left_.get()) + LeafCount(node->right_.get());
}

Triangle Tri(Vector3d a, Vector3d b, Vector3d c) { return {a, b, c}; }

// Two triangles interlocked like chain links: an edge of each passes through the other's interior.
const Triangle kLinkA = Tri({0, 0, 0}, {3, 0, 0}, {0, 3, 0});
const Triangle kLinkB = Tri({1, 1, -1}, {4, 1, -1}, {1, 1, 2});
// A large triangle pierced in its interior by both slanted edges of a small one; no edge of the large
// one comes near the small one.
const Triangle kLarge = Tri({-5, -5, 0}, {5, -5, 0}, {0, 5, 0});
const Triangle kPiercing = Tri({0, 0, -1}, {0, 0, 1}, {0.5, 0, 1});

TEST(ConstructBVH, OneTriangleIsALeafWithTheTrianglesBox) {
  std::vector<TaggedTriangle> triangles = {{7, Tri({1, 2, 3}, {-1, 5, 0}, {4, 0, 2})}};
  const auto root = Build(triangles);
  ASSERT_TRUE(root->triangle_);
  EXPECT_EQ(root->triangle_->first, 7u);
  EXPECT_EQ(root->left_, nullptr);
  EXPECT_EQ(root->right_, nullptr);
  EXPECT_EQ(root->bbox_.min(), Vector3d(-1, 0, 0));
  EXPECT_EQ(root->bbox_.max(), Vector3d(4, 5, 3));
  EXPECT_FALSE(Processing::DoesIntersect(root.get(), triangles[0]));
}

TEST(ConstructBVH, DefaultNodeHasAnEmptyBox) {
  const BVHNode node;
  EXPECT_TRUE(node.bbox_.isEmpty());
  EXPECT_EQ(node.bbox_.min(), Vector3d::Constant(1.7976931348623157e308));
  EXPECT_EQ(node.bbox_.max(), Vector3d::Constant(-1.7976931348623157e308));
  EXPECT_FALSE(node.triangle_);
  EXPECT_EQ(node.left_, nullptr);
  EXPECT_EQ(node.right_, nullptr);
}

TEST(ConstructBVH, FiveTrianglesSplitTwoThreeAndEndInLeafOrder) {
  // Spread along x, given out of order; ids equal the rank of the first corner's x.
  std::vector<TaggedTriangle> triangles;
  for (unsigned id : {3u, 0u, 4u, 2u, 1u}) {
    const double x = 2.0 * id;
    triangles.push_back({id, Tri({x, 0, 0}, {x + 1, 0, 0}, {x, 0.5, 0.25})});
  }
  const auto root = Build(triangles);
  EXPECT_EQ(LeafCount(root->left_.get()), 2u);
  EXPECT_EQ(LeafCount(root->right_.get()), 3u);

  std::vector<unsigned> leaves;
  CollectLeaves(root.get(), leaves);
  EXPECT_EQ(leaves, (std::vector<unsigned>{0, 1, 2, 3, 4}));
  // The input range was reordered into that same leaf order.
  for (size_t i = 0; i < triangles.size(); ++i) EXPECT_EQ(triangles[i].first, leaves[i]);
}

TEST(ConstructBVH, BuildsOnlyTheGivenRange) {
  std::vector<TaggedTriangle> triangles;
  for (unsigned id = 0; id < 6; ++id) {
    const double x = 6.0 - id;
    triangles.push_back({id, Tri({x, 0, 0}, {x + 1, 0, 0}, {x, 1, 0})});
  }
  const std::unique_ptr<BVHNode> root(Processing::ConstructBVH(triangles, 2, 5, 0));
  std::vector<unsigned> leaves;
  CollectLeaves(root.get(), leaves);
  EXPECT_EQ(leaves, (std::vector<unsigned>{4, 3, 2}));
  EXPECT_EQ(triangles[0].first, 0u);
  EXPECT_EQ(triangles[1].first, 1u);
  EXPECT_EQ(triangles[5].first, 5u);
}

// The split axis is the longest extent of the root box, ties going to the lower axis. Triangle i
// has its first corner at the low end of axis i only, so the lone left leaf names the axis.
class SplitAxis : public ::testing::TestWithParam<std::pair<Vector3d, unsigned>> {};

TEST_P(SplitAxis, LongestExtentWithTiesToTheLowerAxis) {
  const auto& [extents, expected_axis] = GetParam();
  std::vector<TaggedTriangle> triangles;
  for (unsigned axis = 0; axis < 3; ++axis) {
    Vector3d first = extents;
    first[axis] = 0;
    triangles.push_back({axis, Tri(first, extents / 2, extents)});
  }
  const auto root = Build(triangles);
  EXPECT_EQ(root->bbox_.min(), Vector3d::Zero());
  EXPECT_EQ(root->bbox_.max(), extents);
  ASSERT_TRUE(root->left_->triangle_);
  EXPECT_EQ(root->left_->triangle_->first, expected_axis);
}

INSTANTIATE_TEST_SUITE_P(Extents, SplitAxis,
                         ::testing::Values(std::pair{Vector3d(1, 1, 1), 0u}, std::pair{Vector3d(2, 2, 1), 0u},
                                           std::pair{Vector3d(1, 2, 2), 1u}, std::pair{Vector3d(1, 2, 3), 2u},
                                           std::pair{Vector3d(3, 1, 3), 0u}));

TEST(DoesIntersect, NullNodeAndSameFaceIdAreNeverHits) {
  EXPECT_FALSE(Processing::DoesIntersect(nullptr, {0, kLinkA}));
  std::vector<TaggedTriangle> triangles = {{5, kLinkA}};
  const auto root = Build(triangles);
  // The very same corners under another id touch at every corner and count as meeting.
  EXPECT_FALSE(Processing::DoesIntersect(root.get(), {5, kLinkA}));
  EXPECT_TRUE(Processing::DoesIntersect(root.get(), {6, kLinkA}));
}

TEST(DoesIntersect, InterlockedTrianglesHitEachOther) {
  std::vector<TaggedTriangle> triangles = {{0, kLinkA}, {1, kLinkB}};
  const auto root = Build(triangles);
  EXPECT_TRUE(Processing::DoesIntersect(root.get(), {0, kLinkA}));
  EXPECT_TRUE(Processing::DoesIntersect(root.get(), {1, kLinkB}));
}

TEST(DoesIntersect, IsOneSidedForAPiercedInterior) {
  std::vector<TaggedTriangle> triangles = {{0, kLarge}, {1, kPiercing}};
  const auto root = Build(triangles);
  EXPECT_FALSE(Processing::DoesIntersect(root.get(), {0, kLarge}));
  EXPECT_TRUE(Processing::DoesIntersect(root.get(), {1, kPiercing}));
  EXPECT_FALSE(Intersection::TriIntersectTri2(kLarge, kPiercing));
  EXPECT_TRUE(Intersection::TriIntersectTri2(kPiercing, kLarge));
}

TEST(DoesIntersect, BoxesThatOnlyTouchStillOverlap) {
  // Boxes touching in one face still overlap; the triangles there meet at the shared corner.
  const Triangle left = Tri({0, 0, 0}, {1, 0, 0}, {1, 1, 0});
  const Triangle right = Tri({1, 1, 0}, {2, 1, 0}, {2, 2, 1});
  const Triangle far = Tri({1.5, 0, 0}, {2, 0, 0}, {2, 0.4, 0});
  std::vector<TaggedTriangle> triangles = {{0, left}, {1, right}, {2, far}};
  const auto root = Build(triangles);
  EXPECT_TRUE(Processing::DoesIntersect(root.get(), {0, left}));
  EXPECT_FALSE(Processing::DoesIntersect(root.get(), {2, far}));
}

struct EdgeEdgeCase {
  const char* name;
  Vector3d v0, v1, u0, u1;
  bool expected;
};

class EdgeEdge : public ::testing::TestWithParam<EdgeEdgeCase> {};

TEST_P(EdgeEdge, CrossingInTheProjection) {
  const EdgeEdgeCase& c = GetParam();
  const Vector3d a = c.v1 - c.v0;
  EXPECT_EQ(Intersection::EdgeEdgeTest(c.v0, c.u0, c.u1, 0, 1, a[0], a[1]), c.expected);
  // Swapping the ends of the second segment does not change the answer.
  EXPECT_EQ(Intersection::EdgeEdgeTest(c.v0, c.u1, c.u0, 0, 1, a[0], a[1]), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EdgeEdge,
    ::testing::Values(EdgeEdgeCase{"Crossing", {0, 0, 0}, {2, 2, 0}, {0, 2, 0}, {2, 0, 0}, true},
                      EdgeEdgeCase{"TouchingAtEndPoint", {0, 0, 0}, {1, 1, 0}, {1, 1, 0}, {2, 0, 0}, true},
                      EdgeEdgeCase{"EndOnInterior", {0, 0, 0}, {1, 1, 0}, {0, 2, 0}, {2, 0, 0}, true},
                      EdgeEdgeCase{"ShortOfTheOther", {0, 0, 0}, {0.9, 0.9, 0}, {0, 2, 0}, {2, 0, 0}, false},
                      EdgeEdgeCase{"Parallel", {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, false},
                      EdgeEdgeCase{"CollinearOverlap", {0, 0, 0}, {2, 0, 0}, {1, 0, 0}, {3, 0, 0}, false},
                      EdgeEdgeCase{"Apart", {0, 0, 0}, {1, 0, 0}, {3, -1, 0}, {3, 1, 0}, false},
                      // Only axes 0 and 1 are read: a z offset changes nothing.
                      EdgeEdgeCase{"ProjectionIgnoresZ", {0, 0, 5}, {2, 2, 5}, {0, 2, -3}, {2, 0, 9}, true}),
    OB::test::NameOfParam());

TEST(PointInTri, StrictInteriorOnlyEitherOrientation) {
  const Vector3d u0(0, 0, 0), u1(4, 0, 0), u2(0, 4, 0);
  for (bool reversed : {false, true}) {
    const Vector3d& a = reversed ? u2 : u1;
    const Vector3d& b = reversed ? u1 : u2;
    EXPECT_TRUE(Intersection::PointInTri({1, 1, 0}, u0, a, b, 0, 1));
    EXPECT_FALSE(Intersection::PointInTri({2, 0, 0}, u0, a, b, 0, 1));  // on an edge
    EXPECT_FALSE(Intersection::PointInTri({2, 2, 0}, u0, a, b, 0, 1));  // on the slanted edge
    EXPECT_FALSE(Intersection::PointInTri({4, 0, 0}, u0, a, b, 0, 1));  // on a corner
    EXPECT_FALSE(Intersection::PointInTri({3, 3, 0}, u0, a, b, 0, 1));
    EXPECT_FALSE(Intersection::PointInTri({-1, 1, 0}, u0, a, b, 0, 1));
  }
  // Axes 1 and 2 of a triangle standing in the x = 7 plane.
  EXPECT_TRUE(Intersection::PointInTri({7, 1, 1}, {7, 0, 0}, {7, 4, 0}, {7, 0, 4}, 1, 2));
  EXPECT_FALSE(Intersection::PointInTri({0, 1, 5}, {7, 0, 0}, {7, 4, 0}, {7, 0, 4}, 1, 2));
}

struct SegmentCase {
  const char* name;
  Segment seg;
  bool expected;
};

class SegmentTriangle : public ::testing::TestWithParam<SegmentCase> {};

// The triangle x >= 0, y >= 0, x + y <= 4 in the z = 0 plane.
const Triangle kFloor = Tri({0, 0, 0}, {4, 0, 0}, {0, 4, 0});

TEST_P(SegmentTriangle, AgainstTheFloorTriangle) {
  const SegmentCase& c = GetParam();
  EXPECT_EQ(Intersection::SegmentIntersectsTriangle(c.seg, kFloor), c.expected);
  const Segment reversed = {c.seg[1], c.seg[0]};
  EXPECT_EQ(Intersection::SegmentIntersectsTriangle(reversed, kFloor), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Crossing, SegmentTriangle,
                         ::testing::Values(SegmentCase{"ThroughInterior", {{{1, 1, -1}, {1, 1, 1}}}, true},
                                           SegmentCase{"SlantedThroughInterior", {{{0, 0, -1}, {2, 2, 1}}}, true},
                                           SegmentCase{"EndingOnTheTriangle", {{{1, 1, 0}, {1, 1, 3}}}, true},
                                           SegmentCase{"ThroughAnEdge", {{{2, 0, -1}, {2, 0, 1}}}, true},
                                           SegmentCase{"ThroughACorner", {{{4, 0, -1}, {4, 0, 1}}}, true},
                                           SegmentCase{"StoppingShort", {{{1, 1, -2}, {1, 1, -0.5}}}, false},
                                           SegmentCase{"PlaneOutsideTheTriangle", {{{3, 3, -1}, {3, 3, 1}}}, false},
                                           SegmentCase{"ParallelAbove", {{{1, 1, 1e-6}, {2, 1, 1e-6}}}, false}),
                         OB::test::NameOfParam());

INSTANTIATE_TEST_SUITE_P(Coplanar, SegmentTriangle,
                         ::testing::Values(SegmentCase{"Inside", {{{1, 1, 0}, {1.5, 1, 0}}}, true},
                                           SegmentCase{"CrossingAnEdge", {{{1, 1, 0}, {5, 1, 0}}}, true},
                                           SegmentCase{"CrossingTwoEdges", {{{-1, 1, 0}, {5, 1, 0}}}, true},
                                           SegmentCase{"TouchingACorner", {{{4, 0, 0}, {6, 0, 0}}}, true},
                                           SegmentCase{"EndOnAnEdge", {{{2, -1, 0}, {2, 0, 0}}}, true},
                                           SegmentCase{"CollinearAlongAnEdge", {{{1, 0, 0}, {3, 0, 0}}}, false},
                                           SegmentCase{"Outside", {{{5, 5, 0}, {6, 5, 0}}}, false},
                                           // Within the 1e-11 plane distance a parallel segment counts as lying in it.
                                           SegmentCase{
                                               "WithinThePlaneTolerance", {{{1, 1, 1e-12}, {1.5, 1, 1e-12}}}, true},
                                           SegmentCase{"ZeroLengthInside", {{{1, 1, 0}, {1, 1, 0}}}, true},
                                           SegmentCase{"ZeroLengthOutside", {{{5, 1, 0}, {5, 1, 0}}}, false}),
                         OB::test::NameOfParam());

TEST(SegmentTriangle, BranchesAgreeWithTheDispatch) {
  const Segment crossing = {Vector3d(1, 1, -1), Vector3d(1, 1, 1)};
  EXPECT_TRUE(Intersection::NoCoplanarSegmentIntersectsTriangle(crossing, kFloor));
  const Segment short_of = {Vector3d(1, 1, 0.5), Vector3d(1, 1, 1)};
  EXPECT_FALSE(Intersection::NoCoplanarSegmentIntersectsTriangle(short_of, kFloor));
  // The coplanar test projects, so it does not look at the height at all.
  const Segment lifted = {Vector3d(1, 1, 3), Vector3d(1.5, 1, 3)};
  EXPECT_TRUE(Intersection::CoplanarSegmentIntersectsTriangle(lifted, kFloor));
  EXPECT_FALSE(Intersection::SegmentIntersectsTriangle(lifted, kFloor));
  // A triangle with no area sends every segment to the coplanar branch, projected onto x and y.
  const Triangle flat = Tri({0, 0, 0}, {2, 0, 0}, {4, 0, 0});
  EXPECT_FALSE(Intersection::SegmentIntersectsTriangle(crossing, flat));
  const Segment across = {Vector3d(1, -1, 0), Vector3d(1, 1, 0)};
  EXPECT_TRUE(Intersection::SegmentIntersectsTriangle(across, flat));
}

TEST(SegmentTriangle, NanCoordinatesNeverMeet) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(Intersection::SegmentIntersectsTriangle({Vector3d(nan, 1, -1), Vector3d(1, 1, 1)}, kFloor));
  EXPECT_FALSE(Intersection::SegmentIntersectsTriangle({Vector3d(1, 1, -1), Vector3d(1, 1, 1)},
                                                       Tri({0, 0, 0}, {nan, 0, 0}, {0, 4, 0})));
}

Trimesh Mesh(const std::vector<Trimesh::PointEntry>& entries) { return Trimesh(entries); }

using OB::test::Sorted;

TEST(FindSelfIntersections, NeighboursCountOnlyWhereTheyOverlapBeyondWhatTheyShare) {
  const std::vector<Trimesh::PointEntry> tetrahedron = {
      Vector3d(0, 0, 0), Vector3d(0, 1, 0), Vector3d(1, 0, 0), 0u, 2u, Vector3d(0, 0, 1), 2u, 1u, 3u, 0u, 3u, 1u};
  const std::vector<Trimesh::PointEntry> flat_quad = {Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(1, 1, 0), 0u, 2u,
                                                      Vector3d(0, 1, 0)};
  // Folded flat onto each other across their common edge, and fanned over each other at a corner.
  const std::vector<Trimesh::PointEntry> folded = {Vector3d(0, 0, 0),    Vector3d(1, 0, 0), Vector3d(0.3, 1, 0), 1u, 0u,
                                                   Vector3d(0.6, 0.5, 0)};
  const std::vector<Trimesh::PointEntry> fanned = {Vector3d(0, 0, 0), Vector3d(2, 0, 0), Vector3d(0, 2, 0), 0u,
                                                   Vector3d(1, 1, 0), Vector3d(-1, 1, 0)};
  // Sharing a corner, the edge of one opposite it passing through the other.
  const std::vector<Trimesh::PointEntry> pierced_at_corner = {
      Vector3d(0, 0, 0), Vector3d(2, 0, 0), Vector3d(0, 2, 0), 0u, Vector3d(1, 0.5, -1), Vector3d(0.5, 1, 1)};
  const std::vector<std::pair<std::vector<Trimesh::PointEntry>, std::vector<F>>> cases = {
      {tetrahedron, {}}, {flat_quad, {}}, {folded, {0, 1}}, {fanned, {0, 1}}, {pierced_at_corner, {1}}};
  for (const double scale : {1.0, 1e-7, 1e6}) {
    for (const auto& [entries, expected] : cases) {
      Trimesh mesh = Mesh(entries);
      for (Vector3d& p : mesh.Positions()) p *= scale;
      for (const double shrink_factor : {1e-8, 0.0}) {
        EXPECT_EQ(Sorted(Processing::FindSelfIntersections(mesh, shrink_factor)), expected)
            << scale << " " << shrink_factor;
      }
    }
  }
}

TEST(FindSelfIntersections, ReportsCrossingFacesOnceAndLeavesTheMeshAlone) {
  Trimesh mesh = Mesh({kLinkA[0], kLinkA[1], kLinkA[2], kLinkB[0], kLinkB[1], kLinkB[2], kLarge[0] + Vector3d(0, 0, 9),
                       kLarge[1] + Vector3d(0, 0, 9), kLarge[2] + Vector3d(0, 0, 9), kPiercing[0] + Vector3d(0, 0, 9),
                       kPiercing[1] + Vector3d(0, 0, 9), kPiercing[2] + Vector3d(0, 0, 9)});
  const Trimesh before = mesh;
  EXPECT_EQ(Sorted(Processing::FindSelfIntersections(mesh, 1e-8)), (std::vector<F>{0, 1, 3}));
  EXPECT_EQ(mesh.NumFaces(), before.NumFaces());
  for (OB::V v : mesh.Vertices()) EXPECT_EQ(mesh.VPosition(v), before.VPosition(v));
}

TEST(FindSelfIntersections, SkipsFacesWithoutArea) {
  Trimesh empty;
  EXPECT_TRUE(Processing::FindSelfIntersections(empty, 1e-8).empty());
  // The long edge of face 1 pierces face 0; below area 1e-10 face 1 takes no part in the search.
  for (const auto& [apex_height, expected] : {std::pair{1e-11, std::vector<F>{}}, std::pair{1e-3, std::vector<F>{1}}}) {
    Trimesh mesh = Mesh({Vector3d(0, -1, -1), Vector3d(0, 1, -1), Vector3d(0, 0, 1), Vector3d(-1, 0, 0),
                         Vector3d(1, 0, 0), Vector3d(0, apex_height, 0)});
    EXPECT_EQ(Sorted(Processing::FindSelfIntersections(mesh, 0.0)), expected) << apex_height;
  }
}

// A closed latitude/longitude sphere whose vertices are pushed in or out at random by up to `noise`
// times the ring spacing: neighbouring faces fold through each other here and there.
Trimesh NoisySphere(int rings, int sectors, double noise, double scale) {
  std::mt19937 random(7);
  const auto jitter = [&] { return 1.0 + noise * (static_cast<double>(random()) / random.max() - 0.5) * M_PI / rings; };
  std::vector<Vector3d> points = {Vector3d(0, 0, scale)};
  for (int i = 1; i < rings; ++i) {
    for (int j = 0; j < sectors; ++j) {
      const double theta = M_PI * i / rings;
      const double phi = 2 * M_PI * j / sectors;
      points.push_back(scale * jitter() *
                       Vector3d(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)));
    }
  }
  points.push_back(Vector3d(0, 0, -scale));
  const auto id = [&](int i, int j) {
    return i == 0 ? 0 : i == rings ? static_cast<int>(points.size()) - 1 : 1 + (i - 1) * sectors + j % sectors;
  };
  std::vector<Trimesh::PointEntry> entries;
  std::vector<int> new_id(points.size(), -1);
  int count = 0;
  const auto corner = [&](int v) {
    if (new_id[v] < 0) {
      new_id[v] = count++;
      entries.push_back(points[v]);
    } else {
      entries.push_back(static_cast<OB::V>(new_id[v]));
    }
  };
  for (int i = 0; i < rings; ++i) {
    for (int j = 0; j < sectors; ++j) {
      const int a = id(i, j), b = id(i + 1, j), c = id(i + 1, j + 1), d = id(i, j + 1);
      if (i != rings - 1) {
        for (int v : {a, b, c}) corner(v);
      }
      if (i != 0) {
        for (int v : {a, i == rings - 1 ? b : c, d}) corner(v);
      }
    }
  }
  return Trimesh(entries);
}

TEST(FindSelfIntersections, SameFacesAtEveryScale) {
  // Tolerances follow the size of the faces: scaling by powers of two changes no rounding at all, and
  // the folds of the noisy sphere are far from every tolerance at any scale.
  const Trimesh reference = NoisySphere(10, 16, 8.0, 1.0);
  std::vector<F> expected = Sorted(Processing::FindSelfIntersections(const_cast<Trimesh&>(reference), 1e-8));
  EXPECT_GT(expected.size(), 0u);
  EXPECT_LT(expected.size(), reference.NumFaces() / 2);
  for (const double scale : {std::ldexp(1.0, -30), std::ldexp(1.0, 30), 1e-3, 1e3}) {
    Trimesh sphere = NoisySphere(10, 16, 8.0, scale);
    EXPECT_EQ(Sorted(Processing::FindSelfIntersections(sphere, 1e-8)), expected) << scale;
  }
}

TEST(RemoveSelfIntersections, RemovesTheReportedFacesInOnePass) {
  Trimesh mesh = Mesh({kLinkA[0], kLinkA[1], kLinkA[2], kLinkB[0], kLinkB[1], kLinkB[2], Vector3d(10, 0, 0),
                       Vector3d(11, 0, 0), Vector3d(10, 1, 0)});
  Processing::RemoveSelfIntersections(mesh);
  ASSERT_EQ(mesh.NumFaces(), 1u);
  EXPECT_EQ(mesh.NumVertices(), 3u);
  EXPECT_EQ(mesh.VPosition(mesh.HStart(0)), Vector3d(10, 0, 0));
}

// ---- NaN among the keys

TEST(NanLastOrder, SortsNumbersUpAndEveryNanLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> keys;
  for (int i = 0; i < 200; ++i) keys.push_back(i % 7 == 3 ? nan : std::sin(i) * 10);
  keys.push_back(inf);
  keys.push_back(-inf);
  std::mt19937 rng(5);
  std::shuffle(keys.begin(), keys.end(), rng);
  std::sort(keys.begin(), keys.end(), OB::detail::kNanLastLess);
  const auto first_nan = std::find_if(keys.begin(), keys.end(), [](double x) { return std::isnan(x); });
  EXPECT_EQ(std::count_if(first_nan, keys.end(), [](double x) { return std::isnan(x); }), keys.end() - first_nan);
  EXPECT_EQ(keys.end() - first_nan, 29);
  EXPECT_TRUE(std::is_sorted(keys.begin(), first_nan));
  EXPECT_EQ(keys.front(), -inf);
  EXPECT_EQ(*(first_nan - 1), inf);
}

TEST(NanLastOrder, BoxTreeSplitKeepsNanCornersOutOfTheLowerHalf) {
  // 64 triangles whose first corners lie on the x axis, shuffled, and 8 with a NaN there: the root's
  // left half must hold exactly the 36 smallest x.
  std::vector<TaggedTriangle> triangles;
  for (unsigned i = 0; i < 72; ++i) {
    const double x = i < 64 ? static_cast<double>(i) : std::numeric_limits<double>::quiet_NaN();
    triangles.push_back({i, Tri({x, 0, 0}, {x + 0.5, 0.1, 0}, {x, 0.1, 0.1})});
  }
  std::mt19937 rng(11);
  std::shuffle(triangles.begin(), triangles.end(), rng);
  const auto root = Build(triangles);
  std::vector<unsigned> left;
  CollectLeaves(root->left_.get(), left);
  std::sort(left.begin(), left.end());
  std::vector<unsigned> expected(36);
  for (unsigned i = 0; i < 36; ++i) expected[i] = i;
  EXPECT_EQ(left, expected);
  EXPECT_EQ(LeafCount(root.get()), 72u);
}

TEST(NanLastOrder, MedianEdgeLengthCountsNanLengthsAsLongest) {
  // Unit right triangles: legs of length 1, diagonals sqrt(2); every sixth corner is NaN, so the two
  // halfedges at each have NaN lengths and rank above every number.
  std::vector<Trimesh::PointEntry> entries;
  const int quads = 20;
  for (int i = 0; i < quads; ++i) {
    const Vector3d a(i, 0, 0), b(i + 1, 0, 0), c(i + 1, 1, 0), d(i, 1, 0);
    for (const Vector3d& p : {a, b, c, a, c, d}) entries.emplace_back(p);
  }
  Trimesh mesh(entries);
  for (OB::V v = 0; v < mesh.NumVertices(); v += 6) mesh.VPosition(v).x() = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> lengths;
  for (OB::H h : mesh.Halfedges()) lengths.push_back(mesh.HLength(h));
  ASSERT_EQ(std::count_if(lengths.begin(), lengths.end(), [](double x) { return std::isnan(x); }), 40);
  std::vector<double> finite;
  for (double x : lengths)
    if (!std::isnan(x)) finite.push_back(x);
  std::sort(finite.begin(), finite.end());
  EXPECT_EQ(mesh.MedianEdgeLength(), finite[lengths.size() / 2]);
}

}  // namespace
