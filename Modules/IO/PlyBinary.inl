#pragma once
// The binary PLY body, read element by element: vertices (fixed-size records, positions and
// attribute columns), faces or strips (a length-prefixed index list among optional per-face and
// per-corner properties) and elements the mesh has no use for, stepped over. Every read is checked
// against the bytes left, so that a header announcing more than the file holds fails cleanly.

namespace OB {

namespace detail::io {

// A position in the binary body with the checks every read makes.
struct BinaryPlyCursor {
  const unsigned char* begin;
  const unsigned char* p;
  const unsigned char* end;
  bool swap;  // the file's byte order is not the machine's
  const std::string& filepath;

  [[noreturn]] void Fail(const std::string& problem) const {
    ThrowMalformed("PLY", filepath, "byte " + std::to_string(p - begin) + ": " + problem);
  }
  [[noreturn]] void Truncated() const { Fail("the data is shorter than the header announces"); }
  std::size_t Left() const { return static_cast<std::size_t>(end - p); }
  void Need(std::size_t n) const {
    if (Left() < n) Truncated();
  }

  // A list length of the given type, moved over.
  long long ListLength(PlyType count_type) {
    if (!PlyIsInteger(count_type)) Fail("a list length of a non-integer type");
    Need(PlySize(count_type));
    const long long n = PlyLoadInteger(p, count_type, swap);
    p += PlySize(count_type);
    return n;
  }

  // Steps over one property of one record.
  void Skip(const PlyProperty& property) {
    if (!property.is_list) {
      Need(PlySize(property.type));
      p += PlySize(property.type);
      return;
    }
    const long long n = ListLength(property.count_type);
    if (n < 0) Fail("negative list length");
    if (static_cast<unsigned long long>(n) > Left() / PlySize(property.type)) Truncated();
    p += static_cast<std::size_t>(n) * PlySize(property.type);
  }
};

// Bytes of one record when all its properties are scalars, 0 otherwise.
inline std::size_t PlyFixedRecordSize(const PlyElement& element) {
  std::size_t size = 0;
  for (const PlyProperty& property : element.properties) {
    if (property.is_list) return 0;
    size += PlySize(property.type);
  }
  return size;
}

// The least number of bytes a record can take (lists empty).
inline std::size_t PlyLeastRecordSize(const PlyElement& element) {
  std::size_t size = 0;
  for (const PlyProperty& property : element.properties)
    size += PlySize(property.is_list ? property.count_type : property.type);
  return size;
}

inline void ReadBinaryPlyVertices(BinaryPlyCursor& at, const PlyElement& element, PlyTriangles& triangles) {
  triangles.vertices_read = true;
  const int axis[3] = {element.Find("x"), element.Find("y"), element.Find("z")};
  const std::size_t record = PlyFixedRecordSize(element);
  if (element.count > 0 && (axis[0] < 0 || axis[1] < 0 || axis[2] < 0)) at.Fail("the vertex element has no x, y and z");
  if (element.count > 0 && record == 0) at.Fail("a list property in the vertex element");
  const std::size_t count = static_cast<std::size_t>(element.count);
  std::vector<Vector3d>& points = triangles.builder.points;
  ReserveLarge(points, count);
  points.resize(count);
  if (count == 0) return;
  std::size_t offset[3];
  PlyType type[3];
  for (int i = 0; i < 3; ++i) {
    offset[i] = 0;
    for (int k = 0; k < axis[i]; ++k) offset[i] += PlySize(element.properties[k].type);
    type[i] = element.properties[axis[i]].type;
  }
  ReadBinaryPlyColumns(element, {axis[0], axis[1], axis[2]}, at.p, count, record, at.swap,
                       triangles.builder.attributes);
  const bool packed_floats = type[0] == PlyType::kFloat32 && type[1] == PlyType::kFloat32 &&
                             type[2] == PlyType::kFloat32 && offset[1] == offset[0] + 4 && offset[2] == offset[0] + 8 &&
                             !at.swap;
  const unsigned char* p = at.p;
  if (packed_floats) {
    for (std::size_t v = 0; v < count; ++v, p += record) {
      float xyz[3];
      std::memcpy(xyz, p + offset[0], sizeof xyz);
      points[v] = Vector3d(xyz[0], xyz[1], xyz[2]);
    }
  } else {
    for (std::size_t v = 0; v < count; ++v, p += record)
      for (int i = 0; i < 3; ++i) points[v][i] = PlyLoadDouble(p + offset[i], type[i], at.swap);
  }
  at.p = p;  // the element's size was checked against the bytes left before
}

// The index list of one face or strip record into indices; strip separators become kInvalidId.
inline void ReadBinaryPlyIndexList(BinaryPlyCursor& at, const PlyProperty& corners, bool strips, long long num_vertices,
                                   std::vector<unsigned>& indices) {
  const std::size_t index_size = PlySize(corners.type);
  const long long n = at.ListLength(corners.count_type);
  if (n < 0) throw std::length_error("cannot create std::vector larger than max_size()");
  if (static_cast<unsigned long long>(n) > at.Left() / index_size) at.Truncated();
  // An unsigned list stores the strip separator -1 as its all-ones value.
  const bool unsigned_type =
      corners.type == PlyType::kUInt8 || corners.type == PlyType::kUInt16 || corners.type == PlyType::kUInt32;
  const long long all_ones = index_size < 8 ? (1ll << (8 * index_size)) - 1 : -1;
  indices.resize(static_cast<std::size_t>(n));
  for (unsigned& index : indices) {
    const long long value = PlyLoadInteger(at.p, corners.type, at.swap);
    if (strips && (value == -1 || (unsigned_type && value == all_ones))) {
      index = kInvalidId;
    } else if (value < 0 || value >= num_vertices) {
      at.Fail("face index " + std::to_string(value) + " lies outside the " + std::to_string(num_vertices) +
              " vertices");
    } else {
      index = static_cast<unsigned>(value);
    }
    at.p += index_size;
  }
}

// A face element of index lists alone, the layout most writers use: triangles of 32-bit indices
// after a byte count go straight into the corner list; any other record takes the general path.
inline void ReadBinaryPlyIndexListsOnly(BinaryPlyCursor& at, const PlyElement& element, long long num_vertices,
                                        PlyTriangles& triangles) {
  const PlyProperty& corners = element.properties[0];
  const bool fast = corners.count_type == PlyType::kUInt8 && !at.swap &&
                    (corners.type == PlyType::kInt32 || corners.type == PlyType::kUInt32);
  const auto limit = static_cast<std::uint64_t>(num_vertices);
  std::vector<V>& out = triangles.builder.corners;
  // The order of first use is checked on the way while every kept corner passes through here.
  FirstUseOrder& order = triangles.builder.order;
  const FirstUseOrder before = order;
  bool checking = order.checked == out.size();
  std::vector<unsigned> indices;
  long long face = 0;
  while (face < element.count) {
    if (fast) {
      // A run of plain triangles, with the cursor and the order check held in locals.
      FirstUseOrder run = order;
      const unsigned char* p = at.p;
      for (; face < element.count && at.end - p >= 13 && p[0] == 3; ++face) {
        std::uint32_t t[3];
        std::memcpy(t, p + 1, sizeof t);
        // Negative int32 indices turn into huge unsigned ones and fail the bound as well.
        if (t[0] >= limit || t[1] >= limit || t[2] >= limit) break;
        p += 13;
        if (t[0] != t[1] && t[1] != t[2] && t[0] != t[2]) {
          out.insert(out.end(), t, t + 3);
          run.Check(t[0]);
          run.Check(t[1]);
          run.Check(t[2]);
        }
      }
      at.p = p;
      order = run;
      if (face == element.count) break;
    }
    checking = false;
    ReadBinaryPlyIndexList(at, corners, false, num_vertices, indices);
    triangles.Polygon(indices.data(), indices.size(), face);
    ++face;
  }
  // A polygon took the general path: the corners are checked after reading, from where the check stood.
  if (checking)
    order.checked = out.size();
  else
    order = before;
  triangles.any_polygon = triangles.any_polygon || element.count > 0;
}

// A face or tristrips element: the index list, and every other property as a per-face attribute or
// a per-corner list.
inline void ReadBinaryPlyFaces(BinaryPlyCursor& at, const PlyElement& element, bool strips, long long num_vertices,
                               PlyTriangles& triangles, const std::string& filepath) {
  if (element.count == 0) return;
  const int list = PlyPlan::IndexList(element);
  if (list < 0 || !element.properties[list].is_list)
    at.Fail(strips ? "the tristrips element has no vertex_indices list" : "the face element has no vertex_index list");
  const PlyProperty& corners = element.properties[list];
  if (!PlyIsInteger(corners.count_type) || !PlyIsInteger(corners.type))
    at.Fail("the vertex_index list is not of integer type");
  if (!strips) {
    const std::size_t least_triangle = PlyLeastRecordSize(element) + 3 * PlySize(corners.type);
    ReserveLarge(triangles.builder.corners,
                 3 * std::min(static_cast<std::size_t>(element.count), at.Left() / least_triangle));
  }
  if (!strips && element.properties.size() == 1 && triangles.vertices_read && triangles.waiting_records.empty() &&
      !triangles.builder.attributes.track_records) {
    ReadBinaryPlyIndexListsOnly(at, element, num_vertices, triangles);
    return;
  }
  FaceProperties properties(element, list, strips, triangles.builder.attributes);
  // Reads or steps over property k of a face record.
  const auto read_property = [&](std::size_t k, long long face) {
    const PlyProperty& property = element.properties[k];
    const auto [column, component] = properties.slots.slot[k];
    const int corner_list = properties.corner_lists.ListOf(static_cast<int>(k));
    if (column >= 0) {
      at.Need(PlySize(property.type));
      properties.plans[static_cast<std::size_t>(column)].column.Store(static_cast<std::size_t>(face), component,
                                                                      PlyLoadDouble(at.p, property.type, at.swap));
      at.p += PlySize(property.type);
    } else if (corner_list >= 0) {
      const unsigned char* list_start = at.p;
      at.Skip(property);  // checks the bounds
      const long long n = PlyLoadInteger(list_start, property.count_type, at.swap);
      list_start += PlySize(property.count_type);
      std::vector<double>& values = properties.corner_lists.lists[static_cast<std::size_t>(corner_list)].values;
      for (long long i = 0; i < n; ++i, list_start += PlySize(property.type))
        values.push_back(PlyLoadDouble(list_start, property.type, at.swap));
    } else {
      at.Skip(property);
    }
  };
  std::vector<unsigned> indices;
  for (long long face = 0; face < element.count; ++face) {
    properties.StartRecord();
    for (std::size_t k = 0; k < static_cast<std::size_t>(list); ++k) read_property(k, face);
    ReadBinaryPlyIndexList(at, corners, strips, num_vertices, indices);
    for (std::size_t k = static_cast<std::size_t>(list) + 1; k < element.properties.size(); ++k) read_property(k, face);
    properties.EndRecord(indices);
    strips ? triangles.Strips(indices.data(), indices.size()) : triangles.Polygon(indices.data(), indices.size(), face);
  }
  properties.Finish(triangles.builder.attributes, false, filepath, triangles.corner_lists);
}

inline void SkipBinaryPlyElement(BinaryPlyCursor& at, const PlyElement& element) {
  if (element.properties.empty()) return;
  if (const std::size_t record = PlyFixedRecordSize(element)) {
    at.p += static_cast<std::size_t>(element.count) * record;  // checked against the least size before
    return;
  }
  for (long long r = 0; r < element.count; ++r)
    for (const PlyProperty& property : element.properties) at.Skip(property);
}

inline Trimesh ReadBinaryPlyData(std::vector<unsigned char>& bytes, const PlyHeader& header,
                                 const std::string& filepath) {
  const bool swap = (header.format == PlyFormat::kBinaryBigEndian) != (std::endian::native == std::endian::big);
  const unsigned char* const begin = bytes.data();
  BinaryPlyCursor at{begin, begin + header.data_offset, begin + bytes.size(), swap, filepath};
  const PlyPlan plan(header, filepath);
  PlyTriangles triangles;
  for (int e = 0; e <= plan.last; ++e) {
    const PlyElement& element = header.elements[static_cast<std::size_t>(e)];
    if (element.count < 0) at.Fail("negative count of element " + element.name);
    const std::size_t least = PlyLeastRecordSize(element);
    if (least > 0 && static_cast<unsigned long long>(element.count) > at.Left() / least)
      at.Fail("the data is shorter than the header announces: element " + element.name + " count " +
              std::to_string(element.count) + " is larger than the " + std::to_string(at.Left()) +
              " bytes of data left can hold");
    if (e == plan.vertex)
      ReadBinaryPlyVertices(at, element, triangles);
    else if (e == plan.face || e == plan.strips)
      ReadBinaryPlyFaces(at, element, e == plan.strips, plan.num_vertices, triangles, filepath);
    else
      SkipBinaryPlyElement(at, element);
  }
  if (!triangles.vertices_read && triangles.any_polygon) at.Fail("faces name vertices the file does not hold");
  triangles.Finish(filepath);
  triangles.ResolveCornerLists(filepath);
  // The file's bytes go before the mesh is linked, unless attributes still read them in place.
  if (!triangles.builder.attributes.HasViews()) bytes = std::vector<unsigned char>();
  return triangles.builder.Build();
}

}  // namespace detail::io

}  // namespace OB
