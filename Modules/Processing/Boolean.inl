#pragma once
// Booleans of closed solids. Both surfaces are cut where they meet (BooleanCut.inl), every cut face is
// split along the cut (BooleanTriangulate.inl), and the pieces between cut lines are kept or dropped
// by which side of the other solid they lie on: an exact count of ray crossings. Pieces lying on the
// other surface are settled by one rule: where the two surfaces face the same way one copy stays in a
// union or an intersection, where they face each other both go (a shared wall disappears from a
// union); a difference keeps the first surface's copy where they face each other.

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Core/detail/DisjointSets.h"
#include "Core/detail/Exact.h"
#include "Core/detail/HashedKeyTable.h"
#include "Core/detail/Interrupt.h"
#include "Modules/Processing/detail/BooleanBoxes.inl"
#include "Modules/Processing/detail/BooleanCut.inl"
#include "Modules/Processing/detail/BooleanInside.inl"
#include "Modules/Processing/detail/BooleanSelfCross.inl"
#include "Modules/Processing/detail/BooleanTriangulate.inl"

namespace OB {

namespace detail::boolean {

enum class Operation { kUnion, kDifference, kIntersection };

inline Operation ParseOperation(const std::string& operation) {
  if (operation == "union") return Operation::kUnion;
  if (operation == "difference") return Operation::kDifference;
  if (operation == "intersection") return Operation::kIntersection;
  throw std::invalid_argument("operation must be \"union\", \"difference\" or \"intersection\", not \"" + operation +
                              "\".");
}

// Throws std::invalid_argument naming the mesh and its defect.
[[noreturn]] inline void Refuse(const std::string& name, const std::string& defect) {
  throw std::invalid_argument(name + " " + defect +
                              "; a boolean needs closed, manifold, consistently oriented meshes without crossing "
                              "faces (Processing.RepairForPrinting makes them so).");
}

// The sign of the volume a mesh bounds; throws std::invalid_argument naming the mesh and its defect
// when it bounds none. Faces crossing each other are looked for later, exactly, on the soup (Combine).
inline int CheckSolid(const Trimesh& mesh, const std::string& name) {
  auto refuse = [&](const std::string& defect) { Refuse(name, defect); };
  if (mesh.NumFaces() == 0) refuse("has no faces");
  const Processing::HealthReport health = detail::health::ApartFromCrossings(mesh);
  if (health.nonfinite_vertices > 0)
    refuse("has " + std::to_string(health.nonfinite_vertices) + " vertices with a non-finite coordinate");
  if (!health.closed) refuse("is not closed (" + std::to_string(health.boundary_edges) + " boundary edges)");
  if (health.nonmanifold_edges > 0 || health.nonmanifold_vertices > 0) {
    refuse("is not manifold (" + std::to_string(health.nonmanifold_edges) + " non-manifold edges, " +
           std::to_string(health.nonmanifold_vertices) + " non-manifold vertices)");
  }
  if (!health.oriented) refuse("is not consistently oriented");
  if (health.degenerate_faces > 0) refuse("has " + std::to_string(health.degenerate_faces) + " zero-area faces");
  if (health.volume_sign == 0) refuse("encloses no volume");
  return health.volume_sign;
}

// The same solid, wound the other way.
inline Trimesh TurnedInsideOut(const Trimesh& mesh) {
  std::vector<Vector3d> positions(mesh.NumVertices());
  for (V v = 0; v < mesh.NumVertices(); ++v) positions[v] = mesh.VPosition(v);
  std::vector<V> corners(3 * static_cast<std::size_t>(mesh.NumFaces()));
  for (F f = 0; f < mesh.NumFaces(); ++f) {
    corners[3 * f] = mesh.HStart(3 * f);
    corners[3 * f + 1] = mesh.HStart(3 * f + 2);
    corners[3 * f + 2] = mesh.HStart(3 * f + 1);
  }
  return Trimesh(std::move(positions), std::move(corners));
}

// The solid a mesh bounds, as a copy wound outward; throws as CheckSolid does.
inline Trimesh OutwardSolid(const Trimesh& mesh, const std::string& name) {
  return CheckSolid(mesh, name) < 0 ? TurnedInsideOut(mesh) : Trimesh(mesh);
}

// All meshes in one soup, vertices with equal coordinates welded into one.
inline Soup MakeSoup(const std::vector<const Trimesh*>& solids) {
  Soup soup;
  std::size_t total = 0;
  std::size_t faces = 0;
  for (const Trimesh* mesh : solids) total += mesh->NumVertices(), faces += mesh->NumFaces();
  soup.points.reserve(total);
  soup.faces.reserve(faces);
  soup.mesh_of.reserve(faces);
  HashedKeyTable<Vector3d, PositionKeyHash> ids(total);
  std::vector<std::uint32_t> first_mesh;  // per welded vertex, the first mesh using it
  for (std::uint32_t m = 0; m < solids.size(); ++m) {
    const Trimesh& mesh = *solids[m];
    std::vector<std::uint32_t> id(mesh.NumVertices());
    for (V v = 0; v < mesh.NumVertices(); ++v) {
      const Vector3d& p = mesh.VPosition(v);
      const Vector3d key(p.x() + 0.0, p.y() + 0.0, p.z() + 0.0);  // -0 and 0 alike
      bool inserted = false;
      id[v] = ids.FindOrInsert(key, ids.HashOf(key), static_cast<std::uint32_t>(soup.points.size()), inserted);
      if (inserted) soup.points.push_back(key);
    }
    for (F f = 0; f < mesh.NumFaces(); ++f) {
      soup.faces.push_back({id[mesh.HStart(3 * f)], id[mesh.HStart(3 * f + 1)], id[mesh.HStart(3 * f + 2)]});
      soup.mesh_of.push_back(m);
    }
  }
  ids = HashedKeyTable<Vector3d, PositionKeyHash>(0);  // its memory is better spent on the edges
  soup.input_vertices = static_cast<std::uint32_t>(soup.points.size());
  soup.error.assign(soup.points.size(), 0.0);
  soup.touching.assign(soup.points.size(), 0);
  first_mesh.assign(soup.points.size(), UINT32_MAX);
  for (std::uint32_t f = 0; f < soup.faces.size(); ++f) {
    for (const std::uint32_t v : soup.faces[f]) {
      if (first_mesh[v] == UINT32_MAX) first_mesh[v] = soup.mesh_of[f];
      if (first_mesh[v] != soup.mesh_of[f]) soup.touching[v] = 1;  // a vertex of two meshes
    }
  }
  // Planes: faces around an edge whose corners lie in one plane are joined.
  DisjointSets planes(soup.faces.size());
  auto& uses = soup.edge_uses;
  uses.reserve(3 * soup.faces.size());
  for (std::uint32_t f = 0; f < soup.faces.size(); ++f)
    for (int k = 0; k < 3; ++k) uses.emplace_back(EdgeKey(soup.faces[f][k], soup.faces[f][(k + 1) % 3]), f);
  SortByEdge(uses);
  for (std::size_t i = 0; i < uses.size();) {
    std::size_t j = i + 1;
    const auto& c = soup.faces[uses[i].second];
    for (; j < uses.size() && uses[j].first == uses[i].first; ++j) {
      // The edge's ends lie in both planes already: only the third corner can leave it.
      bool flat = true;
      for (const std::uint32_t v : soup.faces[uses[j].second])
        if (v != c[0] && v != c[1] && v != c[2])
          flat = flat && Orient3d(soup.P(c[0]), soup.P(c[1]), soup.P(c[2]), soup.P(v)) == 0;
      if (flat) planes.Unite(uses[i].second, uses[j].second);
    }
    i = j;
  }
  soup.plane.resize(soup.faces.size());
  for (std::uint32_t f = 0; f < soup.faces.size(); ++f) soup.plane[f] = static_cast<std::uint32_t>(planes.Find(f));
  return soup;
}

// A box tree over the faces of each mesh of the soup.
inline std::vector<FaceBoxes> BoxesPerMesh(const Soup& soup, std::size_t meshes) {
  std::vector<std::vector<std::uint32_t>> faces(meshes);
  for (std::uint32_t f = 0; f < soup.faces.size(); ++f) faces[soup.mesh_of[f]].push_back(f);
  std::vector<FaceBoxes> boxes;
  for (auto& chosen : faces) boxes.emplace_back(soup.points, soup.faces, std::move(chosen));
  return boxes;
}

// Calls visit(fa, fb) for every pair of faces of different meshes whose boxes meet (closed), the one of
// the lower mesh first: pair of meshes by pair, fa ascending and, per fa, fb in the box tree's order,
// so the same pairs come in the same order always.
template <class Visit>
void ForEachBoxPair(const std::vector<FaceBoxes>& boxes, Visit&& visit) {
  for (std::size_t m1 = 0; m1 < boxes.size(); ++m1) {
    for (std::size_t m2 = m1 + 1; m2 < boxes.size(); ++m2) {
      // The pairs found by walking both trees at once, then put in order.
      std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;  // face of m1, leaf position in m2
      boxes[m1].ForEachMeetingPair(boxes[m2],
                                   [&](std::uint32_t x, std::uint32_t y) { pairs.emplace_back(boxes[m1].Face(x), y); });
      std::sort(pairs.begin(), pairs.end());
      for (const auto& [fa, y] : pairs) {
        PollInterrupt();
        visit(fa, boxes[m2].Face(y));
      }
    }
  }
}

// The kept triangles as a mesh. Where the solids only touch (along an edge or at a corner of both),
// an edge is run by more than two triangles: there each triangle is paired with one of its own mesh
// running the edge the other way, and a vertex gets one copy per fan of triangles joined across
// paired edges, so that each solid keeps its own surface there.
inline Trimesh Assemble(const Soup& soup, const std::vector<std::array<std::uint32_t, 3>>& triangles,
                        const std::vector<std::uint32_t>& mesh_of) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> uses;  // edge, 3 * triangle + corner it starts at
  uses.reserve(3 * triangles.size());
  for (std::uint32_t t = 0; t < triangles.size(); ++t)
    for (std::uint32_t k = 0; k < 3; ++k)
      uses.emplace_back(EdgeKey(triangles[t][k], triangles[t][(k + 1) % 3]), 3 * t + k);
  SortByEdge(uses);
  DisjointSets corners(3 * triangles.size());
  auto start = [&](std::uint32_t h) { return triangles[h / 3][h % 3]; };
  auto pair = [&](std::uint32_t h1, std::uint32_t h2) {
    // h1 runs u -> w and h2 w -> u: the corners at u and at w are joined.
    const std::uint32_t n1 = h1 / 3 * 3 + (h1 % 3 + 1) % 3, n2 = h2 / 3 * 3 + (h2 % 3 + 1) % 3;
    corners.Unite(h1, n2);
    corners.Unite(n1, h2);
  };
  for (std::size_t i = 0; i < uses.size();) {
    std::size_t j = i;
    while (j < uses.size() && uses[j].first == uses[i].first) ++j;
    // Within each mesh (or all together, for the common case of two), match each direction with the other.
    std::vector<int> meshes{-1};
    if (j - i > 2) {
      meshes.clear();
      for (std::size_t k = i; k < j; ++k) meshes.push_back(static_cast<int>(mesh_of[uses[k].second / 3]));
      std::sort(meshes.begin(), meshes.end());
      meshes.erase(std::unique(meshes.begin(), meshes.end()), meshes.end());
    }
    for (const int mesh : meshes) {
      std::vector<std::uint32_t> up, down;
      for (std::size_t k = i; k < j; ++k) {
        const std::uint32_t h = uses[k].second;
        if (mesh >= 0 && static_cast<int>(mesh_of[h / 3]) != mesh) continue;
        (start(h) < start(h / 3 * 3 + (h % 3 + 1) % 3) ? up : down).push_back(h);
      }
      for (std::size_t k = 0; k < std::min(up.size(), down.size()); ++k) pair(up[k], down[k]);
    }
    i = j;
  }
  std::vector<std::pair<std::uint64_t, std::uint32_t>>().swap(uses);
  std::vector<Vector3d> positions;
  std::vector<V> ids(3 * triangles.size());
  std::vector<std::uint32_t> vertex_of_root(3 * triangles.size(), UINT32_MAX);
  for (std::uint32_t h = 0; h < 3 * triangles.size(); ++h) {
    std::uint32_t& v = vertex_of_root[corners.Find(h)];
    if (v == UINT32_MAX) {
      v = static_cast<std::uint32_t>(positions.size());
      positions.push_back(soup.points[start(h)]);
    }
    ids[h] = v;
  }
  return Trimesh(std::move(positions), std::move(ids));
}

// Cut points whose rounded position is that of another point (a cut a hair from a vertex) become that
// point: the edge between them has no length, and its two faces no area. Faces left with a repeated
// corner go, and so do two faces on the same corners wound against each other.
inline void MergeRoundedTogether(const Soup& soup, std::vector<std::array<std::uint32_t, 3>>& triangles,
                                 std::vector<std::uint32_t>& mesh_of) {
  std::vector<std::uint32_t> used;  // the cut points kept
  for (const auto& t : triangles)
    for (const std::uint32_t x : t)
      if (soup.Made(x)) used.push_back(x);
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  HashedKeyTable<Vector3d, PositionKeyHash> at(used.size());
  std::unordered_map<std::uint32_t, std::uint32_t> onto;
  auto key_of = [&](std::uint32_t x) {
    const Vector3d& p = soup.points[x];
    return Vector3d(p.x() + 0.0, p.y() + 0.0, p.z() + 0.0);
  };
  for (const std::uint32_t x : used) {  // onto the first cut point there...
    const Vector3d key = key_of(x);
    bool fresh = false;
    const std::uint32_t first = at.FindOrInsert(key, at.HashOf(key), x, fresh);
    if (!fresh) onto.emplace(x, first);
  }
  if (!used.empty()) {
    // ...or onto an input vertex there: the cut points are few, so the input vertices look them up.
    std::unordered_map<std::uint32_t, std::uint32_t> input_at;  // first cut point at a position -> input vertex
    for (std::uint32_t v = 0; v < soup.input_vertices; ++v) {
      const Vector3d key = key_of(v);
      if (const unsigned* first = at.Find(key, at.HashOf(key))) input_at.emplace(*first, v);
    }
    for (const std::uint32_t x : used) {
      const auto merged = onto.find(x);
      const auto input = input_at.find(merged == onto.end() ? x : merged->second);
      if (input != input_at.end()) onto[x] = input->second;
    }
  }
  if (onto.empty()) return;
  std::vector<std::array<std::uint32_t, 3>> merged;
  std::vector<std::uint32_t> merged_mesh;
  std::unordered_map<std::array<std::uint32_t, 3>, std::size_t, PositionKeyHash> seen;  // sorted corners -> face
  std::vector<std::uint8_t> gone;
  for (std::size_t i = 0; i < triangles.size(); ++i) {
    std::array<std::uint32_t, 3> t = triangles[i];
    for (std::uint32_t& x : t)
      if (const auto it = onto.find(x); it != onto.end()) x = it->second;
    if (t[0] == t[1] || t[1] == t[2] || t[2] == t[0]) continue;
    std::array<std::uint32_t, 3> key = t;
    std::sort(key.begin(), key.end());
    const auto [it, fresh] = seen.try_emplace(key, merged.size());
    if (!fresh && !gone[it->second]) {
      // The same corners again: wound the other way, the two faces cancel.
      const auto& u = merged[it->second];
      const int k = static_cast<int>(std::find(u.begin(), u.end(), t[0]) - u.begin());
      if (u[(k + 1) % 3] != t[1]) {
        gone[it->second] = 1;
        continue;
      }
    }
    merged.push_back(t);
    merged_mesh.push_back(mesh_of[i]);
    gone.push_back(0);
  }
  triangles.clear();
  mesh_of.clear();
  for (std::size_t i = 0; i < merged.size(); ++i) {
    if (gone[i]) continue;
    triangles.push_back(merged[i]);
    mesh_of.push_back(merged_mesh[i]);
  }
}

// A piece of a split face: its corners (soup points) and the face it came from.
struct Piece {
  std::array<std::uint32_t, 3> corners;
  std::uint32_t face;
};

// The pieces every solid keeps, split where the surfaces meet and sorted into patches: pieces of one
// mesh joined across edges that no cut runs along.
struct CutSurfaces {
  std::vector<Piece> pieces;
  DisjointSets patches{0};
  bool complete = true;  // false when a cut line could not be made an edge
};

// Where the surfaces of three solids meet inside a face, the cut lines the other two leave on it cross:
// the point all three planes share is made once and given to all three faces. Cut lines that run along
// an edge of a face in the same plane are not crossed this way: false when two such lines cross.
inline bool AddPlanesPoints(Soup& soup) {
  bool complete = true;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> found;  // (face, point inside it)
  auto coplanar = [&](std::uint32_t f, std::uint32_t g) {
    const auto& c = soup.faces[f];
    for (const std::uint32_t v : soup.faces[g])
      if (Orient3d(soup.P(c[0]), soup.P(c[1]), soup.P(c[2]), soup.P(v)) != 0) return false;
    return true;
  };
  const auto& segments = soup.face_segments;
  for (std::size_t i = 0; i < segments.size();) {
    const std::uint32_t f = segments[i].face;
    std::size_t j = i;
    while (j < segments.size() && segments[j].face == f) ++j;
    if (j - i < 2) {
      i = j;
      continue;
    }
    const Projection pr = ProjectionOf(soup, f);
    for (std::size_t a = i; a < j; ++a) {
      for (std::size_t b = a + 1; b < j; ++b) {
        const auto &s = segments[a], &t = segments[b];
        if (soup.Mesh(s.other) == soup.Mesh(t.other)) continue;
        if (s.p == t.p || s.p == t.q || s.q == t.p || s.q == t.q) continue;
        if (OrientPoints(soup, pr, s.p, s.q, t.p) * OrientPoints(soup, pr, s.p, s.q, t.q) >= 0) continue;
        if (OrientPoints(soup, pr, t.p, t.q, s.p) * OrientPoints(soup, pr, t.p, t.q, s.q) >= 0) continue;
        if (coplanar(f, s.other) || coplanar(f, t.other)) {
          complete = false;
          continue;
        }
        const std::uint32_t x = PlanesPoint(soup, f, s.other, t.other);
        found.insert(found.end(), {{f, x}, {s.other, x}, {t.other, x}});
      }
    }
    i = j;
  }
  if (!found.empty()) {
    soup.face_points.insert(soup.face_points.end(), found.begin(), found.end());
    std::sort(soup.face_points.begin(), soup.face_points.end());
    soup.face_points.erase(std::unique(soup.face_points.begin(), soup.face_points.end()), soup.face_points.end());
  }
  return complete;
}

inline CutSurfaces CutAll(Soup& soup, const std::vector<FaceBoxes>& boxes) {
  ForEachBoxPair(boxes, [&soup](std::uint32_t fa, std::uint32_t fb) { CutPair(soup, fa, fb); });
  soup.SortByFace();
  CutSurfaces cut;
  if (boxes.size() > 2) cut.complete = AddPlanesPoints(soup);
  auto& pieces = cut.pieces;
  // Split every face the cut reaches; the others stay whole.
  std::unordered_set<std::uint64_t> cut_edges;
  std::vector<std::uint32_t> first_piece(soup.faces.size() + 1);  // pieces of face f: first_piece[f] on
  std::vector<std::uint8_t> split(soup.faces.size(), 0);
  // The runs of edge_uses (and so the faces) whose edge has points inside it.
  std::vector<std::uint8_t> split_use(soup.edge_uses.size(), 0), edge_split(soup.faces.size(), 0);
  for (const auto& [e, on] : soup.edge_points) {
    const auto [first, last] = soup.AroundEdge(e);
    for (std::size_t i = first; i < last; ++i) split_use[i] = 1, edge_split[soup.edge_uses[i].second] = 1;
  }
  std::size_t next_point = 0, next_segment = 0;  // walk the records sorted by face along with f
  for (std::uint32_t f = 0; f < soup.faces.size(); ++f) {
    PollInterrupt();
    first_piece[f] = static_cast<std::uint32_t>(pieces.size());
    const auto& c = soup.faces[f];
    const std::size_t points_from = next_point, segments_from = next_segment;
    while (next_point < soup.face_points.size() && soup.face_points[next_point].first == f) ++next_point;
    while (next_segment < soup.face_segments.size() && soup.face_segments[next_segment].face == f) ++next_segment;
    if (points_from == next_point && segments_from == next_segment && !edge_split[f]) {
      pieces.push_back({c, f});
      continue;
    }
    split[f] = 1;
    FaceSplitter splitter(soup, f);
    for (std::size_t i = points_from; i < next_point; ++i) splitter.AddInside(soup.face_points[i].second);
    for (std::size_t i = segments_from; i < next_segment; ++i)
      if (!splitter.AddSegment(soup.face_segments[i].p, soup.face_segments[i].q)) cut.complete = false;
    splitter.Improve();
    for (const auto& t : splitter.Triangles()) pieces.push_back({t, f});
    cut_edges.insert(splitter.Fixed().begin(), splitter.Fixed().end());
  }
  first_piece.back() = static_cast<std::uint32_t>(pieces.size());
  cut.patches = DisjointSets(pieces.size());
  // Pieces of one mesh running the same edge, unless the cut runs along it, belong to one patch. An
  // edge several meshes run (equal solids) joins only the pieces of one mesh. Whole input edges first:
  // the faces around them are listed already.
  auto has_edge = [&](std::uint32_t i, std::uint64_t e) {
    const auto& c = pieces[i].corners;
    for (int k = 0; k < 3; ++k)
      if (EdgeKey(c[k], c[(k + 1) % 3]) == e) return true;
    return false;
  };
  for (std::size_t i = 0; i < soup.edge_uses.size();) {
    std::size_t j = i;
    const std::uint64_t e = soup.edge_uses[i].first;
    while (j < soup.edge_uses.size() && soup.edge_uses[j].first == e) ++j;
    if (!split_use[i] && !cut_edges.count(e)) {
      std::uint32_t previous = UINT32_MAX;  // the last piece seen, of the mesh of the last face seen
      std::uint32_t previous_mesh = UINT32_MAX;
      for (std::size_t k = i; k < j; ++k) {
        const std::uint32_t f = soup.edge_uses[k].second;
        std::uint32_t piece = first_piece[f];
        if (split[f]) {
          while (piece < first_piece[f + 1] && !has_edge(piece, e)) ++piece;
          if (piece == first_piece[f + 1]) continue;
        }
        if (soup.mesh_of[f] == previous_mesh) cut.patches.Unite(previous, piece);
        previous = piece;
        previous_mesh = soup.mesh_of[f];
      }
    }
    i = j;
  }
  // Then the edges the splitting made: inside split faces, and the parts of split input edges.
  struct Use {
    std::uint64_t edge;
    std::uint32_t mesh, piece;
  };
  std::vector<Use> uses;
  for (std::uint32_t f = 0; f < soup.faces.size(); ++f) {
    if (!split[f]) continue;
    const auto& o = soup.faces[f];
    const std::array<std::uint64_t, 3> own{EdgeKey(o[0], o[1]), EdgeKey(o[1], o[2]), EdgeKey(o[2], o[0])};
    for (std::uint32_t i = first_piece[f]; i < first_piece[f + 1]; ++i) {
      const auto& c = pieces[i].corners;
      for (int k = 0; k < 3; ++k) {
        const std::uint64_t e = EdgeKey(c[k], c[(k + 1) % 3]);
        if (e != own[0] && e != own[1] && e != own[2] && !cut_edges.count(e)) uses.push_back({e, soup.mesh_of[f], i});
      }
    }
  }
  std::sort(uses.begin(), uses.end(), [](const Use& x, const Use& y) {
    return x.edge < y.edge || (x.edge == y.edge && (x.mesh < y.mesh || (x.mesh == y.mesh && x.piece < y.piece)));
  });
  for (std::size_t i = 1; i < uses.size(); ++i)
    if (uses[i].edge == uses[i - 1].edge && uses[i].mesh == uses[i - 1].mesh)
      cut.patches.Unite(uses[i - 1].piece, uses[i].piece);
  return cut;
}

// Where a patch lies against another solid.
enum Side : std::uint8_t { kOutside, kInside, kSameWay, kOpposite };

// Per patch root and solid, the patch's side of that solid (its own solid: kSameWay). One sample per
// patch: an input vertex of the patch off every other surface tells the side of the whole patch; a
// patch cut out all around samples the exact centroid of its largest piece: on another surface (within
// a face of it in the same plane), or inside or outside. Both are located exactly.
struct PatchSides {
  std::size_t solids = 0;
  std::vector<std::uint32_t> row;  // per piece that roots a patch, its row of sides
  std::vector<Side> sides;         // solids per row
  const Side* Of(std::size_t root) const { return sides.data() + row[root] * solids; }
};

inline PatchSides Sides(const Soup& soup, const std::vector<FaceBoxes>& boxes, CutSurfaces& cut) {
  const auto& pieces = cut.pieces;
  const std::size_t n = boxes.size();
  std::vector<std::uint32_t> sample(pieces.size(), UINT32_MAX), free_vertex(pieces.size(), UINT32_MAX);
  std::vector<double> sample_area(pieces.size(), -1.0);
  for (std::uint32_t i = 0; i < pieces.size(); ++i) {
    const auto& c = pieces[i].corners;
    const std::size_t root = cut.patches.Find(i);
    for (const std::uint32_t v : c)
      if (free_vertex[root] == UINT32_MAX && !soup.Made(v) && !soup.touching[v]) free_vertex[root] = v;
    if (free_vertex[root] != UINT32_MAX) continue;
    const double area =
        (soup.points[c[1]] - soup.points[c[0]]).cross(soup.points[c[2]] - soup.points[c[0]]).squaredNorm();
    if (area > sample_area[root]) sample_area[root] = area, sample[root] = i;
  }
  std::vector<AlignedBox3d> bounds(n);
  for (std::uint32_t f = 0; f < soup.faces.size(); ++f)
    for (const std::uint32_t v : soup.faces[f]) bounds[soup.mesh_of[f]].extend(soup.points[v]);
  PatchSides result;
  result.solids = n;
  result.row.assign(pieces.size(), UINT32_MAX);
  Homogeneous centroid;
  for (std::uint32_t r = 0; r < pieces.size(); ++r) {
    if (sample[r] == UINT32_MAX && free_vertex[r] == UINT32_MAX) continue;  // not a patch root
    PollInterrupt();
    const bool exact = free_vertex[r] != UINT32_MAX;
    const Piece& piece = exact ? pieces[r] : pieces[sample[r]];
    const int mesh = soup.Mesh(piece.face);
    result.row[r] = static_cast<std::uint32_t>(result.sides.size() / n);
    result.sides.resize(result.sides.size() + n, kOutside);
    Side* side = result.sides.data() + result.row[r] * n;
    side[mesh] = kSameWay;
    QueryPoint at;
    if (exact)
      at.at = soup.points[free_vertex[r]];
    else
      at = ExactCentroid(soup, piece.corners, centroid);
    std::vector<std::uint8_t> settled(n, 0);
    if (!exact) {
      const Projection pr = ProjectionOf(soup, piece.face);
      const auto [first, last] =
          Soup::OfFace(soup.coplanar, piece.face, [](const auto& record) { return record.first; });
      for (std::size_t i = first; i < last; ++i) {
        const std::uint32_t g = soup.coplanar[i].second;
        const int other = soup.Mesh(g);
        if (settled[other]) continue;
        const Projection pg = ProjectionAlike(soup, g, pr);
        const auto& cg = soup.faces[g];
        bool within = true;
        for (int k = 0; k < 3 && within; ++k)
          within = pg.sign * Orient2dQuery(soup.P(cg[k]), soup.P(cg[(k + 1) % 3]), at, pg.u, pg.v) >= 0;
        if (!within) continue;
        side[other] = pg.sign == pr.sign ? kSameWay : kOpposite;
        settled[other] = 1;
      }
    }
    for (std::size_t m = 0; m < n; ++m) {
      if (static_cast<int>(m) == mesh || settled[m]) continue;
      bool in_box = true;
      for (int k = 0; k < 3; ++k)
        in_box = in_box && bounds[m].min()[k] <= at.at[k] + at.error && at.at[k] - at.error <= bounds[m].max()[k];
      if (in_box && WindingNumber(soup, boxes[m], at) > 0) side[m] = kInside;
    }
  }
  return result;
}

// Throws std::invalid_argument naming a solid when two of its faces meet beyond their shared corners.
inline void RefuseCrossings(const Soup& soup, const FaceBoxes& boxes, const std::string& name) {
  bool crossing = false;
  boxes.ForEachMeetingPairWithin([&](std::uint32_t f, std::uint32_t g) {
    if (!crossing && FacesCross(soup, f, g)) crossing = true;
  });
  if (crossing) Refuse(name, "has faces crossing each other");
}

// The boolean of two outward solids (the soup, the sides and the rule take any number, but the
// surfaces of three solids meeting inside one face would need their triple points, which the cut does
// not make). Where surfaces share a wall facing the same way the lowest mesh keeps its copy; walls facing
// each other go from a union or an intersection, and a difference keeps the first surface's copy.
// names[i], where given and not empty, names solid i in the error thrown when its faces cross each
// other; solids without a name are taken to be sound (results of earlier booleans).
inline Trimesh Combine(const std::vector<const Trimesh*>& solids, Operation operation,
                       const std::vector<std::string>& names = {}, bool* complete = nullptr) {
  Soup soup = MakeSoup(solids);
  std::vector<FaceBoxes> boxes = BoxesPerMesh(soup, solids.size());
  for (std::size_t m = 0; m < names.size() && m < solids.size(); ++m)
    if (!names[m].empty()) RefuseCrossings(soup, boxes[m], names[m]);
  if (solids.size() == 2 && 2 * solids[0]->NumFaces() == soup.faces.size() &&
      soup.input_vertices <= solids[0]->NumVertices()) {
    // Equal solids (the same faces, wound alike, once the vertices are welded): nothing to cut. The
    // first keeps its faces in a union or an intersection, and a difference leaves nothing.
    auto canonical = [&](std::size_t from, std::size_t to) {
      std::vector<std::array<std::uint32_t, 3>> faces(soup.faces.begin() + from, soup.faces.begin() + to);
      for (auto& c : faces) std::rotate(c.begin(), std::min_element(c.begin(), c.end()), c.end());
      std::sort(faces.begin(), faces.end());
      return faces;
    };
    const std::size_t n = solids[0]->NumFaces();
    if (canonical(0, n) == canonical(n, 2 * n)) {
      if (operation == Operation::kDifference) return Trimesh();
      const std::vector<std::array<std::uint32_t, 3>> first(soup.faces.begin(), soup.faces.begin() + n);
      return Assemble(soup, first, std::vector<std::uint32_t>(n, 0));
    }
  }
  // 1 keep, -1 keep flipped, 0 drop.
  auto keep = [operation, n = static_cast<int>(solids.size())](int mesh, const Side* sides) -> int {
    bool all = true;
    for (int m = 0; m < n; ++m) {
      if (m == mesh) continue;
      const Side s = sides[m];
      const bool shared_here = s == kSameWay && m > mesh;  // the lower mesh keeps a shared wall
      switch (operation) {
        case Operation::kUnion: all = all && (s == kOutside || shared_here); break;
        case Operation::kIntersection: all = all && (s == kInside || shared_here); break;
        case Operation::kDifference:
          if (mesh == 0) return (s == kOutside || s == kOpposite) ? 1 : 0;
          return s == kInside ? -1 : 0;
      }
    }
    return all ? 1 : 0;
  };
  std::vector<std::array<std::uint32_t, 3>> kept;
  std::vector<std::uint32_t> kept_mesh;
  {
    CutSurfaces cut = CutAll(soup, boxes);
    if (complete != nullptr) *complete = cut.complete;
    if (!cut.complete && solids.size() > 2) return Trimesh();  // the caller goes round by round
    const PatchSides side = Sides(soup, boxes, cut);
    for (std::uint32_t i = 0; i < cut.pieces.size(); ++i) {
      const int mesh = soup.Mesh(cut.pieces[i].face);
      const int action = keep(mesh, side.Of(cut.patches.Find(i)));
      if (action == 0) continue;
      std::array<std::uint32_t, 3> c = cut.pieces[i].corners;
      if (action < 0) std::swap(c[1], c[2]);
      kept.push_back(c);
      kept_mesh.push_back(static_cast<std::uint32_t>(mesh));
    }
  }
  // From here on only the points are read: the faces, their records and the box trees go first, so
  // that they do not add to the memory the result takes.
  std::vector<FaceBoxes>().swap(boxes);
  soup.KeepPointsOnly();
  MergeRoundedTogether(soup, kept, kept_mesh);
  return Assemble(soup, kept, kept_mesh);
}

inline Trimesh Combine(const std::vector<Trimesh>& solids, Operation operation,
                       const std::vector<std::string>& names = {}, bool* complete = nullptr) {
  std::vector<const Trimesh*> pointers;
  for (const Trimesh& solid : solids) pointers.push_back(&solid);
  return Combine(pointers, operation, names, complete);
}

// A union or an intersection of outward solids, neighbours combined in pairs round after round: every
// solid goes through about log2(n) cuts instead of up to n - 1, and the cuts of one round are of
// similar sizes. names as Combine takes them; a named solid that never meets another is checked alone.
inline Trimesh InRounds(std::vector<Trimesh> solids, Operation operation, std::vector<std::string> names) {
  names.resize(solids.size());
  while (solids.size() > 1) {
    std::vector<Trimesh> next;
    std::vector<std::string> next_names;
    for (std::size_t i = 0; i + 1 < solids.size(); i += 2) {
      std::vector<Trimesh> pair{std::move(solids[i]), std::move(solids[i + 1])};
      next.push_back(Combine(pair, operation, {names[i], names[i + 1]}));
      next_names.emplace_back();
    }
    if (solids.size() % 2 == 1) {
      next.push_back(std::move(solids.back()));
      next_names.push_back(names.back());
    }
    solids = std::move(next);
    names = std::move(next_names);
  }
  if (!names[0].empty()) {
    const Soup soup = MakeSoup({&solids[0]});
    RefuseCrossings(soup, BoxesPerMesh(soup, 1)[0], names[0]);
  }
  return std::move(solids[0]);
}

// The bodies of mesh (faces joined through shared corners), those whose boxes overlap one another's
// united into one solid, those apart from all others left as they are. Every body must bound a solid
// on its own (std::invalid_argument otherwise). `united` counts the bodies that a union changed.
inline Trimesh UniteOverlappingBodies(const Trimesh& mesh, std::size_t& united) {
  united = 0;
  DisjointSets joined(mesh.NumVertices());
  for (F f = 0; f < mesh.NumFaces(); ++f) {
    joined.Unite(mesh.HStart(3 * f), mesh.HStart(3 * f + 1));
    joined.Unite(mesh.HStart(3 * f), mesh.HStart(3 * f + 2));
  }
  std::vector<std::uint32_t> body_of_root(mesh.NumVertices(), UINT32_MAX);
  std::vector<std::vector<F>> bodies;
  std::vector<AlignedBox3d> boxes;
  for (F f = 0; f < mesh.NumFaces(); ++f) {
    std::uint32_t& body = body_of_root[joined.Find(mesh.HStart(3 * f))];
    if (body == UINT32_MAX) {
      body = static_cast<std::uint32_t>(bodies.size());
      bodies.emplace_back();
      boxes.emplace_back();
    }
    bodies[body].push_back(f);
    for (H h = 3 * f; h < 3 * f + 3; ++h) boxes[body].extend(mesh.VPosition(mesh.HStart(h)));
  }
  auto part = [&](const std::vector<F>& faces) {
    std::vector<Vector3d> positions;
    std::vector<V> corners;
    std::unordered_map<V, V> id;
    for (const F f : faces) {
      for (H h = 3 * f; h < 3 * f + 3; ++h) {
        const auto [it, fresh] = id.try_emplace(mesh.HStart(h), static_cast<V>(positions.size()));
        if (fresh) positions.push_back(mesh.VPosition(mesh.HStart(h)));
        corners.push_back(it->second);
      }
    }
    return Trimesh(std::move(positions), std::move(corners));
  };
  DisjointSets groups(bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i)
    for (std::size_t j = i + 1; j < bodies.size(); ++j)
      if (boxes[i].intersects(boxes[j])) groups.Unite(i, j);
  std::vector<std::vector<std::size_t>> members(bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) members[groups.Find(i)].push_back(i);
  std::vector<Vector3d> positions;
  std::vector<V> corners;
  auto append = [&](const Trimesh& piece) {
    const V offset = static_cast<V>(positions.size());
    for (V v = 0; v < piece.NumVertices(); ++v) positions.push_back(piece.VPosition(v));
    for (F f = 0; f < piece.NumFaces(); ++f)
      for (H h = 3 * f; h < 3 * f + 3; ++h) corners.push_back(offset + piece.HStart(h));
  };
  for (const auto& group : members) {
    if (group.size() == 1) append(part(bodies[group[0]]));
    if (group.size() < 2) continue;
    std::vector<Trimesh> solids;
    std::vector<std::string> names;
    std::size_t faces = 0;
    for (const std::size_t b : group) {
      names.push_back("Body " + std::to_string(b));
      solids.push_back(OutwardSolid(part(bodies[b]), names.back()));
      faces += bodies[b].size();
    }
    const Trimesh one = InRounds(std::move(solids), Operation::kUnion, std::move(names));
    if (one.NumFaces() != faces) united += group.size();
    append(one);
  }
  return Trimesh(std::move(positions), std::move(corners));
}

}  // namespace detail::boolean

inline Trimesh Processing::Boolean(const Trimesh& a, const Trimesh& b, const std::string& operation) {
  const detail::boolean::Operation op = detail::boolean::ParseOperation(operation);
  // Inside-out inputs are turned; the others are read where they are.
  const bool turn_a = detail::boolean::CheckSolid(a, "The first mesh") < 0;
  const bool turn_b = detail::boolean::CheckSolid(b, "The second mesh") < 0;
  const Trimesh turned_a = turn_a ? detail::boolean::TurnedInsideOut(a) : Trimesh();
  const Trimesh turned_b = turn_b ? detail::boolean::TurnedInsideOut(b) : Trimesh();
  return detail::boolean::Combine(std::vector<const Trimesh*>{turn_a ? &turned_a : &a, turn_b ? &turned_b : &b}, op,
                                  {"The first mesh", "The second mesh"});
}

inline Trimesh Processing::Union(const Trimesh& a, const Trimesh& b) { return Boolean(a, b, "union"); }
inline Trimesh Processing::Difference(const Trimesh& a, const Trimesh& b) { return Boolean(a, b, "difference"); }
inline Trimesh Processing::Intersect(const Trimesh& a, const Trimesh& b) { return Boolean(a, b, "intersection"); }

inline Trimesh Processing::BooleanMany(const std::vector<const Trimesh*>& meshes, const std::string& operation) {
  const detail::boolean::Operation op = detail::boolean::ParseOperation(operation);
  if (meshes.empty()) throw std::invalid_argument("BooleanMany needs at least one mesh.");
  std::vector<Trimesh> solids;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < meshes.size(); ++i) {
    names.push_back("Mesh " + std::to_string(i));
    solids.push_back(detail::boolean::OutwardSolid(*meshes[i], names.back()));
  }
  if (op == detail::boolean::Operation::kDifference) {
    // The first less the union of the others: one cut of the first solid, whatever their number.
    if (solids.size() == 1) return detail::boolean::InRounds(std::move(solids), op, std::move(names));
    std::vector<Trimesh> rest(std::make_move_iterator(solids.begin() + 1), std::make_move_iterator(solids.end()));
    std::vector<std::string> rest_names(names.begin() + 1, names.end());
    std::vector<Trimesh> pair{
        std::move(solids[0]),
        detail::boolean::InRounds(std::move(rest), detail::boolean::Operation::kUnion, std::move(rest_names))};
    return detail::boolean::Combine(pair, op, {names[0], ""});
  }
  if (solids.size() > 2) {
    // All solids cut against each other at once and every piece kept or dropped by its sides of all
    // of them; where the cut lines of solids meeting in one plane cross, round by round instead.
    bool complete = true;
    Trimesh one = detail::boolean::Combine(solids, op, names, &complete);
    if (complete) return one;
    for (std::string& name : names) name.clear();  // checked already
  }
  return detail::boolean::InRounds(std::move(solids), op, std::move(names));
}

}  // namespace OB
