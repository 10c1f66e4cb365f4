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

}  // namespace detail::io

}  // namespace OB
