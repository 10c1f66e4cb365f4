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
    const bool creates_mid = std::holds_alternative<Vector3d>(new_p);
    AddFace(RotatedCorners(new_p, end, third, r));  // the first call creates the midpoint vertex
    const V mid = NumVertices() - 1;
    new_p = mid;
    if (creates_mid && HasAttributes(MeshComponent::kVertex)) {
      const std::pair<std::size_t, double> halves[2] = {{a, 0.5}, {b, 0.5}};
      BlendAttributes(MeshComponent::kVertex, mid, halves);
    }
    AddFace(RotatedCorners(start, mid, third, r));
    // Both halves carry the split face's values; the corners at the midpoint halve its edge within
    // that face, so a seam along the edge stays one.
    const F x = NumFaces() - 2, y = NumFaces() - 1;
    if (HasAttributes(MeshComponent::kFace)) {
      CopyAttributes(MeshComponent::kFace, x, HFace(he));
      CopyAttributes(MeshComponent::kFace, y, HFace(he));
    }
    if (HasAttributes(MeshComponent::kHalfedge)) {
      const std::pair<std::size_t, double> halves[2] = {{he, 0.5}, {HNext(he), 0.5}};
      BlendAttributes(MeshComponent::kHalfedge, 3 * x + r, halves);
      CopyAttributes(MeshComponent::kHalfedge, 3 * x + (r + 1) % 3, HNext(he));
      CopyAttributes(MeshComponent::kHalfedge, 3 * x + (r + 2) % 3, HPrev(he));
      CopyAttributes(MeshComponent::kHalfedge, 3 * y + r, he);
      BlendAttributes(MeshComponent::kHalfedge, 3 * y + (r + 1) % 3, halves);
      CopyAttributes(MeshComponent::kHalfedge, 3 * y + (r + 2) % 3, HPrev(he));
    }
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

  // Each new face takes the values of the face it replaces, and every corner the value it had in the
  // old face that held it: the corner of c is kept at HNext(h) once the first face is replaced.
  const bool faces_carry = HasAttributes(MeshComponent::kFace);
  const bool corners_carry = HasAttributes(MeshComponent::kHalfedge);
  const H r = h % 3, r_opp = hopp % 3;
  AddFace(RotatedCorners(d, c, a, r));
  F g = NumFaces() - 1;
  if (faces_carry) CopyAttributes(MeshComponent::kFace, g, HFace(h));
  if (corners_carry) {
    CopyAttributes(MeshComponent::kHalfedge, 3 * g + r, HPrev(hopp));
    CopyAttributes(MeshComponent::kHalfedge, 3 * g + (r + 1) % 3, HPrev(h));
    CopyAttributes(MeshComponent::kHalfedge, 3 * g + (r + 2) % 3, h);
  }
  RemoveFaceThen(HFace(h), [](V) {});
  AddFace(RotatedCorners(c, d, b, r_opp));
  g = NumFaces() - 1;
  if (faces_carry) CopyAttributes(MeshComponent::kFace, g, HFace(hopp));
  if (corners_carry) {
    CopyAttributes(MeshComponent::kHalfedge, 3 * g + r_opp, HNext(h));
    CopyAttributes(MeshComponent::kHalfedge, 3 * g + (r_opp + 1) % 3, HPrev(hopp));
    CopyAttributes(MeshComponent::kHalfedge, 3 * g + (r_opp + 2) % 3, hopp);
  }
  RemoveFaceThen(HFace(hopp), [](V) {});
}

}  // namespace OB
