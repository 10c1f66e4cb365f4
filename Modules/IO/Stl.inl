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

namespace detail::io {

// Binary STL colours live in the facets' attribute words, five bits a channel, in one of two
// conventions: with "COLOR=" in the header (one exporter's), red in the low bits and bit 15 clear
// for a facet of its own colour (the header's colour otherwise); without it, blue in the low bits and
// bit 15 set for a valid colour. Read as byte colours (n, 3), channel c5 -> round(c5 * 255 / 31).
inline void AttachStlColours(Trimesh& mesh, const std::vector<std::uint16_t>& words, const unsigned char* head) {
  const std::string_view header(reinterpret_cast<const char*>(head), 80);
  const std::size_t named = header.find("COLOR=");
  const bool header_convention = named != std::string_view::npos && named + 9 < 80;
  std::array<std::uint8_t, 3> fallback{0, 0, 0};
  if (header_convention)
    for (int k = 0; k < 3; ++k) fallback[static_cast<std::size_t>(k)] = head[named + 6 + static_cast<std::size_t>(k)];
  auto& colours = mesh.AddAttribute<std::uint8_t>(MeshComponent::kFace, "color", 3);
  const auto channel = [](std::uint16_t word, int shift) {
    return static_cast<std::uint8_t>(((word >> shift) & 31) * 255 / 31.0 + 0.5);
  };
  for (F f = 0; f < mesh.NumFaces() && f < words.size(); ++f) {
    const std::uint16_t word = words[f];
    const std::span<std::uint8_t> out = colours[f];
    if (header_convention) {
      if (word & 0x8000) {
        std::copy(fallback.begin(), fallback.end(), out.begin());
      } else {
        out[0] = channel(word, 0), out[1] = channel(word, 5), out[2] = channel(word, 10);
      }
    } else if (word & 0x8000) {
      out[0] = channel(word, 10), out[1] = channel(word, 5), out[2] = channel(word, 0);
    }
  }
}

// The attribute word of a byte colour (red, green, blue), without "COLOR=" in the header.
inline std::uint16_t StlColourWord(const double* rgb) {
  const auto five = [](double c) { return static_cast<std::uint16_t>(std::clamp(c, 0.0, 255.0) * 31 / 255 + 0.5); };
  return static_cast<std::uint16_t>(0x8000 | five(rgb[0]) << 10 | five(rgb[1]) << 5 | five(rgb[2]));
}

}  // namespace detail::io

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
  std::vector<std::uint16_t> words;  // the attribute word of every facet, once one is not zero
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
      const auto word = detail::LoadLittleEndian<std::uint16_t>(record + 36);
      if (word != 0 && words.empty()) words.assign(count, 0);
      if (!words.empty()) words[first + i] = word;
    }
  }
  Trimesh mesh = WeldedMesh(std::move(corners));
  if (!words.empty()) detail::io::AttachStlColours(mesh, words, head);
  return mesh;
}

}  // namespace OB
