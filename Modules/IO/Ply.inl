#pragma once
// PLY in ASCII and binary (little- and big-endian) form. The readers interpret the header: x, y and z
// are found by name in the vertex element with any scalar type, the face element's vertex_index (or
// vertex_indices) list is read with its declared types, and every other property of the vertex and
// face elements becomes an attribute (PlyAttributes.inl); other elements are skipped. ASCII records
// are lines: what follows the declared values on a line is ignored.

#include <type_traits>

#include "Core/detail/ByteOrder.h"

namespace OB {

namespace detail::io {

// The three PLY readers: the file is loaded once and the header tells the form of the data; a reader
// bound to one form refuses the other.
enum class PlyForm { kAny, kAscii, kBinary };

inline Trimesh ReadPlyBytes(std::vector<unsigned char>& bytes, const std::string& filepath, PlyForm accepted) {
  const TextEncoding encoding = EncodingOf(bytes.data(), bytes.size());
  NormalizeText(bytes, "PLY", filepath, false);
  const char* const text = reinterpret_cast<const char*>(bytes.data());
  const PlyHeader header = ParsePlyHeader(text, text + bytes.size(), filepath);
  const bool ascii = header.format == PlyFormat::kAscii;
  // Binary records cannot be UTF-16 text: the decoding above would have garbled them.
  if (!ascii && (encoding == TextEncoding::kUtf16Le || encoding == TextEncoding::kUtf16Be))
    ThrowMalformed("PLY", filepath, "a UTF-16 header announces a binary body");
  if ((accepted == PlyForm::kAscii && !ascii) || (accepted == PlyForm::kBinary && ascii))
    throw std::runtime_error("Unsupported PLY format in file: " + filepath);
  Trimesh mesh = ascii ? ReadAsciiPlyData(bytes, header, filepath) : ReadBinaryPlyData(bytes, header, filepath);
  // Positions stored as doubles are written back as doubles by the binary PLY writer.
  for (const PlyElement& element : header.elements)
    if (element.name == "vertex") {
      bool doubles = true;
      for (const char* axis : {"x", "y", "z"}) {
        const int i = element.Find(axis);
        doubles = doubles && i >= 0 && element.properties[static_cast<std::size_t>(i)].type == PlyType::kFloat64;
      }
      mesh.SetReadAsDoubles(doubles);
    }
  return mesh;
}

}  // namespace detail::io

inline Trimesh IO::ReadPLY(const std::string& filepath) {
  std::vector<unsigned char> bytes = ReadBinaryFile(filepath);
  return detail::io::ReadPlyBytes(bytes, filepath, detail::io::PlyForm::kAny);
}

inline Trimesh IO::ReadAsciiPLY(const std::string& filepath) {
  std::vector<unsigned char> bytes = ReadBinaryFile(filepath);
  return detail::io::ReadPlyBytes(bytes, filepath, detail::io::PlyForm::kAscii);
}

inline Trimesh IO::ReadBinaryPLY(const std::string& filepath) {
  std::vector<unsigned char> bytes = ReadBinaryFile(filepath);
  return detail::io::ReadPlyBytes(bytes, filepath, detail::io::PlyForm::kBinary);
}

inline void IO::WritePLY(const std::string& filepath, const Trimesh& mesh, const WriteOptions& options) {
  using namespace detail::io;
  const bool binary_mode = options.binary_mode;
  const char* const coordinate = options.double_precision ? "double" : "float";
  struct Written {
    std::string name;
    AttributeType type;
    int width;
    std::span<const std::byte> bytes;
  };
  const auto written = [&mesh](MeshComponent component) {
    std::vector<Written> result;
    for (const std::string& name : mesh.AttributeNames(component)) {
      const Trimesh::AttributeLayout layout = *mesh.AttributeLayoutOf(component, name);
      result.push_back({name, layout.type, layout.width, mesh.AttributeBytes(component, name)});
    }
    return result;
  };
  const std::vector<Written> vertex_values = written(MeshComponent::kVertex);
  const std::vector<Written> face_values = written(MeshComponent::kFace);
  const std::vector<Written> corner_values = written(MeshComponent::kHalfedge);

  OutputFile file(filepath);
  file.Append("ply\n");
  file.Append(binary_mode ? "format binary_little_endian 1.0\n" : "format ascii 1.0\n");
  file.Append("element vertex " + std::to_string(mesh.NumVertices()) + "\n");
  file.Append(std::string("property ") + coordinate + " x\nproperty " + coordinate + " y\nproperty " + coordinate +
              " z\n");
  for (const Written& values : vertex_values)
    for (const std::string& name : PlyPropertyNames(values.name, values.width))
      file.Append(std::string("property ") + PlyTypeName(values.type) + " " + name + "\n");
  file.Append("element face " + std::to_string(mesh.NumFaces()) + "\n");
  file.Append("property list uchar int vertex_index\n");
  for (const Written& values : face_values)
    for (const std::string& name : PlyPropertyNames(values.name, values.width))
      file.Append(std::string("property ") + PlyTypeName(values.type) + " " + name + "\n");
  // Per-corner values as a list of three entries per face; "uv" under the name tools know, texcoord.
  std::vector<const Written*> corner_lists;
  for (const Written& values : corner_values) {
    if (3 * values.width > 255) continue;  // a uchar list length cannot say it
    file.Append(std::string("property list uchar ") + PlyTypeName(values.type) + " " +
                (values.name == "uv" ? std::string("texcoord") : values.name) + "\n");
    corner_lists.push_back(&values);
  }
  file.Append("end_header\n");

  // One entry of an attribute, value after value, in little-endian order.
  const auto put_entry = [&file](const Written& values, std::size_t i) {
    const std::size_t size = detail::AttributeTypeSize(values.type), count = static_cast<std::size_t>(values.width);
    const std::byte* from = values.bytes.data() + i * size * count;
    for (std::size_t k = 0; k < count; ++k, from += size) {
      char* out = file.Room(size);
      std::memcpy(out, from, size);
      if constexpr (std::endian::native == std::endian::big) std::reverse(out, out + size);
      file.Advance(out + size);
    }
  };
  // The same as text, each value after a blank.
  const auto print_entry = [&file](const Written& values, std::size_t i) {
    const std::size_t size = detail::AttributeTypeSize(values.type), count = static_cast<std::size_t>(values.width);
    const std::byte* from = values.bytes.data() + i * size * count;
    for (std::size_t k = 0; k < count; ++k, from += size) {
      char* out = file.Room(kMaxNumberChars + 1);
      *out++ = ' ';
      switch (values.type) {
        case AttributeType::kFloat64: {
          double value;
          std::memcpy(&value, from, size);
          out = PrintExact(out, value);
          break;
        }
        case AttributeType::kFloat32: {
          float value;
          std::memcpy(&value, from, size);
          out = PrintExact(out, value);
          break;
        }
        case AttributeType::kUInt8: out = PrintExact(out, static_cast<std::uint8_t>(*from)); break;
        case AttributeType::kInt32: {
          std::int32_t value;
          std::memcpy(&value, from, size);
          out = PrintExact(out, value);
          break;
        }
      }
      file.Advance(out);
    }
  };

  if (binary_mode) {
    const auto positions = mesh.Positions();
    for (std::size_t v = 0; v < positions.size(); ++v) {
      char* out = file.Room(24);
      for (int i = 0; i < 3; ++i)
        out = options.double_precision ? detail::StoreLittleEndian(out, positions[v][i])
                                       : detail::StoreLittleEndian(out, static_cast<float>(positions[v][i]));
      file.Advance(out);
      for (const Written& values : vertex_values) put_entry(values, v);
    }
    for (F f = 0; f < mesh.NumFaces(); ++f) {
      char* out = file.Room(13);
      *out++ = 3;
      for (H h = 3 * f; h < 3 * f + 3; ++h)
        out = detail::StoreLittleEndian(out, static_cast<std::int32_t>(mesh.HStart(h)));
      file.Advance(out);
      for (const Written& values : face_values) put_entry(values, f);
      for (const Written* values : corner_lists) {
        out = file.Room(1);
        *out++ = static_cast<char>(3 * values->width);
        file.Advance(out);
        for (H h = 3 * f; h < 3 * f + 3; ++h) put_entry(*values, h);
      }
    }
  } else if (vertex_values.empty() && face_values.empty() && corner_lists.empty()) {
    AppendAsciiRows(file, mesh, "", '3', 0, options.double_precision ? 17 : kAsciiDigitsPrecision_);
  } else {
    const int precision = options.double_precision ? 17 : kAsciiDigitsPrecision_;
    const auto positions = mesh.Positions();
    for (std::size_t v = 0; v < positions.size(); ++v) {
      char* out = file.Room(kMaxRowChars);
      out = PrintRow(out, positions[v], precision);
      file.Advance(out);
      for (const Written& values : vertex_values) print_entry(values, v);
      out = file.Room(1);
      *out++ = '\n';
      file.Advance(out);
    }
    for (F f = 0; f < mesh.NumFaces(); ++f) {
      char* out = file.Room(40);
      *out++ = '3';
      for (H h = 3 * f; h < 3 * f + 3; ++h) {
        *out++ = ' ';
        out = PrintUnsigned(out, mesh.HStart(h));
      }
      file.Advance(out);
      for (const Written& values : face_values) print_entry(values, f);
      for (const Written* values : corner_lists) {
        out = file.Room(8);
        *out++ = ' ';
        out = PrintUnsigned(out, static_cast<std::uint64_t>(3 * values->width));
        file.Advance(out);
        for (H h = 3 * f; h < 3 * f + 3; ++h) print_entry(*values, h);
      }
      out = file.Room(1);
      *out++ = '\n';
      file.Advance(out);
    }
  }
  file.Close();
}

}  // namespace OB
