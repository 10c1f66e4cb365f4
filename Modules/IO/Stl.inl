#pragma once
// STL in ASCII and binary form. Every facet stores its own corners, so the readers weld exactly equal
// positions into shared vertices; the writers make sure that no two vertices are written at the same
// position, so that reading a written file back rebuilds the same vertices and faces.

#include "Core/detail/ByteOrder.h"

namespace OB {

namespace detail::io {

// Whether the first bytes (got of them) spell "solid", in any case, as plain text or after a
// byte-order mark in the width and order it announces (so that marked text reaches the text reader,
// which decodes it or refuses it by name).
inline bool StartsWithSolid(const char* head, std::streamsize got) {
  const auto* u = reinterpret_cast<const unsigned char*>(head);
  const TextEncoding encoding = EncodingOf(u, static_cast<std::size_t>(std::max<std::streamsize>(got, 0)));
  std::size_t mark = 0, width = 1, letter = 0;  // letter: the byte of a code unit that holds the ASCII
  switch (encoding) {
    case TextEncoding::kPlain: break;
    case TextEncoding::kUtf8Bom: mark = 3; break;
    case TextEncoding::kUtf16Le: mark = 2, width = 2; break;
    case TextEncoding::kUtf16Be: mark = 2, width = 2, letter = 1; break;
    case TextEncoding::kUtf32: mark = 4, width = 4, letter = u[0] == 0 ? 3 : 0; break;
  }
  if (got < static_cast<std::streamsize>(mark + 5 * width)) return false;
  for (std::size_t i = 0; i < 5; ++i)
    for (std::size_t b = 0; b < width; ++b) {
      const char c = head[mark + i * width + b];
      if (b == letter ? LowerAscii(c) != "solid"[i] : c != 0) return false;
    }
  return true;
}

// Whether an STL file is ASCII, from its first bytes (got of them, at most 84) and its size: it is
// when it starts with "solid" and its size is not the one a binary file of its facet count has. The
// size is computed in 64 bits: files of more than 2 GiB are common enough.
inline bool StlIsAscii(const char* head, std::streamsize got, std::int64_t size) {
  const bool starts_with_solid = StartsWithSolid(head, got);
  // Too short for a binary header and count: ASCII exactly when it starts like one.
  if (got < 84) return starts_with_solid;
  const auto n = LoadLittleEndian<std::int32_t>(head + 80);
  const std::int64_t expected = 84 + 50 * static_cast<std::int64_t>(n);
  // A binary file whose header happens to start with "solid" is still binary when its size fits.
  return starts_with_solid && size != expected;
}

}  // namespace detail::io

inline Trimesh IO::ReadSTL(const std::string& filepath) {
  std::ifstream file(filepath, std::ios::binary);
  char head[84] = {};
  file.read(head, sizeof head);
  const std::streamsize got = file.gcount();
  std::int64_t size = -1;
  if (got == 84) {
    file.clear();
    file.seekg(0, std::ios::end);
    size = static_cast<std::int64_t>(file.tellg());
  }
  return detail::io::StlIsAscii(head, got, size) ? ReadAsciiSTL(filepath) : ReadBinarySTL(filepath);
}

inline Trimesh IO::ReadAsciiSTL(const std::string& filepath) {
  using namespace detail::io;
  std::vector<unsigned char> bytes = ReadBinaryFile(filepath);
  NormalizeText(bytes, "STL", filepath, true);
  const char* const begin = reinterpret_cast<const char*>(bytes.data());
  const char* const end = begin + bytes.size();

  std::vector<Vector3d> positions;
  // A facet block of CAD output takes well over 100 bytes; this avoids most regrowth.
  positions.reserve(bytes.size() / 64);
  auto keep_whole_triangles = [&] { positions.resize(positions.size() / 3 * 3); };
  for (const char* p = begin; p < end; p = NextLine(p, end)) {
    while (p != end && IsBlank(*p)) ++p;
    const char* const token = p;
    while (p != end && !IsSpace(*p)) ++p;
    const std::string_view keyword(token, static_cast<std::size_t>(p - token));
    if (EqualsNoCase(keyword, "vertex")) {
      Vector3d position;
      for (int i = 0; i < 3; ++i) {
        while (p != end && IsBlank(*p)) ++p;
        const char* next = (p != end && *p != '\n') ? ParseDouble(p, end, position[i]) : nullptr;
        if (!next) ThrowMalformed("STL", filepath, LineOf(begin, p) + ": a vertex needs three numbers");
        p = next;
      }
      positions.push_back(position);
    } else if (EqualsNoCase(keyword, "endfacet")) {
      // A facet with more than three corners keeps its first three; one with fewer gives nothing.
      keep_whole_triangles();
    }
    if (p == end) break;
  }
  keep_whole_triangles();
  bytes = std::vector<unsigned char>();  // the file's bytes go before the mesh is linked
  return WeldedMesh(std::move(positions));
}

inline Trimesh IO::ReadBinarySTL(const std::string& filepath) {
  // Streamed in blocks of facets: only the corners are kept, as floats, which halves the memory a
  // copy of the whole file and a list of widened positions would take.
  std::ifstream file(filepath, std::ios::binary | std::ios::ate);
  const std::streamoff size = file.tellg();
  file.seekg(0);
  unsigned char head[84];
  if (size < 84 || !file.read(reinterpret_cast<char*>(head), 84))
    detail::io::ThrowMalformed("STL", filepath, "a binary STL file needs at least 84 bytes");
  const auto n = detail::LoadLittleEndian<std::int32_t>(head + 80);
  if (static_cast<std::int32_t>(3u * static_cast<std::uint32_t>(n)) < 0)
    throw std::length_error("cannot create std::vector larger than max_size()");
  const std::size_t count = static_cast<std::size_t>(n);
  if (static_cast<std::size_t>(size) < 84 + 50 * count)
    detail::io::ThrowMalformed("STL", filepath,
                               std::to_string(count) + " facets need " + std::to_string(84 + 50 * count) +
                                   " bytes, the file has " + std::to_string(size));

  std::vector<std::array<float, 3>> corners;
  detail::io::ReserveLarge(corners, 3 * count);
  corners.resize(3 * count);
  constexpr std::size_t kBlock = 4096;
  std::vector<unsigned char> block(50 * kBlock);
  for (std::size_t first = 0; first < count; first += kBlock) {
    const std::size_t facets = std::min(kBlock, count - first);
    if (!file.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(50 * facets)))
      throw std::runtime_error("Could not read file: " + filepath);
    for (std::size_t i = 0; i < facets; ++i) {
      const unsigned char* record = block.data() + 50 * i + 12;
      std::array<float, 3>* out = &corners[3 * (first + i)];
      if constexpr (std::endian::native == std::endian::big) {
        for (int k = 0; k < 9; ++k) out[k / 3][k % 3] = detail::LoadLittleEndian<float>(record + 4 * k);
      } else {
        std::memcpy(out, record, 36);
      }
    }
  }
  return WeldedMesh(std::move(corners));
}

inline void IO::WriteSTL(const std::string& filepath, const Trimesh& mesh, bool binary_mode) {
  using namespace detail::io;
  if (binary_mode) {
    using Float3 = std::array<float, 3>;
    detail::HashedKeyTable<Float3, Float3Hash> position_to_id(mesh.NumVertices());
    const Float3Hash hash;
    // Every vertex is written at one triple, chosen when it is first written: later lookups would
    // walk the same chain of triples owned by other vertices and end at the same place. So the
    // triples are chosen up front, in the order in which the faces first name the vertices, with the
    // table probes of later vertices prefetched.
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
    constexpr std::size_t kAhead = 16;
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
      std::size_t i = 0;
      const unsigned* owner = position_to_id.Find(data, hash(data));
      if (owner && *owner != v) {
        if (const auto resume = chain_end.find(start); resume != chain_end.end()) {
          i = resume->second.step;
          data = resume->second.data;
          // Components the walk has not stepped yet keep this vertex's own spelling of a zero.
          for (std::size_t c = std::min<std::size_t>(i, 3); c < 3; ++c) data[c] = start[c];
          owner = position_to_id.Find(data, hash(data));
        }
        // Step one component at a time to the next float up until the triple is free.
        for (; owner && *owner != v; ++i) {
          float& component = data[i % 3];
          if (!std::isfinite(component)) component = -std::numeric_limits<float>::infinity();
          component = std::nextafter(component, std::numeric_limits<float>::infinity());
          owner = position_to_id.Find(data, hash(data));
        }
        chain_end.insert_or_assign(start, ChainEnd{i, data});
      }
      bool inserted = false;
      position_to_id.FindOrInsert(data, hash(data), v, inserted);
      written[v] = data;
    }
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
      *out++ = 0;
      *out++ = 0;
      file.Advance(out);
    }
    file.Close();
    return;
  }

  // ASCII: raise x coordinates, in ascending order, to at least a relative 1e-9 above the previous
  // one, so that the ten printed digits keep distinct vertices apart. The mesh itself is untouched.
  std::vector<Vector3d> positions(mesh.Positions().begin(), mesh.Positions().end());
  std::vector<V> ids(positions.size());
  for (V v = 0; v < ids.size(); ++v) ids[v] = v;
  std::sort(ids.begin(), ids.end(), [&](V a, V b) { return detail::kNanLastLess(positions[a][0], positions[b][0]); });
  const double increment = 1e-9;
  for (std::size_t i = 1; i < ids.size(); ++i) {
    const double ref = positions[ids[i - 1]][0];
    double& x = positions[ids[i]][0];
    const double relative = ref + std::abs(ref) * increment;
    const double next = std::nextafter(ref, std::numeric_limits<double>::infinity());
    if (relative > x) x = relative;
    if (next > x) x = next;
  }

  OutputFile file(filepath);
  file.Append("solid mesh\n");
  for (F f = 0; f < mesh.NumFaces(); ++f) {
    char* out = file.Room(4 * (kMaxRowChars + 16) + 64);
    auto put = [&out](std::string_view text) {
      std::memcpy(out, text.data(), text.size());
      out += text.size();
    };
    put("  facet normal ");
    out = PrintRow(out, mesh.FNormal(f), kAsciiDigitsPrecision_);
    put("\n    outer loop\n");
    for (H h = 3 * f; h < 3 * f + 3; ++h) {
      put("    vertex ");
      out = PrintRow(out, positions[mesh.HStart(h)], kAsciiDigitsPrecision_);
      put("\n");
    }
    put("    endloop\n  endfacet\n");
    file.Advance(out);
  }
  file.Append("endsolid mesh\n");
  file.Close();
}

}  // namespace OB
