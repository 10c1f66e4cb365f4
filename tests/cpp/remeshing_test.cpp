// Delaunay flipping, edge-length clamping and largest-component retention, which Python cannot reach.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "Modules/Processing.h"
#include "test_support.h"

namespace {

using namespace OB;

using test::Faces;
using test::FacesOf;
// Callers list faces that introduce vertices in increasing order, so vertex ids are the point indices.
const auto Build = test::MeshFromFaces;

std::size_t CountBoundary(const Trimesh& mesh) { return ToVector<unsigned>(mesh.BoundaryHalfedges()).size(); }

const Vector3d A(-2, 0, 0), C(2, 0, 0), B(0, 1, 0), D(0, -1, 0);

TEST(Delaunay, CircumsphereOfAWideTriangle) {
  const auto [centre, radius] = Processing::CalculateCircumsphere(A, C, B);
  EXPECT_NEAR((centre - Vector3d(0, -1.5, 0)).norm(), 0, 1e-15);
  EXPECT_DOUBLE_EQ(radius, 2.5);
  EXPECT_TRUE(std::isnan(Processing::CalculateCircumsphere(A, Vector3d::Zero(), C).second));
}

TEST(Delaunay, LongDiagonalIsFlippedOnce) {
  Trimesh mesh = Build({A, C, B, D}, {{0, 1, 2}, {1, 0, 3}});
  EXPECT_FALSE(Processing::IsDelaunay(mesh, 0));
  Processing::MakeDelaunay(mesh);
  EXPECT_EQ(FacesOf(mesh), (Faces{{3, 2, 0}, {2, 3, 1}}));
  Processing::MakeDelaunay(mesh);
  EXPECT_EQ(FacesOf(mesh), (Faces{{3, 2, 0}, {2, 3, 1}}));
  EXPECT_EQ(mesh.NumVertices(), 4u);
}

TEST(Delaunay, CocircularSquareAndClosedTetrahedronStay) {
  Trimesh square = Build({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 2, 3}});
  EXPECT_TRUE(Processing::IsDelaunay(square, 2));  // the far corner lies exactly on the circle
  Processing::MakeDelaunay(square);
  EXPECT_EQ(FacesOf(square), (Faces{{0, 1, 2}, {0, 2, 3}}));

  const Faces tetra_faces = {{0, 1, 2}, {0, 3, 1}, {1, 3, 2}, {2, 3, 0}};
  Trimesh tetra = Build({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.1, 0.1, 0.05}}, tetra_faces);
  Processing::MakeDelaunay(tetra);  // any flip would duplicate an existing edge
  EXPECT_EQ(FacesOf(tetra), tetra_faces);

  Trimesh one = Build({A, C, B}, {{0, 1, 2}});
  Processing::MakeDelaunay(one);
  EXPECT_EQ(FacesOf(one), (Faces{{0, 1, 2}}));
}

TEST(Delaunay, ZeroAreaFaceIsFlipped) {
  // Face 0 is flat (collinear corners): its sphere is NaN, so the edge counts as not Delaunay.
  Trimesh mesh = Build({{-1, 0, 0}, {1, 0, 0}, {0, 0, 0}, {0, -1, 0}}, {{0, 1, 2}, {1, 0, 3}});
  Processing::MakeDelaunay(mesh);
  EXPECT_EQ(FacesOf(mesh), (Faces{{3, 2, 0}, {2, 3, 1}}));
}

TEST(ClampEdgeLengths, NothingToDo) {
  Trimesh mesh = Build({{0, 0, 0}, {2, 0, 0}, {1, 0.5, 0}}, {{0, 1, 2}});
  Processing::ClampEdgeLengths(mesh, 1e-9, 1.5, 0);
  Processing::ClampEdgeLengths(mesh, 1e-9, 1.5, -3);
  Processing::ClampEdgeLengths(mesh, 1e-9, 10, 5);
  EXPECT_EQ(FacesOf(mesh), (Faces{{0, 1, 2}}));
}

TEST(ClampEdgeLengths, OneLongEdgeIsSplitInTwo) {
  Trimesh mesh = Build({{0, 0, 0}, {2, 0, 0}, {1, 0.5, 0}}, {{0, 1, 2}});
  Processing::ClampEdgeLengths(mesh, 1e-9, 1.5, 5);
  EXPECT_EQ(FacesOf(mesh), (Faces{{1, 2, 3}, {2, 0, 3}}));
  EXPECT_EQ(mesh.VPosition(3), Vector3d(1, 0, 0));
}

TEST(ClampEdgeLengths, ThreeLongEdgesSplitInFour) {
  Trimesh mesh = Build({{0, 0, 0}, {4, 0, 0}, {0, 4, 0}}, {{0, 1, 2}});
  Processing::ClampEdgeLengths(mesh, 1e-9, 1, 1);
  EXPECT_EQ(FacesOf(mesh), (Faces{{2, 5, 4}, {3, 4, 5}, {0, 3, 5}, {1, 4, 3}}));
  EXPECT_EQ(mesh.VPosition(3), Vector3d(2, 0, 0));
  EXPECT_EQ(mesh.VPosition(4), Vector3d(2, 2, 0));
  EXPECT_EQ(mesh.VPosition(5), Vector3d(0, 2, 0));
}

TEST(ClampEdgeLengths, SharedLongEdgeGetsOneMidpoint) {
  Trimesh mesh = Build({{0, 0, 0}, {4, 0, 0}, {2, 1, 0}, {2, -1, 0}}, {{0, 1, 2}, {1, 0, 3}});
  Processing::ClampEdgeLengths(mesh, 1e-9, 3, 1);
  EXPECT_EQ(mesh.NumFaces(), 4u);
  EXPECT_EQ(mesh.NumVertices(), 5u);
  EXPECT_EQ(CountBoundary(mesh), 4u);
  for (H h : mesh.Halfedges()) EXPECT_TRUE(mesh.EdgeIsManifold(h));
}

// Face a has two long edges; face b shares only a short edge with it.
const std::vector<Vector3d> kKite = {{0, 0, 0}, {0.5, 0, 0}, {0.25, 4, 0}, {0.25, -0.2, 0}};

TEST(ClampEdgeLengths, LaterNeighbourFollowsTheFourWaySplit) {
  Trimesh mesh = Build(kKite, {{0, 1, 2}, {1, 0, 3}});
  Processing::ClampEdgeLengths(mesh, 1e-9, 3, 1);
  EXPECT_EQ(mesh.NumFaces(), 6u);
  EXPECT_EQ(mesh.NumVertices(), 7u);
  EXPECT_EQ(CountBoundary(mesh), 4u + 2u);  // the outline, each long edge now in two halves
}

TEST(ClampEdgeLengths, EarlierNeighbourLeavesACrack) {
  Trimesh mesh = Build(kKite, {{1, 0, 3}, {0, 1, 2}});
  Processing::ClampEdgeLengths(mesh, 1e-9, 3, 1);
  EXPECT_EQ(mesh.NumFaces(), 5u);
  // The short edge stays whole on one side and split on the other: three more boundary halfedges.
  EXPECT_EQ(CountBoundary(mesh), 6u + 3u);
}

TEST(ClampEdgeLengths, ShortEdgesAreCollapsedToTheirMidpoint) {
  Trimesh mesh = Build({{0, 0, 0}, {1, 0, 0}, {0.5, 1, 0}, {0.55, 1, 0}}, {{0, 1, 2}, {1, 3, 2}});
  Processing::CollapseSmallEdges(mesh, 0.1);
  EXPECT_EQ(mesh.NumFaces(), 1u);
  EXPECT_EQ(mesh.NumVertices(), 3u);
  const auto positions = mesh.Positions();
  EXPECT_NE(std::find(positions.begin(), positions.end(), Vector3d(0.525, 1, 0)), positions.end());
}

TEST(RetainLargestComponent, KeepsTheBiggestAndTheFirstAmongEquals) {
  const std::vector<Vector3d> p = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}, {6, 5, 5}, {5, 6, 5}, {6, 6, 5}};
  Trimesh empty;
  Processing::RetainLargestComponent(empty);
  EXPECT_EQ(empty.NumFaces(), 0u);

  Trimesh two_separate = Build(p, {{0, 1, 2}, {3, 4, 5}});
  Processing::RetainLargestComponent(two_separate);
  EXPECT_EQ(FacesOf(two_separate), (Faces{{0, 1, 2}}));

  Trimesh lonely_first = Build(p, {{0, 1, 2}, {3, 4, 5}, {5, 4, 6}});
  Processing::RetainLargestComponent(lonely_first);
  EXPECT_EQ(lonely_first.NumFaces(), 2u);
  EXPECT_EQ(lonely_first.NumVertices(), 4u);
  for (const Vector3d& q : lonely_first.Positions()) EXPECT_EQ(q.z(), 5);  // the lonely face's corners went

  // Touching at a vertex only, and sharing an edge the same way round: separate components.
  for (const Faces& faces : {Faces{{0, 1, 2}, {0, 3, 4}}, Faces{{0, 1, 2}, {0, 1, 3}}}) {
    Trimesh mesh = Build(p, faces);
    Processing::RetainLargestComponent(mesh);
    EXPECT_EQ(FacesOf(mesh), (Faces{{0, 1, 2}}));
  }
}

}  // namespace
