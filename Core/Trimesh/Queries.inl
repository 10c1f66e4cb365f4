#pragma once
// Single-step connectivity queries and predicates. They walk the outgoing lists with plain loops in
// list order, so they allocate nothing and see candidates in the same order as the traversals.

namespace OB {

inline V Trimesh::HStart(H h) const { return hStart_.at(h); }

inline H Trimesh::HCoStart(H h) const { return hCoStart_.at(h); }

inline H Trimesh::VStarting(V v) const { return vStart_.at(v); }

inline H Trimesh::HOpposite(H h) const {
  const V end = HEnd(h);
  const V start = hStart_[h];
  // At an edge with several candidates the one with the largest id wins: the list is decreasing.
  for (H nh = vStart_[end]; nh != kInvalidId; nh = hCoStart_[nh])
    if (hStart_[HNext(nh)] == start) return nh;
  return kInvalidId;
}

inline H Trimesh::HPrevAroundStart(H h) const {
  const H opposite = HOpposite(h);
  return opposite == kInvalidId ? kInvalidId : HNext(opposite);
}

inline H Trimesh::HNextAroundEnd(H h) const {
  const H opposite = HOpposite(h);
  return opposite == kInvalidId ? kInvalidId : HPrev(opposite);
}

inline std::size_t Trimesh::VValence(V v) const {
  std::size_t valence = 0;
  for (H h = VStarting(v); h != kInvalidId; h = hCoStart_[h]) ++valence;
  return valence;
}

inline bool Trimesh::VIsBoundary(V v) const {
  for (H h = VStarting(v); h != kInvalidId; h = hCoStart_[h])
    if (HOpposite(h) == kInvalidId) return true;
  return false;
}

inline H Trimesh::FanFirst(H st_h, std::size_t valence, bool& cut) const {
  // Turn backwards until a halfedge without opposite, or once around a closed fan. Around a
  // non-manifold edge the turn can enter a cycle that misses st_h: the valence bounds it.
  // Each opposite is searched once: the step back reuses the one the loop test found.
  cut = false;
  H h = st_h;
  for (std::size_t steps = 0;; ++steps) {
    const H opposite = HOpposite(h);
    if (opposite == kInvalidId) break;
    if (steps == valence) {
      cut = true;
      break;
    }
    h = HNext(opposite);
    if (h == st_h) break;
  }
  return h;
}

inline bool Trimesh::VIsManifold(V v) const {
  const H head = VStarting(v);
  const std::size_t valence = VValence(v);
  bool cut = false;
  const H first = FanFirst(head, valence, cut);
  if (cut) return false;
  std::size_t fan_size = 0;
  H h = first;
  do {
    if (fan_size == valence) return false;  // the forward walk cycles without coming back
    ++fan_size;
    h = HNextAroundStart(h);
  } while (h != first && h != kInvalidId);
  return fan_size == valence;
}

inline bool Trimesh::EdgeIsManifold(H h) const {
  // Manifold means h is alone in its direction and at most one halfedge runs against it (which is
  // then its opposite): two list walks, no separate opposite search.
  const V start = HStart(h);
  const V end = HEnd(h);
  for (H g = vStart_[start]; g != kInvalidId; g = hCoStart_[g])
    if (g != h && hStart_[HNext(g)] == end) return false;
  int against = 0;
  for (H g = vStart_[end]; g != kInvalidId; g = hCoStart_[g])
    if (hStart_[HNext(g)] == start && ++against > 1) return false;
  return true;
}

}  // namespace OB
