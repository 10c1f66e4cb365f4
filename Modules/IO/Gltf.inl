#pragma once
// glTF 2.0, binary (.glb) and text (.gltf). Buffers are read from the binary chunk, from base64 data
// URIs, or from files beside the document (never from outside its folder). The reader flattens the
// default scene into one mesh: every triangle primitive of every node, positions moved by the node's
// world transform (normals by its inverse transpose; a mirroring transform reverses the winding).
// glTF stores one value per vertex and splits vertices where values differ; the reader welds
// bit-identical positions back into one vertex, and an attribute (NORMAL -> "normal", COLOR_0 ->
// "color", TEXCOORD_0 -> "uv") whose values differ around a welded vertex becomes a corner attribute,
// otherwise a vertex attribute. The writer splits vertices where corner values differ, so that the two
// round-trip. Every accessor and buffer view is checked against its buffer (bounds, alignment, index
// range) before it is read; sparse accessors, Draco and other required extensions are refused.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace OB {

namespace detail::io {

struct GltfReader {
  const std::string& path;
  std::function<std::vector<unsigned char>(const std::string&)> read_file;
  JsonValue root;
  std::vector<std::vector<unsigned char>> owned;  // decoded data URIs and buffer files
  std::vector<std::span<const unsigned char>> buffers;

  [[noreturn]] void Fail(const std::string& problem) const {
    throw std::runtime_error("Invalid glTF file " + path + ": " + problem);
  }
  const JsonValue& Array(const char* name) const {
    static const JsonValue none;  // an absent array reads as an empty one
    const JsonValue* found = root.Find(name);
    if (found && !found->IsArray()) Fail(std::string("'") + name + "' is not an array");
    return found ? *found : none;
  }
  const JsonValue& Item(const char* array, const JsonValue* index) const {
    if (!index || !index->IsNumber()) Fail(std::string("a missing or non-numeric ") + array + " index");
    const double i = index->number;
    const JsonValue* item = i >= 0 && i == std::floor(i) ? Array(array).At(static_cast<std::size_t>(i)) : nullptr;
    if (!item || !item->IsObject()) Fail(std::string(array) + " index " + std::to_string(i) + " names nothing");
    return *item;
  }
  // A non-negative integer member, or fallback when it is absent.
  std::size_t Count(const JsonValue& object, const char* name, std::size_t fallback) const {
    const JsonValue* value = object.Find(name);
    if (!value) return fallback;
    if (!value->IsNumber() || value->number < 0 || value->number != std::floor(value->number) || value->number > 1e15)
      Fail(std::string("'") + name + "' is not a non-negative integer");
    return static_cast<std::size_t>(value->number);
  }

  // The path of a buffer file named by a relative URI: percent escapes decoded, and kept inside the
  // document's folder, so that a file from elsewhere cannot make the reader open any file it likes.
  std::string BesideDocument(const std::string& uri, std::size_t b) const {
    const auto refuse = [&](const char* why) {
      Fail("buffer " + std::to_string(b) + " names the file '" + uri.substr(0, 60) + "', which " + why);
    };
    std::string name;
    for (std::size_t i = 0; i < uri.size(); ++i) {
      if (uri[i] != '%') {
        name += uri[i];
        continue;
      }
      unsigned value = 0;
      const auto [next, error] = i + 2 < uri.size() ? std::from_chars(uri.data() + i + 1, uri.data() + i + 3, value, 16)
                                                    : std::from_chars_result{};
      if (error != std::errc() || next != uri.data() + i + 3) refuse("has a malformed percent escape");
      name += static_cast<char>(value);
      i += 2;
    }
    if (name.empty() || name.find('\0') != std::string::npos) refuse("is empty or holds a null byte");
    if (name.find(':') != std::string::npos || name.front() == '/' || name.front() == '\\')
      refuse("is not a relative path (only files beside the document are read)");
    for (std::size_t start = 0; start <= name.size();) {
      const std::size_t end = std::min(name.find_first_of("/\\", start), name.size());
      if (name.compare(start, end - start, "..") == 0) refuse("lies outside the document's folder");
      start = end + 1;
    }
    const std::size_t slash = path.find_last_of("/\\");
    return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + name;
  }

  void LoadBuffers(std::span<const unsigned char> binary_chunk, bool glb) {
    const JsonValue& list = Array("buffers");
    for (std::size_t b = 0; b < list.items.size(); ++b) {
      const JsonValue& buffer = list.items[b];
      if (!buffer.IsObject()) Fail("a buffer is not an object");
      const std::size_t length = Count(buffer, "byteLength", 0);
      std::span<const unsigned char> data;
      const JsonValue* uri = buffer.Find("uri");
      if (!uri) {
        if (!glb || b != 0) Fail("buffer " + std::to_string(b) + " has no data");
        data = binary_chunk;
      } else {
        if (!uri->IsString()) Fail("a buffer uri is not a string");
        const std::string& text = uri->text;
        if (text.rfind("data:", 0) == 0) {
          const std::size_t comma = text.find(',');
          if (comma == std::string::npos || text.substr(0, comma).find(";base64") == std::string::npos)
            Fail("buffer " + std::to_string(b) + " is a data URI that is not base64");
          owned.push_back(DecodeBase64(std::string_view(text).substr(comma + 1), "glTF file " + path));
        } else {
          const std::string file = BesideDocument(text, b);
          if (!std::ifstream(file, std::ios::binary))
            Fail("buffer " + std::to_string(b) + " names the file '" + file + "', which cannot be opened");
          owned.push_back(read_file(file));
        }
        data = owned.back();
      }
      if (data.size() < length)
        Fail("buffer " + std::to_string(b) + " declares " + std::to_string(length) + " bytes and holds " +
             std::to_string(data.size()));
      buffers.push_back(data.first(length));
    }
  }

  // Where the elements of an accessor lie, checked against the buffer and against the types the
  // caller accepts; base is null for an accessor without a buffer view (all zeros, as glTF defines it).
  struct Accessor {
    const unsigned char* base = nullptr;
    std::size_t stride = 0, size = 0;  // bytes from element to element, and of one component
    int components = 0;
    int component_type = 0;
    bool normalized = false;
    std::size_t count = 0;
  };
  Accessor Locate(const JsonValue* index, std::initializer_list<int> accepted_components,
                  std::initializer_list<int> accepted_types, const char* what) const {
    const JsonValue& accessor = Item("accessors", index);
    if (accessor.Find("sparse")) Fail(std::string("the ") + what + " accessor is sparse, which is not supported");
    Accessor values;
    values.count = Count(accessor, "count", 0);
    values.component_type = static_cast<int>(Count(accessor, "componentType", 0));
    const JsonValue* normalized = accessor.Find("normalized");
    values.normalized = normalized && normalized->kind == JsonValue::Kind::kBool && normalized->boolean;
    const JsonValue* type = accessor.Find("type");
    const std::string type_name = type && type->IsString() ? type->text : "";
    values.components = type_name == "SCALAR" ? 1
                        : type_name == "VEC2" ? 2
                        : type_name == "VEC3" ? 3
                        : type_name == "VEC4" ? 4
                                              : 0;
    if (std::find(accepted_components.begin(), accepted_components.end(), values.components) ==
        accepted_components.end())
      Fail(std::string("the ") + what + " accessor has type '" + type_name + "'");
    if (std::find(accepted_types.begin(), accepted_types.end(), values.component_type) == accepted_types.end())
      Fail(std::string("the ") + what + " accessor has component type " + std::to_string(values.component_type));
    const std::size_t size = values.component_type == 5126 || values.component_type == 5125   ? 4
                             : values.component_type == 5122 || values.component_type == 5123 ? 2
                                                                                              : 1;
    values.size = size;
    const std::size_t element = size * static_cast<std::size_t>(values.components);
    if (values.count > (std::size_t{1} << 31)) Fail(std::string("the ") + what + " accessor's count is too large");
    if (!accessor.Find("bufferView")) return values;
    const JsonValue& view = Item("bufferViews", accessor.Find("bufferView"));
    const std::size_t buffer_index = Count(view, "buffer", kInvalidId);
    if (buffer_index >= buffers.size()) Fail(std::string("the ") + what + " buffer view names no buffer");
    const std::span<const unsigned char> buffer = buffers[buffer_index];
    const std::size_t view_offset = Count(view, "byteOffset", 0), view_length = Count(view, "byteLength", 0);
    if (view_offset > buffer.size() || view_length > buffer.size() - view_offset)
      Fail(std::string("the ") + what + " buffer view reaches past its buffer");
    const std::size_t offset = Count(accessor, "byteOffset", 0);
    const std::size_t stride = Count(view, "byteStride", element);
    if (stride < element || stride % size != 0 || stride > 252 + element)
      Fail(std::string("the ") + what + " buffer view's byteStride " + std::to_string(stride) + " does not fit");
    if ((view_offset + offset) % size != 0)
      Fail(std::string("the ") + what + " accessor is not aligned to its component size");
    if (values.count > 0 && (offset > view_length || (values.count - 1) > (view_length - offset) / stride ||
                             offset + (values.count - 1) * stride + element > view_length))
      Fail(std::string("the ") + what + " accessor reaches past its buffer view");
    values.base = buffer.data() + view_offset + offset;
    values.stride = stride;
    return values;
  }

  // The values of an accessor as doubles, components per element (normalized integers mapped to
  // [0, 1] or [-1, 1]); type and component type are checked against what the caller accepts.
  struct Values {
    std::vector<double> data;
    int components = 0;
    int component_type = 0;
    bool normalized = false;
    std::size_t count = 0;
  };
  Values Read(const JsonValue* index, std::initializer_list<int> accepted_components,
              std::initializer_list<int> accepted_types, const char* what) const {
    const Accessor located = Locate(index, accepted_components, accepted_types, what);
    Values values{{}, located.components, located.component_type, located.normalized, located.count};
    values.data.assign(values.count * static_cast<std::size_t>(values.components), 0.0);
    Convert(located, values.data.data(), static_cast<std::size_t>(values.components));
    return values;
  }

  // Writes the elements of a located accessor as doubles, element i from out + i * out_stride on;
  // an accessor without a buffer view holds zeros and leaves out as it is.
  void Convert(const Accessor& located, double* out, std::size_t out_stride) const {
    if (!located.base) return;
    const unsigned char* base = located.base;
    const std::size_t stride = located.stride, size = located.size;
    // One loop per component type, so that no element pays for choosing its conversion.
    const auto copy = [&](auto load) {
      const std::size_t components = static_cast<std::size_t>(located.components);
      for (std::size_t i = 0; i < located.count; ++i, out += out_stride)
        for (std::size_t k = 0; k < components; ++k) out[k] = load(base + i * stride + k * size);
    };
    const bool scaled = located.normalized;
    switch (located.component_type) {
      case 5120:
        scaled ? copy([](const unsigned char* p) { return std::max(LoadLittleEndian<std::int8_t>(p) / 127.0, -1.0); })
               : copy([](const unsigned char* p) { return static_cast<double>(LoadLittleEndian<std::int8_t>(p)); });
        break;
      case 5121:
        scaled ? copy([](const unsigned char* p) { return LoadLittleEndian<std::uint8_t>(p) / 255.0; })
               : copy([](const unsigned char* p) { return static_cast<double>(LoadLittleEndian<std::uint8_t>(p)); });
        break;
      case 5122:
        scaled
            ? copy([](const unsigned char* p) { return std::max(LoadLittleEndian<std::int16_t>(p) / 32767.0, -1.0); })
            : copy([](const unsigned char* p) { return static_cast<double>(LoadLittleEndian<std::int16_t>(p)); });
        break;
      case 5123:
        scaled ? copy([](const unsigned char* p) { return LoadLittleEndian<std::uint16_t>(p) / 65535.0; })
               : copy([](const unsigned char* p) { return static_cast<double>(LoadLittleEndian<std::uint16_t>(p)); });
        break;
      case 5125:
        copy([](const unsigned char* p) { return static_cast<double>(LoadLittleEndian<std::uint32_t>(p)); });
        break;
      case 5126: copy([](const unsigned char* p) { return static_cast<double>(LoadLittleEndian<float>(p)); }); break;
    }
  }

  // Reads the document from the bytes of a .glb (a JSON chunk and a binary chunk) or a .gltf (JSON
  // text), checks its version and required extensions, and finds its buffers. The reader keeps
  // pointing into bytes.
  void Open(const std::vector<unsigned char>& bytes) {
    std::span<const unsigned char> binary_chunk;
    const bool glb = bytes.size() >= 4 && std::memcmp(bytes.data(), "glTF", 4) == 0;
    if (glb) {
      if (bytes.size() < 20) Fail("the binary header is cut short");
      if (LoadLittleEndian<std::uint32_t>(bytes.data() + 4) != 2) Fail("only glTF 2.0 is read");
      const std::size_t length = LoadLittleEndian<std::uint32_t>(bytes.data() + 8);
      if (length > bytes.size()) Fail("the header announces more bytes than the file holds");
      std::size_t at = 12;
      std::string_view json;
      for (int chunk = 0; at + 8 <= length; ++chunk) {
        const std::size_t size = LoadLittleEndian<std::uint32_t>(bytes.data() + at);
        const std::uint32_t type = LoadLittleEndian<std::uint32_t>(bytes.data() + at + 4);
        if (size > length - at - 8) Fail("a chunk reaches past the end of the file");
        const unsigned char* data = bytes.data() + at + 8;
        if (chunk == 0 && type != 0x4E4F534A) Fail("the first chunk is not JSON");
        if (chunk == 0) json = std::string_view(reinterpret_cast<const char*>(data), size);
        if (chunk == 1 && type == 0x004E4942) binary_chunk = std::span<const unsigned char>(data, size);
        at += 8 + size;
      }
      if (json.empty()) Fail("the JSON chunk is missing");
      while (!json.empty() && (json.back() == ' ' || json.back() == '\0')) json.remove_suffix(1);
      root = ParseJson(json, "glTF file " + path);
    } else {
      std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
      root = ParseJson(text, "glTF file " + path);
    }
    if (!root.IsObject()) Fail("the JSON is not an object");
    const JsonValue* asset = root.Find("asset");
    const JsonValue* version = asset ? asset->Find("version") : nullptr;
    if (!version || !version->IsString() || version->text.rfind("2", 0) != 0)
      Fail("only glTF 2.0 is read (asset.version)");
    for (const JsonValue& name : Array("extensionsRequired").items)
      Fail("it requires the extension " + (name.IsString() ? name.text : std::string("?")) +
           " (Draco and other compressed meshes are not read)");
    LoadBuffers(binary_chunk, glb);
  }

  // The nodes to draw: the default scene's roots, or every node no other node names as its child.
  std::vector<std::size_t> Roots() const {
    const JsonValue& nodes = Array("nodes");
    std::vector<std::size_t> roots;
    if (const JsonValue& scenes = Array("scenes"); !scenes.items.empty()) {
      const std::size_t scene = Count(root, "scene", 0);
      if (scene >= scenes.items.size() || !scenes.items[scene].IsObject()) Fail("the default scene names nothing");
      if (const JsonValue* list = scenes.items[scene].Find("nodes")) {
        if (!list->IsArray()) Fail("a scene's nodes are not an array");
        for (const JsonValue& n : list->items) {
          if (!n.IsNumber() || n.number < 0 || n.number != std::floor(n.number)) Fail("a scene names a node badly");
          roots.push_back(static_cast<std::size_t>(n.number));
        }
      }
      return roots;
    }
    std::vector<char> child(nodes.items.size(), 0);
    for (const JsonValue& node : nodes.items)
      if (const JsonValue* children = node.Find("children"))
        for (const JsonValue& c : children->items)
          if (c.IsNumber() && c.number >= 0 && c.number < static_cast<double>(child.size()))
            child[static_cast<std::size_t>(c.number)] = 1;
    for (std::size_t n = 0; n < nodes.items.size(); ++n)
      if (!child[n]) roots.push_back(n);
    return roots;
  }

  Matrix4d LocalTransform(const JsonValue& node) const {
    Matrix4d m = Matrix4d::Identity();
    const auto numbers = [&](const char* name, std::size_t n, double* out) {
      const JsonValue* list = node.Find(name);
      if (!list) return false;
      if (!list->IsArray() || list->items.size() != n) Fail(std::string("a node's '") + name + "' is malformed");
      for (std::size_t i = 0; i < n; ++i) {
        if (!list->items[i].IsNumber()) Fail(std::string("a node's '") + name + "' is malformed");
        out[i] = list->items[i].number;
      }
      return true;
    };
    double matrix[16];
    if (numbers("matrix", 16, matrix)) {
      for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) m(r, c) = matrix[4 * c + r];
      return m;
    }
    double t[3] = {0, 0, 0}, q[4] = {0, 0, 0, 1}, s[3] = {1, 1, 1};
    numbers("translation", 3, t);
    numbers("rotation", 4, q);
    numbers("scale", 3, s);
    const Eigen::Quaterniond rotation(q[3], q[0], q[1], q[2]);
    m.topLeftCorner<3, 3>() = rotation.normalized().toRotationMatrix() * Eigen::Vector3d(s[0], s[1], s[2]).asDiagonal();
    m.topRightCorner<3, 1>() = Vector3d(t[0], t[1], t[2]);
    return m;
  }
};

// One attribute over the vertices of every primitive, as the file stores it.
struct GltfVertexValues {
  GltfVertexValues(const char* mesh_name, const char* file_key) : name(mesh_name), key(file_key) {}

  const char* name;  // as the mesh calls it
  const char* key;   // as the primitive's attributes call it
  int width = 0;
  bool bytes = true;  // every source was a normalized unsigned byte
  bool present = false;
  std::vector<double> values;  // four per glTF vertex
};

// The mesh of a document's triangle primitives as it is gathered: the vertices of each primitive,
// moved by the node's transform, welded with all earlier ones by their exact position; the corners
// as indices into that list; and for each corner the glTF vertex it came from, which carries the
// attribute values. Welding the vertices of a primitive rather than its corners hashes each position
// once instead of about six times.
struct GltfMeshGatherer {
  explicit GltfMeshGatherer(const GltfReader& document) : reader(document) {}

  const GltfReader& reader;
  HashedKeyTable<Vector3d, PositionKeyHash> position_to_point{0};
  std::vector<Vector3d> points;  // distinct positions, and the own copies of repeated corners
  std::vector<V> corners;
  std::vector<std::uint32_t> corner_source;  // the glTF vertex, over all primitives, of every corner
  std::size_t num_sources = 0;
  GltfVertexValues normal{"normal", "NORMAL"}, colour{"color", "COLOR_0"}, uv{"uv", "TEXCOORD_0"};

  void AddPrimitive(const JsonValue& primitive, const Matrix4d& world) {
    if (!primitive.IsObject()) reader.Fail("a primitive is not an object");
    if (const JsonValue* extensions = primitive.Find("extensions");
        extensions && extensions->Find("KHR_draco_mesh_compression"))
      reader.Fail("a primitive is Draco-compressed, which is not read");
    const std::size_t mode = reader.Count(primitive, "mode", 4);
    if (mode != 4) {
      if (mode > 6) reader.Fail("a primitive has mode " + std::to_string(mode));
      if (mode >= 5) reader.Fail("triangle strips and fans (mode " + std::to_string(mode) + ") are not read");
      return;  // points and lines hold no triangles
    }
    const JsonValue* attributes = primitive.Find("attributes");
    if (!attributes || !attributes->Find("POSITION")) reader.Fail("a triangle primitive has no POSITION");
    const auto positions = reader.Read(attributes->Find("POSITION"), {3}, {5126}, "POSITION");
    const std::vector<std::uint32_t> indices = Indices(primitive, positions.count);
    const bool mirrored = world.topLeftCorner<3, 3>().determinant() < 0;
    const std::vector<V> point_of = WeldVertices(positions.data, world);
    // A mirroring transform reverses the winding: corners 1 and 2 of each triangle swap.
    const auto source_of = [&](std::size_t c) {
      return indices[mirrored && c % 3 != 0 ? c + (c % 3 == 1 ? 1 : -1) : c];
    };
    if (corners.empty()) {  // later primitives grow the lists geometrically
      ReserveLarge(corners, indices.size());
      ReserveLarge(corner_source, indices.size());
    }
    const std::size_t first = corners.size();
    corners.resize(first + indices.size());
    corner_source.resize(first + indices.size());
    for (std::size_t t = 0; t < indices.size(); t += 3) {
      V welded[3];
      for (std::size_t k = 0; k < 3; ++k) {
        const std::uint32_t i = source_of(t + k);
        welded[k] = point_of[i];
        if (welded[k] == kInvalidId) reader.Fail("a position is not a finite number");
        V point = welded[k];
        // A corner repeating an earlier corner of its triangle gets a vertex of its own at the same
        // place, so that no triangle names one vertex twice.
        if ((k > 0 && welded[0] == welded[k]) || (k > 1 && welded[1] == welded[k])) {
          point = static_cast<V>(points.size());
          points.push_back(points[welded[k]]);
        }
        corners[first + t + k] = point;
        corner_source[first + t + k] = static_cast<std::uint32_t>(num_sources + i);
      }
    }
    const Matrix3d normal_matrix = world.topLeftCorner<3, 3>().inverse().transpose();
    // Normals under an identity frame are kept exactly as stored (not renormalised).
    const bool untransformed = world.topLeftCorner<3, 3>() == Matrix3d::Identity();
    Gather(normal, *attributes, positions.count, {3}, {5126}, [&](double* out, int) {
      if (untransformed) return;
      const Vector3d n = (normal_matrix * Vector3d(out[0], out[1], out[2])).normalized();
      for (int k = 0; k < 3; ++k) out[k] = n[k];
    });
    Gather(colour, *attributes, positions.count, {3, 4}, {5126, 5121, 5123}, [](double* out, int components) {
      if (components == 3) out[3] = 1.0;  // opaque
    });
    Gather(uv, *attributes, positions.count, {2}, {5126, 5121, 5123}, [](double*, int) {});
    num_sources += positions.count;
  }

  // The primitive's indices, each checked against its vertices; 0, 1, 2... without an index accessor.
  std::vector<std::uint32_t> Indices(const JsonValue& primitive, std::size_t num_vertices) const {
    std::vector<std::uint32_t> indices;
    if (const JsonValue* index = primitive.Find("indices")) {
      const auto located = reader.Locate(index, {1}, {5121, 5123, 5125}, "indices");
      indices.resize(located.count);  // an accessor without a buffer view holds zeros
      // One loop per index type; the largest index is checked once at the end.
      std::uint32_t largest = 0;
      const auto copy = [&](auto load) {
        for (std::size_t i = 0; i < located.count; ++i) {
          indices[i] = load(located.base + i * located.stride);
          largest = std::max(largest, indices[i]);
        }
      };
      if (located.base) {
        switch (located.component_type) {
          case 5121: copy([](const unsigned char* p) { return std::uint32_t{*p}; }); break;
          case 5123:
            copy([](const unsigned char* p) { return std::uint32_t{LoadLittleEndian<std::uint16_t>(p)}; });
            break;
          default: copy([](const unsigned char* p) { return LoadLittleEndian<std::uint32_t>(p); }); break;
        }
      }
      if (!indices.empty() && largest >= num_vertices) {
        const std::uint32_t bad =
            *std::find_if(indices.begin(), indices.end(), [&](std::uint32_t i) { return i >= num_vertices; });
        reader.Fail("an index (" + std::to_string(bad) + ") lies outside the " + std::to_string(num_vertices) +
                    " vertices of its primitive");
      }
    } else {
      indices.resize(num_vertices);
      for (std::size_t i = 0; i < num_vertices; ++i) indices[i] = static_cast<std::uint32_t>(i);
    }
    if (indices.size() % 3 != 0) reader.Fail("a triangle primitive's index count is not a multiple of three");
    return indices;
  }

  // The point of every vertex of a primitive: its position moved by world, welded with all positions
  // gathered so far; kInvalidId where the position is not finite (refused once a corner names it).
  std::vector<V> WeldVertices(const std::vector<double>& xyz, const Matrix4d& world) {
    const std::size_t count = xyz.size() / 3;
    std::vector<Vector3d> moved(count);
    for (std::size_t i = 0; i < count; ++i)
      moved[i] = (world * Eigen::Vector4d(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2], 1.0)).head<3>();
    // Sized once for the first primitive's vertices, which are usually all of them.
    if (position_to_point.size() == 0) {
      position_to_point = HashedKeyTable<Vector3d, PositionKeyHash>(count);
      ReserveLarge(points, count);
    }
    // Hashes are computed kAhead vertices early and their slots prefetched, so that several probes
    // of the table are in flight at once.
    constexpr std::size_t kAhead = 16;
    const auto hash_of = [&](std::size_t i) { return moved[i].allFinite() ? position_to_point.HashOf(moved[i]) : 0; };
    std::array<std::size_t, kAhead> ahead{};
    for (std::size_t i = 0; i < std::min(kAhead, count); ++i) position_to_point.Prefetch(ahead[i] = hash_of(i));
    std::vector<V> point_of(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t hash = ahead[i % kAhead];
      if (i + kAhead < count) position_to_point.Prefetch(ahead[i % kAhead] = hash_of(i + kAhead));
      const Vector3d& p = moved[i];
      if (!p.allFinite()) {
        point_of[i] = kInvalidId;
        continue;
      }
      bool inserted = false;
      point_of[i] = position_to_point.FindOrInsert(p, hash, static_cast<unsigned>(points.size()), inserted);
      if (inserted) points.push_back(p);
    }
    return point_of;
  }

  // Reads one attribute of a primitive's vertices into target (zeros where the primitive has none);
  // adjust(values, components) finishes the values of one vertex.
  template <class Adjust>
  void Gather(GltfVertexValues& target, const JsonValue& attributes, std::size_t count,
              std::initializer_list<int> widths, std::initializer_list<int> types, Adjust&& adjust) {
    // Zeros stand for the vertices of primitives without the attribute; nothing is kept while no
    // primitive has it.
    const JsonValue* accessor = attributes.Find(target.key);
    if (accessor || target.present) target.values.resize(4 * (num_sources + count), 0.0);
    if (!accessor) return;
    const auto located = reader.Locate(accessor, widths, types, target.key);
    if (located.count != count) reader.Fail(std::string(target.key) + " and POSITION differ in count");
    target.present = true;
    target.width = std::max(target.width, located.components);
    target.bytes = target.bytes && located.component_type == 5121 && located.normalized;
    double* const out = target.values.data() + 4 * num_sources;
    reader.Convert(located, out, 4);
    for (std::size_t i = 0; i < count; ++i) adjust(out + 4 * i, located.components);
  }

  // The welded mesh with its attributes: one value per vertex where every corner of each vertex
  // agrees, one per corner otherwise.
  Trimesh Build() {
    position_to_point = HashedKeyTable<Vector3d, PositionKeyHash>(0);
    Trimesh mesh = MeshFromFileIndices(std::move(points), std::move(corners));
    // The glTF vertex of each mesh vertex's first corner, and the corners that came from another glTF
    // vertex (the seams the writer split): values differing there make an attribute per corner.
    constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> first(mesh.NumVertices(), kNone);
    std::vector<H> other_source;
    for (H h = 0; h < mesh.NumHalfedges(); ++h) {
      std::uint32_t& seen = first[mesh.HStart(h)];
      if (seen == kNone)
        seen = corner_source[h];
      else if (seen != corner_source[h])
        other_source.push_back(h);
    }
    for (const GltfVertexValues* values : {&normal, &colour, &uv}) {
      if (!values->present) continue;
      const bool as_bytes = values == &colour && values->bytes;
      const AttributeType type = as_bytes ? AttributeType::kUInt8 : AttributeType::kFloat32;
      AttributeColumn column{values->name, MeshComponent::kHalfedge, type, values->width, {}};
      column.Resize(num_sources);
      // One loop per stored type: colours as bytes (rounded and clamped), everything else as floats.
      const auto convert = [&]<class T>(T*, double scale) {
        const std::size_t width = static_cast<std::size_t>(values->width);
        for (std::size_t i = 0; i < num_sources; ++i)
          for (std::size_t k = 0; k < width; ++k) {
            const T value = AttributeValueOf<T>(values->values[4 * i + k] * scale);
            std::memcpy(column.bytes.data() + (i * width + k) * sizeof(T), &value, sizeof(T));
          }
      };
      as_bytes ? convert(static_cast<std::uint8_t*>(nullptr), 255.0) : convert(static_cast<float*>(nullptr), 1.0);
      const std::size_t size = column.EntrySize();
      const auto source = [&](std::size_t i) { return column.bytes.data() + i * size; };
      const bool per_vertex = std::all_of(other_source.begin(), other_source.end(), [&](H h) {
        return std::memcmp(source(first[mesh.HStart(h)]), source(corner_source[h]), size) == 0;
      });
      const MeshComponent component = per_vertex ? MeshComponent::kVertex : MeshComponent::kHalfedge;
      const std::span<std::byte> out = mesh.AddAttribute(component, values->name, type, values->width);
      const std::size_t n = per_vertex ? mesh.NumVertices() : mesh.NumHalfedges();
      for (std::size_t i = 0; i < n; ++i)
        std::memcpy(out.data() + i * size, source(per_vertex ? first[i] : corner_source[i]), size);
    }
    return mesh;
  }
};

}  // namespace detail::io

inline Trimesh IO::ReadGLTF(const std::string& filepath) {
  using namespace detail::io;
  std::vector<unsigned char> bytes = ReadBinaryFile(filepath);
  GltfReader reader{filepath, [](const std::string& path) { return ReadBinaryFile(path); }, {}, {}, {}};
  reader.Open(bytes);
  GltfMeshGatherer gatherer(reader);
  const JsonValue& nodes = reader.Array("nodes");
  // Depth first from the roots; a node met twice (a cycle, or a node shared by two parents) is an error.
  std::vector<char> visited(nodes.items.size(), 0);
  const auto visit = [&](auto& self, std::size_t n, const Matrix4d& parent, int depth) -> void {
    if (n >= nodes.items.size() || !nodes.items[n].IsObject())
      reader.Fail("node " + std::to_string(n) + " names nothing");
    if (visited[n] || depth > 256) reader.Fail("node " + std::to_string(n) + " is reached twice (a cycle)");
    visited[n] = 1;
    const JsonValue& node = nodes.items[n];
    const Matrix4d world = parent * reader.LocalTransform(node);
    if (const JsonValue* mesh = node.Find("mesh")) {
      const JsonValue* primitives = reader.Item("meshes", mesh).Find("primitives");
      if (!primitives || !primitives->IsArray()) reader.Fail("a mesh has no primitives");
      for (const JsonValue& primitive : primitives->items) gatherer.AddPrimitive(primitive, world);
    }
    if (const JsonValue* children = node.Find("children"))
      for (const JsonValue& c : children->items) {
        if (!c.IsNumber() || c.number < 0) reader.Fail("a child index is malformed");
        self(self, static_cast<std::size_t>(c.number), world, depth + 1);
      }
  };
  for (const std::size_t n : reader.Roots()) visit(visit, n, Matrix4d::Identity(), 0);
  if (nodes.items.empty())
    for (const JsonValue& mesh : reader.Array("meshes").items)
      if (const JsonValue* primitives = mesh.Find("primitives"))
        for (const JsonValue& primitive : primitives->items) gatherer.AddPrimitive(primitive, Matrix4d::Identity());
  reader.owned.clear();
  bytes = std::vector<unsigned char>();
  return gatherer.Build();
}

namespace detail::io {

// An attribute glTF holds, read from the corners when the mesh stores it per corner.
struct GltfSource {
  const char* name = "";
  const char* key = "";
  std::vector<int> widths;
  MeshComponent component = MeshComponent::kVertex;
  int width = 0;
  AttributeType type = AttributeType::kFloat32;
  std::span<const std::byte> bytes;

  std::string_view Entry(std::size_t i) const {
    const std::size_t size = AttributeTypeSize(type) * static_cast<std::size_t>(width);
    return std::string_view(reinterpret_cast<const char*>(bytes.data()) + i * size, size);
  }
  // Component k of entry i as a number.
  double Value(std::size_t i, int k) const {
    const char* p = Entry(i).data() + static_cast<std::size_t>(k) * AttributeTypeSize(type);
    switch (type) {
      case AttributeType::kFloat64: {
        double value;
        std::memcpy(&value, p, 8);
        return value;
      }
      case AttributeType::kFloat32: {
        float value;
        std::memcpy(&value, p, 4);
        return value;
      }
      case AttributeType::kUInt8: return static_cast<unsigned char>(*p);
      case AttributeType::kInt32: {
        std::int32_t value;
        std::memcpy(&value, p, 4);
        return value;
      }
    }
    return 0;
  }
};

// The mesh's normals, colours and texture coordinates that glTF can hold, per corner where the mesh
// has them per corner.
inline std::vector<GltfSource> GltfSourcesOf(const Trimesh& mesh) {
  std::vector<GltfSource> sources(3);
  sources[0].name = "normal", sources[0].key = "NORMAL", sources[0].widths = {3};
  sources[1].name = "color", sources[1].key = "COLOR_0", sources[1].widths = {3, 4};
  sources[2].name = "uv", sources[2].key = "TEXCOORD_0", sources[2].widths = {2};
  std::vector<GltfSource> used;
  for (GltfSource& source : sources)
    for (const MeshComponent component : {MeshComponent::kHalfedge, MeshComponent::kVertex}) {
      const auto layout = mesh.AttributeLayoutOf(component, source.name);
      if (!layout || std::find(source.widths.begin(), source.widths.end(), layout->width) == source.widths.end())
        continue;
      source.component = component;
      source.width = layout->width;
      source.type = layout->type;
      source.bytes = mesh.AttributeBytes(component, source.name);
      used.push_back(source);
      break;
    }
  return used;
}

// glTF vertices: one per mesh vertex and distinct set of corner values (the wedges of a seam).
struct GltfWedges {
  std::vector<std::uint32_t> vertex_of_corner;
  std::vector<H> corner_of_vertex;  // a corner that names each glTF vertex

  GltfWedges(const Trimesh& mesh, const std::vector<GltfSource>& sources) : vertex_of_corner(mesh.NumHalfedges()) {
    const bool split = std::any_of(sources.begin(), sources.end(),
                                   [](const GltfSource& s) { return s.component == MeshComponent::kHalfedge; });
    if (!split) {
      for (H h = 0; h < mesh.NumHalfedges(); ++h) vertex_of_corner[h] = mesh.HStart(h);
      for (V v = 0; v < mesh.NumVertices(); ++v) corner_of_vertex.push_back(mesh.VStarting(v));
      return;
    }
    std::unordered_map<std::string, std::uint32_t> wedge;
    for (H h = 0; h < mesh.NumHalfedges(); ++h) {
      std::string key(reinterpret_cast<const char*>(&mesh.HalfedgeStarts()[h]), sizeof(V));
      for (const GltfSource& source : sources)
        if (source.component == MeshComponent::kHalfedge) key += source.Entry(h);
      const auto [it, added] = wedge.emplace(std::move(key), static_cast<std::uint32_t>(corner_of_vertex.size()));
      if (added) corner_of_vertex.push_back(h);
      vertex_of_corner[h] = it->second;
    }
  }
};

// The binary buffer with its buffer views and accessors as they are added, one view per accessor.
struct GltfBuffer {
  std::vector<unsigned char> binary;
  std::string views, accessors;
  int count = 0;

  // Appends one buffer view (4-byte aligned) holding data and its accessor; returns the accessor id.
  int Add(const std::vector<unsigned char>& data, std::size_t elements, int component_type, const char* type,
          bool normalized, std::size_t stride, const std::string& extra) {
    binary.resize((binary.size() + 3) / 4 * 4, 0);
    const std::size_t offset = binary.size();
    binary.insert(binary.end(), data.begin(), data.end());
    const std::string id = std::to_string(count);
    views += std::string(count ? "," : "") + "{\"buffer\":0,\"byteOffset\":" + std::to_string(offset) +
             ",\"byteLength\":" + std::to_string(data.size()) +
             (stride ? ",\"byteStride\":" + std::to_string(stride) : "") + "}";
    accessors += std::string(count ? "," : "") + "{\"bufferView\":" + id +
                 ",\"componentType\":" + std::to_string(component_type) + ",\"count\":" + std::to_string(elements) +
                 ",\"type\":\"" + type + "\"" + (normalized ? ",\"normalized\":true" : "") + extra + "}";
    return count++;
  }
  static void PutFloat(std::vector<unsigned char>& out, double value) {
    char b[4];
    detail::StoreLittleEndian(b, static_cast<float>(value));
    out.insert(out.end(), b, b + 4);
  }

  // The positions of the glTF vertices as floats, with the bounds glTF asks for.
  int AddPositions(const Trimesh& mesh, const GltfWedges& wedges) {
    const std::size_t n = wedges.corner_of_vertex.size();
    std::vector<unsigned char> data;
    data.reserve(12 * n);
    Eigen::Vector3f lo = Eigen::Vector3f::Constant(0), hi = lo;
    for (std::size_t i = 0; i < n; ++i) {
      const Eigen::Vector3f p = mesh.VPosition(mesh.HStart(wedges.corner_of_vertex[i])).cast<float>();
      lo = i ? lo.cwiseMin(p) : p;
      hi = i ? hi.cwiseMax(p) : p;
      for (int k = 0; k < 3; ++k) PutFloat(data, p[k]);
    }
    const auto list = [](const Eigen::Vector3f& v) {
      std::string text = "[";
      for (int k = 0; k < 3; ++k) {
        char digits[kMaxNumberChars];
        text += std::string(k ? "," : "") + std::string(digits, PrintExact(digits, v[k]));
      }
      return text + "]";
    };
    return Add(data, n, 5126, "VEC3", false, 0, ",\"min\":" + list(lo) + ",\"max\":" + list(hi));
  }

  // One attribute's values at the glTF vertices: byte colours as normalized bytes, the rest as floats.
  int AddValues(const Trimesh& mesh, const GltfWedges& wedges, const GltfSource& source) {
    const std::size_t n = wedges.corner_of_vertex.size();
    std::vector<unsigned char> data;
    const bool bytes = source.type == AttributeType::kUInt8;
    // Byte colours keep a 4-byte stride: glTF aligns every vertex element to four bytes.
    const std::size_t stride = bytes ? 4 : 0;
    for (std::size_t i = 0; i < n; ++i) {
      const H corner = wedges.corner_of_vertex[i];
      const std::size_t at = source.component == MeshComponent::kHalfedge ? corner : mesh.HStart(corner);
      for (int k = 0; k < source.width; ++k) {
        const double value = source.Value(at, k);
        if (bytes)
          data.push_back(static_cast<unsigned char>(value));
        else
          PutFloat(data, value);
      }
      if (bytes)
        for (int k = source.width; k < 4; ++k) data.push_back(0);
    }
    const char* type = source.width == 2 ? "VEC2" : source.width == 3 ? "VEC3" : "VEC4";
    return Add(data, n, bytes ? 5121 : 5126, type, bytes, stride, "");
  }

  // The corners' glTF vertices, 16-bit where they fit.
  int AddIndices(const GltfWedges& wedges) {
    std::vector<unsigned char> indices;
    const bool wide = wedges.corner_of_vertex.size() > 65535;
    for (const std::uint32_t i : wedges.vertex_of_corner) {
      indices.push_back(static_cast<unsigned char>(i & 0xFF));
      indices.push_back(static_cast<unsigned char>((i >> 8) & 0xFF));
      if (wide) {
        indices.push_back(static_cast<unsigned char>((i >> 16) & 0xFF));
        indices.push_back(static_cast<unsigned char>(i >> 24));
      }
    }
    return Add(indices, wedges.vertex_of_corner.size(), wide ? 5125 : 5123, "SCALAR", false, 0, "");
  }
};

// The document (without the closing of its buffer list, which differs between .glb and .gltf) and the
// binary buffer of a mesh as one glTF primitive.
inline std::pair<std::string, std::vector<unsigned char>> GltfOfMesh(const Trimesh& mesh) {
  const std::vector<GltfSource> sources = GltfSourcesOf(mesh);
  const GltfWedges wedges(mesh, sources);
  GltfBuffer buffer;
  std::string attributes = "\"POSITION\":" + std::to_string(buffer.AddPositions(mesh, wedges));
  for (const GltfSource& source : sources)
    attributes += std::string(",\"") + source.key + "\":" + std::to_string(buffer.AddValues(mesh, wedges, source));
  const int index_accessor = buffer.AddIndices(wedges);
  buffer.binary.resize((buffer.binary.size() + 3) / 4 * 4, 0);
  std::string json =
      "{\"asset\":{\"version\":\"2.0\",\"generator\":\"ombrix\"},\"scene\":0,"
      "\"scenes\":[{\"nodes\":[0]}],\"nodes\":[{\"mesh\":0}],\"meshes\":[{\"primitives\":[{"
      "\"attributes\":{" +
      attributes + "},\"indices\":" + std::to_string(index_accessor) + ",\"mode\":4}]}],\"accessors\":[" +
      buffer.accessors + "],\"bufferViews\":[" + buffer.views +
      "],\"buffers\":[{\"byteLength\":" + std::to_string(buffer.binary.size());
  return {json, std::move(buffer.binary)};
}

}  // namespace detail::io

inline void IO::WriteGLB(const std::string& filepath, const Trimesh& mesh, const WriteOptions&) {
  using namespace detail::io;
  auto [json, binary] = GltfOfMesh(mesh);
  json += "}]}";
  while (json.size() % 4 != 0) json += ' ';
  const auto u32 = [](std::size_t value) {
    const std::uint32_t v = detail::ToLittleEndian(static_cast<std::uint32_t>(value));
    return std::string(reinterpret_cast<const char*>(&v), 4);
  };
  const std::size_t total = 12 + 8 + json.size() + 8 + binary.size();
  OutputFile file(filepath);
  file.Append("glTF" + u32(2) + u32(total));
  file.Append(u32(json.size()) + "JSON");
  file.Append(json);
  file.Append(u32(binary.size()) + std::string("BIN\0", 4));
  file.Append(std::string_view(reinterpret_cast<const char*>(binary.data()), binary.size()));
  file.Close();
}

inline void IO::WriteGLTF(const std::string& filepath, const Trimesh& mesh, const WriteOptions&) {
  using namespace detail::io;
  auto [json, binary] = GltfOfMesh(mesh);
  json += ",\"uri\":\"data:application/octet-stream;base64," + EncodeBase64(binary.data(), binary.size()) + "\"}]}\n";
  OutputFile file(filepath);
  file.Append(json);
  file.Close();
}

}  // namespace OB
