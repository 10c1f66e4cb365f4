#pragma once
// Trimesh editing: edge split and edge flip. Both are built from AddFace and RemoveFace so that the
// edited halfedges and faces keep their ids.

namespace OB {

inline std::array<Trimesh::PointEntry, 3> Trimesh::RotatedCorners(const PointEntry& first, const PointEntry& second,
                                                                  const PointEntry& third, H r) {
  std::array<PointEntry, 3> tri;
  tri[r] = first;
  tri[(r + 1) % 3] = second;
  tri[(r + 2) % 3] = third;
  return tri;
}

inline void Trimesh::SplitEdge(H h) {
  PointEntry new_p = HCentroid(h);
  const V a = hStart_[h];
  const V b = hStart_[HNext(h)];
  std::vector<H> edge;
  for (H he = vStart_[a]; he != kInvalidId; he = hCoStart_[he])
    if (hStart_[HNext(he)] == b) edge.push_back(he);
  for (H he = vStart_[b]; he != kInvalidId; he = hCoStart_[he])
    if (hStart_[HNext(he)] == a) edge.push_back(he);

  for (const H he : edge) {
    const H r = he % 3;
    const V start = hStart_[he];
    const V end = hStart_[HNext(he)];
    const V third = hStart_[HPrev(he)];
    AddFace(RotatedCorners(new_p, end, third, r));  // the first call creates the midpoint vertex
    const V mid = NumVertices() - 1;
    new_p = mid;
    AddFace(RotatedCorners(start, mid, third, r));
    // The (start, mid, third) face holds the last id and takes over the face of he, so he now runs
    // from start to mid. Every old corner keeps a face: no vertex goes.
    RemoveFaceThen(HFace(he), [](V) {});
  }
}

inline void Trimesh::FlipHalfedgeWithOpposite(H h) {
  const H hopp = HOpposite(h);
  if (hopp == kInvalidId) throw std::invalid_argument("h param needs opposite to perform edge flip");
  const V a = hStart_[h];
  const V b = hStart_[HNext(h)];
  const V c = hStart_[HPrev(h)];
  const V d = hStart_[HPrev(hopp)];
  if (c == d) throw std::invalid_argument("Opp faces are identical, edge flip fails");

  AddFace(RotatedCorners(d, c, a, h % 3));
  RemoveFaceThen(HFace(h), [](V) {});
  AddFace(RotatedCorners(c, d, b, hopp % 3));
  RemoveFaceThen(HFace(hopp), [](V) {});
}

}  // namespace OB
