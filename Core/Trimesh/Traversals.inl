#pragma once
// Neighbourhood traversals as lazy generators: nothing runs at the call, each advance runs the walk
// to its next element, and every step reads the live arrays.

namespace OB {

inline Generator<unsigned> Trimesh::VStartings(V v) const {
  for (H h = VStarting(v); h != kInvalidId; h = hCoStart_[h]) co_yield h;
}

inline Generator<unsigned> Trimesh::VEndings(V v) const {
  for (H h : VStartings(v)) co_yield HPrev(h);
}

inline Generator<unsigned> Trimesh::VFaces(V v) const {
  for (H h : VStartings(v)) co_yield HFace(h);
}

inline Generator<unsigned> Trimesh::HConnectionsAroundStart(H st_h) const {
  const std::size_t valence = VValence(HStart(st_h));
  bool cut = false;
  const H first = FanFirst(st_h, valence, cut);
  // A fan holds at most the vertex's outgoing halfedges; stop there even if the walk would cycle.
  std::size_t yielded = 0;
  H h = first;
  do {
    co_yield h;
    h = HNextAroundStart(h);
  } while (++yielded < valence && h != first && h != kInvalidId);
}

inline Generator<unsigned> Trimesh::HHalfedgesAroundHole(H st_h) const {
  if (HOpposite(st_h) != kInvalidId) throw std::invalid_argument("HHalfedgesAroundHole needs a boundary halfedge");
  // A proper loop makes at most one outer step per boundary halfedge and one inner turn per
  // interior halfedge; a walk that exceeds that is caught between holes touching at a vertex.
  std::size_t budget = 2 * static_cast<std::size_t>(NumHalfedges()) + 2;
  auto spend = [&budget] {
    if (budget-- == 0) throw std::runtime_error("HHalfedgesAroundHole: the boundary walk does not return to its start");
  };
  H h = st_h;
  do {
    co_yield h;
    h = HNext(h);
    spend();
    while (HOpposite(h) != kInvalidId) {
      h = HPrevAroundStart(h);
      spend();
    }
  } while (h != st_h);
}

inline Generator<unsigned> Trimesh::FNeighbors(F f) const {
  for (H h = 3 * f; h < 3 * f + 3; ++h) {
    const H opposite = HOpposite(h);
    if (opposite != kInvalidId) co_yield HFace(opposite);
  }
}

inline Generator<unsigned> Trimesh::EdgeHalfedges(H h) const {
  const V start = HStart(h);
  const V end = HEnd(h);
  for (H he : VStartings(start))
    if (HEnd(he) == end) co_yield he;
  for (H he : VStartings(end))
    if (HEnd(he) == start) co_yield he;
}

inline Generator<unsigned> Trimesh::EdgeFaces(H h) const {
  for (H he : EdgeHalfedges(h)) co_yield HFace(he);
}

}  // namespace OB
