// Delaunay flipping, edge-length clamping and largest-component retention, which Python cannot reach.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Modules/Processing.h"
#include "test_support.h"

namespace {

using namespace OB;

using test::Faces;
using test::FacesOf;
// Callers list faces that introduce vertices in increasing order, so vertex ids are the point indices.
const auto Build = test::MeshFromFaces;

// Turns the boundary range into a vector only to count it; the clamping tests use the count to
// tell whether neighbouring faces still share their split edges.
std::size_t CountBoundary(const Trimesh& mesh) { return ToVector<unsigned>(mesh.BoundaryHalfedges()).size(); }

// A kite: A and C lie 4 apart on the x axis, B and D one unit above and below its middle. Triangle
// A, C, B has its circumcentre at (0, -1.5, 0) with radius 2.5, so D, only 0.5 from that centre,
// lies inside it and edge AC is not Delaunay.
const Vector3d A(-2, 0, 0), C(2, 0, 0), B(0, 1, 0), D(0, -1, 0);

TEST(Delaunay, CircumsphereOfAWideTriangle) {
  // Worked: |centre - A| = sqrt(4 + 2.25) = 2.5 and |centre - B| = 1 + 1.5 = 2.5.
  const auto [centre, radius] = Processing::CalculateCircumsphere(A, C, B);
  EXPECT_NEAR((centre - Vector3d(0, -1.5, 0)).norm(), 0, 1e-15);
  EXPECT_DOUBLE_EQ(radius, 2.5);
  // A, the origin and C are collinear, so no circle passes through them and the radius comes back
  // as NaN rather than throwing.
  EXPECT_TRUE(std::isnan(Processing::CalculateCircumsphere(A, Vector3d::Zero(), C).second));
}

TEST(Delaunay, LongDiagonalIsFlippedOnce) {
  // Both faces share edge AC, and halfedge 0 runs A to C. The flip replaces AC by BD; the second
  // MakeDelaunay call checks that the flipped mesh is left alone and that no vertex is added.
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
  // Halfedge 2 of face {0, 1, 2} runs from vertex 2 to vertex 0, the diagonal. The four
  // unit-square corners are cocircular, and a point on the circle counts as Delaunay, so nothing
  // flips.
  EXPECT_TRUE(Processing::IsDelaunay(square, 2));  // the far corner lies exactly on the circle
  Processing::MakeDelaunay(square);
  EXPECT_EQ(FacesOf(square), (Faces{{0, 1, 2}, {0, 2, 3}}));

  const Faces tetra_faces = {{0, 1, 2}, {0, 3, 1}, {1, 3, 2}, {2, 3, 0}};
  Trimesh tetra = Build({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.1, 0.1, 0.05}}, tetra_faces);
  Processing::MakeDelaunay(tetra);  // any flip would duplicate an existing edge
  EXPECT_EQ(FacesOf(tetra), tetra_faces);

  // A lone triangle has no interior edge, so there is nothing to test or flip.
  Trimesh one = Build({A, C, B}, {{0, 1, 2}});
  Processing::MakeDelaunay(one);
  EXPECT_EQ(FacesOf(one), (Faces{{0, 1, 2}}));
}

TEST(Delaunay, ZeroAreaFaceIsFlipped) {
  // Face 0 is flat (collinear corners): its sphere is NaN, so the edge counts as not Delaunay.
  Trimesh mesh = Build({{-1, 0, 0}, {1, 0, 0}, {0, 0, 0}, {0, -1, 0}}, {{0, 1, 2}, {1, 0, 3}});
  // The result matches the long-diagonal test: the shared edge is replaced by the one between
  // vertices 2 and 3.
  Processing::MakeDelaunay(mesh);
  EXPECT_EQ(FacesOf(mesh), (Faces{{3, 2, 0}, {2, 3, 1}}));
}

TEST(ClampEdgeLengths, NothingToDo) {
  Trimesh mesh = Build({{0, 0, 0}, {2, 0, 0}, {1, 0.5, 0}}, {{0, 1, 2}});
  // The edges are 2 and about 1.118 long. An iteration count of 0 or -3 does no work even though
  // the edge of 2 exceeds 1.5, and with a maximum of 10 no edge is long.
  Processing::ClampEdgeLengths(mesh, 1e-9, 1.5, 0);
  Processing::ClampEdgeLengths(mesh, 1e-9, 1.5, -3);
  Processing::ClampEdgeLengths(mesh, 1e-9, 10, 5);
  EXPECT_EQ(FacesOf(mesh), (Faces{{0, 1, 2}}));
}

TEST(ClampEdgeLengths, OneLongEdgeIsSplitInTwo) {
  Trimesh mesh = Build({{0, 0, 0}, {2, 0, 0}, {1, 0.5, 0}}, {{0, 1, 2}});
  // Only edge 0-1 (length 2) exceeds 1.5. It is split at its midpoint, which becomes vertex 3 at
  // (1, 0, 0).
  Processing::ClampEdgeLengths(mesh, 1e-9, 1.5, 5);
  EXPECT_EQ(FacesOf(mesh), (Faces{{1, 2, 3}, {2, 0, 3}}));
  EXPECT_EQ(mesh.VPosition(3), Vector3d(1, 0, 0));
}

TEST(ClampEdgeLengths, ThreeLongEdgesSplitInFour) {
  Trimesh mesh = Build({{0, 0, 0}, {4, 0, 0}, {0, 4, 0}}, {{0, 1, 2}});
  // Every edge (4, 4 * sqrt(2), 4) exceeds 1, so all three get midpoints, numbered 3, 4 and 5 in
  // edge order from 0-1. The halves are still longer than 1, but the single iteration stops
  // further splitting.
  Processing::ClampEdgeLengths(mesh, 1e-9, 1, 1);
  EXPECT_EQ(FacesOf(mesh), (Faces{{2, 5, 4}, {3, 4, 5}, {0, 3, 5}, {1, 4, 3}}));
  EXPECT_EQ(mesh.VPosition(3), Vector3d(2, 0, 0));
  EXPECT_EQ(mesh.VPosition(4), Vector3d(2, 2, 0));
  EXPECT_EQ(mesh.VPosition(5), Vector3d(0, 2, 0));
}

TEST(ClampEdgeLengths, SharedLongEdgeGetsOneMidpoint) {
  Trimesh mesh = Build({{0, 0, 0}, {4, 0, 0}, {2, 1, 0}, {2, -1, 0}}, {{0, 1, 2}, {1, 0, 3}});
  // Only the shared edge (length 4) exceeds 3; the others are sqrt(5). Both faces split at one
  // common midpoint: 5 vertices rather than 6, and the outline stays at 4 halfedges with every
  // edge manifold.
  Processing::ClampEdgeLengths(mesh, 1e-9, 3, 1);
  EXPECT_EQ(mesh.NumFaces(), 4u);
  EXPECT_EQ(mesh.NumVertices(), 5u);
  EXPECT_EQ(CountBoundary(mesh), 4u);
  for (H h : mesh.Halfedges()) EXPECT_TRUE(mesh.EdgeIsManifold(h));
}

// Face a has two long edges; face b shares only a short edge with it.
const std::vector<Vector3d> kKite = {{0, 0, 0}, {0.5, 0, 0}, {0.25, 4, 0}, {0.25, -0.2, 0}};

TEST(ClampEdgeLengths, LaterNeighbourFollowsTheFourWaySplit) {
  // Face a is split first. Seven vertices means three new ones, so its short edge 0-1 gets a
  // midpoint too. Face b, listed later, splits at that midpoint into two faces, giving 4 + 2
  // faces.
  Trimesh mesh = Build(kKite, {{0, 1, 2}, {1, 0, 3}});
  Processing::ClampEdgeLengths(mesh, 1e-9, 3, 1);
  EXPECT_EQ(mesh.NumFaces(), 6u);
  EXPECT_EQ(mesh.NumVertices(), 7u);
  EXPECT_EQ(CountBoundary(mesh), 4u + 2u);  // the outline, each long edge now in two halves
}

TEST(ClampEdgeLengths, EarlierNeighbourLeavesACrack) {
  // Only the face order differs from the previous test: b is handled before a has split the shared
  // edge, so b stays whole (4 + 1 faces).
  Trimesh mesh = Build(kKite, {{1, 0, 3}, {0, 1, 2}});
  Processing::ClampEdgeLengths(mesh, 1e-9, 3, 1);
  EXPECT_EQ(mesh.NumFaces(), 5u);
  // The short edge stays whole on one side and split on the other: three more boundary halfedges.
  EXPECT_EQ(CountBoundary(mesh), 6u + 3u);
}

TEST(ClampEdgeLengths, ShortEdgesAreCollapsedToTheirMidpoint) {
  Trimesh mesh = Build({{0, 0, 0}, {1, 0, 0}, {0.5, 1, 0}, {0.55, 1, 0}}, {{0, 1, 2}, {1, 3, 2}});
  // Only edge 2-3 (length 0.05) is below 0.1. Its ends merge at the midpoint (0.525, 1, 0), face
  // {1, 3, 2} loses its area and is removed, and one triangle is left. The search ignores which id
  // the merged vertex got.
  Processing::CollapseSmallEdges(mesh, 0.1);
  EXPECT_EQ(mesh.NumFaces(), 1u);
  EXPECT_EQ(mesh.NumVertices(), 3u);
  const auto positions = mesh.Positions();
  EXPECT_NE(std::find(positions.begin(), positions.end(), Vector3d(0.525, 1, 0)), positions.end());
}

TEST(RetainLargestComponent, KeepsTheBiggestAndTheFirstAmongEquals) {
  const std::vector<Vector3d> p = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}, {6, 5, 5}, {5, 6, 5}, {6, 6, 5}};
  Trimesh empty;
  // An empty mesh is accepted and stays empty.
  Processing::RetainLargestComponent(empty);
  EXPECT_EQ(empty.NumFaces(), 0u);

  Trimesh two_separate = Build(p, {{0, 1, 2}, {3, 4, 5}});
  // The two components have one face each; the tie goes to the first listed.
  Processing::RetainLargestComponent(two_separate);
  EXPECT_EQ(FacesOf(two_separate), (Faces{{0, 1, 2}}));

  Trimesh lonely_first = Build(p, {{0, 1, 2}, {3, 4, 5}, {5, 4, 6}});
  // Faces {3, 4, 5} and {5, 4, 6} share edge 4-5 in opposite directions and form the larger
  // component. Vertices left without a face are removed, hence 4 vertices.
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

// ---- shared checks for the reliability tests below

void ExpectValid(const Trimesh& mesh) { EXPECT_NO_THROW(mesh.CheckInvariants()); }

// A closed torus of n x m quads, each split in two, with the quads listed in `missing` left out.
Trimesh Torus(int n, int m, const std::vector<std::pair<int, int>>& missing = {}) {
  // Grid point (i, j) is stored at index i * m + j: u goes around the main ring, w around the
  // tube.
  std::vector<Vector3d> points;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < m; ++j) {
      const double u = 2 * M_PI * i / n, w = 2 * M_PI * j / m;
      points.emplace_back((2 + 0.7 * std::cos(w)) * std::cos(u), (2 + 0.7 * std::cos(w)) * std::sin(u),
                          0.7 * std::sin(w));
    }
  Faces faces;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < m; ++j) {
      if (std::find(missing.begin(), missing.end(), std::pair{i, j}) != missing.end()) continue;
      // The modulo wraps the last row and column onto the first, so without missing quads the
      // surface is closed.
      const V a = i * m + j, b = ((i + 1) % n) * m + j, c = ((i + 1) % n) * m + (j + 1) % m, d = i * m + (j + 1) % m;
      faces.push_back({a, b, c});
      faces.push_back({a, c, d});
    }
  // Ids follow first use, which for a torus is not the grid order.
  return test::MeshFromFaces(points, faces);
}

using MeshCall = std::pair<const char*, std::function<void(Trimesh&)>>;

// Built once and returned by reference, so the parameter index and the test-name generator both
// refer to the same list entries.
const std::vector<MeshCall>& EveryAlgorithm() {
  static const std::vector<MeshCall> calls = {
      {"TaubinSmoothing", [](Trimesh& m) { Processing::TaubinSmoothing(m, 1, 0.5, -0.53); }},
      {"Decimate", [](Trimesh& m) { Processing::Decimate(m, 1); }},
      {"Simplify", [](Trimesh& m) { Processing::Simplify(m, 0.5, false); }},
      {"SimplifyToFaceCount", [](Trimesh& m) { (void)Processing::SimplifyToFaceCount(m, 4, false); }},
      {"FillHoles", [](Trimesh& m) { Processing::FillHoles(m, 0); }},
      {"FindSelfIntersections", [](Trimesh& m) { (void)Processing::FindSelfIntersections(m, 0.0); }},
      {"RemoveSelfIntersections", [](Trimesh& m) { Processing::RemoveSelfIntersections(m); }},
      {"MakeDelaunay", [](Trimesh& m) { Processing::MakeDelaunay(m); }},
      {"ClampEdgeLengths", [](Trimesh& m) { Processing::ClampEdgeLengths(m, 0.3, 0.6, 3); }},
      {"CollapseSmallEdges", [](Trimesh& m) { Processing::CollapseSmallEdges(m, 0.6); }},
      {"RetainLargestComponent", [](Trimesh& m) { Processing::RetainLargestComponent(m); }},
      {"PrintabilityHeuristics", [](Trimesh& m) { Processing::PrintabilityHeuristics(m, 1); }},
  };
  return calls;
}

// Parameter: an index into EveryAlgorithm and the value written into vertex 7.
class NonFinite : public ::testing::TestWithParam<std::pair<std::size_t, double>> {};

TEST_P(NonFinite, RefusedByNameBeforeAnythingChanges) {
  const auto [index, value] = GetParam();
  const auto& [name, call] = EveryAlgorithm()[index];
  // Two pieces, so that even keeping the largest piece would have something to delete.
  Trimesh mesh = Torus(8, 6, {{2, 2}});
  mesh.AddFace({Vector3d(9, 9, 9), Vector3d(10, 9, 9), Vector3d(9, 10, 9)});
  mesh.VPosition(7).y() = value;
  // Vertex 11 is also non-finite, but the expected message names vertex 7, so the check must
  // report the lowest-numbered bad vertex.
  mesh.VPosition(11).x() = std::numeric_limits<double>::quiet_NaN();
  const Faces faces = FacesOf(mesh);
  const std::vector<Vector3d> positions(mesh.Positions().begin(), mesh.Positions().end());
  try {
    call(mesh);
    // Any exception other than std::invalid_argument escapes the try and fails the test; returning
    // normally fails it here.
    ADD_FAILURE() << name << " accepted a non-finite vertex";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Vertex 7 has a non-finite coordinate.") << name;
  }
  EXPECT_EQ(FacesOf(mesh), faces) << name;
  for (V v : mesh.Vertices()) {
    const Vector3d& p = mesh.VPosition(v);
    for (int k = 0; k < 3; ++k)
      EXPECT_TRUE(p[k] == positions[v][k] || (std::isnan(p[k]) && std::isnan(positions[v][k]))) << name;
  }
}

std::vector<std::pair<std::size_t, double>> NonFiniteCases() {
  std::vector<std::pair<std::size_t, double>> cases;
  // 12 algorithms times 3 values give 36 cases.
  for (std::size_t i = 0; i < EveryAlgorithm().size(); ++i)
    for (double value : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()})
      cases.emplace_back(i, value);
  return cases;
}

// Builds names such as "Decimate_minus_inf", since test names may hold only letters, digits and
// underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(EveryAlgorithm, NonFinite, ::testing::ValuesIn(NonFiniteCases()), [](const auto& test_info) {
  const double value = test_info.param.second;
  return std::string(EveryAlgorithm()[test_info.param.first].first) + (std::isnan(value) ? "_nan"
                                                                       : value > 0       ? "_inf"
                                                                                         : "_minus_inf");
});

TEST(NonFinite, TaubinRefusesNonFiniteFactors) {
  Trimesh mesh = Torus(6, 5);
  const std::vector<Vector3d> positions(mesh.Positions().begin(), mesh.Positions().end());
  const double inf = std::numeric_limits<double>::infinity();
  // The same mesh goes through every pair, so each equality check also covers all earlier refused
  // calls.
  for (const auto& [lambda, mu] : {std::pair{std::nan(""), -0.53}, std::pair{0.5, inf}, std::pair{-inf, 0.1}}) {
    EXPECT_THROW(Processing::TaubinSmoothing(mesh, 1, lambda, mu), std::invalid_argument);
    EXPECT_TRUE(std::equal(positions.begin(), positions.end(), mesh.Positions().begin()));
  }
}

// ---- interrupts

// Says stop from its stop_at-th call on; installed for one test and removed afterwards.
struct StopAfter {
  // Static because SetInterruptHook takes a plain function pointer, and Hook has no other way to
  // reach the counters.
  static inline int calls = 0;
  static inline int stop_at = 1;
  // Returns false on calls 1 to stop_at - 1 and true from then on.
  static bool Hook() { return ++calls >= stop_at; }

  explicit StopAfter(int n) {
    calls = 0;
    stop_at = n;
    SetInterruptHook(&StopAfter::Hook);
  }
  // Removing the hook in the destructor lets it go even when a failed expectation or an exception
  // leaves the scope, so later tests run unhooked.
  ~StopAfter() { SetInterruptHook(nullptr); }
};

TEST(Interrupt, SmoothingStopsWithConnectivityUntouched) {
  Trimesh mesh = Torus(24, 12);
  const Faces faces = FacesOf(mesh);
  {
    StopAfter stop(2);
    // A million iterations would take far too long, so the throw shows the hook was consulted
    // inside the loop; calls >= 2 confirms it was asked again after answering false.
    EXPECT_THROW(Processing::TaubinSmoothing(mesh, 1000000, 0.5, -0.53), Interrupted);
    EXPECT_GE(StopAfter::calls, 2);
  }
  EXPECT_EQ(FacesOf(mesh), faces);
  // A stop partway through a step must not leave infinite or NaN positions.
  for (const Vector3d& p : mesh.Positions()) EXPECT_TRUE(p.allFinite());
}

class PipelineInterrupt : public ::testing::TestWithParam<int> {};

TEST_P(PipelineInterrupt, LeavesAValidMesh) {
  Trimesh mesh = Torus(20, 10, {{3, 3}, {3, 4}, {9, 7}});
  {
    StopAfter stop(GetParam());
    // The pipeline must consult the hook more than 8 times on this torus, or the higher parameters
    // would not throw.
    EXPECT_THROW(Processing::PrintabilityHeuristics(mesh, 2000), Interrupted);
  }
  ExpectValid(mesh);
  EXPECT_GT(mesh.NumFaces(), 0u);
  for (const Vector3d& p : mesh.Positions()) EXPECT_TRUE(p.allFinite());
  // The same mesh goes on to a clean, closed result when nobody stops it.
  Processing::PrintabilityHeuristics(mesh, 2);
  ExpectValid(mesh);
}

// Stops at the 1st, 2nd, 3rd, 5th and 8th check, so the interrupt lands at different stages.
INSTANTIATE_TEST_SUITE_P(AfterSomeChecks, PipelineInterrupt, ::testing::Values(1, 2, 3, 5, 8));

// ---- simplification to a face count

class ToFaceCount : public ::testing::TestWithParam<std::pair<std::size_t, bool>> {};

TEST_P(ToFaceCount, TracksRenumberedVerticesAndKeepsTheSurfaceManifold) {
  const auto [target, preserve] = GetParam();
  // A torus with two holes, its vertices pushed in and out so that costs differ everywhere.
  Trimesh mesh = Torus(24, 12, {{3, 3}, {15, 8}});
  // Scales each vertex by a factor between 0.95 and 1.05 that changes with its id.
  for (V v : mesh.Vertices()) mesh.VPosition(v) *= 1.0 + 0.05 * std::sin(7.0 * v);
  const std::string reason = Processing::SimplifyToFaceCount(mesh, target, preserve);
  ExpectValid(mesh);
  if (reason.empty()) {
    EXPECT_LE(mesh.NumFaces(), target);
    // An empty reason means the target was reached, allowing one face below it, since one step can
    // remove two faces; for example 101 may end at 100.
    EXPECT_GE(mesh.NumFaces() + 1, target);
  } else {
    EXPECT_GT(mesh.NumFaces(), target);
    // Otherwise the reason must begin with "Stopped at N faces", where N is the final count; rfind
    // at position 0 is a prefix test.
    EXPECT_EQ(reason.rfind("Stopped at " + std::to_string(mesh.NumFaces()) + " faces", 0), 0u) << reason;
  }
  std::vector<std::array<V, 3>> corner_sets;
  for (H h : mesh.Halfedges()) {
    EXPECT_TRUE(mesh.EdgeIsManifold(h));
    // No two halfedges run the same way between the same two vertices: no face turned over.
    for (H g : mesh.VStartingsView(mesh.HStart(h))) {
      if (g != h) {
        // Two outgoing halfedges of one vertex ending at the same vertex would be a doubled,
        // same-direction edge.
        EXPECT_NE(mesh.HEnd(g), mesh.HEnd(h));
      }
    }
  }
  for (F f : mesh.Faces()) {
    std::array<V, 3> corners = {mesh.HStart(3 * f), mesh.HStart(3 * f + 1), mesh.HStart(3 * f + 2)};
    std::sort(corners.begin(), corners.end());
    corner_sets.push_back(corners);
  }
  std::sort(corner_sets.begin(), corner_sets.end());
  // After sorting, equal neighbours would be two faces with the same three corners.
  EXPECT_EQ(std::adjacent_find(corner_sets.begin(), corner_sets.end()), corner_sets.end());
}

// An odd target (101) and a target of 0 are included, and both settings of the second argument are
// exercised.
INSTANTIATE_TEST_SUITE_P(
    Targets, ToFaceCount,
    ::testing::Values(std::pair<std::size_t, bool>{400, false}, std::pair<std::size_t, bool>{101, false},
                      std::pair<std::size_t, bool>{20, false}, std::pair<std::size_t, bool>{0, false},
                      std::pair<std::size_t, bool>{200, true}, std::pair<std::size_t, bool>{0, true}));

}  // namespace
