#pragma once
// OBJ attributes: texture coordinates (vt) and normals (vn) named per face corner (f v/vt/vn) become
// the corner attributes "uv" and "normal", colours after a vertex's coordinates (v x y z r g b) the
// vertex attribute "color". Read in one pass of their own, only for files that hold them, once the
// triangles of every face line are known; and written back the same way.

#include <string>
#include <unordered_map>
#include <vector>

namespace OB {

namespace detail::io {

// corners: the file vertex of every triangle corner, in triangle order; face_corner_ends: where the
// corners of each face line end in it.
template <class Fail>
inline void ReadObjAttributes(const char* begin, const char* end, std::size_t num_points, bool colours,
                              const std::vector<V>& corners, const std::vector<std::size_t>& face_corner_ends,
                              FileAttributes& attributes, Fail&& fail) {
  std::vector<double> uv, normal;
  AttributeColumn colour{"color", MeshComponent::kVertex, AttributeType::kFloat64, 3, {}};
  if (colours) colour.Resize(num_points);
  std::vector<V> corner_uv(corners.size(), kInvalidId), corner_normal(corners.size(), kInvalidId);
  std::vector<long long> polygon[3];
  std::size_t vertex = 0, face = 0, corner = 0;
  const auto skip_blanks = [end](const char*& p) {
    while (p != end && IsBlank(*p)) ++p;
  };
  // Up to n numbers of the line at p into out (missing ones stay zero); returns how many were there.
  const auto numbers = [&](const char*& p, double* out, int n) {
    int read = 0;
    for (; read < n; ++read) {
      skip_blanks(p);
      const char* next = (p != end && *p != '\n') ? ParseDouble(p, end, out[read]) : nullptr;
      if (!next) break;
      p = next;
    }
    return read;
  };
  bool any_colour = false;
  for (const char* p = begin; p < end; p = NextLine(p, end)) {
    skip_blanks(p);
    const char* token = p;
    while (p != end && !IsSpace(*p)) ++p;
    const std::string_view key(token, static_cast<std::size_t>(p - token));
    if (key == "v") {
      double values[6] = {0, 0, 0, 0, 0, 0};
      numbers(p, values, 3);
      // Three numbers after the position are a colour; a single one is the weight of rational curves.
      if (colours && vertex < num_points && numbers(p, values + 3, 3) == 3) {
        for (int k = 0; k < 3; ++k) colour.Store(vertex, k, values[3 + k]);
        any_colour = true;
      }
      ++vertex;
    } else if (key == "vt") {
      double values[2] = {0, 0};
      numbers(p, values, 2);
      uv.insert(uv.end(), values, values + 2);
    } else if (key == "vn") {
      double values[3] = {0, 0, 0};
      numbers(p, values, 3);
      normal.insert(normal.end(), values, values + 3);
    } else if (key == "f") {
      for (auto& list : polygon) list.clear();
      for (;;) {
        skip_blanks(p);
        if (p == end || *p == '\n') break;
        // v, v/vt, v//vn or v/vt/vn; relative (negative) indices count back from what is read so far.
        const std::size_t counts[3] = {vertex, uv.size() / 2, normal.size() / 3};
        for (int part = 0; part < 3; ++part) {
          long long value = 0;
          const char* next = (p != end && *p != '/' && !IsSpace(*p)) ? ParseInteger(p, end, value) : nullptr;
          long long index = -1;
          if (next) {
            index = value < 0 ? static_cast<long long>(counts[part]) + value : value - 1;
            if (part > 0 && (value == 0 || index < 0 || (value < 0 && index >= static_cast<long long>(counts[part]))))
              fail(p, std::string(part == 1 ? "texture" : "normal") + " index " + std::to_string(value) +
                          " lies outside the " + std::to_string(counts[part]) + " read so far");
            p = next;
          }
          polygon[part].push_back(index);
          if (p == end || *p != '/') {
            for (int rest = part + 1; rest < 3; ++rest) polygon[rest].push_back(-1);
            break;
          }
          ++p;
        }
        while (p != end && !IsSpace(*p)) ++p;
      }
      const std::size_t corner_end = face < face_corner_ends.size() ? face_corner_ends[face] : corner;
      for (; corner < corner_end; ++corner) {
        std::size_t k = 0;
        while (k < polygon[0].size() && polygon[0][k] != static_cast<long long>(corners[corner])) ++k;
        if (k == polygon[0].size()) continue;
        if (polygon[1][k] >= 0) corner_uv[corner] = static_cast<V>(polygon[1][k]);
        if (polygon[2][k] >= 0) corner_normal[corner] = static_cast<V>(polygon[2][k]);
      }
      ++face;
    }
    if (p == end) break;
  }
  if (any_colour) attributes.columns.push_back(std::move(colour));
  // Indices past the end of their list (those ahead of their lines, read in full now) are checked here.
  const auto add = [&](const char* name, const std::vector<V>& which, const std::vector<double>& values, int width) {
    bool any = false;
    for (const V i : which) {
      if (i == kInvalidId) continue;
      if ((static_cast<std::size_t>(i) + 1) * static_cast<std::size_t>(width) > values.size())
        fail(end, std::string(name) + " index " + std::to_string(i + 1) + " lies outside the " +
                      std::to_string(values.size() / static_cast<std::size_t>(width)) + " the file holds");
      any = true;
    }
    if (!any) return;
    AttributeColumn column{name, MeshComponent::kHalfedge, AttributeType::kFloat64, width, {}};
    column.Resize(which.size());
    for (std::size_t c = 0; c < which.size(); ++c)
      if (which[c] != kInvalidId)
        for (int k = 0; k < width; ++k)
          column.Store(c, k,
                       values[static_cast<std::size_t>(which[c]) * static_cast<std::size_t>(width) +
                              static_cast<std::size_t>(k)]);
    attributes.columns.push_back(std::move(column));
  };
  add("uv", corner_uv, uv, 2);
  add("normal", corner_normal, normal, 3);
}

// The values of a corner or vertex attribute of the given width as doubles, entry after entry, or
// empty when the mesh has no such attribute of that width.
inline std::vector<double> AttributeAsDoubles(const Trimesh& mesh, MeshComponent component, const std::string& name,
                                              int width) {
  std::vector<double> values;
  const auto layout = mesh.AttributeLayoutOf(component, name);
  if (!layout || layout->width != width) return values;
  VisitAttribute(mesh, component, name, [&](auto typed) { values.assign(typed.begin(), typed.end()); });
  return values;
}

// The vt or vn lines of one attribute and the 1-based index each corner names (0: none). A corner
// attribute is written once per distinct value; a vertex attribute once per vertex.
inline std::vector<std::uint32_t> AppendObjValues(OutputFile& file, const Trimesh& mesh, const char* name, int width,
                                                  std::string_view prefix) {
  std::vector<std::uint32_t> index_of(mesh.NumHalfedges(), 0);
  const auto write_line = [&](const double* values) {
    char* out = file.Room(prefix.size() + 4 * (kMaxNumberChars + 1) + 1);
    out = std::copy(prefix.begin(), prefix.end(), out);
    for (int k = 0; k < width; ++k) {
      *out++ = ' ';
      out = PrintExact(out, values[k]);
    }
    *out++ = '\n';
    file.Advance(out);
  };
  const std::size_t w = static_cast<std::size_t>(width);
  std::vector<double> values = AttributeAsDoubles(mesh, MeshComponent::kHalfedge, name, width);
  if (!values.empty()) {
    std::unordered_map<std::string, std::uint32_t> seen;
    for (H h = 0; h < mesh.NumHalfedges(); ++h) {
      const double* value = values.data() + h * w;
      const auto [it, added] = seen.emplace(std::string(reinterpret_cast<const char*>(value), w * sizeof(double)),
                                            static_cast<std::uint32_t>(seen.size() + 1));
      if (added) write_line(value);
      index_of[h] = it->second;
    }
    return index_of;
  }
  values = AttributeAsDoubles(mesh, MeshComponent::kVertex, name, width);
  if (values.empty()) return {};
  for (V v = 0; v < mesh.NumVertices(); ++v) write_line(values.data() + v * w);
  for (H h = 0; h < mesh.NumHalfedges(); ++h) index_of[h] = mesh.HStart(h) + 1;
  return index_of;
}

// OBJ with vertex colours (v x y z r g b; byte colours as fractions of 255), texture coordinates and
// normals; false, writing nothing, when the mesh has none of them.
inline bool WriteObjAttributes(OutputFile& file, const Trimesh& mesh, int precision) {
  std::vector<double> colour = AttributeAsDoubles(mesh, MeshComponent::kVertex, "color", 3);
  if (!colour.empty() && mesh.AttributeLayoutOf(MeshComponent::kVertex, "color")->type == AttributeType::kUInt8)
    for (double& c : colour) c /= 255;
  const auto has = [&mesh](const char* name, int width) {
    for (const MeshComponent component : {MeshComponent::kHalfedge, MeshComponent::kVertex}) {
      const auto layout = mesh.AttributeLayoutOf(component, name);
      if (layout && layout->width == width) return true;
    }
    return false;
  };
  if (colour.empty() && !has("uv", 2) && !has("normal", 3)) return false;
  const auto positions = mesh.Positions();
  for (std::size_t v = 0; v < positions.size(); ++v) {
    char* out = file.Room(2 + kMaxRowChars + 3 * (kMaxNumberChars + 1) + 1);
    *out++ = 'v';
    *out++ = ' ';
    out = PrintRow(out, positions[v], precision);
    for (std::size_t k = 0; k < 3 && !colour.empty(); ++k) {
      *out++ = ' ';
      out = PrintExact(out, colour[3 * v + k]);
    }
    *out++ = '\n';
    file.Advance(out);
  }
  const std::vector<std::uint32_t> uv = AppendObjValues(file, mesh, "uv", 2, "vt");
  const std::vector<std::uint32_t> normal = AppendObjValues(file, mesh, "normal", 3, "vn");
  for (F f = 0; f < mesh.NumFaces(); ++f) {
    char* out = file.Room(100);
    *out++ = 'f';
    for (H h = 3 * f; h < 3 * f + 3; ++h) {
      *out++ = ' ';
      out = PrintUnsigned(out, std::uint64_t{mesh.HStart(h)} + 1);
      if (!uv.empty() || !normal.empty()) *out++ = '/';
      if (!uv.empty()) out = PrintUnsigned(out, uv[h]);
      if (!normal.empty()) {
        *out++ = '/';
        out = PrintUnsigned(out, normal[h]);
      }
    }
    *out++ = '\n';
    file.Advance(out);
  }
  return true;
}

}  // namespace detail::io

}  // namespace OB
