#pragma once
// PLY headers: elements, properties and their types, and the elements a reader uses.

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

}  // namespace detail::io

}  // namespace OB
