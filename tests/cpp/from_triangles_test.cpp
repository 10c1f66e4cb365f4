// The indexed-triangle constructor against the face-by-face path and against a sorting oracle.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "Core/Trimesh.h"

namespace {

using namespace OB;

// Everything the mesh stores, read through the public queries.
struct Arrays {
  // One vertex per halfedge, in halfedge order.
  std::vector<V> starts;
  // For each halfedge, the next halfedge in its start vertex's outgoing list, or kInvalidId at the
  // end of the list.
  std::vector<H> co_starts;
  // For each vertex, the first halfedge of its outgoing list.
  std::vector<H> heads;
  std::vector<Vector3d> positions;
  // Used for positions, which ExpectSameArrays compares with a single check.
  bool operator==(const Arrays&) const = default;
};

Arrays ArraysOf(const Trimesh& mesh) {
  Arrays a;
  for (H h : mesh.Halfedges()) {
    a.starts.push_back(mesh.HStart(h));
    a.co_starts.push_back(mesh.HCoStart(h));
  }
  for (V v : mesh.Vertices()) {
    a.heads.push_back(mesh.VStarting(v));
    a.positions.push_back(mesh.VPosition(v));
  }
  return a;
}

// Mesh built face by face: the point list numbers vertices by first use.
Trimesh ByPointList(const std::vector<Vector3d>& positions, const std::vector<V>& corners) {
  std::vector<Trimesh::PointEntry> entries;
  std::map<V, V> ids;
  for (V c : corners) {
    // ids.size() is read before the insert, so a corner seen for the first time gets the next id.
    // Corners {5, 2, 5} give position, position, id 0.
    auto [it, fresh] = ids.emplace(c, static_cast<V>(ids.size()));
    if (fresh)
      entries.emplace_back(positions[c]);
    else
      entries.emplace_back(it->second);
  }
  return Trimesh(entries);
}

// What the arrays must be, worked out independently: used vertices renumbered in order, and every
// outgoing list sorted in decreasing halfedge order.
Arrays Oracle(const std::vector<Vector3d>& positions, const std::vector<V>& corners) {
  std::vector<bool> used(positions.size(), false);
  // Vertices that no corner names are left out of the renumbering.
  for (V c : corners) used[c] = true;
  std::vector<V> new_id(positions.size(), kInvalidId);
  Arrays a;
  // Used vertices keep their relative order.
  for (std::size_t v = 0; v < positions.size(); ++v)
    if (used[v]) {
      new_id[v] = static_cast<V>(a.positions.size());
      a.positions.push_back(positions[v]);
    }
  for (V c : corners) a.starts.push_back(new_id[c]);
  std::vector<std::vector<H>> lists(a.positions.size());
  // Each list is filled in increasing halfedge order, then reversed by the sort below.
  for (H h = 0; h < a.starts.size(); ++h) lists[a.starts[h]].push_back(h);
  a.co_starts.assign(a.starts.size(), kInvalidId);
  for (auto& list : lists) {
    std::sort(list.rbegin(), list.rend());
    // Every kept vertex is used, so its list is never empty.
    a.heads.push_back(list.front());
    // Each halfedge links to the next smaller one; the last keeps kInvalidId.
    for (std::size_t i = 0; i + 1 < list.size(); ++i) a.co_starts[list[i]] = list[i + 1];
  }
  return a;
}

// A closed, numbered-by-first-use torus grid with non-trivial valences.
void Torus(int n, int m, std::vector<Vector3d>& positions, std::vector<V>& corners) {
  positions.clear();
  corners.clear();
  for (int j = 0; j < m; ++j)
    for (int i = 0; i < n; ++i) positions.emplace_back(i, j, (i * 7 + j * 3) % 5);
  // The modulo closes the grid in both directions.
  auto id = [&](int i, int j) { return static_cast<V>((j % m) * n + (i % n)); };
  for (int j = 0; j < m; ++j)
    for (int i = 0; i < n; ++i)
      for (V c : {id(i, j), id(i + 1, j), id(i + 1, j + 1), id(i, j), id(i + 1, j + 1), id(i, j + 1)})
        corners.push_back(c);
}

// Renumbers the vertices in order of first use, the numbering the point-list path gives them.
void RenumberByFirstUse(std::vector<Vector3d>& positions, std::vector<V>& corners) {
  std::vector<V> new_id(positions.size(), kInvalidId);
  std::vector<Vector3d> renumbered;
  for (V& c : corners) {
    if (new_id[c] == kInvalidId) {
      new_id[c] = static_cast<V>(renumbered.size());
      renumbered.push_back(positions[c]);
    }
    c = new_id[c];
  }
  positions = renumbered;
}

void ExpectSameArrays(const Arrays& a, const Arrays& b) {
  EXPECT_EQ(a.starts, b.starts);
  EXPECT_EQ(a.co_starts, b.co_starts);
  EXPECT_EQ(a.heads, b.heads);
  EXPECT_TRUE(a.positions == b.positions);
}

TEST(FromTriangles, SameArraysAsTheFaceByFacePath) {
  std::vector<Vector3d> positions;
  std::vector<V> corners;
  Torus(9, 7, positions, corners);
  // ByPointList numbers vertices by first use, so the input is renumbered the same way for the two
  // meshes to agree.
  RenumberByFirstUse(positions, corners);
  const Trimesh expected = ByPointList(positions, corners);
  // Copies are handed over so that positions and corners stay available to the oracle.
  const Trimesh built{std::vector<Vector3d>(positions), std::vector<V>(corners)};
  ExpectSameArrays(ArraysOf(built), ArraysOf(expected));
  ExpectSameArrays(ArraysOf(built), Oracle(positions, corners));
}

TEST(FromTriangles, SmallCaseFromTheDataModel) {
  // Two triangles 0 1 2 and 2 1 3.
  const Trimesh mesh(std::vector<Vector3d>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}},
                     std::vector<V>{0, 1, 2, 2, 1, 3});
  const Arrays a = ArraysOf(mesh);
  EXPECT_EQ(a.starts, (std::vector<V>{0, 1, 2, 2, 1, 3}));
  // Vertex 1 starts halfedges 1 and 4, vertex 2 starts 2 and 3; each head is the larger one.
  EXPECT_EQ(a.heads, (std::vector<H>{0, 4, 3, 5}));
  EXPECT_EQ(a.co_starts, (std::vector<H>{kInvalidId, kInvalidId, kInvalidId, 2, 1, kInvalidId}));
  // The outgoing list of vertex 1 runs from its head 4 to 1.
  EXPECT_EQ(ToVector<unsigned>(mesh.VStartings(1)), (std::vector<unsigned>{4, 1}));
}

TEST(FromTriangles, UnusedVerticesDropAndShuffledOrderHolds) {
  std::vector<Vector3d> positions;
  std::vector<V> corners;
  Torus(6, 5, positions, corners);
  // Scatter the vertices among unused ones and shuffle the triangle order.
  std::mt19937 rng(7);
  const std::size_t n = positions.size();
  std::vector<V> slot(n);
  // Slots 3v + 1 leave two unused points between any two used ones.
  for (V v = 0; v < n; ++v) slot[v] = 3 * v + 1;
  std::shuffle(slot.begin(), slot.end(), rng);
  // Unused points hold (-1, -1, -1), so finding that value in the mesh shows an unused point was
  // kept.
  std::vector<Vector3d> sparse(3 * n + 2, Vector3d(-1, -1, -1));
  for (V v = 0; v < n; ++v) sparse[slot[v]] = positions[v];
  std::vector<std::array<V, 3>> tris;
  for (std::size_t i = 0; i < corners.size(); i += 3)
    tris.push_back({slot[corners[i]], slot[corners[i + 1]], slot[corners[i + 2]]});
  std::shuffle(tris.begin(), tris.end(), rng);
  std::vector<V> flat;
  for (const auto& t : tris) flat.insert(flat.end(), t.begin(), t.end());

  const Trimesh built{std::vector<Vector3d>(sparse), std::vector<V>(flat)};
  EXPECT_EQ(built.NumVertices(), n);
  ExpectSameArrays(ArraysOf(built), Oracle(sparse, flat));
  for (const Vector3d& p : built.Positions()) EXPECT_NE(p, Vector3d(-1, -1, -1));
}

TEST(FromTriangles, EmptyInputsGiveAnEmptyMesh) {
  // A mesh without triangles keeps no vertex, even when points are given.
  const Trimesh none(std::vector<Vector3d>{}, std::vector<V>{});
  const Trimesh only_points(std::vector<Vector3d>{{1, 2, 3}, {4, 5, 6}}, std::vector<V>{});
  for (const Trimesh* m : {&none, &only_points})
    EXPECT_EQ(std::make_tuple(m->NumHalfedges(), m->NumVertices(), m->NumFaces()), std::make_tuple(0u, 0u, 0u));
}

struct BadCase {
  const char* name;
  std::vector<V> corners;
  std::string message;
};

class FromTrianglesRejects : public testing::TestWithParam<BadCase> {};

TEST_P(FromTrianglesRejects, BeforeTakingAnything) {
  std::vector<Vector3d> positions{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  std::vector<V> corners = GetParam().corners;
  const std::vector<V> corners_before = corners;
  // The exact message is checked, including which triangle and which index it reports.
  try {
    Trimesh mesh(std::move(positions), std::move(corners));
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
  // The checks below require the constructor to throw before taking ownership of either vector.
  EXPECT_EQ(positions.size(), 4u);
  EXPECT_EQ(corners, corners_before);
}

// FirstOffenderWins shows triangles are checked in order: triangle 1 repeats a vertex before
// triangle 2 names 9.
INSTANTIATE_TEST_SUITE_P(
    Cases, FromTrianglesRejects,
    testing::Values(
        BadCase{"PastTheEnd", {0, 1, 2, 2, 1, 4}, "Triangle 1 names vertex 4, but there are only 4 vertices."},
        BadCase{"AllBitsSet", {0, 1, kInvalidId}, "Triangle 0 names vertex 4294967295, but there are only 4 vertices."},
        BadCase{"RepeatedFirstAndLast", {0, 1, 2, 3, 1, 3}, "Triangle 1 names vertex 3 more than once."},
        BadCase{"RepeatedMiddle", {0, 2, 2}, "Triangle 0 names vertex 2 more than once."},
        BadCase{"FirstOffenderWins", {0, 1, 2, 1, 1, 3, 0, 1, 9}, "Triangle 1 names vertex 1 more than once."},
        BadCase{"IncompleteTriangle",
                {0, 1, 2, 3},
                "The triangle array holds 4 vertex indices, which is not a multiple of three."}),
    [](const testing::TestParamInfo<BadCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
