#pragma once
// PLY in ASCII and binary (little- and big-endian) form. The readers interpret the header: x, y and z
// are found by name in the vertex element with any scalar type, the face element's vertex_index (or
// vertex_indices) list is read with its declared types, and every other property of the vertex and
// face elements becomes an attribute (PlyAttributes.inl); other elements are skipped. ASCII records
// are lines: what follows the declared values on a line is ignored.

#include <optional>
#include <type_traits>

#include "Core/detail/ByteOrder.h"

namespace OB {

namespace detail::io {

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
  std::optional<PlyCornerLists> corner_lists;  // per-corner lists of the face element, if any

  void ResolveCornerLists(const std::string& filepath) {
    if (corner_lists) corner_lists->Resolve(builder, filepath);
    corner_lists.reset();
  }

  // record: the number of the face in its element, for warnings.
  void Polygon(const unsigned* indices, std::size_t n, long long record = -1) {
    any_polygon = true;
    if (!vertices_read || !waiting_records.empty()) {
      waiting.push_back(static_cast<unsigned>(n));
      waiting.insert(waiting.end(), indices, indices + n);
      waiting_records.push_back(record);
      return;
    }
    if (!builder.AddPolygon(indices, n, record)) fallbacks.Note([record] { return "face " + std::to_string(record); });
  }

  // Splits the polygons that waited for the vertices.
  void Finish(const std::string& filepath) {
    std::size_t at = 0;
    for (const long long record : waiting_records) {
      const std::size_t n = waiting[at];
      if (!builder.AddPolygon(waiting.data() + at + 1, n, record))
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

// Whether only blanks are left on the line at p (which then points at its end).
inline bool AtLineEnd(const char*& p, const char* end) {
  while (p != end && IsBlank(*p) && *p != '\r') ++p;
  return p == end || *p == '\n' || *p == '\r';
}

// An attribute value of an ASCII record; a token that is no number leaves the value at zero.
inline void ReadAsciiValue(const char*& p, const char* end, AttributeColumn& column, std::size_t i, int k) {
  while (p != end && IsSpace(*p)) ++p;
  double value = 0;
  if (const char* next = ParseDouble(p, end, value)) {
    column.Store(i, k, value);
    p = next;
  } else {
    while (p != end && !IsSpace(*p)) ++p;
  }
}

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
      std::vector<PlyColumnPlan> plans = PlanPlyColumns(element, MeshComponent::kVertex, {axis[0], axis[1], axis[2]});
      const PlySlots slots(element, plans);
      int last = std::max({axis[0], axis[1], axis[2]});
      for (const PlyColumnPlan& column_plan : plans)
        for (const int k : column_plan.properties) last = std::max(last, k);
      for (PlyColumnPlan& column_plan : plans) column_plan.column.Resize(static_cast<std::size_t>(element.count));
      std::vector<Vector3d>& points = triangles.builder.points;
      ReserveLarge(points, static_cast<std::size_t>(element.count));
      points.resize(static_cast<std::size_t>(element.count));
      const int last_axis = std::max({axis[0], axis[1], axis[2]});
      for (std::size_t v = 0; v < points.size(); ++v) {
        Vector3d& position = points[v];
        for (int k = 0; k <= last; ++k) {
          const int which = k == axis[0] ? 0 : k == axis[1] ? 1 : k == axis[2] ? 2 : -1;
          const auto [column, component] = slots.slot[static_cast<std::size_t>(k)];
          if (k > last_axis && AtLineEnd(p, end)) break;  // a short record leaves its last values at zero
          if (which >= 0) {
            while (p != end && IsSpace(*p)) ++p;
            const char* next = ParseDouble(p, end, position[which]);
            if (!next) fail(p, "a vertex coordinate is not a number");
            p = next;
          } else if (column >= 0) {
            ReadAsciiValue(p, end, plans[static_cast<std::size_t>(column)].column, v, component);
          } else if (element.properties[k].is_list) {
            skip_list();
          } else {
            skip_token();
          }
        }
        p = next_line(p, end);
      }
      for (PlyColumnPlan& column_plan : plans)
        triangles.builder.attributes.columns.push_back(std::move(column_plan.column));
    } else if (e == plan.face || e == plan.strips) {
      const bool strips = e == plan.strips;
      const int list = PlyPlan::IndexList(element);
      if (element.count > 0 && (list < 0 || !element.properties[list].is_list))
        fail(p,
             strips ? "the tristrips element has no vertex_indices list" : "the face element has no vertex_index list");
      if (!strips)
        ReserveLarge(triangles.builder.corners, 3 * static_cast<std::size_t>(std::min(element.count, remaining / 8)));
      FaceProperties properties(element, list, strips, triangles.builder.attributes);
      bool trailing = false;
      const auto read_property = [&](int k, long long face) {
        const auto [column, component] = properties.slots.slot[static_cast<std::size_t>(k)];
        const int corner_list = properties.corner_lists.ListOf(k);
        if (column >= 0) {
          ReadAsciiValue(p, end, properties.plans[static_cast<std::size_t>(column)].column,
                         static_cast<std::size_t>(face), component);
        } else if (corner_list >= 0) {
          const long long n = read_integer("a list length");
          if (n < 0 || n > end - p) fail(p, "invalid list length");
          std::vector<double>& values = properties.corner_lists.lists[static_cast<std::size_t>(corner_list)].values;
          for (long long i = 0; i < n; ++i) {
            while (p != end && IsSpace(*p)) ++p;
            double value = 0;
            const char* next = ParseDouble(p, end, value);
            if (!next) fail(p, "a face list value is not a number");
            p = next;
            values.push_back(value);
          }
        } else {
          element.properties[k].is_list ? skip_list() : skip_token();
        }
      };
      const int last_needed = properties.LastNeeded(list);
      for (long long face = 0; face < element.count; ++face) {
        properties.StartRecord();
        for (int k = 0; k < list; ++k) read_property(k, face);
        ReadFaceIndices(read_integer, fail, p, end, num_vertices, strips, indices);
        for (int k = list + 1; k <= last_needed && !AtLineEnd(p, end); ++k) read_property(k, face);
        if (last_needed > list) {
          // A line holding more than its declared values: the values after the lists cannot be placed.
          const char* q = p;
          while (q != end && IsBlank(*q)) ++q;
          trailing = trailing || (q != end && *q != '\n' && *q != '\r');
        }
        p = next_line(p, end);
        properties.EndRecord(indices);
        strips ? triangles.Strips(indices.data(), indices.size())
               : triangles.Polygon(indices.data(), indices.size(), face);
      }
      properties.Finish(triangles.builder.attributes, trailing, filepath, triangles.corner_lists);
    } else {
      for (long long record = 0; record < element.count; ++record) {
        while (p != end && IsSpace(*p)) ++p;
        p = next_line(p, end);
      }
    }
  }
  if (!triangles.vertices_read && triangles.any_polygon) fail(p, "faces name vertices the file does not hold");
  triangles.Finish(filepath);
  triangles.ResolveCornerLists(filepath);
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
      ReadBinaryPlyColumns(element, {axis[0], axis[1], axis[2]}, p, count, record, swap, triangles.builder.attributes);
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
      FaceProperties properties(element, list, strips, triangles.builder.attributes);
      // Reads or steps over property k of a face record.
      const auto read_property = [&](int k, long long face) {
        const PlyProperty& property = element.properties[static_cast<std::size_t>(k)];
        const auto [column, component] = properties.slots.slot[static_cast<std::size_t>(k)];
        const int corner_list = properties.corner_lists.ListOf(k);
        if (column >= 0) {
          if (static_cast<std::size_t>(end - p) < PlySize(property.type)) truncated();
          properties.plans[static_cast<std::size_t>(column)].column.Store(static_cast<std::size_t>(face), component,
                                                                          PlyLoadDouble(p, property.type, swap));
          p += PlySize(property.type);
        } else if (corner_list >= 0) {
          const unsigned char* at = p;
          skip_property(property);  // checks the bounds
          const long long n = PlyLoadInteger(at, property.count_type, swap);
          at += PlySize(property.count_type);
          std::vector<double>& values = properties.corner_lists.lists[static_cast<std::size_t>(corner_list)].values;
          for (long long i = 0; i < n; ++i, at += PlySize(property.type))
            values.push_back(PlyLoadDouble(at, property.type, swap));
        } else {
          skip_property(property);
        }
      };
      for (long long face = 0; face < element.count; ++face) {
        properties.StartRecord();
        for (int k = 0; k < list; ++k) read_property(k, face);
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
          read_property(static_cast<int>(k), face);
        properties.EndRecord(indices);
        strips ? triangles.Strips(indices.data(), indices.size())
               : triangles.Polygon(indices.data(), indices.size(), face);
      }
      properties.Finish(triangles.builder.attributes, false, filepath, triangles.corner_lists);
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
  triangles.ResolveCornerLists(filepath);
  // The file's bytes go before the mesh is linked, unless attributes still read them in place.
  if (!triangles.builder.attributes.HasViews()) bytes = std::vector<unsigned char>();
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
