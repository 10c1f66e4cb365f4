#pragma once
// PLY properties beyond positions and indices, as mesh attributes: which properties form one
// attribute (red green blue [alpha] -> "color", nx ny nz -> "normal", u v / s t / texture_u texture_v
// -> "uv", name_0 .. name_k -> "name"; any other scalar is an attribute of its own), the value type
// each keeps, the per-corner lists of faces (texcoord -> corner "uv"), and the names a writer gives
// each attribute so that reading its file back rebuilds the same attributes.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace OB {

namespace detail::io {

// The attribute type that holds every value of a PLY type exactly.
inline AttributeType AttributeTypeOfPly(PlyType type) {
  switch (type) {
    case PlyType::kUInt8: return AttributeType::kUInt8;
    case PlyType::kInt8:
    case PlyType::kInt16:
    case PlyType::kUInt16:
    case PlyType::kInt32: return AttributeType::kInt32;
    case PlyType::kFloat32: return AttributeType::kFloat32;
    case PlyType::kUInt32:
    case PlyType::kFloat64: return AttributeType::kFloat64;
  }
  return AttributeType::kFloat64;
}

inline const char* PlyTypeName(AttributeType type) {
  switch (type) {
    case AttributeType::kFloat64: return "double";
    case AttributeType::kFloat32: return "float";
    case AttributeType::kUInt8: return "uchar";
    case AttributeType::kInt32: return "int";
  }
  return "double";
}

// Property names grouped under one attribute name, in component order.
struct PlyGroup {
  std::string_view attribute;
  std::array<std::string_view, 4> names;
  int width;  // of the full group; colours may leave out alpha
};
inline constexpr PlyGroup kPlyGroups[] = {
    {"color", {"red", "green", "blue", "alpha"}, 4},
    {"normal", {"nx", "ny", "nz", ""}, 3},
    {"uv", {"u", "v", "", ""}, 2},
    {"uv", {"s", "t", "", ""}, 2},
    {"uv", {"texture_u", "texture_v", "", ""}, 2},
    {"uv", {"texture_s", "texture_t", "", ""}, 2},
};

// One attribute of an element and the properties it is read from.
struct PlyColumnPlan {
  AttributeColumn column;
  std::vector<int> properties;
};

// The attributes of the scalar properties of an element, leaving out those at the excluded positions.
inline std::vector<PlyColumnPlan> PlanPlyColumns(const PlyElement& element, MeshComponent component,
                                                 const std::vector<int>& excluded) {
  std::vector<bool> used(element.properties.size(), false);
  for (const int k : excluded)
    if (k >= 0) used[static_cast<std::size_t>(k)] = true;
  for (std::size_t k = 0; k < used.size(); ++k)
    if (element.properties[k].is_list) used[k] = true;
  std::vector<PlyColumnPlan> plans;
  const auto add = [&](std::string name, std::vector<int> properties) {
    PlyColumnPlan plan;
    plan.column.name = std::move(name);
    plan.column.component = component;
    plan.column.width = static_cast<int>(properties.size());
    const PlyType first = element.properties[static_cast<std::size_t>(properties[0])].type;
    bool same = true;
    for (const int k : properties) {
      same = same && element.properties[static_cast<std::size_t>(k)].type == first;
      used[static_cast<std::size_t>(k)] = true;
    }
    plan.column.type = same ? AttributeTypeOfPly(first) : AttributeType::kFloat64;
    plan.properties = std::move(properties);
    plans.push_back(std::move(plan));
  };
  const auto free_property = [&](std::string_view name) {
    const int k = element.Find(name);
    return k >= 0 && !used[static_cast<std::size_t>(k)] ? k : -1;
  };
  for (const PlyGroup& group : kPlyGroups) {
    std::vector<int> properties;
    for (int i = 0; i < group.width; ++i) {
      const int k = free_property(group.names[static_cast<std::size_t>(i)]);
      if (k < 0) break;
      properties.push_back(k);
    }
    const int least = group.attribute == "color" ? 3 : group.width;
    if (static_cast<int>(properties.size()) >= least) add(std::string(group.attribute), std::move(properties));
  }
  // name_0, name_1, ... as one attribute (as the writer spells wide attributes); any other alone.
  for (std::size_t k = 0; k < element.properties.size(); ++k) {
    if (used[k]) continue;
    const std::string& name = element.properties[k].name;
    if (name.size() > 2 && name.compare(name.size() - 2, 2, "_0") == 0) {
      const std::string base = name.substr(0, name.size() - 2);
      std::vector<int> properties{static_cast<int>(k)};
      for (int i = 1;; ++i) {
        const int next = free_property(base + "_" + std::to_string(i));
        if (next < 0) break;
        properties.push_back(next);
      }
      if (properties.size() > 1 && free_property(base) < 0) {
        add(base, std::move(properties));
        continue;
      }
    }
    add(name, {static_cast<int>(k)});
  }
  return plans;
}

// The PLY property names of an attribute as the writer gives them.
inline std::vector<std::string> PlyPropertyNames(const std::string& name, int width) {
  for (const PlyGroup& group : kPlyGroups) {
    if (group.attribute != name) continue;
    const int least = name == "color" ? 3 : group.width;
    if (width < least || width > group.width) break;
    std::vector<std::string> names;
    for (int i = 0; i < width; ++i) names.emplace_back(group.names[static_cast<std::size_t>(i)]);
    return names;
  }
  if (width == 1) return {name};
  std::vector<std::string> names;
  for (int i = 0; i < width; ++i) names.push_back(name + "_" + std::to_string(i));
  return names;
}

// Where a scalar property of an element goes: its column and component, or nowhere (-1).
struct PlySlots {
  std::vector<std::pair<int, int>> slot;
  explicit PlySlots(const PlyElement& element, const std::vector<PlyColumnPlan>& plans)
      : slot(element.properties.size(), {-1, -1}) {
    for (std::size_t c = 0; c < plans.size(); ++c)
      for (std::size_t i = 0; i < plans[c].properties.size(); ++i)
        slot[static_cast<std::size_t>(plans[c].properties[i])] = {static_cast<int>(c), static_cast<int>(i)};
  }
};

// Per-corner lists of a face element (texcoord: two values per corner): kept per face record with
// the record's corners, and resolved onto the triangles of each polygon once they are split.
struct PlyCornerLists {
  struct List {
    int property = -1;
    std::string name;
    AttributeType type = AttributeType::kFloat32;
    int width = 0;                     // values per corner; 0 until the first record tells
    std::vector<double> values;        // every record's values, one after the other
    std::vector<std::size_t> offsets;  // where each record's values start, and the end
  };
  std::vector<List> lists;
  std::vector<unsigned> corners;  // every record's vertex indices
  std::vector<std::size_t> corner_offsets{0};
  bool mismatched = false;

  PlyCornerLists(const PlyElement& element, int index_list) {
    for (std::size_t k = 0; k < element.properties.size(); ++k) {
      const PlyProperty& property = element.properties[k];
      if (!property.is_list || static_cast<int>(k) == index_list) continue;
      List list;
      list.property = static_cast<int>(k);
      list.name = property.name == "texcoord" ? "uv" : property.name;
      list.width = property.name == "texcoord" ? 2 : 0;
      list.type = AttributeTypeOfPly(property.type);
      list.offsets.push_back(0);
      lists.push_back(std::move(list));
    }
  }
  bool Empty() const { return lists.empty(); }
  int ListOf(int property) const {
    for (std::size_t i = 0; i < lists.size(); ++i)
      if (lists[i].property == property) return static_cast<int>(i);
    return -1;
  }
  void AddRecordCorners(const std::vector<unsigned>& indices) {
    corners.insert(corners.end(), indices.begin(), indices.end());
    corner_offsets.push_back(corners.size());
  }
  // Closes one record's list: its values are kept when they hold the same count per corner as the
  // others, and dropped (zeros) otherwise.
  void EndRecordList(int list_index, std::size_t values_before, std::size_t n_corners) {
    List& list = lists[static_cast<std::size_t>(list_index)];
    const std::size_t n = list.values.size() - values_before;
    if (n > 0 && list.width == 0 && n_corners > 0 && n % n_corners == 0) list.width = static_cast<int>(n / n_corners);
    if (n != n_corners * static_cast<std::size_t>(list.width)) {
      mismatched = mismatched || n > 0;
      list.values.resize(values_before);
    }
    list.offsets.push_back(list.values.size());
  }

  // Corner columns for the triangles of builder (file indices still), from triangle_record.
  void Resolve(IndexedFaceBuilder& builder, const std::string& filepath) {
    FileAttributes& attributes = builder.attributes;
    const std::size_t n_triangles = builder.corners.size() / 3;
    for (List& list : lists) {
      if (list.width == 0) continue;
      AttributeColumn column;
      column.name = list.name;
      column.component = MeshComponent::kHalfedge;
      column.type = list.type;
      column.width = list.width;
      column.Resize(3 * n_triangles);
      for (std::size_t t = 0; t < n_triangles && t < attributes.triangle_record.size(); ++t) {
        const std::uint32_t record = attributes.triangle_record[t];
        if (record == kInvalidId || record + 1 >= list.offsets.size()) continue;
        const std::size_t first = list.offsets[record];
        if (list.offsets[record + 1] == first) continue;  // this record's list was dropped
        const std::size_t c0 = corner_offsets[record], c1 = corner_offsets[record + 1];
        for (int c = 0; c < 3; ++c) {
          const unsigned v = builder.corners[3 * t + static_cast<std::size_t>(c)];
          std::size_t k = c0;
          while (k < c1 && corners[k] != v) ++k;
          if (k == c1) continue;
          for (int i = 0; i < list.width; ++i)
            column.Store(
                3 * t + static_cast<std::size_t>(c), i,
                list.values[first + (k - c0) * static_cast<std::size_t>(list.width) + static_cast<std::size_t>(i)]);
        }
      }
      attributes.columns.push_back(std::move(column));
      list.values = std::vector<double>();
    }
    if (mismatched)
      Warn("PLY file " + filepath +
           ": some faces hold per-corner lists whose length does not match their corner count; their values are "
           "left at zero");
  }
};

// The attributes of a face element while its records are read: scalar properties per record, lists
// per corner. Tristrips carry none.
struct FaceProperties {
  std::vector<PlyColumnPlan> plans;
  PlySlots slots;
  PlyCornerLists corner_lists;
  std::vector<std::size_t> before;

  FaceProperties(const PlyElement& element, int index_list, bool strips, FileAttributes& attributes)
      : plans(strips ? std::vector<PlyColumnPlan>() : PlanPlyColumns(element, MeshComponent::kFace, {index_list})),
        slots(element, plans),
        corner_lists(element, strips ? -1 : index_list) {
    if (strips) corner_lists.lists.clear();
    for (PlyColumnPlan& plan : plans) plan.column.Resize(static_cast<std::size_t>(element.count));
    before.resize(corner_lists.lists.size());
    attributes.track_records = attributes.track_records || !plans.empty() || !corner_lists.Empty();
  }
  // The last property a record's reading must reach.
  int LastNeeded(int index_list) const {
    int last = index_list;
    for (const PlyColumnPlan& plan : plans)
      for (const int k : plan.properties) last = std::max(last, k);
    for (const PlyCornerLists::List& list : corner_lists.lists) last = std::max(last, list.property);
    return last;
  }
  void StartRecord() {
    for (std::size_t i = 0; i < before.size(); ++i) before[i] = corner_lists.lists[i].values.size();
  }
  void EndRecord(const std::vector<unsigned>& indices) {
    if (corner_lists.Empty()) return;
    corner_lists.AddRecordCorners(indices);
    for (std::size_t i = 0; i < before.size(); ++i)
      corner_lists.EndRecordList(static_cast<int>(i), before[i], indices.size());
  }
  // Hands the columns over; trailing (records longer than declared) drops the scalar ones, whose
  // values cannot be told apart from the surplus.
  void Finish(FileAttributes& attributes, bool trailing, const std::string& filepath,
              std::optional<PlyCornerLists>& lists) {
    if (trailing && !plans.empty()) {
      Warn("PLY file " + filepath +
           ": face records hold more values than the header declares; the face properties after the lists are "
           "dropped");
    } else {
      for (PlyColumnPlan& plan : plans) attributes.columns.push_back(std::move(plan.column));
    }
    plans.clear();
    if (!corner_lists.Empty()) lists = std::move(corner_lists);
  }
};

// The attributes of the vertex element's scalar properties from its fixed-size binary records.
inline void ReadBinaryPlyColumns(const PlyElement& element, const std::vector<int>& excluded,
                                 const unsigned char* records, std::size_t count, std::size_t record, bool swap,
                                 FileAttributes& attributes) {
  std::vector<std::size_t> offset(element.properties.size() + 1, 0);
  for (std::size_t k = 0; k < element.properties.size(); ++k)
    offset[k + 1] = offset[k] + PlySize(element.properties[k].type);
  for (PlyColumnPlan& plan : PlanPlyColumns(element, MeshComponent::kVertex, excluded)) {
    AttributeColumn& column = plan.column;
    // Same type, side by side and in native order: the bytes are the values.
    bool raw = !swap;
    for (std::size_t i = 0; i < plan.properties.size(); ++i) {
      const PlyProperty& property = element.properties[static_cast<std::size_t>(plan.properties[i])];
      raw = raw && PlySize(property.type) == AttributeTypeSize(column.type) &&
            AttributeTypeOfPly(property.type) == column.type && (property.type != PlyType::kUInt32) &&
            offset[static_cast<std::size_t>(plan.properties[i])] ==
                offset[static_cast<std::size_t>(plan.properties[0])] + i * AttributeTypeSize(column.type);
    }
    const std::size_t first = offset[static_cast<std::size_t>(plan.properties[0])];
    if (raw) {
      // The file's bytes are the values: read in place when the mesh is built, not copied twice.
      column.view = reinterpret_cast<const std::byte*>(records) + first;
      column.view_stride = record;
      column.view_count = count;
    } else {
      column.Resize(count);
      for (std::size_t i = 0; i < plan.properties.size(); ++i) {
        const std::size_t k = static_cast<std::size_t>(plan.properties[i]);
        const PlyType type = element.properties[k].type;
        for (std::size_t v = 0; v < count; ++v)
          column.Store(v, static_cast<int>(i), PlyLoadDouble(records + v * record + offset[k], type, swap));
      }
    }
    attributes.columns.push_back(std::move(column));
  }
}

}  // namespace detail::io

}  // namespace OB
