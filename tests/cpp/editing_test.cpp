// Editing operations against a naive model of the start-vertex array: after every step of seeded
// random edit sequences the mesh must hold the storage invariants and the exact ids the model
// predicts. RemoveFaces, which Python cannot reach, is tested here too.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Core/Trimesh.h"
#include "test_support.h"

namespace {

using OB::F;
using OB::H;
using OB::kInvalidId;
using OB::Trimesh;
using OB::V;
using OB::Vector3d;
using Entry = Trimesh::PointEntry;

// Every storage invariant, as the mesh checks them itself.
::testing::AssertionResult IsValid(const Trimesh& mesh) {
  // CheckInvariants reports a broken invariant by throwing; the exception's message becomes the
  // failure text, so a failing step shows which invariant broke.
  try {
    mesh.CheckInvariants();
  } catch (const std::exception& error) {
    return ::testing::AssertionFailure() << error.what();
  }
  return ::testing::AssertionSuccess();
}

// The start-vertex array and the positions, edited by the rules in their plainest form: the lists
// follow from them, since every list is sorted.
struct Model {
  // One vertex id per halfedge, where halfedges 3f, 3f + 1 and 3f + 2 are the corners of face f in
  // order.
  std::vector<V> start;
  // Indexed by vertex id, so the vertex count is position.size().
  std::vector<Vector3d> position;

  // Copied from the mesh, so the model and the mesh start out with identical ids.
  explicit Model(const Trimesh& mesh) {
    for (H h = 0; h < mesh.NumHalfedges(); ++h) start.push_back(mesh.HStart(h));
    for (const Vector3d& p : mesh.Positions()) position.push_back(p);
  }
  F NumFaces() const { return static_cast<F>(start.size() / 3); }
  // The end of h is the start of the next corner in its face, wrapping inside the triple. For
  // example, h = 5 gives 3 * 1 + 6 % 3 = 3, so the end is start[3].
  V End(H h) const { return start[3 * (h / 3) + (h + 1) % 3]; }
  // A linear scan, used to tell whether a vertex still starts any halfedge.
  bool Starts(V v) const { return std::find(start.begin(), start.end(), v) != start.end(); }

  // Swap-with-last deletion. The last vertex takes the freed id v, and every halfedge that started
  // at it is redirected. Callers only pass a v that no halfedge starts at. When v is already the
  // last id, the loop and the copy change nothing, and the pop removes it.
  void DeleteVertex(V v) {
    const V last = static_cast<V>(position.size() - 1);
    for (V& s : start)
      if (s == last) s = v;
    position[v] = position[last];
    position.pop_back();
  }
  // Ids are appended as they are. Each position becomes a new vertex numbered in order: with 10
  // vertices, {2, p, q} gets ids 10 and 11 for p and q.
  void AddFace(const std::array<Entry, 3>& tri) {
    for (const Entry& e : tri) {
      if (const V* v = std::get_if<V>(&e)) {
        start.push_back(*v);
      } else {
        start.push_back(static_cast<V>(position.size()));
        position.push_back(std::get<Vector3d>(e));
      }
    }
  }
  // Corners go from 2 down to 0, each filled from the current last halfedge. The last face
  // therefore lands in slot f with its corner order kept. A vertex that no halfedge starts at any
  // more is deleted at once. Its id is recorded as it was at that moment, after any earlier
  // renumbering in this call.
  std::vector<V> RemoveFace(F f) {
    std::vector<V> removed;
    for (int k = 2; k >= 0; --k) {
      const H h = 3 * f + k;
      const V v = start[h];
      start[h] = start.back();
      start.pop_back();
      if (!Starts(v)) {
        removed.push_back(v);
        DeleteVertex(v);
      }
    }
    return removed;
  }
  // Halfedges from a to b, largest id first.
  std::vector<H> Directed(V a, V b) const {
    std::vector<H> found;
    // Counting down with h-- > 0 visits every id including 0 without underflowing the unsigned
    // counter.
    for (H h = static_cast<H>(start.size()); h-- > 0;)
      if (start[h] == a && End(h) == b) found.push_back(h);
    return found;
  }
  // Halfedges in h's direction come first, then reversed ones, each group largest id first; h
  // itself is included.
  std::vector<H> Edge(H h) const {
    std::vector<H> edge = Directed(start[h], End(h));
    for (H g : Directed(End(h), start[h])) edge.push_back(g);
    return edge;
  }
  // Returns the id each removed face had when it was removed, then the deleted vertices in
  // deletion order. The merged end, if any, comes last.
  std::pair<std::vector<F>, std::vector<V>> CollapseEdge(H h, const Vector3d& p) {
    std::vector<F> faces;
    for (H g : Edge(h)) faces.push_back(g / 3);
    std::array<V, 2> verts{start[h], End(h)};
    std::vector<V> removed;
    // Removing faces[i] moves the then-last face into its slot. Any later entry naming that last
    // face is renamed to faces[i], so each removal uses the face's current id.
    for (std::size_t i = 0; i < faces.size(); ++i) {
      const F moved_from = NumFaces() - 1;
      for (V r : RemoveFace(faces[i])) removed.push_back(r);
      for (std::size_t j = i + 1; j < faces.size(); ++j)
        if (faces[j] == moved_from) faces[j] = faces[i];
    }
    // Replay the deletions on both ends.
    V last = static_cast<V>(position.size() + removed.size() - 1);
    for (V r : removed) {
      for (V& v : verts) v = v == r ? kInvalidId : (v == last ? r : v);
      --last;
    }
    // If the first end was deleted, the other end becomes the one that stays.
    if (verts[0] == kInvalidId) std::swap(verts[0], verts[1]);
    // Both ends were deleted with their faces, so p goes unused.
    if (verts[0] == kInvalidId) return {faces, removed};
    position[verts[0]] = p;
    // Only one end is left: it takes p and nothing is merged.
    if (verts[1] == kInvalidId) return {faces, removed};
    // Both ends are left: the second is merged into the first, then deleted with swap-with-last.
    for (V& s : start)
      if (s == verts[1]) s = verts[0];
    removed.push_back(verts[1]);
    DeleteVertex(verts[1]);
    return {faces, removed};
  }
  // Places a at corner r, so the new face's corner r starts at a. For example, r = 2 gives {b, c,
  // a}.
  static std::array<Entry, 3> Rotated(Entry a, Entry b, Entry c, H r) {
    std::array<Entry, 3> tri;
    tri[r] = a;
    tri[(r + 1) % 3] = b;
    tri[(r + 2) % 3] = c;
    return tri;
  }
  // Each face on the edge becomes (mid, b, c) and (a, mid, c), keeping the corner positions. Each
  // RemoveFace moves the face just added into the freed slot. The faces still listed in Edge are
  // older than the added ones, so their ids stay valid through the loop.
  void SplitEdge(H h) {
    // The first AddFace turns this midpoint position into a new vertex.
    Entry mid = Vector3d((position[start[h]] + position[End(h)]) / 2);
    for (H g : Edge(h)) {
      const V a = start[g], b = End(g), c = start[3 * (g / 3) + (g + 2) % 3];
      AddFace(Rotated(mid, b, c, g % 3));
      // From here on mid is that new vertex's id, so every later face shares one midpoint.
      mid = static_cast<V>(position.size() - 1);
      AddFace(Rotated(a, std::get<V>(mid), c, g % 3));
      // a, b and c still start halfedges in the new faces, so removing the old face must delete no
      // vertex.
      EXPECT_TRUE(RemoveFace(g / 3).empty());
    }
  }
  // Uses the largest-id halfedge from b to a as the opposite. The mesh must pick the same one for
  // the ids to match. The new faces (d, c, a) and (c, d, b) take the slots of h's and opp's faces,
  // with h running from d to c and opp from c to d.
  void Flip(H h) {
    const H opp = Directed(End(h), start[h]).front();
    const V a = start[h], b = End(h), c = End(3 * (h / 3) + (h + 1) % 3), d = End(3 * (opp / 3) + (opp + 1) % 3);
    AddFace(Rotated(d, c, a, h % 3));
    EXPECT_TRUE(RemoveFace(h / 3).empty());
    AddFace(Rotated(c, d, b, opp % 3));
    EXPECT_TRUE(RemoveFace(opp / 3).empty());
  }
  void DisconnectFace(F f) {
    // The copy gets fresh vertices at the same positions. Removing f then moves it into slot f and
    // deletes any original corner left unused.
    AddFace({position[start[3 * f]], position[start[3 * f + 1]], position[start[3 * f + 2]]});
    RemoveFace(f);
  }
};

::testing::AssertionResult Matches(const Trimesh& mesh, const Model& model) {
  // Counts are compared first so that the indexing below stays in range. Ids and positions must
  // then match exactly, with no tolerance.
  if (mesh.NumHalfedges() != model.start.size() || mesh.NumVertices() != model.position.size())
    return ::testing::AssertionFailure() << "counts differ: " << mesh.NumHalfedges() << "/" << model.start.size()
                                         << " halfedges, " << mesh.NumVertices() << "/" << model.position.size()
                                         << " vertices";
  for (H h = 0; h < mesh.NumHalfedges(); ++h)
    if (mesh.HStart(h) != model.start[h]) return ::testing::AssertionFailure() << "halfedge " << h << " start";
  for (V v = 0; v < mesh.NumVertices(); ++v)
    if (mesh.VPosition(v) != model.position[v]) return ::testing::AssertionFailure() << "vertex " << v << " position";
  return ::testing::AssertionSuccess();
}

const auto FromFaces = OB::test::MeshFromFaces;

// A closed torus of n x m quads when wrap is set, an open grid otherwise.
Trimesh Grid(V n, V m, bool wrap) {
  // The torus wraps its last row and column onto the first through the modulo below, so it has n x
  // m points. The open grid needs n + 1 by m + 1.
  const V cols = wrap ? n : n + 1, rows = wrap ? m : m + 1;
  std::vector<Vector3d> points;
  for (V j = 0; j < rows; ++j)
    for (V i = 0; i < cols; ++i) {
      if (wrap) {
        const double u = 2 * M_PI * i / n, w = 2 * M_PI * j / m;
        points.emplace_back((2 + std::cos(w)) * std::cos(u), (2 + std::cos(w)) * std::sin(u), std::sin(w));
      } else {
        // z = 0.1 * ((7i + 3j) mod 5) keeps the open grid from being flat.
        points.emplace_back(i, j, 0.1 * ((i * 7 + j * 3) % 5));
      }
    }
  std::vector<std::array<V, 3>> faces;
  for (V j = 0; j < m; ++j)
    for (V i = 0; i < n; ++i) {
      // Corners of quad (i, j) counter-clockwise. On the open grid, i + 1 and j + 1 never reach
      // cols or rows, so the modulo changes nothing there.
      const V a = j * cols + i, b = j * cols + (i + 1) % cols, c = ((j + 1) % rows) * cols + (i + 1) % cols,
              d = ((j + 1) % rows) * cols + i;
      // Two triangles per quad give 2nm faces: Grid(5, 4, false) has 40.
      faces.push_back({a, b, c});
      faces.push_back({a, c, d});
    }
  return FromFaces(points, faces);
}

// Random triangles over few vertices: edges with three or more faces, inconsistent orientation,
// bowties.
Trimesh Soup(std::mt19937& rng, V num_points, F num_faces) {
  std::vector<Vector3d> points;
  std::uniform_real_distribution<double> coord(-1, 1);
  for (V i = 0; i < num_points; ++i) points.emplace_back(coord(rng), coord(rng), coord(rng));
  std::uniform_int_distribution<V> pick(0, num_points - 1);
  std::vector<std::array<V, 3>> faces;
  while (faces.size() < num_faces) {
    std::array<V, 3> f{pick(rng), pick(rng), pick(rng)};
    // Triples that repeat a vertex are redrawn, so every face has three distinct corners.
    if (f[0] != f[1] && f[1] != f[2] && f[0] != f[2]) faces.push_back(f);
  }
  return FromFaces(points, faces);
}

enum class Kind { kGrid, kTorus, kSoup };

// Lets gtest print the mesh kind in parameter names and failure messages.
void PrintTo(Kind kind, std::ostream* os) {
  *os << (kind == Kind::kGrid ? "grid" : kind == Kind::kTorus ? "torus" : "soup");
}

Trimesh MakeMesh(Kind kind, std::mt19937& rng) {
  switch (kind) {
    case Kind::kGrid: return Grid(6, 5, false);
    case Kind::kTorus: return Grid(8, 6, true);
    case Kind::kSoup: return Soup(rng, 12, 40);
  }
  // Not reached for any listed Kind.
  return {};
}

class RandomEdits : public ::testing::TestWithParam<std::tuple<Kind, unsigned>> {};

TEST_P(RandomEdits, KeepInvariantsAndFollowTheRenumberingRule) {
  const auto [kind, seed] = GetParam();
  std::mt19937 rng(seed);
  Trimesh mesh = MakeMesh(kind, rng);
  Model model(mesh);
  ASSERT_TRUE(IsValid(mesh));
  std::uniform_real_distribution<double> coord(-1, 1);
  // Reused by every step of the list-filling overload, so stale content from the previous step is
  // always present.
  std::vector<F> faces;
  std::vector<V> vertices;
  // h is drawn from the halfedges, so the run stops once the mesh has no face left.
  for (int step = 0; step < 150 && mesh.NumFaces() > 0; ++step) {
    const H h = std::uniform_int_distribution<H>(0, mesh.NumHalfedges() - 1)(rng);
    const int op = std::uniform_int_distribution<int>(0, 6)(rng);
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op) + " h " + std::to_string(h));
    switch (op) {
      case 0: EXPECT_EQ(mesh.RemoveFace(h / 3), model.RemoveFace(h / 3)); break;
      case 1:
      case 2: {
        const Vector3d p(coord(rng), coord(rng), coord(rng));
        // The model is edited first; the mesh is still unchanged until the call below.
        const auto expected = model.CollapseEdge(h, p);
        if (op == 1) {
          EXPECT_EQ(mesh.CollapseEdge(h, p), expected);
        } else {  // the list-reusing overload, with stale content in the lists
          // The survivor it names must be where replaying the deletions takes the end that stays.
          std::array<V, 2> ends{mesh.HStart(h), mesh.HEnd(h)};
          V last = mesh.NumVertices() - 1;
          const V survivor = mesh.CollapseEdge(h, p, faces, vertices);
          EXPECT_EQ(faces, expected.first);
          EXPECT_EQ(vertices, expected.second);
          for (const V r : vertices) {
            for (V& v : ends) v = v == r ? kInvalidId : (v == last ? r : v);
            --last;
          }
          // kInvalidId is expected when both ends were deleted along with their faces.
          EXPECT_EQ(survivor, ends[0] != kInvalidId ? ends[0] : ends[1]);
          if (survivor != kInvalidId) {
            EXPECT_EQ(mesh.VPosition(survivor), p);
          }
        }
        break;
      }
      case 3:
        mesh.SplitEdge(h);
        model.SplitEdge(h);
        break;
      case 4: {
        const H opp = mesh.HOpposite(h);
        // Flipping needs an opposite halfedge and two distinct third vertices; otherwise the mesh
        // must reject the flip without editing.
        if (opp == kInvalidId || mesh.HStart(mesh.HPrev(h)) == mesh.HStart(mesh.HPrev(opp))) {
          EXPECT_THROW(mesh.FlipHalfedgeWithOpposite(h), std::invalid_argument);
        } else {
          mesh.FlipHalfedgeWithOpposite(h);
          model.Flip(h);
          EXPECT_EQ(mesh.HStart(h), mesh.HEnd(opp));
          EXPECT_EQ(mesh.HEnd(h), mesh.HStart(opp));
        }
        break;
      }
      case 5:
        mesh.DisconnectFace(h / 3);
        model.DisconnectFace(h / 3);
        break;
      case 6: {  // grow again, through existing vertices and new ones
        // The loop runs only while faces exist, so there is at least one vertex to pick.
        std::uniform_int_distribution<V> pick(0, mesh.NumVertices() - 1);
        const V a = pick(rng), b = pick(rng);
        // A face naming one vertex twice is skipped.
        if (a == b) break;
        const std::array<Entry, 3> tri{a, b, Vector3d(coord(rng), coord(rng), coord(rng))};
        mesh.AddFace(tri);
        model.AddFace(tri);
        break;
      }
    }
    // ASSERT stops the run at the first step that diverges, so the trace names that step.
    ASSERT_TRUE(IsValid(mesh));
    ASSERT_TRUE(Matches(mesh, model));
  }
}

// Three kinds times seeds 1 to 6 give 18 runs.
INSTANTIATE_TEST_SUITE_P(Meshes, RandomEdits,
                         ::testing::Combine(::testing::Values(Kind::kGrid, Kind::kTorus, Kind::kSoup),
                                            ::testing::Range(1u, 7u)));

TEST(CollapseEdge, RunsAClosedMeshDownToNothingValid) {
  // Collapses until the torus has nothing left: every intermediate state, however degenerate, must
  // keep the invariants and the model's ids.
  Trimesh mesh = Grid(6, 4, true);
  Model model(mesh);
  std::mt19937 rng(7);
  while (mesh.NumFaces() > 0) {
    const H h = std::uniform_int_distribution<H>(0, mesh.NumHalfedges() - 1)(rng);
    // Collapsing to the halfedge's centroid.
    const Vector3d p = mesh.HCentroid(h);
    ASSERT_EQ(mesh.CollapseEdge(h, p), model.CollapseEdge(h, p));
    ASSERT_TRUE(IsValid(mesh));
    ASSERT_TRUE(Matches(mesh, model));
  }
  // Each removal deletes the vertices left unused, so no vertex may outlive the last face.
  EXPECT_EQ(mesh.NumVertices(), 0u);
}

TEST(RepairTest, LeavesEveryEdgeAndVertexManifold) {
  for (unsigned seed = 1; seed <= 8; ++seed) {
    std::mt19937 rng(seed);
    Trimesh mesh = Soup(rng, 10, 60);
    const F faces = mesh.NumFaces();
    // Repair only disconnects faces, so the face count must stay the same.
    mesh.DisconnectFacesUntilManifold();
    ASSERT_TRUE(IsValid(mesh));
    EXPECT_EQ(mesh.NumFaces(), faces);
    for (H h = 0; h < mesh.NumHalfedges(); ++h) EXPECT_TRUE(mesh.EdgeIsManifold(h)) << seed << " " << h;
    for (V v = 0; v < mesh.NumVertices(); ++v) EXPECT_TRUE(mesh.VIsManifold(v)) << seed << " " << v;
  }
}

TEST(RepairTest, VertexPassAloneEndsOnNonManifoldEdges) {
  for (unsigned seed = 1; seed <= 8; ++seed) {
    std::mt19937 rng(seed);
    Trimesh mesh = Soup(rng, 8, 50);
    mesh.DisconnectFacesUntilManifoldVertices();
    // Only the invariants are checked, since non-manifold edges may remain after this pass.
    ASSERT_TRUE(IsValid(mesh));
  }
}

struct RemoveFacesCase {
  const char* name;
  std::vector<F> faces;  // ids into a 5 x 4 grid of 40 faces
};

class RemoveFacesTest : public ::testing::TestWithParam<RemoveFacesCase> {};

TEST_P(RemoveFacesTest, EqualsOneRemoveFacePerDistinctFaceFollowingTheMoves) {
  Trimesh mesh = Grid(5, 4, false);
  Model model(mesh);
  // The model removes each listed face under its id at that moment: a face's id changes only when it
  // is the last one and moves into the slot just freed.
  std::vector<F> pending = GetParam().faces;
  // Duplicates name one face, so the model removes each distinct id once.
  std::sort(pending.begin(), pending.end());
  pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
  std::vector<V> expected;
  // The smallest pending id is removed first. The face that was last is renamed to the freed slot.
  // With {0, 36, 37, 38, 39}, removing 0 moves 39 into slot 0, so 0 is removed again, and so on
  // down the tail.
  while (!pending.empty()) {
    const F f = pending.front();
    pending.erase(pending.begin());
    const F last = model.NumFaces() - 1;
    for (V v : model.RemoveFace(f)) expected.push_back(v);
    for (F& p : pending)
      if (p == last) p = f;
    std::sort(pending.begin(), pending.end());
  }
  // The mesh gets the raw list with duplicates and any order, and must return the same vertices in
  // the same order.
  EXPECT_EQ(mesh.RemoveFaces(GetParam().faces), expected);
  EXPECT_TRUE(IsValid(mesh));
  EXPECT_TRUE(Matches(mesh, model));
}

INSTANTIATE_TEST_SUITE_P(Lists, RemoveFacesTest,
                         ::testing::Values(RemoveFacesCase{"empty", {}}, RemoveFacesCase{"single", {7}},
                                           RemoveFacesCase{"duplicates", {3, 3, 12, 3, 12}},
                                           RemoveFacesCase{"with_last", {2, 39}}, RemoveFacesCase{"last_only", {39}},
                                           RemoveFacesCase{"tail_chain", {0, 36, 37, 38, 39}},
                                           RemoveFacesCase{"unsorted", {30, 1, 39, 17, 38, 5}},
                                           RemoveFacesCase{"every_face",
                                                           [] {
                                                             std::vector<F> all(40);
                                                             // Every id from 39 down to 0.
                                                             for (F f = 0; f < 40; ++f) all[f] = 39 - f;
                                                             return all;
                                                           }()}),
                         OB::test::NameOfParam());

TEST(RemoveFacesTest, EveryFaceEmptiesTheMesh) {
  // A 3 x 3 torus has 9 vertices and 18 faces, so all 9 vertices must be returned.
  Trimesh mesh = Grid(3, 3, true);
  std::vector<F> all(mesh.NumFaces());
  for (F f = 0; f < all.size(); ++f) all[f] = f;
  const std::vector<V> removed = mesh.RemoveFaces(all);
  EXPECT_EQ(removed.size(), 9u);
  EXPECT_EQ(mesh.NumFaces(), 0u);
  EXPECT_EQ(mesh.NumVertices(), 0u);
}

TEST(RemoveFacesTest, IdPastTheEndThrowsAndChangesNothing) {
  // A 2 x 2 grid has 8 faces, so 8 is the first id past the end.
  Trimesh mesh = Grid(2, 2, false);
  const Model before(mesh);
  // The valid ids 0 and 3 must not be removed before 8 is rejected.
  EXPECT_THROW(mesh.RemoveFaces({0, 3, 8}), std::out_of_range);
  EXPECT_THROW(mesh.RemoveFaces({kInvalidId}), std::out_of_range);
  EXPECT_THROW(mesh.RemoveFace(8), std::out_of_range);
  // 3 * 1431655766 wraps to 2: the check must not be fooled into removing face 0.
  EXPECT_THROW(mesh.RemoveFace(1431655766u), std::out_of_range);
  EXPECT_THROW(mesh.DisconnectFace(1431655766u), std::out_of_range);
  // None of the throwing calls may have edited the mesh.
  EXPECT_TRUE(Matches(mesh, before));
}

}  // namespace
