#pragma once
// Attribute columns as files hold them, between the bytes of a file and the arrays of a mesh: what
// a reader collects per file vertex, per face record or per triangle corner, attached to the mesh
// once its vertices are numbered; and the values a writer prints.

#include <algorithm>
#include <charconv>
#include <type_traits>
#include <cstring>
#include <string>
#include <vector>

namespace OB {

namespace detail::io {

// One attribute as read: entries of width values of type, one per file vertex (vertex kind), per
// face record of the file (face kind: each triangle of a polygon takes its record's entry) or per
// kept triangle corner in triangle order (corner kind).
struct AttributeColumn {
  std::string name;
  MeshComponent component = MeshComponent::kVertex;
  AttributeType type = AttributeType::kFloat64;
  int width = 1;
  std::vector<std::byte> bytes;
  // Instead of bytes, vertex entries read in place from the file: entry j at view + j * view_stride.
  const std::byte* view = nullptr;
  std::size_t view_stride = 0, view_count = 0;

  std::size_t EntrySize() const { return AttributeTypeSize(type) * static_cast<std::size_t>(width); }
  void Resize(std::size_t count) { bytes.resize(count * EntrySize()); }
  std::byte* Entry(std::size_t i) { return bytes.data() + i * EntrySize(); }
  // Stores value as component k of entry i, converted to the column's type.
  void Store(std::size_t i, int k, double value) {
    std::byte* at = Entry(i) + static_cast<std::size_t>(k) * AttributeTypeSize(type);
    switch (type) {
      case AttributeType::kFloat64: std::memcpy(at, &value, 8); break;
      case AttributeType::kFloat32: {
        const float f = static_cast<float>(value);
        std::memcpy(at, &f, 4);
        break;
      }
      case AttributeType::kUInt8: {
        const std::uint8_t b = AttributeValueOf<std::uint8_t>(value);
        std::memcpy(at, &b, 1);
        break;
      }
      case AttributeType::kInt32: {
        const std::int32_t n = AttributeValueOf<std::int32_t>(value);
        std::memcpy(at, &n, 4);
        break;
      }
    }
  }
};

// n copies of size bytes from source(i) to target(i), skipping null ends; the common entry sizes get
// a copy of fixed length.
template <class Target, class Source>
inline void CopyEntries(std::size_t size, std::size_t n, Target&& target, Source&& source) {
  const auto copy = [&](auto fixed) {
    constexpr std::size_t kSize = decltype(fixed)::value;
    for (std::size_t i = 0; i < n; ++i) {
      std::byte* to = target(i);
      const std::byte* from = source(i);
      if (to && from) std::memcpy(to, from, kSize == 0 ? size : kSize);
    }
  };
  switch (size) {
    case 3: copy(std::integral_constant<std::size_t, 3>()); break;
    case 4: copy(std::integral_constant<std::size_t, 4>()); break;
    case 8: copy(std::integral_constant<std::size_t, 8>()); break;
    case 12: copy(std::integral_constant<std::size_t, 12>()); break;
    case 16: copy(std::integral_constant<std::size_t, 16>()); break;
    case 24: copy(std::integral_constant<std::size_t, 24>()); break;
    default: copy(std::integral_constant<std::size_t, 0>()); break;
  }
}

struct FileAttributes {
  std::vector<AttributeColumn> columns;
  // The face record of each kept triangle, filled by the reader while face columns exist.
  std::vector<std::uint32_t> triangle_record;

  bool Empty() const { return columns.empty(); }
  // Whether a column reads the file's bytes in place: they must outlive the mesh's construction.
  bool HasViews() const {
    return std::any_of(columns.begin(), columns.end(), [](const AttributeColumn& c) { return c.view != nullptr; });
  }
  bool Has(MeshComponent component) const {
    for (const AttributeColumn& column : columns)
      if (column.component == component) return true;
    return false;
  }
  // Whether the reader keeps triangle_record (face columns or per-corner lists need it).
  bool track_records = false;

  // Notes the record of the triangles a polygon just added (corner counts before and after).
  void NoteTriangles(std::size_t corners_before, std::size_t corners_after, long long record) {
    if (!track_records) return;
    for (std::size_t c = corners_before; c < corners_after; c += 3)
      triangle_record.push_back(static_cast<std::uint32_t>(record));
  }

  // Copies every column into the mesh; new_id names the mesh vertex of each file vertex (kInvalidId
  // for one no triangle uses), or is empty when the two numberings agree.
  void AttachTo(Trimesh& mesh, const std::vector<V>& new_id) {
    for (AttributeColumn& column : columns) {
      const std::size_t size = column.EntrySize();
      std::span<std::byte> out = mesh.AddAttribute(column.component, column.name, column.type, column.width);
      const std::size_t count = out.size() / size;
      const std::byte* from = column.view ? column.view : column.bytes.data();
      const std::size_t stride = column.view ? column.view_stride : size;
      const std::size_t available = column.view ? column.view_count : column.bytes.size() / size;
      if (column.component == MeshComponent::kVertex && !new_id.empty()) {
        // File order in, mesh order out: sequential reads and independent stores, as for the positions.
        const std::size_t n = std::min(new_id.size(), available);
        CopyEntries(
            size, n, [&](std::size_t j) { return new_id[j] == kInvalidId ? nullptr : out.data() + new_id[j] * size; },
            [&](std::size_t j) { return from + j * stride; });
      } else if (column.component == MeshComponent::kVertex) {
        CopyEntries(
            size, std::min(count, available), [&](std::size_t i) { return out.data() + i * size; },
            [&](std::size_t i) { return from + i * stride; });
      } else if (column.component == MeshComponent::kFace) {
        const std::size_t n = std::min(count, triangle_record.size());
        CopyEntries(
            size, n, [&](std::size_t i) { return out.data() + i * size; },
            [&](std::size_t i) -> const std::byte* {
              const std::size_t r = triangle_record[i];
              return r == kInvalidId || (r + 1) * size > column.bytes.size() ? nullptr : from + r * size;
            });
      } else {
        if (!out.empty() && !column.bytes.empty())
          std::memcpy(out.data(), from, std::min(out.size(), column.bytes.size()));
      }
      column.bytes = std::vector<std::byte>();
    }
  }
};

// Prints one attribute value so that reading it back gives the same value: the shortest text that
// rounds to it (integers as integers).
template <class T>
inline char* PrintExact(char* out, T value) {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return std::to_chars(out, out + kMaxNumberChars, static_cast<unsigned>(value)).ptr;
  else
    return std::to_chars(out, out + kMaxNumberChars, value).ptr;
}

// Calls visit(values) with the typed values of the attribute's entries (a span of the mesh's storage).
template <class Visit>
inline void VisitAttribute(const Trimesh& mesh, MeshComponent component, const std::string& name, Visit&& visit) {
  switch (mesh.AttributeLayoutOf(component, name)->type) {
    case AttributeType::kFloat64: visit(mesh.FindAttribute<double>(component, name)->Values()); break;
    case AttributeType::kFloat32: visit(mesh.FindAttribute<float>(component, name)->Values()); break;
    case AttributeType::kUInt8: visit(mesh.FindAttribute<std::uint8_t>(component, name)->Values()); break;
    case AttributeType::kInt32: visit(mesh.FindAttribute<std::int32_t>(component, name)->Values()); break;
  }
}

// Component k of entry i of an attribute, as a double (every value type fits exactly).
inline double AttributeValue(const Trimesh& mesh, MeshComponent component, const std::string& name, std::size_t i,
                             int k) {
  double value = 0;
  VisitAttribute(mesh, component, name, [&](auto values) {
    value = static_cast<double>(values[i * static_cast<std::size_t>(mesh.AttributeLayoutOf(component, name)->width) +
                                       static_cast<std::size_t>(k)]);
  });
  return value;
}

}  // namespace detail::io

}  // namespace OB
