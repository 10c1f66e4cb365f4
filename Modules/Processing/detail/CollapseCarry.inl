#pragma once
// The attributes of a mesh simplified by collapse passes: the passes work on flat copies of the
// positions and corners and leave every vertex, face and halfedge id of the original mesh in place,
// so the values stay in the original mesh's containers and each collapse edits them there. A vertex
// value is interpolated at the collapse point; a corner value moves along the edge only within the
// chart it shares with a face on the edge, so that a texture seam is never blended across.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <map>
#include <stdexcept>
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
      const auto layout = mesh.AttributeLayoutOf(MeshComponent::kHalfedge, name);
      corners_.push_back({bytes.data(), static_cast<std::size_t>(layout->width) * AttributeTypeSize(layout->type)});
      stride_ += corners_.back().second;
    }
  }

  bool HasCorners() const { return !corners_.empty(); }

  // Puts the named vertex and corner attributes into the cost of a collapse: a weight w makes a change
  // of one unit in every component of a value (a byte value counts in 255ths, a label as changed or
  // not) cost w times unit_cost. Throws std::invalid_argument for a name the mesh has no vertex or
  // corner attribute of, or a weight that is negative or not finite.
  void Weigh(const std::map<std::string, double>& weights, double unit_cost) {
    for (const auto& [name, weight] : weights) {
      if (!std::isfinite(weight) || weight < 0)
        throw std::invalid_argument("The weight of attribute '" + name + "' is negative or not finite.");
      bool found = false;
      for (const MeshComponent component : {MeshComponent::kVertex, MeshComponent::kHalfedge}) {
        const auto layout = mesh_.AttributeLayoutOf(component, name);
        if (!layout) continue;
        found = true;
        if (weight == 0) continue;
        const Weighted entry{std::as_const(mesh_).AttributeBytes(component, name).data(), layout->type,
                             static_cast<std::size_t>(layout->width), weight * unit_cost};
        (component == MeshComponent::kVertex ? weightedVertex_ : weightedCorner_).push_back(entry);
      }
      if (!found) throw std::invalid_argument("The mesh has no vertex or corner attribute named '" + name + "'.");
    }
  }
  bool WeighsVertices() const { return !weightedVertex_.empty(); }
  bool WeighsCorners() const { return !weightedCorner_.empty(); }
  // The weighted squared difference between the values of two vertices, or of two corners
  // (original ids).
  double VertexDifference(V a, V b) const { return Difference(weightedVertex_, a, b); }
  double CornerDifference(H a, H b) const { return Difference(weightedCorner_, a, b); }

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
  struct Weighted {
    const std::byte* data;
    AttributeType type;
    std::size_t width;
    double weight;
  };

  static double Difference(const std::vector<Weighted>& attributes, std::size_t a, std::size_t b) {
    double sum = 0;
    for (const Weighted& attribute : attributes) {
      double squares = 0;
      for (std::size_t k = 0; k < attribute.width; ++k) {
        const double d = Component(attribute, a, k) - Component(attribute, b, k);
        squares += attribute.type == AttributeType::kInt32 ? (d != 0 ? 1.0 : 0.0) : d * d;
      }
      sum += attribute.weight * squares;
    }
    return sum;
  }
  static double Component(const Weighted& attribute, std::size_t element, std::size_t k) {
    const std::size_t i = element * attribute.width + k;
    switch (attribute.type) {
      case AttributeType::kFloat64: {
        double value;
        std::memcpy(&value, attribute.data + i * sizeof value, sizeof value);
        return value;
      }
      case AttributeType::kFloat32: {
        float value;
        std::memcpy(&value, attribute.data + i * sizeof value, sizeof value);
        return value;
      }
      case AttributeType::kUInt8: return std::to_integer<int>(attribute.data[i]) / 255.0;
      case AttributeType::kInt32: {
        std::int32_t value;
        std::memcpy(&value, attribute.data + i * sizeof value, sizeof value);
        return value;
      }
    }
    return 0;
  }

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
  std::vector<Weighted> weightedVertex_;
  std::vector<Weighted> weightedCorner_;
};

}  // namespace OB::detail
