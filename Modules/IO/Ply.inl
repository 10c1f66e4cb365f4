#pragma once
// PLY in ASCII and binary (little- and big-endian) form. The readers interpret the header: x, y and z
// are found by name in the vertex element with any scalar type, the face element's vertex_index (or
// vertex_indices) list is read with its declared types, and every other property and element is
// skipped. ASCII records are lines: what follows the needed values on a line is ignored.

#include "Core/detail/ByteOrder.h"

namespace OB {

namespace detail::io {

enum class PlyType : std::uint8_t { kInt8, kUInt8, kInt16, kUInt16, kInt32, kUInt32, kFloat32, kFloat64 };

inline bool PlyTypeOf(std::string_view name, PlyType& type) {
  static constexpr std::pair<std::string_view, PlyType> kNames[] = {
      {"char", PlyType::kInt8},     {"int8", PlyType::kInt8},       {"uchar", PlyType::kUInt8},
      {"uint8", PlyType::kUInt8},   {"short", PlyType::kInt16},     {"int16", PlyType::kInt16},
      {"ushort", PlyType::kUInt16}, {"uint16", PlyType::kUInt16},   {"int", PlyType::kInt32},
      {"int32", PlyType::kInt32},   {"uint", PlyType::kUInt32},     {"uint32", PlyType::kUInt32},
      {"float", PlyType::kFloat32}, {"float32", PlyType::kFloat32}, {"double", PlyType::kFloat64},
      {"float64", PlyType::kFloat64}};
  for (const auto& [text, value] : kNames)
    if (text == name) {
      type = value;
      return true;
    }
  return false;
}

inline std::size_t PlySize(PlyType type) {
  switch (type) {
    case PlyType::kInt8:
    case PlyType::kUInt8: return 1;
    case PlyType::kInt16:
    case PlyType::kUInt16: return 2;
    case PlyType::kInt32:
    case PlyType::kUInt32:
    case PlyType::kFloat32: return 4;
    case PlyType::kFloat64: return 8;
  }
  return 0;
}

inline bool PlyIsInteger(PlyType type) { return type != PlyType::kFloat32 && type != PlyType::kFloat64; }

struct PlyProperty {
  std::string name;
  bool is_list = false;
  PlyType type = PlyType::kFloat32;        // the value type; the item type of a list
  PlyType count_type = PlyType::kUInt8;    // lists only
};

struct PlyElement {
  std::string name;
  long long count = 0;
  std::vector<PlyProperty> properties;

  // Index of the property called property_name, or -1.
  int Find(std::string_view property_name) const {
    for (std::size_t i = 0; i < properties.size(); ++i)
      if (properties[i].name == property_name) return static_cast<int>(i);
    return -1;
  }
};

enum class PlyFormat { kAscii, kBinaryLittleEndian, kBinaryBigEndian };

struct PlyHeader {
  PlyFormat format = PlyFormat::kAscii;
  std::vector<PlyElement> elements;
  std::size_t data_offset = 0;
};

// The white-space separated tokens of one header line.
inline std::vector<std::string_view> SplitTokens(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) tokens.push_back(line.substr(start, i - start));
  }
  return tokens;
}

// The format word of a format line, or throws the unsupported-format error.
inline PlyFormat PlyFormatOf(const std::vector<std::string_view>& tokens, const std::string& path) {
  if (tokens.size() >= 2) {
    if (tokens[1] == "ascii") return PlyFormat::kAscii;
    if (tokens[1] == "binary_little_endian") return PlyFormat::kBinaryLittleEndian;
    if (tokens[1] == "binary_big_endian") return PlyFormat::kBinaryBigEndian;
  }
  throw std::runtime_error("Unsupported PLY format in file: " + path);
}

inline PlyHeader ParsePlyHeader(const char* begin, const char* end, const std::string& path) {
  PlyHeader header;
  bool has_format = false;
  for (const char* p = begin;;) {
    if (p == end) throw std::runtime_error("PLY end_header is missing.");
    const char* line_end = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* next = line_end ? line_end + 1 : end;
    const std::vector<std::string_view> tokens =
        SplitTokens(std::string_view(p, static_cast<std::size_t>((line_end ? line_end : end) - p)));
    auto fail = [&](const std::string& problem) {
      ThrowMalformed("PLY", path, LineOf(begin, p) + ": " + problem);
    };
    if (!tokens.empty()) {
      const std::string_view keyword = tokens[0];
      if (keyword == "end_header") {
        if (!has_format) throw std::runtime_error("Unsupported PLY format in file: " + path);
        header.data_offset = static_cast<std::size_t>(next - begin);
        return header;
      }
      if (keyword == "format" && !has_format) {
        header.format = PlyFormatOf(tokens, path);
        has_format = true;
      } else if (keyword == "element") {
        PlyElement element;
        if (tokens.size() < 3) fail("an element needs a name and a count");
        element.name = std::string(tokens[1]);
        const char* last = tokens[2].data() + tokens[2].size();
        if (ParseInteger(tokens[2].data(), last, element.count) != last) fail("invalid element count");
        header.elements.push_back(std::move(element));
      } else if (keyword == "property") {
        if (header.elements.empty()) fail("a property before any element");
        PlyProperty property;
        bool known = false;
        if (tokens.size() >= 5 && tokens[1] == "list") {
          property.is_list = true;
          known = PlyTypeOf(tokens[2], property.count_type) && PlyTypeOf(tokens[3], property.type);
          property.name = std::string(tokens[4]);
        } else if (tokens.size() >= 3 && tokens[1] != "list") {
          known = PlyTypeOf(tokens[1], property.type);
          property.name = std::string(tokens[2]);
        }
        if (!known) fail("unsupported property declaration");
        header.elements.back().properties.push_back(std::move(property));
      }
    }
    p = next;
  }
}

inline double PlyLoadDouble(const unsigned char* p, PlyType type, bool swap) {
  switch (type) {
    case PlyType::kInt8: return LoadScalar<std::int8_t>(p, swap);
    case PlyType::kUInt8: return LoadScalar<std::uint8_t>(p, swap);
    case PlyType::kInt16: return LoadScalar<std::int16_t>(p, swap);
    case PlyType::kUInt16: return LoadScalar<std::uint16_t>(p, swap);
    case PlyType::kInt32: return LoadScalar<std::int32_t>(p, swap);
    case PlyType::kUInt32: return LoadScalar<std::uint32_t>(p, swap);
    case PlyType::kFloat32: return LoadScalar<float>(p, swap);
    case PlyType::kFloat64: return LoadScalar<double>(p, swap);
  }
  return 0.0;
}

// Integer types only (the caller checks).
inline long long PlyLoadInteger(const unsigned char* p, PlyType type, bool swap) {
  switch (type) {
    case PlyType::kInt8: return LoadScalar<std::int8_t>(p, swap);
    case PlyType::kUInt8: return LoadScalar<std::uint8_t>(p, swap);
    case PlyType::kInt16: return LoadScalar<std::int16_t>(p, swap);
    case PlyType::kUInt16: return LoadScalar<std::uint16_t>(p, swap);
    case PlyType::kInt32: return LoadScalar<std::int32_t>(p, swap);
    case PlyType::kUInt32: return LoadScalar<std::uint32_t>(p, swap);
    default: return 0;
  }
}

// Polygons read before the vertices they name (a face element ahead of the vertex element) wait here
// until the positions are known.
struct PendingPolygons {
  std::vector<unsigned> corners;
  std::vector<unsigned> sizes;
};

}  // namespace detail::io

inline Trimesh IO::ReadPLY(const std::string& filepath) {
  std::ifstream file(filepath, std::ios::binary);
  std::string line;
  while (std::getline(file, line)) {
    const std::vector<std::string_view> tokens = detail::io::SplitTokens(line);
    if (tokens.empty()) continue;
    if (tokens[0] == "format") {
      if (detail::io::PlyFormatOf(tokens, filepath) == detail::io::PlyFormat::kAscii)
        return ReadAsciiPLY(filepath);
      return ReadBinaryPLY(filepath);
    }
    if (tokens[0] == "end_header") break;
  }
  throw std::runtime_error("Unsupported PLY format in file: " + filepath);
}

inline Trimesh IO::ReadAsciiPLY(const std::string& filepath) {
  using namespace detail::io;
  const std::vector<unsigned char> bytes = ReadBinaryFile(filepath);
  const char* const begin = reinterpret_cast<const char*>(bytes.data());
  const char* const end = begin + bytes.size();
  const PlyHeader header = ParsePlyHeader(begin, end, filepath);
  if (header.format != PlyFormat::kAscii) throw std::runtime_error("Unsupported PLY format in file: " + filepath);
  auto fail = [&](const char* at, const std::string& problem) {
    ThrowMalformed("PLY", filepath, LineOf(begin, at) + ": " + problem);
  };

  const char* p = begin + header.data_offset;
  auto skip_token = [&] {
    while (p != end && IsSpace(*p)) ++p;
    if (p == end) fail(p, "the data ends before the header's counts are complete");
    while (p != end && !IsSpace(*p)) ++p;
  };
  auto read_integer = [&](const char* what) {
    while (p != end && IsSpace(*p)) ++p;
    long long value = 0;
    const char* next = ParseInteger(p, end, value);
    if (!next) fail(p, std::string("expected ") + what);
    p = next;
    return value;
  };
  auto skip_list = [&] {
    const long long n = read_integer("a list length");
    if (n < 0 || n > end - p) fail(p, "invalid list length");
    for (long long k = 0; k < n; ++k) skip_token();
  };

  IndexedFaceBuilder builder;
  PendingPolygons pending;
  bool vertices_read = false, faces_read = false;
  long long num_vertices = 0;
  for (const PlyElement& element : header.elements)
    if (element.name == "vertex") {
      num_vertices = element.count;
      if (num_vertices < 0) throw std::length_error("cannot create std::vector larger than max_size()");
      break;
    }

  std::vector<unsigned> indices;
  for (const PlyElement& element : header.elements) {
    if (vertices_read && faces_read) break;
    const long long remaining = end - p;
    if (element.count < 0) fail(p, "negative count of element " + element.name);
    // Every record is a line of at least one character and a line end.
    if (element.count > (remaining + 1) / 2)
      fail(p, "element " + element.name + " announces more records than the file holds");

    if (element.name == "vertex" && !vertices_read) {
      vertices_read = true;
      const int axis[3] = {element.Find("x"), element.Find("y"), element.Find("z")};
      if (element.count > 0 && (axis[0] < 0 || axis[1] < 0 || axis[2] < 0 ||
                                element.properties[axis[0]].is_list || element.properties[axis[1]].is_list ||
                                element.properties[axis[2]].is_list))
        fail(p, "the vertex element has no scalar x, y and z");
      const int last = std::max({axis[0], axis[1], axis[2]});
      ReserveLarge(builder.points, static_cast<std::size_t>(element.count));
      builder.points.resize(static_cast<std::size_t>(element.count));
      builder.id_to_vid.assign(static_cast<std::size_t>(element.count), kInvalidId);
      for (Vector3d& position : builder.points) {
        for (int k = 0; k <= last; ++k) {
          const int which = k == axis[0] ? 0 : k == axis[1] ? 1 : k == axis[2] ? 2 : -1;
          if (which >= 0) {
            while (p != end && IsSpace(*p)) ++p;
            const char* next = ParseDouble(p, end, position[which]);
            if (!next) fail(p, "a vertex coordinate is not a number");
            p = next;
          } else if (element.properties[k].is_list) {
            skip_list();
          } else {
            skip_token();
          }
        }
        p = NextLine(p, end);
      }
    } else if (element.name == "face" && !faces_read) {
      faces_read = true;
      int list = element.Find("vertex_index");
      if (list < 0) list = element.Find("vertex_indices");
      if (element.count > 0 && (list < 0 || !element.properties[list].is_list))
        fail(p, "the face element has no vertex_index list");
      ReserveLarge(builder.trimesh_points, 3 * static_cast<std::size_t>(std::min(element.count, remaining / 8)));
      for (long long face = 0; face < element.count; ++face) {
        for (int k = 0; k < list; ++k) element.properties[k].is_list ? skip_list() : skip_token();
        const long long n = read_integer("a face's corner count");
        if (n < 0) throw std::length_error("cannot create std::vector larger than max_size()");
        if (n > (end - p + 1) / 2) fail(p, "a face announces more corners than the file holds");
        indices.resize(static_cast<std::size_t>(n));
        for (unsigned& index : indices) {
          const long long value = read_integer("a face's vertex index");
          if (value < 0 || value >= num_vertices)
            fail(p, "face index " + std::to_string(value) + " lies outside the " +
                        std::to_string(num_vertices) + " vertices");
          index = static_cast<unsigned>(value);
        }
        p = NextLine(p, end);
        if (vertices_read) {
          builder.AddPolygon(indices.data(), indices.size());
        } else {
          pending.corners.insert(pending.corners.end(), indices.begin(), indices.end());
          pending.sizes.push_back(static_cast<unsigned>(indices.size()));
        }
      }
    } else {
      for (long long record = 0; record < element.count; ++record) {
        while (p != end && IsSpace(*p)) ++p;
        p = NextLine(p, end);
      }
    }
  }
  if (!vertices_read && !pending.sizes.empty()) fail(p, "faces name vertices the file does not hold");
  for (std::size_t i = 0, offset = 0; i < pending.sizes.size(); offset += pending.sizes[i++])
    builder.AddPolygon(pending.corners.data() + offset, pending.sizes[i]);
  return Trimesh(builder.trimesh_points);
}

inline Trimesh IO::ReadBinaryPLY(const std::string& filepath) {
  using namespace detail::io;
  const std::vector<unsigned char> bytes = ReadBinaryFile(filepath);
  const char* const text = reinterpret_cast<const char*>(bytes.data());
  const PlyHeader header = ParsePlyHeader(text, text + bytes.size(), filepath);
  if (header.format == PlyFormat::kAscii) throw std::runtime_error("Unsupported PLY format in file: " + filepath);
  const bool swap = (header.format == PlyFormat::kBinaryBigEndian) != (std::endian::native == std::endian::big);
  const unsigned char* p = bytes.data() + header.data_offset;
  const unsigned char* const end = bytes.data() + bytes.size();
  auto fail = [&](const std::string& problem) {
    ThrowMalformed("PLY", filepath,
                   "byte " + std::to_string(p - bytes.data()) + ": " + problem);
  };
  auto truncated = [&] { fail("the data is shorter than the header announces"); };

  // Bytes of one record when all its properties are scalars, 0 otherwise.
  auto fixed_size = [](const PlyElement& element) {
    std::size_t size = 0;
    for (const PlyProperty& property : element.properties) {
      if (property.is_list) return std::size_t{0};
      size += PlySize(property.type);
    }
    return size;
  };
  // Steps over one property of one record.
  auto skip_property = [&](const PlyProperty& property) {
    if (!property.is_list) {
      if (static_cast<std::size_t>(end - p) < PlySize(property.type)) truncated();
      p += PlySize(property.type);
      return;
    }
    if (!PlyIsInteger(property.count_type)) fail("a list length of a non-integer type");
    if (static_cast<std::size_t>(end - p) < PlySize(property.count_type)) truncated();
    const long long n = PlyLoadInteger(p, property.count_type, swap);
    p += PlySize(property.count_type);
    if (n < 0) fail("negative list length");
    if (static_cast<unsigned long long>(n) > static_cast<std::size_t>(end - p) / PlySize(property.type)) truncated();
    p += static_cast<std::size_t>(n) * PlySize(property.type);
  };
  // The least number of bytes a record can take (lists empty).
  auto least_size = [](const PlyElement& element) {
    std::size_t size = 0;
    for (const PlyProperty& property : element.properties)
      size += PlySize(property.is_list ? property.count_type : property.type);
    return size;
  };

  IndexedFaceBuilder builder;
  PendingPolygons pending;
  bool vertices_read = false, faces_read = false;
  long long num_vertices = 0;
  for (const PlyElement& element : header.elements)
    if (element.name == "vertex") {
      num_vertices = element.count;
      if (num_vertices < 0) throw std::length_error("cannot create std::vector larger than max_size()");
      break;
    }

  std::vector<unsigned> indices;
  for (const PlyElement& element : header.elements) {
    if (vertices_read && faces_read) break;
    if (element.count < 0) fail("negative count of element " + element.name);
    const std::size_t least = least_size(element);
    if (least > 0 && static_cast<unsigned long long>(element.count) > static_cast<std::size_t>(end - p) / least)
      truncated();

    if (element.name == "vertex" && !vertices_read) {
      vertices_read = true;
      const int axis[3] = {element.Find("x"), element.Find("y"), element.Find("z")};
      const std::size_t record = fixed_size(element);
      if (element.count > 0 && (axis[0] < 0 || axis[1] < 0 || axis[2] < 0))
        fail("the vertex element has no x, y and z");
      if (element.count > 0 && record == 0) fail("a list property in the vertex element");
      const std::size_t count = static_cast<std::size_t>(element.count);
      ReserveLarge(builder.points, count);
      builder.points.resize(count);
      builder.id_to_vid.assign(count, kInvalidId);
      if (count == 0) continue;
      std::size_t offset[3];
      PlyType type[3];
      for (int i = 0; i < 3; ++i) {
        offset[i] = 0;
        for (int k = 0; k < axis[i]; ++k) offset[i] += PlySize(element.properties[k].type);
        type[i] = element.properties[axis[i]].type;
      }
      const bool packed_floats = type[0] == PlyType::kFloat32 && type[1] == PlyType::kFloat32 &&
                                 type[2] == PlyType::kFloat32 && offset[1] == offset[0] + 4 &&
                                 offset[2] == offset[0] + 8 && !swap;
      if (packed_floats) {
        for (std::size_t v = 0; v < count; ++v, p += record) {
          float xyz[3];
          std::memcpy(xyz, p + offset[0], sizeof xyz);
          builder.points[v] = Vector3d(xyz[0], xyz[1], xyz[2]);
        }
      } else {
        for (std::size_t v = 0; v < count; ++v, p += record)
          for (int i = 0; i < 3; ++i) builder.points[v][i] = PlyLoadDouble(p + offset[i], type[i], swap);
      }
    } else if (element.name == "face" && !faces_read) {
      faces_read = true;
      if (element.count == 0) continue;
      int list = element.Find("vertex_index");
      if (list < 0) list = element.Find("vertex_indices");
      if (list < 0 || !element.properties[list].is_list) fail("the face element has no vertex_index list");
      const PlyProperty& corners = element.properties[list];
      if (!PlyIsInteger(corners.count_type) || !PlyIsInteger(corners.type))
        fail("the vertex_index list is not of integer type");
      const std::size_t count_size = PlySize(corners.count_type), index_size = PlySize(corners.type);
      const std::size_t least_triangle = least + 3 * index_size;
      ReserveLarge(builder.trimesh_points,
          3 * std::min(static_cast<std::size_t>(element.count), static_cast<std::size_t>(end - p) / least_triangle));
      for (long long face = 0; face < element.count; ++face) {
        for (int k = 0; k < list; ++k) skip_property(element.properties[k]);
        if (static_cast<std::size_t>(end - p) < count_size) truncated();
        const long long n = PlyLoadInteger(p, corners.count_type, swap);
        p += count_size;
        if (n < 0) throw std::length_error("cannot create std::vector larger than max_size()");
        if (static_cast<unsigned long long>(n) > static_cast<std::size_t>(end - p) / index_size) truncated();
        indices.resize(static_cast<std::size_t>(n));
        for (unsigned& index : indices) {
          const long long value = PlyLoadInteger(p, corners.type, swap);
          if (value < 0 || value >= num_vertices)
            fail("face index " + std::to_string(value) + " lies outside the " + std::to_string(num_vertices) +
                 " vertices");
          index = static_cast<unsigned>(value);
          p += index_size;
        }
        for (std::size_t k = static_cast<std::size_t>(list) + 1; k < element.properties.size(); ++k)
          skip_property(element.properties[k]);
        if (vertices_read) {
          builder.AddPolygon(indices.data(), indices.size());
        } else {
          pending.corners.insert(pending.corners.end(), indices.begin(), indices.end());
          pending.sizes.push_back(static_cast<unsigned>(indices.size()));
        }
      }
    } else if (!element.properties.empty()) {
      const std::size_t record = fixed_size(element);
      if (record > 0) {
        p += static_cast<std::size_t>(element.count) * record;  // checked against least above
      } else {
        for (long long r = 0; r < element.count; ++r)
          for (const PlyProperty& property : element.properties) skip_property(property);
      }
    }
  }
  if (!vertices_read && !pending.sizes.empty()) fail("faces name vertices the file does not hold");
  for (std::size_t i = 0, offset = 0; i < pending.sizes.size(); offset += pending.sizes[i++])
    builder.AddPolygon(pending.corners.data() + offset, pending.sizes[i]);
  return Trimesh(builder.trimesh_points);
}

inline void IO::WritePLY(const std::string& filepath, const Trimesh& mesh, bool binary_mode) {
  using namespace detail::io;
  OutputFile file(filepath);
  file.Append("ply\n");
  file.Append(binary_mode ? "format binary_little_endian 1.0\n" : "format ascii 1.0\n");
  file.Append("element vertex " + std::to_string(mesh.NumVertices()) + "\n");
  file.Append("property float x\nproperty float y\nproperty float z\n");
  file.Append("element face " + std::to_string(mesh.NumFaces()) + "\n");
  file.Append("property list uchar int vertex_index\nend_header\n");

  if (binary_mode) {
    auto put = [](char* out, auto value) {
      if constexpr (std::endian::native == std::endian::big) {
        char bytes[sizeof value];
        std::memcpy(bytes, &value, sizeof value);
        std::reverse(bytes, bytes + sizeof value);
        std::memcpy(out, bytes, sizeof value);
      } else {
        std::memcpy(out, &value, sizeof value);
      }
      return out + sizeof value;
    };
    for (const Vector3d& position : mesh.Positions()) {
      char* out = file.Room(12);
      for (int i = 0; i < 3; ++i) out = put(out, static_cast<float>(position[i]));
      file.Advance(out);
    }
    for (F f = 0; f < mesh.NumFaces(); ++f) {
      char* out = file.Room(13);
      *out++ = 3;
      for (H h = 3 * f; h < 3 * f + 3; ++h) out = put(out, static_cast<std::int32_t>(mesh.HStart(h)));
      file.Advance(out);
    }
  } else {
    for (const Vector3d& position : mesh.Positions()) {
      char* out = file.Room(kMaxRowChars + 1);
      out = PrintRow(out, position, kAsciiDigitsPrecision_);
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
      *out++ = '\n';
      file.Advance(out);
    }
  }
  file.Close();
}

}  // namespace OB
