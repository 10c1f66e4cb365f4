#pragma once
// The model part of a 3MF package (3D/3dmodel.model, the XML inside the zip; the zip itself is opened
// by the caller). Every build item becomes part of one mesh: its object's triangles, and those of the
// objects its components name, moved by the item's and the components' transforms. Coordinates are
// converted from the model's unit to millimetres, the unit the writer declares, so that a part keeps
// its printed size through a read and a write. Base materials (displaycolor) and colour groups (color) named by a triangle's
// pid/p1, or by its object's pid/pindex, become the face attribute "color" (uchar RGBA).

#include <charconv>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace OB {

namespace detail::io {

// One XML start tag: its name without a namespace prefix, its attributes, and whether it closes itself.
struct XmlTag {
  std::string_view name;
  std::vector<std::pair<std::string_view, std::string_view>> attributes;
  bool closing = false, empty = false;
  std::string_view Get(std::string_view key) const {
    for (const auto& [k, v] : attributes)
      if (k == key) return v;
    return {};
  }
};

// Calls visit(tag) for every element tag of text in order (comments, declarations and text skipped).
template <class Visit, class Fail>
inline void ScanXml(std::string_view text, Visit&& visit, Fail&& fail) {
  XmlTag tag;
  std::size_t at = 0;
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (true) {
    at = text.find('<', at);
    if (at == std::string_view::npos) return;
    if (text.compare(at, 4, "<!--") == 0) {
      at = text.find("-->", at);
      if (at == std::string_view::npos) fail("an XML comment is not closed");
      continue;
    }
    if (at + 1 < text.size() && (text[at + 1] == '?' || text[at + 1] == '!')) {
      at = text.find('>', at);
      if (at == std::string_view::npos) fail("an XML declaration is not closed");
      continue;
    }
    ++at;
    tag.attributes.clear();
    tag.closing = at < text.size() && text[at] == '/';
    if (tag.closing) ++at;
    std::size_t name_end = at;
    while (name_end < text.size() && !is_space(text[name_end]) && text[name_end] != '>' && text[name_end] != '/')
      ++name_end;
    tag.name = text.substr(at, name_end - at);
    if (const std::size_t colon = tag.name.find(':'); colon != std::string_view::npos)
      tag.name = tag.name.substr(colon + 1);
    at = name_end;
    while (true) {
      while (at < text.size() && is_space(text[at])) ++at;
      if (at >= text.size()) fail("an XML tag is not closed");
      if (text[at] == '>') {
        tag.empty = false;
        ++at;
        break;
      }
      if (text[at] == '/' && at + 1 < text.size() && text[at + 1] == '>') {
        tag.empty = true;
        at += 2;
        break;
      }
      const std::size_t equals = text.find('=', at);
      if (equals == std::string_view::npos || equals + 1 >= text.size()) fail("an XML attribute is malformed");
      std::string_view key = text.substr(at, equals - at);
      while (!key.empty() && is_space(key.back())) key.remove_suffix(1);
      if (const std::size_t colon = key.find(':'); colon != std::string_view::npos) key = key.substr(colon + 1);
      std::size_t quote = equals + 1;
      while (quote < text.size() && is_space(text[quote])) ++quote;
      if (quote >= text.size() || (text[quote] != '"' && text[quote] != '\'')) fail("an XML attribute is not quoted");
      const std::size_t close = text.find(text[quote], quote + 1);
      if (close == std::string_view::npos) fail("an XML attribute value is not closed");
      tag.attributes.emplace_back(key, text.substr(quote + 1, close - quote - 1));
      at = close + 1;
    }
    visit(tag);
  }
}

struct ThreeMfObject {
  std::vector<Vector3d> vertices;
  std::vector<std::array<std::uint32_t, 3>> triangles;
  std::vector<std::array<std::uint8_t, 4>> colours;  // per triangle
  std::vector<std::pair<std::uint32_t, Matrix4d>> components;
  bool coloured = false;
};

// The length of a model unit in millimetres; millimetres when the model names none.
template <class Fail>
double MillimetresPerUnit(std::string_view unit, const Fail& fail) {
  constexpr std::pair<std::string_view, double> kUnits[] = {{"micron", 0.001}, {"millimeter", 1}, {"centimeter", 10},
                                                            {"inch", 25.4},    {"foot", 304.8},   {"meter", 1000}};
  if (unit.empty()) return 1;
  for (const auto& [name, millimetres] : kUnits)
    if (unit == name) return millimetres;
  fail("unknown unit '" + std::string(unit.substr(0, 40)) + "' (micron, millimeter, centimeter, inch, foot or meter)");
  return 1;
}

}  // namespace detail::io

namespace detail::io {

// The parts of a model as its XML lists them, before the build places them.
struct ThreeMfModel {
  std::unordered_map<std::uint32_t, ThreeMfObject> objects;
  std::unordered_map<std::uint32_t, std::vector<std::array<std::uint8_t, 4>>> palettes;  // by resource id
  std::vector<std::pair<std::uint32_t, Matrix4d>> items;
  double millimetres_per_unit = 1;
  bool has_model = false;
};

// Reads the values of 3MF attributes; every malformed one fails with its name and text.
template <class Fail>
struct ThreeMfValues {
  const Fail& fail;

  double Number(std::string_view text, const char* name) const {
    double value = 0;
    const char* end = text.data() + text.size();
    const char* next = text.empty() ? nullptr : ParseDouble(text.data(), end, value);
    if (!next || next != end)
      fail(std::string("'") + name + "' is not a number: '" + std::string(text.substr(0, 40)) + "'");
    return value;
  }
  std::uint32_t Index(std::string_view text, const char* name) const {
    std::uint64_t value = 0;
    const auto [next, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || next != text.data() + text.size() || value >= kInvalidId)
      fail(std::string("'") + name + "' is not an index: '" + std::string(text.substr(0, 40)) + "'");
    return static_cast<std::uint32_t>(value);
  }
  // 3MF transforms are twelve numbers m00 m01 m02 m10 ... m32 applied to row vectors.
  Matrix4d Transform(std::string_view text) const {
    Matrix4d m = Matrix4d::Identity();
    if (text.empty()) return m;
    double values[12];
    std::size_t at = 0;
    for (double& value : values) {
      while (at < text.size() && text[at] == ' ') ++at;
      std::size_t end = at;
      while (end < text.size() && text[end] != ' ') ++end;
      value = Number(text.substr(at, end - at), "transform");
      at = end;
    }
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 3; ++c) m(c, r) = values[3 * r + c];
    return m;
  }
  std::array<std::uint8_t, 4> Colour(std::string_view text) const {
    std::array<std::uint8_t, 4> rgba{0, 0, 0, 255};
    if (text.size() != 7 && text.size() != 9) fail("a colour is not #RRGGBB or #RRGGBBAA: '" + std::string(text) + "'");
    for (std::size_t k = 0; k < (text.size() - 1) / 2; ++k) {
      unsigned value = 0;
      const auto [next, error] = std::from_chars(text.data() + 1 + 2 * k, text.data() + 3 + 2 * k, value, 16);
      if (error != std::errc() || next != text.data() + 3 + 2 * k)
        fail("a colour is not hexadecimal: '" + std::string(text) + "'");
      rgba[k] = static_cast<std::uint8_t>(value);
    }
    return rgba;
  }
};

template <class Fail>
ThreeMfModel ParseThreeMfModel(std::string_view xml, const Fail& fail) {
  const ThreeMfValues<Fail> read{fail};
  ThreeMfModel model;
  ThreeMfObject* object = nullptr;
  std::vector<std::array<std::uint8_t, 4>>* palette = nullptr;
  std::uint32_t object_pid = kInvalidId, object_pindex = 0;
  // The colour of a triangle: its own pid/p1, or its object's pid/pindex.
  const auto triangle_colour = [&](const XmlTag& tag) {
    const std::string_view pid = tag.Get("pid"), p1 = tag.Get("p1");
    const std::uint32_t group = pid.empty() ? object_pid : read.Index(pid, "pid");
    const std::uint32_t entry = p1.empty() ? (pid.empty() ? object_pindex : 0) : read.Index(p1, "p1");
    if (group == kInvalidId) return std::array<std::uint8_t, 4>{0, 0, 0, 0};
    const auto found = model.palettes.find(group);
    if (found == model.palettes.end() || entry >= found->second.size())
      fail("a triangle names material " + std::to_string(group) + " entry " + std::to_string(entry) +
           ", which the model does not define");
    object->coloured = true;
    return found->second[entry];
  };
  ScanXml(
      xml,
      [&](const XmlTag& tag) {
        const std::string_view name = tag.name;
        if (tag.closing) {
          if (name == "object") object = nullptr;
          if (name == "basematerials" || name == "colorgroup") palette = nullptr;
          return;
        }
        if (name == "vertex" && object) {
          object->vertices.emplace_back(read.Number(tag.Get("x"), "x"), read.Number(tag.Get("y"), "y"),
                                        read.Number(tag.Get("z"), "z"));
        } else if (name == "triangle" && object) {
          object->triangles.push_back(
              {read.Index(tag.Get("v1"), "v1"), read.Index(tag.Get("v2"), "v2"), read.Index(tag.Get("v3"), "v3")});
          object->colours.push_back(triangle_colour(tag));
        } else if (name == "object") {
          object = &model.objects[read.Index(tag.Get("id"), "id")];
          const std::string_view pid = tag.Get("pid");
          object_pid = pid.empty() ? kInvalidId : read.Index(pid, "pid");
          object_pindex = tag.Get("pindex").empty() ? 0 : read.Index(tag.Get("pindex"), "pindex");
          if (tag.empty) object = nullptr;
        } else if (name == "component" && object) {
          object->components.emplace_back(read.Index(tag.Get("objectid"), "objectid"),
                                          read.Transform(tag.Get("transform")));
        } else if (name == "basematerials" || name == "colorgroup") {
          palette = &model.palettes[read.Index(tag.Get("id"), "id")];
        } else if (name == "base" && palette) {
          palette->push_back(read.Colour(tag.Get("displaycolor")));
        } else if (name == "color" && palette) {
          palette->push_back(read.Colour(tag.Get("color")));
        } else if (name == "item") {
          model.items.emplace_back(read.Index(tag.Get("objectid"), "objectid"), read.Transform(tag.Get("transform")));
        } else if (name == "model") {
          model.has_model = true;
          model.millimetres_per_unit = MillimetresPerUnit(tag.Get("unit"), fail);
        }
      },
      fail);
  if (!model.has_model) fail("the model part holds no <model> element");
  return model;
}

// The build of a model as one mesh: every item's object and the objects its components name, moved by
// their transforms and brought to millimetres; triangles naming one vertex twice are left out.
template <class Fail>
Trimesh ThreeMfBuild(const ThreeMfModel& model, const Fail& fail) {
  IndexedFaceBuilder builder;
  std::vector<std::array<std::uint8_t, 4>> face_colours;
  bool coloured = false;
  const auto place = [&](auto& self, std::uint32_t id, const Matrix4d& world, int depth) -> void {
    const auto found = model.objects.find(id);
    if (found == model.objects.end())
      fail("a build item or component names object " + std::to_string(id) + ", which does not exist");
    if (depth > 32) fail("components nest too deeply (a cycle?)");
    const ThreeMfObject& source = found->second;
    const std::size_t first = builder.points.size();
    for (const Vector3d& p : source.vertices) builder.points.push_back((world * p.homogeneous()).head<3>());
    for (std::size_t t = 0; t < source.triangles.size(); ++t) {
      const auto& triangle = source.triangles[t];
      for (const std::uint32_t v : triangle)
        if (v >= source.vertices.size())
          fail("a triangle of object " + std::to_string(id) + " names vertex " + std::to_string(v) + " of its " +
               std::to_string(source.vertices.size()));
      // A triangle naming one vertex twice has no area and no place in the mesh.
      if (triangle[0] == triangle[1] || triangle[1] == triangle[2] || triangle[0] == triangle[2]) continue;
      for (const std::uint32_t v : triangle) builder.corners.push_back(static_cast<V>(first + v));
      face_colours.push_back(source.colours[t]);
    }
    coloured = coloured || source.coloured;
    for (const auto& [child, local] : source.components) self(self, child, world * local, depth + 1);
  };
  const double scale = model.millimetres_per_unit;
  const Matrix4d to_millimetres = Eigen::Vector4d(scale, scale, scale, 1).asDiagonal();
  for (const auto& [id, world] : model.items)
    place(place, id, scale == 1 ? world : Matrix4d(to_millimetres * world), 0);
  if (builder.points.size() >= kInvalidId || builder.corners.size() >= kInvalidId)
    throw std::length_error("Too many triangles or vertices for 32-bit ids.");
  if (coloured) {
    AttributeColumn column{"color", MeshComponent::kFace, AttributeType::kUInt8, 4, {}};
    column.Resize(face_colours.size());
    if (!column.bytes.empty()) std::memcpy(column.bytes.data(), face_colours.data(), column.bytes.size());
    builder.attributes.triangle_record.resize(face_colours.size());
    for (std::size_t t = 0; t < face_colours.size(); ++t)
      builder.attributes.triangle_record[t] = static_cast<std::uint32_t>(t);
    builder.attributes.columns.push_back(std::move(column));
  }
  return builder.Build();
}

}  // namespace detail::io

inline Trimesh IO::Read3MFModel(std::string_view xml, const std::string& what) {
  const auto fail = [&what](const std::string& problem) -> void {
    throw std::runtime_error("Invalid 3MF file " + what + ": " + problem);
  };
  return detail::io::ThreeMfBuild(detail::io::ParseThreeMfModel(xml, fail), fail);
}

inline std::string IO::Write3MFModel(const Trimesh& mesh) {
  using namespace detail::io;
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model unit=\"millimeter\" xml:lang=\"en-US\" "
      "xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\">\n <resources>\n";
  // Every record is written into a small line buffer and appended once; the whole part is reserved up
  // front from the longest records, so that it is never copied while it grows.
  constexpr std::size_t kVertexRecord = 24 + 3 * kMaxNumberChars, kTriangleRecord = 64 + 4 * 10, kBaseRecord = 64;
  const std::size_t faces = mesh.NumFaces();
  xml.reserve(xml.size() + 256 + kVertexRecord * mesh.NumVertices() + (kTriangleRecord + kBaseRecord) * faces);
  char line[kVertexRecord + kTriangleRecord];
  char* out = line;
  const auto put = [&out](std::string_view text) { out = std::copy(text.begin(), text.end(), out); };
  const auto put_number = [&out](std::uint32_t value) { out = std::to_chars(out, out + 10, value).ptr; };
  const auto flush = [&] {
    xml.append(line, out);
    out = line;
  };
  // Face colours as base materials, one per distinct colour, numbered in the order faces first use them.
  std::vector<std::uint32_t> material_of;
  if (const auto layout = mesh.AttributeLayoutOf(MeshComponent::kFace, "color");
      layout && (layout->width == 3 || layout->width == 4)) {
    material_of.resize(faces);
    // Open addressing on the RGBA word: the first entry of a probe run that holds it, or an empty one.
    std::size_t slots = 16;
    while (slots < 2 * faces) slots *= 2;
    std::vector<std::uint32_t> key(slots), entry(slots, kInvalidId);
    std::uint32_t colours = 0;
    xml += "  <basematerials id=\"1\">\n";
    VisitAttribute(mesh, MeshComponent::kFace, "color", [&](auto values) {
      const double scale = layout->type == AttributeType::kUInt8 ? 1.0 : 255.0;
      for (F f = 0; f < faces; ++f) {
        std::uint32_t rgba = 255;
        for (int k = 0; k < layout->width; ++k) {
          const double c = std::clamp(scale * static_cast<double>(values[f * layout->width + k]), 0.0, 255.0);
          const std::uint32_t byte = static_cast<std::uint32_t>(c + 0.5);
          rgba = k < 3 ? (rgba & ~(0xFFu << (24 - 8 * k))) | byte << (24 - 8 * k) : (rgba & ~0xFFu) | byte;
        }
        std::size_t slot = (rgba * std::uint64_t{0x9E3779B97F4A7C15}) >> 32 & (slots - 1);
        while (entry[slot] != kInvalidId && key[slot] != rgba) slot = (slot + 1) & (slots - 1);
        if (entry[slot] == kInvalidId) {
          key[slot] = rgba;
          entry[slot] = colours++;
          constexpr char kHex[] = "0123456789ABCDEF";
          put("   <base name=\"color ");
          put_number(entry[slot]);
          put("\" displaycolor=\"#");
          for (int shift = 28; shift >= 0; shift -= 4) *out++ = kHex[rgba >> shift & 0xF];
          put("\"/>\n");
          flush();
        }
        material_of[f] = entry[slot];
      }
    });
    xml += "  </basematerials>\n";
  }
  xml += "  <object id=\"2\" type=\"model\">\n   <mesh>\n    <vertices>\n";
  for (const Vector3d& p : mesh.Positions()) {
    put("     <vertex");
    for (int k = 0; k < 3; ++k) {
      put(k == 0 ? " x=\"" : k == 1 ? "\" y=\"" : "\" z=\"");
      out = PrintExact(out, p[k]);
    }
    put("\"/>\n");
    flush();
  }
  xml += "    </vertices>\n    <triangles>\n";
  for (F f = 0; f < faces; ++f) {
    for (H k = 0; k < 3; ++k) {
      put(k == 0 ? "     <triangle v1=\"" : k == 1 ? "\" v2=\"" : "\" v3=\"");
      put_number(mesh.HStart(3 * f + k));
    }
    put("\"");
    if (!material_of.empty()) {
      put(" pid=\"1\" p1=\"");
      put_number(material_of[f]);
      put("\"");
    }
    put("/>\n");
    flush();
  }
  xml +=
      "    </triangles>\n   </mesh>\n  </object>\n </resources>\n <build>\n  <item objectid=\"2\"/>\n "
      "</build>\n</model>\n";
  return xml;
}

}  // namespace OB
