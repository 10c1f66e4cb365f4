// The crossing search the repair follows from step to step against a search of the whole mesh: after
// every kind of edit the repair makes (faces cut out, holes filled, faces turned over, vertices moved,
// faces repeated, the mesh rebuilt with other ids), its answers must be those of a fresh search.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Modules/IO.h"
#include "Modules/Processing.h"
#include "test_support.h"

namespace {

using OB::F;
using OB::H;
using OB::Processing;
using OB::Trimesh;
using OB::V;
using OB::Vector3d;
using OB::test::Jittered;
using OB::test::MeshFromFaces;
using OB::test::SharedMesh;

// The mesh rebuilt from its corners with some faces turned over (corners 1 and 2 swapped) and the
// faces in reverse order, so that no face keeps its id.
Trimesh Rebuilt(const Trimesh& mesh, int turn_every) {
  std::vector<Vector3d> positions(mesh.Positions().begin(), mesh.Positions().end());
  std::vector<V> corners;
  for (F f = mesh.NumFaces(); f-- > 0;) {
    const V a = mesh.HStart(3 * f), b = mesh.HStart(3 * f + 1), c = mesh.HStart(3 * f + 2);
    if (f % turn_every == 0)
      corners.insert(corners.end(), {a, c, b});
    else
      corners.insert(corners.end(), {a, b, c});
  }
  return Trimesh(std::move(positions), std::move(corners));
}

void ExpectSameAsFreshScan(OB::detail::CrossingTracker& tracker, const Trimesh& mesh, const std::string& what) {
  std::size_t count = 0;
  const std::vector<std::uint32_t> body = OB::detail::BodyOfFaces(mesh, count);
  const OB::detail::CrossingScan fresh = OB::detail::ScanCrossings(mesh, body, count, 50);
  const std::optional<OB::detail::CrossingScan> followed = tracker.Update(mesh, body, count, 50);
  ASSERT_TRUE(followed.has_value()) << what;
  EXPECT_EQ(followed->pairs, fresh.pairs) << what;
  EXPECT_EQ(followed->more, fresh.more) << what;
  EXPECT_EQ(followed->body_meets, fresh.body_meets) << what;
  EXPECT_EQ(followed->face_meets, fresh.face_meets) << what;
  EXPECT_EQ(followed->links, fresh.links) << what;
  // Counting only.
  const std::optional<OB::detail::CrossingScan> counted = tracker.Update(mesh, {}, 0, 50);
  ASSERT_TRUE(counted.has_value()) << what;
  EXPECT_EQ(counted->pairs, fresh.pairs) << what;
}

TEST(CrossingTracker, FollowsEveryKindOfEditAsAFreshSearchWould) {
  for (const char* name : {"many_small_holes.ply", "self_intersecting.obj", "teapot_newell.obj"}) {
    for (const double jitter : {0.0, 0.3}) {
      const std::string what = std::string(name) + " jitter " + std::to_string(jitter);
      Trimesh mesh = Jittered(OB::IO::ReadMeshFile(SharedMesh(name).string()), jitter, 7);
      OB::detail::CrossingTracker tracker;
      ExpectSameAsFreshScan(tracker, mesh, what + ": start");
      ExpectSameAsFreshScan(tracker, mesh, what + ": unchanged");

      std::vector<F> cut;
      for (F f = 0; f < mesh.NumFaces(); f += 11) cut.push_back(f);
      mesh.RemoveFaces(cut);
      ExpectSameAsFreshScan(tracker, mesh, what + ": faces cut out");

      Processing::FillHoles(mesh, 0);
      ExpectSameAsFreshScan(tracker, mesh, what + ": holes filled");

      mesh = Rebuilt(mesh, 5);
      ExpectSameAsFreshScan(tracker, mesh, what + ": faces turned and renumbered");

      for (V v = 0; v < mesh.NumVertices(); v += 17) mesh.VPosition(v) += Vector3d(0.01, -0.02, 0.015);
      ExpectSameAsFreshScan(tracker, mesh, what + ": vertices moved");

      // Every tenth face twice: a repeated face meets its copy.
      std::vector<Vector3d> positions(mesh.Positions().begin(), mesh.Positions().end());
      std::vector<V> corners;
      for (F f = 0; f < mesh.NumFaces(); ++f)
        for (int copies = f % 10 == 0 ? 2 : 1; copies > 0; --copies)
          for (H h = 3 * f; h < 3 * f + 3; ++h) corners.push_back(mesh.HStart(h));
      mesh = Trimesh(std::move(positions), std::move(corners));
      ExpectSameAsFreshScan(tracker, mesh, what + ": faces repeated");

      Processing::RemoveSelfIntersections(mesh);
      ExpectSameAsFreshScan(tracker, mesh, what + ": crossing faces removed");
    }
  }
}

TEST(CrossingTracker, MeshesWithoutFacesOrWithSliversOnly) {
  OB::detail::CrossingTracker tracker;
  ExpectSameAsFreshScan(tracker, Trimesh(), "empty");
  // Two crossing needles of no area take no part; a real face crossing them comes and goes.
  const std::vector<Vector3d> points = {Vector3d(0, 0, 0),    Vector3d(1, 0, 0),     Vector3d(2, 0, 0),
                                        Vector3d(1, -1, 0),   Vector3d(1, 1, 0),     Vector3d(1, 2, 0),
                                        Vector3d(1, 0.5, -1), Vector3d(1.5, 0.5, 1), Vector3d(0.5, 0.5, 1)};
  const Trimesh slivers = MeshFromFaces(points, {{0, 1, 2}, {3, 4, 5}});
  ExpectSameAsFreshScan(tracker, slivers, "slivers");
  const Trimesh crossed = MeshFromFaces(points, {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {0, 3, 6}});
  ExpectSameAsFreshScan(tracker, crossed, "a face across");
  ExpectSameAsFreshScan(tracker, slivers, "the face gone");
}

}  // namespace
