// The shortcuts of the print pipeline against the plain steps they stand for: the parallel
// self-intersection search against the listing of FindSelfIntersections, the table of opposites against
// HOpposite, and the manifold repair against face-by-face checks.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Modules/IO.h"
#include "Modules/Processing.h"
#include "test_support.h"

namespace {

using OB::F;
using OB::H;
using OB::kInvalidId;
using OB::Processing;
using OB::Trimesh;
using OB::V;
using OB::Vector3d;
using OB::test::FacesOf;
using OB::test::Jittered;
using OB::test::MeshFromFaces;
using OB::test::SharedMesh;
using OB::test::Sorted;

// A fan of `spokes` faces around vertex 0 whose every face is there twice (the copy reversed), so each
// spoke edge carries four halfedges and vertex 0 has 2 * spokes outgoing ones.
Trimesh DoubledFan(int spokes) {
  std::vector<Vector3d> points = {Vector3d(0, 0, 0)};
  for (int i = 0; i < spokes; ++i) {
    const double angle = 6.283185307179586 * i / spokes;
    points.emplace_back(std::cos(angle), std::sin(angle), 0.1 * (i % 3));
  }
  OB::test::Faces faces;
  for (V i = 1; i <= static_cast<V>(spokes); ++i) {
    const V next = i % spokes + 1;
    faces.push_back({0, i, next});
    faces.push_back({0, next, i});
  }
  return MeshFromFaces(points, faces);
}

std::vector<Trimesh> SampleMeshes() {
  std::vector<Trimesh> meshes = {DoubledFan(5), DoubledFan(40)};
  for (const char* name :
       {"camelhead_crlf_open.off", "nonmanifold_edges_triple_vierbein.obj", "degenerated_duplicate_faces.obj",
        "nonmanifold_vertex_hourglass.obj", "nonmanifold_test_nm.obj", "many_small_holes.ply"}) {
    meshes.push_back(OB::IO::ReadMeshFile(SharedMesh(name).string()));
  }
  return meshes;
}

std::vector<F> Flagged(const std::vector<char>& flags) {
  std::vector<F> faces;
  for (F f = 0; f < flags.size(); ++f)
    if (flags[f]) faces.push_back(f);
  return faces;
}

TEST(FacesMeetingOthers, SameFacesAsTheListingForEveryThreadCount) {
  // The small meshes as they are and jittered into many crossings, at both shrink factors; the real
  // self-intersecting model as it is.
  std::vector<std::pair<Trimesh, double>> cases;
  for (const Trimesh& mesh : SampleMeshes()) {
    if (mesh.NumFaces() > 5000) continue;
    for (const double shrink_factor : {1e-8, 0.0}) {
      cases.emplace_back(mesh, shrink_factor);
      cases.emplace_back(Jittered(mesh, 0.25, 3), shrink_factor);
    }
  }
  cases.emplace_back(OB::IO::ReadMeshFile(SharedMesh("self_intersecting.obj").string()), 1e-8);
  for (std::size_t c = 0; c < cases.size(); ++c) {
    auto& [mesh, shrink_factor] = cases[c];
    const std::vector<F> expected = Sorted(Processing::FindSelfIntersections(mesh, shrink_factor));
    for (const int threads : {1, 2, 3})
      EXPECT_EQ(Flagged(OB::detail::FacesMeetingOthers(mesh, shrink_factor, threads)), expected)
          << "case " << c << " threads " << threads;
  }
}

TEST(FacesMeetingOthers, NothingWithoutFacesOrWithOnlySlivers) {
  EXPECT_TRUE(OB::detail::FacesMeetingOthers(Trimesh(), 1e-8, 2).empty());
  // Two crossing needles of no area take no part.
  const Trimesh slivers = MeshFromFaces({Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(2, 0, 0), Vector3d(1, -1, 0),
                                         Vector3d(1, 1, 0), Vector3d(1, 2, 0)},
                                        {{0, 1, 2}, {3, 4, 5}});
  EXPECT_EQ(OB::detail::FacesMeetingOthers(slivers, 1e-8, 2), std::vector<char>(2, 0));
}

TEST(OppositeTable, AgreesWithHOppositeOnCrowdedEdges) {
  for (const Trimesh& mesh : SampleMeshes()) {
    const std::vector<H> table = OB::detail::OppositeTable(mesh);
    ASSERT_EQ(table.size(), mesh.NumHalfedges());
    for (H h = 0; h < mesh.NumHalfedges(); ++h) ASSERT_EQ(table[h], mesh.HOpposite(h)) << h;
    for (V v = 0; v < mesh.NumVertices(); ++v)
      ASSERT_EQ(OB::detail::VIsManifoldGiven(mesh, v, table), mesh.VIsManifold(v)) << v;
  }
}

// The manifold repair as it reads: every check made live, on the mesh as it is at that moment.
void DisconnectOneByOne(Trimesh& mesh) {
  for (F f = mesh.NumFaces(); f-- > 0;)
    for (H h = 3 * f; h < 3 * f + 3; ++h)
      if (!mesh.EdgeIsManifold(h)) {
        mesh.DisconnectFace(f);
        break;
      }
  std::vector<V> queue;
  for (V v = 0; v < mesh.NumVertices(); ++v)
    if (!mesh.VIsManifold(v)) queue.push_back(v);
  std::vector<H> fan;
  for (std::size_t next = 0; next < queue.size(); ++next) {
    const V v = queue[next];
    if (mesh.VIsManifold(v)) continue;
    fan.clear();
    for (const H h : mesh.HConnectionsAroundStart(mesh.VStarting(v))) fan.push_back(h);
    std::sort(fan.begin(), fan.end());
    for (const H h : mesh.VStartingsView(v)) {
      if (std::binary_search(fan.begin(), fan.end(), h)) continue;
      const F f = mesh.HFace(h);
      queue.insert(queue.end(), {mesh.HStart(3 * f), mesh.HStart(3 * f + 1), mesh.HStart(3 * f + 2)});
      mesh.DisconnectFace(f);
      break;
    }
  }
}

TEST(DisconnectFacesUntilManifold, SameMeshAsCheckingEveryFaceLive) {
  for (const Trimesh& input : SampleMeshes()) {
    Trimesh fast = input;
    Trimesh plain = input;
    fast.DisconnectFacesUntilManifold();
    DisconnectOneByOne(plain);
    ASSERT_EQ(FacesOf(fast), FacesOf(plain));
    ASSERT_EQ(fast.NumVertices(), plain.NumVertices());
    for (V v = 0; v < fast.NumVertices(); ++v) {
      ASSERT_EQ(fast.VPosition(v), plain.VPosition(v));
      ASSERT_EQ(fast.VStarting(v), plain.VStarting(v));
    }
    for (H h = 0; h < fast.NumHalfedges(); ++h) ASSERT_EQ(fast.HCoStart(h), plain.HCoStart(h));
  }
}

}  // namespace
