#pragma once
// Writing STL. Binary facets hold floats, so vertices that round to one float triple would be welded
// by the next reader: each vertex is given a triple of its own. ASCII facets print ten digits, so
// vertices whose x coordinates print alike are moved apart along x in the copy that is printed.

namespace OB {

namespace detail::io {

using Float3 = std::array<float, 3>;

// The float triple each vertex is written at: its rounded position, stepped up one float at a time
// until no other vertex holds it. Triples are chosen in the order in which the faces first name the
// vertices, so that a file written twice is the same.
template <class Float3Hash>
std::vector<Float3> StlDistinctFloatPositions(const Trimesh& mesh) {
  detail::HashedKeyTable<Float3, Float3Hash> position_to_id(mesh.NumVertices());
  const Float3Hash hash;
  auto rounded = [&mesh](V v) {
    const Vector3d& position = mesh.VPosition(v);
    return Float3{static_cast<float>(position[0]), static_cast<float>(position[1]), static_cast<float>(position[2])};
  };
  std::vector<V> first_written;
  first_written.reserve(mesh.NumVertices());
  std::vector<char> named(mesh.NumVertices(), 0);
  for (H h = 0; h < mesh.NumHalfedges(); ++h) {
    const V v = mesh.HStart(h);
    if (!named[v]) {
      named[v] = 1;
      first_written.push_back(v);
    }
  }
  std::vector<Float3> written(mesh.NumVertices());
  // Where the walk from a rounded position last ended: every triple on a chain stays owned once
  // taken, so the next vertex rounded to the same place resumes there instead of walking the whole
  // chain again (thousands of vertices on one point would otherwise cost a quadratic walk). Only
  // positions that collided get an entry.
  struct ChainEnd {
    std::size_t step;
    Float3 data;
  };
  std::unordered_map<Float3, ChainEnd, Float3Hash> chain_end;
  // Steps data one component at a time to the next float up until the triple is free or v's.
  auto walk_to_free = [&](V v, const Float3& start, Float3& data) {
    std::size_t i = 0;
    const unsigned* owner = position_to_id.Find(data, hash(data));
    if (!owner || *owner == v) return;
    if (const auto resume = chain_end.find(start); resume != chain_end.end()) {
      i = resume->second.step;
      data = resume->second.data;
      // Components the walk has not stepped yet keep this vertex's own spelling of a zero.
      for (std::size_t c = std::min<std::size_t>(i, 3); c < 3; ++c) data[c] = start[c];
      owner = position_to_id.Find(data, hash(data));
    }
    for (; owner && *owner != v; ++i) {
      float& component = data[i % 3];
      if (!std::isfinite(component)) component = -std::numeric_limits<float>::infinity();
      component = std::nextafter(component, std::numeric_limits<float>::infinity());
      owner = position_to_id.Find(data, hash(data));
    }
    chain_end.insert_or_assign(start, ChainEnd{i, data});
  };
  constexpr std::size_t kAhead = 16;  // table probes of later vertices are prefetched
  for (std::size_t k = 0; k < first_written.size(); ++k) {
    if (k + kAhead < first_written.size()) position_to_id.Prefetch(hash(rounded(first_written[k + kAhead])));
    const V v = first_written[k];
    const Float3 start = rounded(v);
    // A NaN triple is never found again, so it owns nothing and is written as it is; kept out of
    // the table, where such triples would pile up in one cluster walked by every later probe.
    if (start[0] != start[0] || start[1] != start[1] || start[2] != start[2]) {
      written[v] = start;
      continue;
    }
    Float3 data = start;
    walk_to_free(v, start, data);
    bool inserted = false;
    position_to_id.FindOrInsert(data, hash(data), v, inserted);
    written[v] = data;
  }
  return written;
}

// The attribute word of every facet: face colours, five bits a channel with the valid bit set; all
// zero words (an empty vector) when the mesh has no face colours.
inline std::vector<std::uint16_t> StlColourWords(const Trimesh& mesh) {
  const auto layout = mesh.AttributeLayoutOf(MeshComponent::kFace, "color");
  if (!layout || (layout->width != 3 && layout->width != 4)) return {};
  std::vector<std::uint16_t> words(mesh.NumFaces());
  const double scale = layout->type == AttributeType::kUInt8 ? 1.0 : 255.0;
  VisitAttribute(mesh, MeshComponent::kFace, "color", [&](auto values) {
    for (F f = 0; f < mesh.NumFaces(); ++f) {
      double rgb[3];
      for (int k = 0; k < 3; ++k) rgb[k] = scale * static_cast<double>(values[f * layout->width + k]);
      words[f] = StlColourWord(rgb);
    }
  });
  return words;
}

// written: the float triple of every vertex.
inline void WriteBinaryStl(const std::string& filepath, const Trimesh& mesh, const std::vector<Float3>& written) {
  const std::vector<std::uint16_t> words = StlColourWords(mesh);
  auto write_float3 = [](char* out, const Float3& data) {
    for (float value : data) out = detail::StoreLittleEndian(out, value);
    return out;
  };
  OutputFile file(filepath);
  char* out = file.Room(84);
  std::memset(out, 0, 80);
  file.Advance(detail::StoreLittleEndian(out + 80, static_cast<std::uint32_t>(mesh.NumFaces())));
  for (F f = 0; f < mesh.NumFaces(); ++f) {
    out = file.Room(50);
    const Vector3d normal = mesh.FNormal(f);
    out = write_float3(out,
                       {static_cast<float>(normal[0]), static_cast<float>(normal[1]), static_cast<float>(normal[2])});
    for (H h = 3 * f; h < 3 * f + 3; ++h) out = write_float3(out, written[mesh.HStart(h)]);
    out = detail::StoreLittleEndian(out, words.empty() ? std::uint16_t{0} : words[f]);
    file.Advance(out);
  }
  file.Close();
}

// The positions as printed: x coordinates raised, in ascending order, to at least a relative
// increment above the previous one, so that the printed digits keep distinct vertices apart.
inline std::vector<Vector3d> StlSeparatedPositions(const Trimesh& mesh, double increment) {
  std::vector<Vector3d> positions(mesh.Positions().begin(), mesh.Positions().end());
  std::vector<V> ids(positions.size());
  for (V v = 0; v < ids.size(); ++v) ids[v] = v;
  std::sort(ids.begin(), ids.end(), [&](V a, V b) { return detail::kNanLastLess(positions[a][0], positions[b][0]); });
  for (std::size_t i = 1; i < ids.size(); ++i) {
    const double ref = positions[ids[i - 1]][0];
    double& x = positions[ids[i]][0];
    const double relative = ref + std::abs(ref) * increment;
    const double next = std::nextafter(ref, std::numeric_limits<double>::infinity());
    if (relative > x) x = relative;
    if (next > x) x = next;
  }
  return positions;
}

// digits: the significant digits of every number unless double_precision asks for all seventeen.
inline void WriteAsciiStl(const std::string& filepath, const Trimesh& mesh, bool double_precision, int digits) {
  // With all seventeen digits printed, distinct doubles stay apart by themselves: only equal ones move.
  const std::vector<Vector3d> positions = StlSeparatedPositions(mesh, double_precision ? 0.0 : 1e-9);
  OutputFile file(filepath);
  file.Append("solid mesh\n");
  for (F f = 0; f < mesh.NumFaces(); ++f) {
    char* out = file.Room(4 * (kMaxRowChars + 16) + 64);
    auto put = [&out](std::string_view text) {
      std::memcpy(out, text.data(), text.size());
      out += text.size();
    };
    put("  facet normal ");
    out = PrintRow(out, mesh.FNormal(f), digits);
    put("\n    outer loop\n");
    for (H h = 3 * f; h < 3 * f + 3; ++h) {
      put("    vertex ");
      out = PrintRow(out, positions[mesh.HStart(h)], double_precision ? 17 : digits);
      put("\n");
    }
    put("    endloop\n  endfacet\n");
    file.Advance(out);
  }
  file.Append("endsolid mesh\n");
  file.Close();
}

}  // namespace detail::io

inline void IO::WriteSTL(const std::string& filepath, const Trimesh& mesh, const WriteOptions& options) {
  if (options.binary_mode)
    detail::io::WriteBinaryStl(filepath, mesh, detail::io::StlDistinctFloatPositions<Float3Hash>(mesh));
  else
    detail::io::WriteAsciiStl(filepath, mesh, options.double_precision, kAsciiDigitsPrecision_);
}

}  // namespace OB
