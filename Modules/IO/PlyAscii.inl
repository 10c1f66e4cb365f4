#pragma once
// Triangles as PLY face and strip records give them, and the ASCII body: one record per line, what
// follows the declared values on a line is ignored.

#include <optional>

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

// A position in the ASCII body with the token reads every element makes; failures name the line.
struct AsciiPlyCursor {
  const char* begin;
  const char* p;
  const char* end;
  bool bare_cr_lines;  // lines may end in a lone carriage return
  const std::string& filepath;

  [[noreturn]] void Fail(const char* at, const std::string& problem) const {
    ThrowMalformed("PLY", filepath, LineOf(begin, at) + ": " + problem);
  }
  void SkipSpace() {
    while (p != end && IsSpace(*p)) ++p;
  }
  void NextRecord() { p = bare_cr_lines ? NextLineAnyEnd(p, end) : NextLine(p, end); }
  void SkipToken() {
    SkipSpace();
    if (p == end) Fail(p, "the data ends before the header's counts are complete");
    while (p != end && !IsSpace(*p)) ++p;
  }
  long long ReadInteger(const char* what) {
    SkipSpace();
    long long value = 0;
    const char* next = ParseInteger(p, end, value);
    if (!next) Fail(p, std::string("expected ") + what);
    p = next;
    return value;
  }
  double ReadDouble(const char* what) {
    SkipSpace();
    double value = 0;
    const char* next = ParseDouble(p, end, value);
    if (!next) Fail(p, what);
    p = next;
    return value;
  }
  long long ListLength() {
    const long long n = ReadInteger("a list length");
    if (n < 0 || n > end - p) Fail(p, "invalid list length");
    return n;
  }
  void SkipList() {
    for (long long k = ListLength(); k > 0; --k) SkipToken();
  }
  void Skip(const PlyProperty& property) { property.is_list ? SkipList() : SkipToken(); }
};

inline void ReadAsciiPlyVertices(AsciiPlyCursor& at, const PlyElement& element, PlyTriangles& triangles) {
  triangles.vertices_read = true;
  const int axis[3] = {element.Find("x"), element.Find("y"), element.Find("z")};
  if (element.count > 0 && (axis[0] < 0 || axis[1] < 0 || axis[2] < 0 || element.properties[axis[0]].is_list ||
                            element.properties[axis[1]].is_list || element.properties[axis[2]].is_list))
    at.Fail(at.p, "the vertex element has no scalar x, y and z");
  std::vector<PlyColumnPlan> plans = PlanPlyColumns(element, MeshComponent::kVertex, {axis[0], axis[1], axis[2]});
  const PlySlots slots(element, plans);
  const int last_axis = std::max({axis[0], axis[1], axis[2]});
  int last = last_axis;  // the last property a record's reading must reach
  for (const PlyColumnPlan& column_plan : plans)
    for (const int k : column_plan.properties) last = std::max(last, k);
  for (PlyColumnPlan& column_plan : plans) column_plan.column.Resize(static_cast<std::size_t>(element.count));
  std::vector<Vector3d>& points = triangles.builder.points;
  ReserveLarge(points, static_cast<std::size_t>(element.count));
  points.resize(static_cast<std::size_t>(element.count));
  for (std::size_t v = 0; v < points.size(); ++v) {
    for (int k = 0; k <= last; ++k) {
      const int which = k == axis[0] ? 0 : k == axis[1] ? 1 : k == axis[2] ? 2 : -1;
      const auto [column, component] = slots.slot[static_cast<std::size_t>(k)];
      if (k > last_axis && AtLineEnd(at.p, at.end)) break;  // a short record leaves its last values at zero
      if (which >= 0)
        points[v][which] = at.ReadDouble("a vertex coordinate is not a number");
      else if (column >= 0)
        ReadAsciiValue(at.p, at.end, plans[static_cast<std::size_t>(column)].column, v, component);
      else
        at.Skip(element.properties[k]);
    }
    at.NextRecord();
  }
  for (PlyColumnPlan& column_plan : plans)
    triangles.builder.attributes.columns.push_back(std::move(column_plan.column));
}

// A face or tristrips element: the index list, and the other properties as per-face attributes or
// per-corner lists. Values past the declared ones on a line are ignored, which costs the per-face
// attributes (they can no longer be told apart from the surplus).
inline void ReadAsciiPlyFaces(AsciiPlyCursor& at, const PlyElement& element, bool strips, long long num_vertices,
                              PlyTriangles& triangles) {
  const int list = PlyPlan::IndexList(element);
  if (element.count > 0 && (list < 0 || !element.properties[list].is_list))
    at.Fail(at.p,
            strips ? "the tristrips element has no vertex_indices list" : "the face element has no vertex_index list");
  if (!strips)
    ReserveLarge(triangles.builder.corners,
                 3 * static_cast<std::size_t>(std::min<long long>(element.count, (at.end - at.p) / 8)));
  FaceProperties properties(element, list, strips, triangles.builder.attributes);
  const auto read_property = [&](int k, long long face) {
    const auto [column, component] = properties.slots.slot[static_cast<std::size_t>(k)];
    const int corner_list = properties.corner_lists.ListOf(k);
    if (column >= 0) {
      ReadAsciiValue(at.p, at.end, properties.plans[static_cast<std::size_t>(column)].column,
                     static_cast<std::size_t>(face), component);
    } else if (corner_list >= 0) {
      std::vector<double>& values = properties.corner_lists.lists[static_cast<std::size_t>(corner_list)].values;
      for (long long i = at.ListLength(); i > 0; --i)
        values.push_back(at.ReadDouble("a face list value is not a number"));
    } else {
      at.Skip(element.properties[k]);
    }
  };
  const auto read_integer = [&at](const char* what) { return at.ReadInteger(what); };
  const auto fail = [&at](const char* where, const std::string& problem) { at.Fail(where, problem); };
  const int last_needed = properties.LastNeeded(list);
  bool trailing = false;
  std::vector<unsigned> indices;
  for (long long face = 0; face < element.count; ++face) {
    properties.StartRecord();
    for (int k = 0; k < list; ++k) read_property(k, face);
    ReadFaceIndices(read_integer, fail, at.p, at.end, num_vertices, strips, indices);
    for (int k = list + 1; k <= last_needed && !AtLineEnd(at.p, at.end); ++k) read_property(k, face);
    if (last_needed > list) {
      // A line holding more than its declared values: the values after the lists cannot be placed.
      const char* q = at.p;
      while (q != at.end && IsBlank(*q)) ++q;
      trailing = trailing || (q != at.end && *q != '\n' && *q != '\r');
    }
    at.NextRecord();
    properties.EndRecord(indices);
    strips ? triangles.Strips(indices.data(), indices.size()) : triangles.Polygon(indices.data(), indices.size(), face);
  }
  properties.Finish(triangles.builder.attributes, trailing, at.filepath, triangles.corner_lists);
}

inline Trimesh ReadAsciiPlyData(std::vector<unsigned char>& bytes, const PlyHeader& header,
                                const std::string& filepath) {
  const char* const begin = reinterpret_cast<const char*>(bytes.data());
  AsciiPlyCursor at{begin, begin + header.data_offset, begin + bytes.size(), header.bare_cr_lines, filepath};
  const PlyPlan plan(header, filepath);
  PlyTriangles triangles;
  for (int e = 0; e <= plan.last; ++e) {
    const PlyElement& element = header.elements[static_cast<std::size_t>(e)];
    const long long remaining = at.end - at.p;
    if (element.count < 0) at.Fail(at.p, "negative count of element " + element.name);
    // Every record is a line of at least one character and a line end.
    if (element.count > (remaining + 1) / 2)
      at.Fail(at.p, "element " + element.name + " count " + std::to_string(element.count) + " is larger than the " +
                        std::to_string(remaining) + " bytes of data left can hold");
    if (e == plan.vertex) {
      ReadAsciiPlyVertices(at, element, triangles);
    } else if (e == plan.face || e == plan.strips) {
      ReadAsciiPlyFaces(at, element, e == plan.strips, plan.num_vertices, triangles);
    } else {
      for (long long record = 0; record < element.count; ++record) {
        at.SkipSpace();
        at.NextRecord();
      }
    }
  }
  if (!triangles.vertices_read && triangles.any_polygon) at.Fail(at.p, "faces name vertices the file does not hold");
  triangles.Finish(filepath);
  triangles.ResolveCornerLists(filepath);
  bytes = std::vector<unsigned char>();  // the file's bytes go before the mesh is linked
  return triangles.builder.Build();
}

}  // namespace detail::io

}  // namespace OB
