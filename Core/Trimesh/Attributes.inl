#pragma once
// Trimesh attributes: the typed container behind the attribute hooks, and the whole-array access the
// readers, writers and bindings use.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace OB {

namespace detail {

template <class T>
constexpr AttributeType AttributeTypeOf() {
  if constexpr (std::is_same_v<T, double>) return AttributeType::kFloat64;
  if constexpr (std::is_same_v<T, float>) return AttributeType::kFloat32;
  if constexpr (std::is_same_v<T, std::uint8_t>) return AttributeType::kUInt8;
  if constexpr (std::is_same_v<T, std::int32_t>) return AttributeType::kInt32;
}

inline std::size_t AttributeTypeSize(AttributeType type) {
  switch (type) {
    case AttributeType::kFloat64: return 8;
    case AttributeType::kFloat32:
    case AttributeType::kInt32: return 4;
    case AttributeType::kUInt8: return 1;
  }
  return 0;
}

// A blended double stored as T: bytes rounded and clamped, so that colours stay colours.
template <class T>
T AttributeValueOf(double value) {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    if (!(value > 0)) return 0;
    return static_cast<std::uint8_t>(std::min(255.0, std::round(value)));
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    if (!(value > std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(std::min<double>(std::numeric_limits<std::int32_t>::max(), std::round(value)));
  } else {
    return static_cast<T>(value);
  }
}

}  // namespace detail

// Width values of type T per element, stored element after element.
template <class T>
class Trimesh::Attribute : public Trimesh::BaseContainerWrapper {
public:
  Attribute(int width, std::size_t count) : width_(width), values_(static_cast<std::size_t>(width) * count) {}

  int Width() const override { return width_; }
  std::size_t Size() const { return values_.size() / static_cast<std::size_t>(width_); }
  std::span<T> Values() { return values_; }
  std::span<const T> Values() const { return values_; }
  // The width values of element i.
  std::span<T> operator[](std::size_t i) { return {values_.data() + i * width_, static_cast<std::size_t>(width_)}; }
  std::span<const T> operator[](std::size_t i) const {
    return {values_.data() + i * width_, static_cast<std::size_t>(width_)};
  }

  std::unique_ptr<BaseContainerWrapper> clone() const override { return std::make_unique<Attribute>(*this); }
  void ReplaceErase(int i) override {
    const std::size_t w = static_cast<std::size_t>(width_);
    const std::size_t last = values_.size() - w;
    if (static_cast<std::size_t>(i) * w != last)
      std::copy_n(values_.begin() + static_cast<std::ptrdiff_t>(last), w,
                  values_.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(i) * w));
    values_.resize(last);
  }
  void IncrementSize() override { values_.resize(values_.size() + static_cast<std::size_t>(width_)); }

  AttributeType Type() const override { return detail::AttributeTypeOf<T>(); }
  std::span<std::byte> Bytes() override { return std::as_writable_bytes(std::span<T>(values_)); }
  void Read(std::size_t i, double* values) const override {
    for (int k = 0; k < width_; ++k) values[k] = static_cast<double>(values_[i * width_ + k]);
  }
  void Write(std::size_t i, const double* values) override {
    for (int k = 0; k < width_; ++k) values_[i * width_ + k] = detail::AttributeValueOf<T>(values[k]);
  }
  void Blend(std::span<const std::pair<std::size_t, double>> sources, double* values) const override {
    if constexpr (std::is_same_v<T, std::int32_t>) {
      // Labels are not averaged: the heaviest source wins (the first of equals).
      std::size_t best = 0;
      for (std::size_t s = 1; s < sources.size(); ++s)
        if (sources[s].second > sources[best].second) best = s;
      Read(sources[best].first, values);
    } else {
      std::fill_n(values, width_, 0.0);
      for (const auto& [i, weight] : sources)
        for (int k = 0; k < width_; ++k) values[k] += weight * static_cast<double>(values_[i * width_ + k]);
    }
  }
  std::unique_ptr<BaseContainerWrapper> Gathered(std::span<const std::uint32_t> source_of) const override {
    auto result = std::make_unique<Attribute>(width_, source_of.size());
    const std::size_t w = static_cast<std::size_t>(width_);
    for (std::size_t i = 0; i < source_of.size(); ++i)
      if (source_of[i] != kInvalidId)
        std::copy_n(values_.begin() + static_cast<std::ptrdiff_t>(source_of[i] * w), w,
                    result->values_.begin() + static_cast<std::ptrdiff_t>(i * w));
    return result;
  }

private:
  int width_;
  std::vector<T> values_;
};

namespace detail {

inline std::size_t ElementCount(const Trimesh& mesh, MeshComponent component) {
  switch (component) {
    case MeshComponent::kHalfedge: return mesh.NumHalfedges();
    case MeshComponent::kVertex: return mesh.NumVertices();
    case MeshComponent::kFace: return mesh.NumFaces();
  }
  return 0;
}

}  // namespace detail

template <class T>
inline Trimesh::Attribute<T>& Trimesh::AddAttribute(MeshComponent component, const std::string& name, int width) {
  if (width < 1) throw std::invalid_argument("An attribute needs at least one value per element");
  if (name.empty()) throw std::invalid_argument("An attribute needs a name");
  auto container = std::make_unique<Attribute<T>>(width, detail::ElementCount(*this, component));
  Attribute<T>& result = *container;
  attributes_[static_cast<std::size_t>(component)][name] = std::move(container);
  return result;
}

inline Trimesh::BaseContainerWrapper* Trimesh::FindContainer(MeshComponent component, const std::string& name) const {
  const AttributeMap& map = attributes_[static_cast<std::size_t>(component)];
  const auto it = map.find(name);
  return it == map.end() ? nullptr : it->second.get();
}

template <class T>
inline Trimesh::Attribute<T>* Trimesh::FindAttribute(MeshComponent component, const std::string& name) {
  BaseContainerWrapper* container = FindContainer(component, name);
  if (!container || container->Type() != detail::AttributeTypeOf<T>()) return nullptr;
  return static_cast<Attribute<T>*>(container);
}

template <class T>
inline const Trimesh::Attribute<T>* Trimesh::FindAttribute(MeshComponent component, const std::string& name) const {
  return const_cast<Trimesh*>(this)->FindAttribute<T>(component, name);
}

inline std::span<std::byte> Trimesh::AddAttribute(MeshComponent component, const std::string& name, AttributeType type,
                                                  int width) {
  switch (type) {
    case AttributeType::kFloat64: return AddAttribute<double>(component, name, width).Bytes();
    case AttributeType::kFloat32: return AddAttribute<float>(component, name, width).Bytes();
    case AttributeType::kUInt8: return AddAttribute<std::uint8_t>(component, name, width).Bytes();
    case AttributeType::kInt32: return AddAttribute<std::int32_t>(component, name, width).Bytes();
  }
  throw std::invalid_argument("Unknown attribute type");
}

inline std::optional<Trimesh::AttributeLayout> Trimesh::AttributeLayoutOf(MeshComponent component,
                                                                          const std::string& name) const {
  const BaseContainerWrapper* container = FindContainer(component, name);
  if (!container) return std::nullopt;
  return AttributeLayout{container->Type(), container->Width()};
}

inline std::span<std::byte> Trimesh::AttributeBytes(MeshComponent component, const std::string& name) {
  BaseContainerWrapper* container = FindContainer(component, name);
  return container ? container->Bytes() : std::span<std::byte>();
}

inline std::span<const std::byte> Trimesh::AttributeBytes(MeshComponent component, const std::string& name) const {
  return const_cast<Trimesh*>(this)->AttributeBytes(component, name);
}

inline bool Trimesh::RemoveAttribute(MeshComponent component, const std::string& name) {
  return attributes_[static_cast<std::size_t>(component)].erase(name) > 0;
}

inline std::vector<std::string> Trimesh::AttributeNames(MeshComponent component) const {
  std::vector<std::string> names;
  for (const auto& [name, container] : attributes_[static_cast<std::size_t>(component)]) names.push_back(name);
  return names;
}

inline void Trimesh::BlendAttributes(MeshComponent component, std::size_t dst,
                                     std::span<const std::pair<std::size_t, double>> sources) {
  std::vector<double> values;
  for (auto& [name, container] : attributes_[static_cast<std::size_t>(component)]) {
    values.resize(static_cast<std::size_t>(container->Width()));
    container->Blend(sources, values.data());
    container->Write(dst, values.data());
  }
}

inline void Trimesh::CopyAttributes(MeshComponent component, std::size_t dst, std::size_t src) {
  const std::pair<std::size_t, double> source{src, 1.0};
  BlendAttributes(component, dst, {&source, 1});
}

inline void Trimesh::GatherAttributesFrom(const Trimesh& source, MeshComponent component,
                                          std::span<const std::uint32_t> source_of) {
  AttributeMap& map = attributes_[static_cast<std::size_t>(component)];
  map.clear();
  for (const auto& [name, container] : source.attributes_[static_cast<std::size_t>(component)])
    map.emplace(name, container->Gathered(source_of));
}

inline void Trimesh::GatherAttributesFrom(const Trimesh& source, std::span<const std::uint32_t> vertex_of,
                                          std::span<const std::uint32_t> face_of) {
  GatherAttributesFrom(source, MeshComponent::kVertex, vertex_of);
  GatherAttributesFrom(source, MeshComponent::kFace, face_of);
  if (!source.HasAttributes(MeshComponent::kHalfedge)) {
    attributes_[static_cast<std::size_t>(MeshComponent::kHalfedge)].clear();
    return;
  }
  std::vector<std::uint32_t> halfedge_of(3 * face_of.size());
  for (std::size_t f = 0; f < face_of.size(); ++f)
    for (std::uint32_t k = 0; k < 3; ++k)
      halfedge_of[3 * f + k] = face_of[f] == kInvalidId ? kInvalidId : 3 * face_of[f] + k;
  GatherAttributesFrom(source, MeshComponent::kHalfedge, halfedge_of);
}

}  // namespace OB
