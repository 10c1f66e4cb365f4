#pragma once
// PLY in ASCII and binary (little- and big-endian) form. The readers interpret the header: x, y and z
// are found by name in the vertex element with any scalar type, the face element's vertex_index (or
// vertex_indices) list is read with its declared types, and every other property and element is
// skipped. ASCII records are lines: what follows the needed values on a line is ignored.

#include <type_traits>

#include "Core/detail/ByteOrder.h"

namespace OB {

namespace detail::io {

enum class PlyType : std::uint8_t { kInt8, kUInt8, kInt16, kUInt16, kInt32, kUInt32, kFloat32, kFloat64 };

inline bool PlyTypeOf(std::string_view name, PlyType& type) {
  static constexpr std::pair<std::string_view, PlyType> kNames[] = {
      {"char", PlyType::kInt8},      {"int8", PlyType::kInt8},       {"uchar", PlyType::kUInt8},
      {"uint8", PlyType::kUInt8},    {"short", PlyType::kInt16},     {"int16", PlyType::kInt16},
      {"ushort", PlyType::kUInt16},  {"uint16", PlyType::kUInt16},   {"int", PlyType::kInt32},
      {"int32", PlyType::kInt32},    {"uint", PlyType::kUInt32},     {"uint32", PlyType::kUInt32},
      {"float", PlyType::kFloat32},  {"float32", PlyType::kFloat32}, {"double", PlyType::kFloat64},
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
  PlyType type = PlyType::kFloat32;      // the value type; the item type of a list
  PlyType count_type = PlyType::kUInt8;  // lists only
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
  // The lines end in a bare carriage return (as old Mac tools write them), not in a line feed.
  bool bare_cr_lines = false;
};

// The format word of a format line, or throws the unsupported-format error.
inline PlyFormat PlyFormatOf(const std::vector<std::string_view>& tokens, const std::string& path) {
  if (tokens.size() >= 2) {
    if (tokens[1] == "ascii") return PlyFormat::kAscii;
    if (tokens[1] == "binary_little_endian") return PlyFormat::kBinaryLittleEndian;
    if (tokens[1] == "binary_big_endian") return PlyFormat::kBinaryBigEndian;
  }
  throw std::runtime_error("Unsupported PLY format in file: " + path);
}

// Header lines may end in LF, CR LF or a bare CR. In a file of bare-CR lines the data starts right
// after the CR of end_header, even when its first byte happens to be a line feed.
inline PlyHeader ParsePlyHeader(const char* begin, const char* end, const std::string& path) {
  PlyHeader header;
  bool has_format = false;
  {
    const char* first_end = begin;
    while (first_end != end && *first_end != '\n' && *first_end != '\r') ++first_end;
    header.bare_cr_lines = first_end != end && *first_end == '\r' && (first_end + 1 == end || first_end[1] != '\n');
  }
  for (const char* p = begin;;) {
    if (p == end) {
      if (!has_format) throw std::runtime_error("Unsupported PLY format in file: " + path);
      throw std::runtime_error("PLY end_header is missing.");
    }
    const char* line_end = p;
    while (line_end != end && *line_end != '\n' && *line_end != '\r') ++line_end;
    const char* next = NextLineAnyEnd(p, end);
    const std::vector<std::string_view> tokens =
        SplitTokens(std::string_view(p, static_cast<std::size_t>(line_end - p)));
    auto fail = [&](const std::string& problem) { ThrowMalformed("PLY", path, LineOf(begin, p) + ": " + problem); };
    if (!tokens.empty()) {
      const std::string_view keyword = tokens[0];
      if (keyword == "end_header") {
        if (!has_format) throw std::runtime_error("Unsupported PLY format in file: " + path);
        if (header.bare_cr_lines && line_end != end && *line_end == '\r') next = line_end + 1;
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

// The scalar of the given type at p, as Result. Floating-point types read as 0 into an integer
// Result (the caller checks that an index is stored as an integer).
template <class Result>
inline Result PlyLoadAs(const unsigned char* p, PlyType type, bool swap) {
  switch (type) {
    case PlyType::kInt8: return LoadScalar<std::int8_t>(p, swap);
    case PlyType::kUInt8: return LoadScalar<std::uint8_t>(p, swap);
    case PlyType::kInt16: return LoadScalar<std::int16_t>(p, swap);
    case PlyType::kUInt16: return LoadScalar<std::uint16_t>(p, swap);
    case PlyType::kInt32: return LoadScalar<std::int32_t>(p, swap);
    case PlyType::kUInt32: return LoadScalar<std::uint32_t>(p, swap);
    case PlyType::kFloat32:
      if constexpr (std::is_floating_point_v<Result>) return LoadScalar<float>(p, swap);
      break;
    case PlyType::kFloat64:
      if constexpr (std::is_floating_point_v<Result>) return LoadScalar<double>(p, swap);
      break;
  }
  return 0;
}

inline double PlyLoadDouble(const unsigned char* p, PlyType type, bool swap) {
  return PlyLoadAs<double>(p, type, swap);
}

// Integer types only (the caller checks).
inline long long PlyLoadInteger(const unsigned char* p, PlyType type, bool swap) {
  return PlyLoadAs<long long>(p, type, swap);
}

// The elements a reader uses: the first vertex element, the first face element (polygons) and the
// first tristrips element (triangle strips); every other element is skipped.
struct PlyPlan {
  int vertex = -1, face = -1, strips = -1;
  int last = -1;  // reading stops after this element
  long long num_vertices = 0;

  PlyPlan(const PlyHeader& header, const std::string& path) {
    for (std::size_t i = 0; i < header.elements.size(); ++i) {
      const std::string& name = header.elements[i].name;
      int& slot = name == "vertex" ? vertex : name == "face" ? face : name == "tristrips" ? strips : last;
      if (&slot != &last && slot < 0) slot = static_cast<int>(i);
    }
    last = std::max({vertex, face, strips});
    if (vertex >= 0) num_vertices = header.elements[static_cast<std::size_t>(vertex)].count;
    if (num_vertices < 0) throw std::length_error("cannot create std::vector larger than max_size()");
    // Without faces or strips every vertex would be dropped: an empty mesh would hide the data.
    if (num_vertices > 0 && face < 0 && strips < 0)
      throw std::runtime_error("PLY file " + path + " holds " + std::to_string(num_vertices) +
                               " vertices but no face or tristrips element to build triangles from");
  }

  // The position of the index list in a face or tristrips element, or -1.
  static int IndexList(const PlyElement& element) {
    int list = element.Find("vertex_index");
    if (list < 0) list = element.Find("vertex_indices");
    return list;
  }
};

// Triangles as they come from face or strip records, as file indices. Faces may come before the
// vertices they name: polygons are then kept as they are, and split in order once the positions are
// known (everything after them waits too, so that the triangles keep the order of the records).
struct PlyTriangles {
  IndexedFaceBuilder builder;
  bool vertices_read = false;
  bool any_polygon = false;
  FanFallbacks fallbacks;
  std::vector<unsigned> waiting;  // corner counts and corners of polygons read too early
  std::vector<long long> waiting_records;

  // record: the number of the face in its element, for warnings.
  void Polygon(const unsigned* indices, std::size_t n, long long record = -1) {
    any_polygon = true;
    if (!vertices_read || !waiting_records.empty()) {
      waiting.push_back(static_cast<unsigned>(n));
      waiting.insert(waiting.end(), indices, indices + n);
      waiting_records.push_back(record);
      return;
    }
    if (!builder.AddPolygon(indices, n)) fallbacks.Note([record] { return "face " + std::to_string(record); });
  }

  // Splits the polygons that waited for the vertices.
  void Finish(const std::string& filepath) {
    std::size_t at = 0;
    for (const long long record : waiting_records) {
      const std::size_t n = waiting[at];
      if (!builder.AddPolygon(waiting.data() + at + 1, n))
        fallbacks.Note([record] { return "face " + std::to_string(record); });
      at += 1 + n;
    }
    waiting = std::vector<unsigned>();
    waiting_records = std::vector<long long>();
    fallbacks.Report("PLY", filepath);
  }

  // A tristrips record: strips separated by -1 (kInvalidId here). Within a strip, triangle i takes
  // corners i, i+1, i+2, every second one with the first two swapped so that all keep the strip's
  // winding; triangles naming a vertex twice (the joints of stitched strips) are dropped.
  void Strips(const unsigned* indices, std::size_t n) {
    std::size_t strip_start = 0;
    for (std::size_t i = 0; i + 2 < n; ++i) {
      if (indices[i] == kInvalidId) {
        strip_start = i + 1;
        continue;
      }
      if (indices[i + 1] == kInvalidId || indices[i + 2] == kInvalidId) continue;
      const bool odd = (i - strip_start) % 2 == 1;
      const unsigned triangle[3] = {odd ? indices[i + 1] : indices[i], odd ? indices[i] : indices[i + 1],
                                    indices[i + 2]};
      Polygon(triangle, 3);
    }
  }
};

inline Trimesh ReadAsciiPlyData(std::vector<unsigned char>& bytes, const PlyHeader& header,
                                const std::string& filepath) {
  const char* const begin = reinterpret_cast<const char*>(bytes.data());
  const char* const end = begin + bytes.size();
  auto fail = [&](const char* at, const std::string& problem) {
    ThrowMalformed("PLY", filepath, LineOf(begin, at) + ": " + problem);
  };
  const PlyPlan plan(header, filepath);
  const auto next_line = [&header](const char* at, const char* stop) {
    return header.bare_cr_lines ? NextLineAnyEnd(at, stop) : NextLine(at, stop);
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

  PlyTriangles triangles;
  const long long num_vertices = plan.num_vertices;
  std::vector<unsigned> indices;
  for (int e = 0; e <= plan.last; ++e) {
    const PlyElement& element = header.elements[static_cast<std::size_t>(e)];
    const long long remaining = end - p;
    if (element.count < 0) fail(p, "negative count of element " + element.name);
    // Every record is a line of at least one character and a line end.
    if (element.count > (remaining + 1) / 2)
      fail(p, "element " + element.name + " count " + std::to_string(element.count) + " is larger than the " +
                  std::to_string(remaining) + " bytes of data left can hold");

    if (e == plan.vertex) {
      triangles.vertices_read = true;
      const int axis[3] = {element.Find("x"), element.Find("y"), element.Find("z")};
      if (element.count > 0 && (axis[0] < 0 || axis[1] < 0 || axis[2] < 0 || element.properties[axis[0]].is_list ||
                                element.properties[axis[1]].is_list || element.properties[axis[2]].is_list))
        fail(p, "the vertex element has no scalar x, y and z");
      const int last = std::max({axis[0], axis[1], axis[2]});
      std::vector<Vector3d>& points = triangles.builder.points;
      ReserveLarge(points, static_cast<std::size_t>(element.count));
      points.resize(static_cast<std::size_t>(element.count));
      for (Vector3d& position : points) {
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
        p = next_line(p, end);
      }
    } else if (e == plan.face || e == plan.strips) {
      const bool strips = e == plan.strips;
      const int list = PlyPlan::IndexList(element);
      if (element.count > 0 && (list < 0 || !element.properties[list].is_list))
        fail(p,
             strips ? "the tristrips element has no vertex_indices list" : "the face element has no vertex_index list");
      if (!strips)
        ReserveLarge(triangles.builder.corners, 3 * static_cast<std::size_t>(std::min(element.count, remaining / 8)));
      for (long long face = 0; face < element.count; ++face) {
        for (int k = 0; k < list; ++k) element.properties[k].is_list ? skip_list() : skip_token();
        ReadFaceIndices(read_integer, fail, p, end, num_vertices, strips, indices);
        p = next_line(p, end);
        strips ? triangles.Strips(indices.data(), indices.size())
               : triangles.Polygon(indices.data(), indices.size(), face);
      }
    } else {
      for (long long record = 0; record < element.count; ++record) {
        while (p != end && IsSpace(*p)) ++p;
        p = next_line(p, end);
      }
    }
  }
  if (!triangles.vertices_read && triangles.any_polygon) fail(p, "faces name vertices the file does not hold");
  triangles.Finish(filepath);
  bytes = std::vector<unsigned char>();  // the file's bytes go before the mesh is linked
  return triangles.builder.Build();
}

inline Trimesh ReadBinaryPlyData(std::vector<unsigned char>& bytes, const PlyHeader& header,
                                 const std::string& filepath) {
  const bool swap = (header.format == PlyFormat::kBinaryBigEndian) != (std::endian::native == std::endian::big);
  const unsigned char* p = bytes.data() + header.data_offset;
  const unsigned char* const end = bytes.data() + bytes.size();
  auto fail = [&](const std::string& problem) {
    ThrowMalformed("PLY", filepath, "byte " + std::to_string(p - bytes.data()) + ": " + problem);
  };
  auto truncated = [&] { fail("the data is shorter than the header announces"); };
  const PlyPlan plan(header, filepath);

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

  PlyTriangles triangles;
  const long long num_vertices = plan.num_vertices;
  std::vector<unsigned> indices;
  for (int e = 0; e <= plan.last; ++e) {
    const PlyElement& element = header.elements[static_cast<std::size_t>(e)];
    if (element.count < 0) fail("negative count of element " + element.name);
    const std::size_t least = least_size(element);
    if (least > 0 && static_cast<unsigned long long>(element.count) > static_cast<std::size_t>(end - p) / least)
      fail("the data is shorter than the header announces: element " + element.name + " count " +
           std::to_string(element.count) + " is larger than the " + std::to_string(end - p) +
           " bytes of data left can hold");

    if (e == plan.vertex) {
      triangles.vertices_read = true;
      const int axis[3] = {element.Find("x"), element.Find("y"), element.Find("z")};
      const std::size_t record = fixed_size(element);
      if (element.count > 0 && (axis[0] < 0 || axis[1] < 0 || axis[2] < 0))
        fail("the vertex element has no x, y and z");
      if (element.count > 0 && record == 0) fail("a list property in the vertex element");
      const std::size_t count = static_cast<std::size_t>(element.count);
      std::vector<Vector3d>& points = triangles.builder.points;
      ReserveLarge(points, count);
      points.resize(count);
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
          points[v] = Vector3d(xyz[0], xyz[1], xyz[2]);
        }
      } else {
        for (std::size_t v = 0; v < count; ++v, p += record)
          for (int i = 0; i < 3; ++i) points[v][i] = PlyLoadDouble(p + offset[i], type[i], swap);
      }
    } else if (e == plan.face || e == plan.strips) {
      const bool strips = e == plan.strips;
      if (element.count == 0) continue;
      const int list = PlyPlan::IndexList(element);
      if (list < 0 || !element.properties[list].is_list)
        fail(strips ? "the tristrips element has no vertex_indices list" : "the face element has no vertex_index list");
      const PlyProperty& corners = element.properties[list];
      if (!PlyIsInteger(corners.count_type) || !PlyIsInteger(corners.type))
        fail("the vertex_index list is not of integer type");
      const std::size_t count_size = PlySize(corners.count_type), index_size = PlySize(corners.type);
      const std::size_t least_triangle = least + 3 * index_size;
      if (!strips)
        ReserveLarge(triangles.builder.corners, 3 * std::min(static_cast<std::size_t>(element.count),
                                                             static_cast<std::size_t>(end - p) / least_triangle));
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
          p += index_size;
          // An unsigned list stores the strip separator -1 as its all-ones value.
          const bool separator = value == -1 || (value == (1ll << (8 * index_size)) - 1 && index_size < 8 &&
                                                 (corners.type == PlyType::kUInt8 || corners.type == PlyType::kUInt16 ||
                                                  corners.type == PlyType::kUInt32));
          if (strips && separator) {
            index = kInvalidId;
            continue;
          }
          if (value < 0 || value >= num_vertices) {
            p -= index_size;
            fail("face index " + std::to_string(value) + " lies outside the " + std::to_string(num_vertices) +
                 " vertices");
          }
          index = static_cast<unsigned>(value);
        }
        for (std::size_t k = static_cast<std::size_t>(list) + 1; k < element.properties.size(); ++k)
          skip_property(element.properties[k]);
        strips ? triangles.Strips(indices.data(), indices.size())
               : triangles.Polygon(indices.data(), indices.size(), face);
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
  if (!triangles.vertices_read && triangles.any_polygon) fail("faces name vertices the file does not hold");
  triangles.Finish(filepath);
  bytes = std::vector<unsigned char>();  // the file's bytes go before the mesh is linked
  return triangles.builder.Build();
}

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
  if (ascii) return ReadAsciiPlyData(bytes, header, filepath);
  return ReadBinaryPlyData(bytes, header, filepath);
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
    for (const Vector3d& position : mesh.Positions()) {
      char* out = file.Room(12);
      for (int i = 0; i < 3; ++i) out = detail::StoreLittleEndian(out, static_cast<float>(position[i]));
      file.Advance(out);
    }
    for (F f = 0; f < mesh.NumFaces(); ++f) {
      char* out = file.Room(13);
      *out++ = 3;
      for (H h = 3 * f; h < 3 * f + 3; ++h)
        out = detail::StoreLittleEndian(out, static_cast<std::int32_t>(mesh.HStart(h)));
      file.Advance(out);
    }
  } else {
    AppendAsciiRows(file, mesh, "", '3', 0, kAsciiDigitsPrecision_);
  }
  file.Close();
}

}  // namespace OB
