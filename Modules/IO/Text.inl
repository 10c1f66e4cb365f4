#pragma once
// The text formats as exporters really write them: a UTF-8 byte-order mark in front, UTF-16 text with
// a mark, and lines ended by a bare carriage return (old Mac tools). Each is turned into the plain
// 8-bit text with LF or CR LF line ends that the readers parse, before any parsing starts.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace OB {

namespace detail::io {

enum class TextEncoding { kPlain, kUtf8Bom, kUtf16Le, kUtf16Be, kUtf32 };

// The encoding announced by the byte-order mark at the start of the bytes, if any. A UTF-32 mark
// (FF FE 00 00, 00 00 FE FF) is told apart from a UTF-16 one first: it starts with it.
inline TextEncoding EncodingOf(const unsigned char* bytes, std::size_t size) {
  if (size >= 4 && ((bytes[0] == 0xFF && bytes[1] == 0xFE && bytes[2] == 0 && bytes[3] == 0) ||
                    (bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0xFE && bytes[3] == 0xFF)))
    return TextEncoding::kUtf32;
  if (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) return TextEncoding::kUtf8Bom;
  if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) return TextEncoding::kUtf16Le;
  if (size >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) return TextEncoding::kUtf16Be;
  return TextEncoding::kPlain;
}

// UTF-16 text after its mark, as UTF-8. Mesh files are ASCII apart from comments and names, so the
// text keeps its size in bytes roughly halved; a broken surrogate pair or an odd length is refused.
inline std::vector<unsigned char> Utf8FromUtf16(const unsigned char* bytes, std::size_t size, bool big_endian,
                                                std::string_view format, const std::string& path) {
  auto refuse = [&](std::size_t at, const char* problem) {
    throw std::runtime_error("Malformed " + std::string(format) + " file " + path + ": UTF-16 " +
                             (big_endian ? "big" : "little") + "-endian text " + problem + " at byte " +
                             std::to_string(at));
  };
  if (size % 2 != 0) refuse(size - 1, "ends in half a code unit");
  std::vector<unsigned char> text;
  ReserveLarge(text, size / 2);
  auto unit = [&](std::size_t at) {
    return big_endian ? static_cast<unsigned>(bytes[at] << 8 | bytes[at + 1])
                      : static_cast<unsigned>(bytes[at + 1] << 8 | bytes[at]);
  };
  for (std::size_t at = 2; at < size; at += 2) {
    std::uint32_t code = unit(at);
    if (code >= 0xDC00 && code < 0xE000) refuse(at, "has a lone low surrogate");
    if (code >= 0xD800 && code < 0xDC00) {
      const unsigned low = at + 2 < size ? unit(at + 2) : 0;
      if (low < 0xDC00 || low >= 0xE000) refuse(at, "has a lone high surrogate");
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      at += 2;
    }
    if (code < 0x80) {
      text.push_back(static_cast<unsigned char>(code));
    } else if (code < 0x800) {
      text.push_back(static_cast<unsigned char>(0xC0 | code >> 6));
      text.push_back(static_cast<unsigned char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      text.push_back(static_cast<unsigned char>(0xE0 | code >> 12));
      text.push_back(static_cast<unsigned char>(0x80 | (code >> 6 & 0x3F)));
      text.push_back(static_cast<unsigned char>(0x80 | (code & 0x3F)));
    } else {
      text.push_back(static_cast<unsigned char>(0xF0 | code >> 18));
      text.push_back(static_cast<unsigned char>(0x80 | (code >> 12 & 0x3F)));
      text.push_back(static_cast<unsigned char>(0x80 | (code >> 6 & 0x3F)));
      text.push_back(static_cast<unsigned char>(0x80 | (code & 0x3F)));
    }
  }
  return text;
}

// Whether the first line of the text ends in a bare carriage return: the file's lines end that way.
// Only the first line decides, as for PLY headers, so that a file of LF or CR LF lines with a stray
// carriage return inside a line reads as it always did.
inline bool HasBareCrLines(const unsigned char* bytes, std::size_t size) {
  std::size_t i = 0;
  while (i < size && bytes[i] != '\n' && bytes[i] != '\r') ++i;
  return i < size && bytes[i] == '\r' && (i + 1 == size || bytes[i + 1] != '\n');
}

// Makes the bytes of a text file plain 8-bit text: a UTF-8 mark is dropped, UTF-16 with a mark is
// decoded to UTF-8, UTF-32 is refused by name. With line_ends, a file whose lines end in bare carriage
// returns gets line feeds in their place (same length, so line numbers and offsets stay); PLY leaves
// them, since its body may be binary and its reader knows such headers.
inline void NormalizeText(std::vector<unsigned char>& bytes, std::string_view format, const std::string& path,
                          bool line_ends) {
  switch (EncodingOf(bytes.data(), bytes.size())) {
    case TextEncoding::kPlain: break;
    case TextEncoding::kUtf8Bom: bytes.erase(bytes.begin(), bytes.begin() + 3); break;
    case TextEncoding::kUtf16Le:
    case TextEncoding::kUtf16Be:
      bytes = Utf8FromUtf16(bytes.data(), bytes.size(), bytes[0] == 0xFE, format, path);
      break;
    case TextEncoding::kUtf32:
      throw std::runtime_error("Malformed " + std::string(format) + " file " + path +
                               ": UTF-32 text is not supported (save it as UTF-8 or ASCII)");
  }
  if (line_ends && HasBareCrLines(bytes.data(), bytes.size())) {
    for (std::size_t i = 0; i < bytes.size(); ++i)
      if (bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n')) bytes[i] = '\n';
  }
}

}  // namespace detail::io

}  // namespace OB
