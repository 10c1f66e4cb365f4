// What Python cannot reach on the mesh store: transforms, assignment and the range helpers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "Core/Trimesh.h"

namespace {

using namespace OB;

// The last three entries reuse vertices 2 and 1 and add vertex 3, so face 0 is (0,1,2) and face 1
// is (2,1,3). The two faces share the edge between vertices 1 and 2, and halfedges 3 to 5 belong
// to face 1.
Trimesh TwoTriangles() {
  return Trimesh({Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 1, 0), V{2}, V{1}, Vector3d(1, 1, 0)});
}

TEST(Trimesh, TransformsMoveEveryPositionAndNothingElse) {
  Trimesh mesh = TwoTriangles();
  Matrix3d shear;
  shear << 1, 2, 0, 0, 1, 0, 0, 0, 1;  // not a rotation: applied without complaint
  mesh.Rotate(shear);
  // The shear adds twice y to x, so vertex 3 at (1,1,0) moves to (1+2·1, 1, 0) = (3,1,0).
  EXPECT_EQ(mesh.VPosition(3), Vector3d(3, 1, 0));
  mesh.Translate(Vector3d(1, -1, 2));
  // Vertex 0 sits at the origin, which the shear leaves in place, so only the translation moves
  // it.
  EXPECT_EQ(mesh.VPosition(0), Vector3d(1, -1, 2));
  mesh.Scale(0);
  for (const Vector3d& p : mesh.Positions()) EXPECT_EQ(p, Vector3d::Zero());
  // Scaling by zero collapses every position but leaves connectivity alone: vertex 2 still starts
  // halfedge 2 of face 0 and halfedge 3 of face 1.
  EXPECT_EQ(ToVector<unsigned>(mesh.VStartings(2)), (std::vector<unsigned>{3, 2}));
}

TEST(Trimesh, RotationAboutTheOrigin) {
  Trimesh mesh = TwoTriangles();
  mesh.Rotate(Eigen::AngleAxisd(M_PI / 2, Vector3d::UnitZ()).toRotationMatrix());
  // A quarter turn about z takes (1,0,0) to (0,1,0), up to the rounding error of cos(π/2).
  EXPECT_NEAR((mesh.VPosition(1) - Vector3d(0, 1, 0)).norm(), 0, 1e-15);
}

TEST(Trimesh, AssignmentCopiesAndSelfAssignmentKeeps) {
  Trimesh a = TwoTriangles();
  Trimesh b;
  b = a;
  b.AddFace({V{0}, V{2}, Vector3d(5, 5, 5)});
  EXPECT_EQ(a.NumFaces(), 2u);
  EXPECT_EQ(b.NumFaces(), 3u);
  Trimesh& alias = a;
  a = alias;
  EXPECT_EQ(a.NumFaces(), 2u);
  EXPECT_EQ(ToVector<unsigned>(a.VStartings(1)), (std::vector<unsigned>{4, 1}));
}

TEST(Trimesh, MovesTakeTheMeshOverAndLeaveAnEmptyOne) {
  Trimesh a = TwoTriangles();
  const std::vector<Vector3d> positions(a.Positions().begin(), a.Positions().end());
  Trimesh b(std::move(a));
  EXPECT_EQ(b.NumFaces(), 2u);
  EXPECT_TRUE(std::ranges::equal(b.Positions(), positions));
  EXPECT_EQ(a.NumFaces(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from state is part of the contract
  EXPECT_EQ(a.NumVertices(), 0u);
  a = std::move(b);
  EXPECT_EQ(a.NumFaces(), 2u);
  EXPECT_EQ(b.NumHalfedges(), 0u);                                       // NOLINT(bugprone-use-after-move)
  b.AddFace({Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 1, 0)});  // still usable
  EXPECT_EQ(b.NumFaces(), 1u);
}

TEST(Trimesh, ToVectorDrainsRangesAndViews) {
  const Trimesh mesh = TwoTriangles();
  EXPECT_EQ(ToVector<unsigned>(mesh.Halfedges()).size(), 6u);
  EXPECT_EQ(ToVector<unsigned>(mesh.FHalfedges(1)), (std::vector<unsigned>{3, 4, 5}));
  EXPECT_EQ(ToVector<unsigned>(mesh.FVertices(1)), (std::vector<unsigned>{2, 1, 3}));
  // Halfedge 1 (from 1 to 2) and halfedge 3 (from 2 to 1) pair across the shared edge; the other
  // four have no twin.
  EXPECT_EQ(ToVector<unsigned>(mesh.BoundaryHalfedges()), (std::vector<unsigned>{0, 2, 4, 5}));
  EXPECT_EQ(ToVector<Vector3d>(mesh.FPositions(1))[2], Vector3d(1, 1, 0));
  EXPECT_TRUE(ToVector<unsigned>(Trimesh().Faces()).empty());
  std::vector<unsigned> fast;
  for (H h : mesh.VStartingsView(1)) fast.push_back(h);
  EXPECT_EQ(fast, ToVector<unsigned>(mesh.VStartings(1)));
}

TEST(Trimesh, TraversalErrorsSurfaceAtTheFirstAdvance) {
  const Trimesh mesh = TwoTriangles();
  // NumVertices() is one past the last vertex id (4 here). The generator is lazy, so the range
  // check only fires on begin().
  auto gen = mesh.VStartings(mesh.NumVertices());  // creating it runs nothing
  EXPECT_THROW(gen.begin(), std::out_of_range);
}

}  // namespace
