#pragma once
// Trimesh editing: edge collapse, the elementary step of simplification.

#include <algorithm>
#include <cmath>
#include <optional>

#include "Core/detail/MemoryHints.h"

namespace OB {

inline void Trimesh::PrefetchCollapse(V a, V b) const {
  // A collapse on a large mesh is a chain of dependent loads scattered over the arrays: the walks of
  // the end vertices' lists, then of the lists of the corners whose halfedges move into the freed ids
  // (those of the last two faces) and of the last vertex, which moves into the merged one. Each walk
  // alone waits for one node after the other; walked side by side first, their nodes load together
  // and the real walks below find them in cache.
  constexpr int kMaxSteps = 12;  // covers the fans of a typical mesh; longer lists just load later
  if (NumHalfedges() < 6 || NumVertices() < 2) return;
  const H* last_halfedges = hStart_.data() + NumHalfedges() - 6;
  std::array<H, 9> cursor{vStart_[a],
                          vStart_[b],
                          vStart_[last_halfedges[0]],
                          vStart_[last_halfedges[1]],
                          vStart_[last_halfedges[2]],
                          vStart_[last_halfedges[3]],
                          vStart_[last_halfedges[4]],
                          vStart_[last_halfedges[5]],
                          vStart_[NumVertices() - 1]};
  detail::PrefetchKept(&position_[NumVertices() - 1]);
  for (int step = 0; step < kMaxSteps; ++step) {
    bool walking = false;
    for (H& c : cursor) {
      if (c == kInvalidId) continue;
      detail::PrefetchKept(&hStart_[c]);
      c = hCoStart_[c];
      walking = true;
    }
    if (!walking) break;
  }
}

struct Trimesh::CollapseValues {
  // Per vertex attribute, in map order: the value at the merging point.
  std::vector<std::vector<double>> vertex;
  // Per corner attribute, in map order: for every face on the edge, the values of its corners at
  // the two ends and their interpolation, laid out [at a, at b, merged] with width values each.
  std::vector<std::vector<double>> corner;
};

inline void Trimesh::RecordCollapse(H h, const Vector3d& merging_point, std::span<const F> faces,
                                    CollapseValues& values) const {
  const V a = HStart(h);
  const V b = hStart_[HNext(h)];
  // Where the merging point falls along the edge, measured on the edge's line.
  const Vector3d edge = position_[b] - position_[a];
  const double length2 = edge.squaredNorm();
  double t = length2 > 0 ? (merging_point - position_[a]).dot(edge) / length2 : 0.5;
  t = std::isfinite(t) ? std::clamp(t, 0.0, 1.0) : 0.5;

  for (const auto& [name, container] : attributes_[static_cast<std::size_t>(MeshComponent::kVertex)]) {
    const std::pair<std::size_t, double> sources[2] = {{a, 1 - t}, {b, t}};
    values.vertex.emplace_back(static_cast<std::size_t>(container->Width()));
    container->Blend(sources, values.vertex.back().data());
  }
  for (const auto& [name, container] : attributes_[static_cast<std::size_t>(MeshComponent::kHalfedge)]) {
    const std::size_t w = static_cast<std::size_t>(container->Width());
    std::vector<double>& record = values.corner.emplace_back(3 * w * faces.size());
    double* out = record.data();
    for (const F f : faces) {
      H at_a = 3 * f, at_b = 3 * f;
      for (H c = 3 * f; c < 3 * f + 3; ++c) {
        if (hStart_[c] == a) at_a = c;
        if (hStart_[c] == b) at_b = c;
      }
      const std::pair<std::size_t, double> sources[2] = {{at_a, 1 - t}, {at_b, t}};
      container->Read(at_a, out);
      container->Read(at_b, out + w);
      container->Blend(sources, out + 2 * w);
      out += 3 * w;
    }
  }
}

inline void Trimesh::ApplyCollapse(V survivor, const CollapseValues& values) {
  std::size_t i = 0;
  for (auto& [name, container] : attributes_[static_cast<std::size_t>(MeshComponent::kVertex)])
    container->Write(survivor, values.vertex[i++].data());
  // A corner now at the survivor moves along the edge within the face chart it shares with one of the
  // removed faces: the chart is recognised by the corner holding that face's value at a or at b. A
  // corner in no such chart (across a seam from every removed face) keeps its value.
  i = 0;
  std::vector<double> value;
  for (auto& [name, container] : attributes_[static_cast<std::size_t>(MeshComponent::kHalfedge)]) {
    const std::vector<double>& record = values.corner[i++];
    const std::size_t w = static_cast<std::size_t>(container->Width());
    value.resize(w);
    for (H he = vStart_[survivor]; he != kInvalidId; he = hCoStart_[he]) {
      container->Read(he, value.data());
      for (std::size_t at = 0; at < record.size(); at += 3 * w) {
        const double* pair = record.data() + at;
        if (std::equal(value.begin(), value.end(), pair) || std::equal(value.begin(), value.end(), pair + w)) {
          container->Write(he, pair + 2 * w);
          break;
        }
      }
    }
  }
}

inline std::pair<std::vector<F>, std::vector<V>> Trimesh::CollapseEdge(H h, const Vector3d& merging_point) {
  std::pair<std::vector<F>, std::vector<V>> removed;
  CollapseEdge(h, merging_point, removed.first, removed.second);
  return removed;
}

inline V Trimesh::CollapseEdge(H h, const Vector3d& merging_point, std::vector<F>& removed_faces,
                               std::vector<V>& removed_vertices) {
  removed_faces.clear();
  removed_vertices.clear();
  const V a = HStart(h);
  const V b = hStart_[HNext(h)];
  PrefetchCollapse(a, b);
  // Every face on the edge, whatever its direction: first those running a -> b, then b -> a.
  for (H he = vStart_[a]; he != kInvalidId; he = hCoStart_[he])
    if (hStart_[HNext(he)] == b) removed_faces.push_back(HFace(he));
  for (H he = vStart_[b]; he != kInvalidId; he = hCoStart_[he])
    if (hStart_[HNext(he)] == a) removed_faces.push_back(HFace(he));
  std::optional<CollapseValues> values;
  if (HasAttributes(MeshComponent::kVertex) || HasAttributes(MeshComponent::kHalfedge))
    RecordCollapse(h, merging_point, removed_faces, values.emplace());

  // Follow both end vertices through the deletions: a deleted vertex is lost, the last one moves.
  std::array<V, 2> verts{a, b};
  V last_vert_id = NumVertices() - 1;
  const auto track = [&](V removed) {
    removed_vertices.push_back(removed);
    for (V& v : verts) {
      if (v == removed)
        v = kInvalidId;
      else if (v == last_vert_id)
        v = removed;
    }
    --last_vert_id;
  };
  for (std::size_t i = 0; i < removed_faces.size(); ++i) {
    RemoveFaceThen(removed_faces[i], track);
    // The face that held the last id now sits at removed_faces[i]; keep pending entries pointing at it.
    const F moved_from = NumFaces();
    for (std::size_t j = i + 1; j < removed_faces.size(); ++j)
      if (removed_faces[j] == moved_from) removed_faces[j] = removed_faces[i];
  }

  if (verts[0] == kInvalidId) verts = {verts[1], kInvalidId};
  if (verts[0] == kInvalidId) return kInvalidId;
  const V keep = verts[0];
  const V merged = verts[1];
  position_[keep] = merging_point;
  if (merged == kInvalidId) {
    if (values) ApplyCollapse(keep, *values);
    return keep;
  }

  // Both outgoing lists are already descending: merge them in place instead of gathering and sorting.
  H x = vStart_[keep];
  H y = vStart_[merged];
  H* tail = &vStart_[keep];
  while (x != kInvalidId && y != kInvalidId) {
    if (x > y) {
      *tail = x;
      tail = &hCoStart_[x];
      x = *tail;
    } else {
      hStart_[y] = keep;
      *tail = y;
      tail = &hCoStart_[y];
      y = *tail;
    }
  }
  if (x != kInvalidId) {
    *tail = x;
  } else {
    *tail = y;
    for (; y != kInvalidId; y = hCoStart_[y]) hStart_[y] = keep;
  }
  vStart_[merged] = kInvalidId;

  removed_vertices.push_back(merged);
  // Deleting the merged vertex moves the last vertex into its id: the survivor too when it held it.
  const V survivor = keep == NumVertices() - 1 ? merged : keep;
  DeleteVertex(merged);
  if (values) ApplyCollapse(survivor, *values);
  return survivor;
}

}  // namespace OB
