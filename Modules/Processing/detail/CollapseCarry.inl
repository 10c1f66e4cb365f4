#pragma once
// The attributes of a mesh simplified by collapse passes: the passes work on flat copies of the
// positions and corners and leave every vertex, face and halfedge id of the original mesh in place,
// so the values stay in the original mesh's containers and each collapse edits them there. A vertex
// value is interpolated at the collapse point; a corner value moves along the edge only within the
// chart it shares with a face on the edge, so that a texture seam is never blended across.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace OB::detail {

class CarriedValues {
public:
  explicit CarriedValues(Trimesh& mesh) : mesh_(mesh) {
    for (const std::string& name : mesh.AttributeNames(MeshComponent::kHalfedge)) {
      const std::span<const std::byte> bytes = std::as_const(mesh).AttributeBytes(MeshComponent::kHalfedge, name);
      corners_.push_back({bytes.data(), bytes.size() / mesh.NumHalfedges()});
      stride_ += corners_.back().second;
    }
  }

  bool HasCorners() const { return !corners_.empty(); }

  // Whether the two corners (original halfedge ids) hold the same value in every corner attribute.
  bool SameCorner(H x, H y) const {
    for (const auto& [data, size] : corners_)
      if (std::memcmp(data + x * size, data + y * size, size) != 0) return false;
    return true;
  }

  // The collapse of gone into keep at weight t along keep -> gone: keep takes the interpolated vertex
  // values; the corners of the faces on the edge are noted and the merged value of each such face is
  // parked in its corner at keep (the face disappears, its entry is free).
  void StartCollapse(V keep, V gone, double t) {
    const std::pair<std::size_t, double> ends[2] = {{keep, 1 - t}, {gone, t}};
    if (mesh_.HasAttributes(MeshComponent::kVertex)) mesh_.BlendAttributes(MeshComponent::kVertex, keep, ends);
    weight_ = t;
    merged_.clear();
    saved_.clear();
  }
  void JoinCorners(H at_keep, H at_gone) {
    if (corners_.empty()) return;
    for (const H h : {at_keep, at_gone}) Save(h);
    const std::pair<std::size_t, double> ends[2] = {{at_keep, 1 - weight_}, {at_gone, weight_}};
    mesh_.BlendAttributes(MeshComponent::kHalfedge, at_keep, ends);
    merged_.push_back(at_keep);
  }
  // A corner now at the survivor that held the value of an edge face at either end is in that face's
  // chart and takes its merged value; a corner across a seam from every edge face keeps its own.
  void FollowCorner(H h) {
    for (std::size_t i = 0; i < merged_.size(); ++i)
      if (Holds(h, &saved_[2 * i * stride_]) || Holds(h, &saved_[(2 * i + 1) * stride_])) {
        mesh_.CopyAttributes(MeshComponent::kHalfedge, h, merged_[i]);
        return;
      }
  }

private:
  void Save(H h) {
    for (const auto& [data, size] : corners_) saved_.insert(saved_.end(), data + h * size, data + (h + 1) * size);
  }
  bool Holds(H h, const std::byte* saved) const {
    for (const auto& [data, size] : corners_) {
      if (std::memcmp(data + h * size, saved, size) != 0) return false;
      saved += size;
    }
    return true;
  }

  Trimesh& mesh_;
  std::vector<std::pair<const std::byte*, std::size_t>> corners_;  // entries and entry size per attribute
  std::size_t stride_ = 0;
  double weight_ = 0.5;
  std::vector<H> merged_;         // per edge face: its corner at keep, holding the merged value
  std::vector<std::byte> saved_;  // per edge face: its values at keep and at gone before the collapse
};

}  // namespace OB::detail
