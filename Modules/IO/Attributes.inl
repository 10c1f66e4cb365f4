#pragma once
// Attribute columns as files hold them, between the bytes of a file and the arrays of a mesh: what
// a reader collects per file vertex, per face record or per triangle corner, attached to the mesh
// once its vertices are numbered; and the values a writer prints.

#include <charconv>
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

struct FileAttributes {
  std::vector<AttributeColumn> columns;
  // The face record of each kept triangle, filled by the reader while face columns exist.
  std::vector<std::uint32_t> triangle_record;

  bool Empty() const { return columns.empty(); }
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

  // Copies every column into the mesh; vertex_of names the file vertex of each mesh vertex.
  void AttachTo(Trimesh& mesh, const std::vector<V>& vertex_of) {
    for (AttributeColumn& column : columns) {
      const std::size_t size = column.EntrySize();
      std::span<std::byte> out = mesh.AddAttribute(column.component, column.name, column.type, column.width);
      const auto gather = [&](std::size_t count, auto source_of) {
        for (std::size_t i = 0; i < count; ++i) {
          const std::size_t from = source_of(i);
          if (from != kInvalidId && (from + 1) * size <= column.bytes.size())
            std::memcpy(out.data() + i * size, column.bytes.data() + from * size, size);
        }
      };
      switch (column.component) {
        case MeshComponent::kVertex: gather(mesh.NumVertices(), [&](std::size_t i) { return vertex_of[i]; }); break;
        case MeshComponent::kFace:
          gather(mesh.NumFaces(), [&](std::size_t i) -> std::size_t {
            return i < triangle_record.size() ? triangle_record[i] : kInvalidId;
          });
          break;
        case MeshComponent::kHalfedge: gather(mesh.NumHalfedges(), [](std::size_t i) { return i; }); break;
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
