#pragma once
// Scanning a text buffer: white space, line ends, comments, keywords, and numbers read exactly as
// stream extraction reads them, only faster.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "Core/detail/Parallel.h"

namespace OB {

namespace detail::io {

// The white space of the C locale, which stream extraction skips.
inline bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// White space that does not end a line.
inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// Equality of a token and a lower-case keyword, ignoring the case of the token.
inline bool EqualsNoCase(std::string_view token, std::string_view keyword) {
  if (token.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < token.size(); ++i)
    if (LowerAscii(token[i]) != keyword[i]) return false;
  return true;
}

// A reader's complaint: the format, the file and what is wrong with it.
[[noreturn]] inline void ThrowMalformed(std::string_view format, const std::string& path, const std::string& problem) {
  throw std::runtime_error("Malformed " + std::string(format) + " file " + path + ": " + problem);
}

// "line N" of position p in a text buffer; counted only when an error is reported.
inline std::string LineOf(const char* begin, const char* p) {
  return "line " + std::to_string(1 + std::count(begin, p, '\n'));
}

// The line that holds p, in quotes (at most 80 characters, bytes outside printable ASCII shown as
// \xNN), or "at the end of the file" when p is there and its line is empty.
inline std::string QuotedLineOf(const char* begin, const char* end, const char* p) {
  const char* start = p;
  while (start != begin && start[-1] != '\n') --start;
  const char* stop = p;
  while (stop != end && *stop != '\n') ++stop;
  if (stop != start && stop[-1] == '\r') --stop;
  if (p == end && start == stop) return "at the end of the file";
  constexpr std::ptrdiff_t kMaxShown = 80;
  std::string text = "\"";
  for (const char* c = start; c != stop && c - start < kMaxShown; ++c) {
    if (*c >= ' ' && *c <= '~') {
      text += *c;
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      text += {'\\', 'x', kHex[static_cast<unsigned char>(*c) >> 4], kHex[*c & 15]};
    }
  }
  return text + (stop - start > kMaxShown ? "...\"" : "\"");
}

// Parses a double the way stream extraction reads a well-formed one (an optional sign, including
// '+', then decimal digits, point and exponent). Returns the end of the number, or nullptr when no
// number starts at p. A magnitude out of range becomes what strtod makes of it (infinity, or zero
// and subnormals).
inline const char* ParseDoubleSlow(const char* p, const char* end, double& out) {
  const char* first = p;
  if (p != end && *p == '+') {
    ++first;
    if (first != end && (*first == '-' || *first == '+')) return nullptr;
  }
  const auto [ptr, ec] = std::from_chars(first, end, out, std::chars_format::general);
  if (ec == std::errc()) return ptr;
  if (ec != std::errc::result_out_of_range) return nullptr;
  const std::string token(p, ptr);
  out = std::strtod(token.c_str(), nullptr);
  return ptr;
}

// The same, with a short cut for the numbers mesh files are made of: at most 15 significant digits
// and a small decimal exponent. Such a number is an exact integer times or divided by an exact power
// of ten, so one correctly rounded operation gives the correctly rounded value, as the full parser
// would; every other spelling goes to the full parser.
inline const char* ParseDouble(const char* p, const char* end, double& out) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* q = p;
  const bool negative = q != end && *q == '-';
  if (q != end && (*q == '-' || *q == '+')) ++q;
  std::uint64_t mantissa = 0;
  int digits = 0, scale = 0;
  const char* const digits_begin = q;
  while (q != end && static_cast<unsigned>(*q - '0') < 10) {
    mantissa = mantissa * 10 + static_cast<unsigned>(*q - '0');
    digits += mantissa != 0;
    ++q;
  }
  const char* const integer_end = q;
  if (q != end && *q == '.') {
    ++q;
    while (q != end && static_cast<unsigned>(*q - '0') < 10) {
      mantissa = mantissa * 10 + static_cast<unsigned>(*q - '0');
      digits += mantissa != 0;
      --scale;
      ++q;
    }
  }
  const bool has_digits = (integer_end - digits_begin) + (q - integer_end) > (q != integer_end ? 1 : 0);
  if (!has_digits || digits > 15 ||
      (q != end && ((*q | 0x20) == 'e' || *q == 'i' || *q == 'n' || *q == 'I' || *q == 'N' || *q == 'x' || *q == 'X')))
    return ParseDoubleSlow(p, end, out);
  if (scale < -22) return ParseDoubleSlow(p, end, out);
  double value = static_cast<double>(mantissa);
  value = scale < 0 ? value / kPowers[-scale] : value;
  out = negative ? -value : value;
  return q;
}

// Parses a decimal integer with an optional sign ('+' included). Returns the end of the number, or
// nullptr when no number starts at p or it does not fit a long long.
inline const char* ParseInteger(const char* p, const char* end, long long& out) {
  const char* q = p;
  const bool negative = q != end && *q == '-';
  if (q != end && (*q == '-' || *q == '+')) ++q;
  const char* const digits = q;
  std::uint64_t value = 0;
  while (q != end && static_cast<unsigned>(*q - '0') < 10 && q - digits < 18) {
    value = value * 10 + static_cast<unsigned>(*q - '0');
    ++q;
  }
  if (q == digits) return nullptr;
  if (q != end && static_cast<unsigned>(*q - '0') < 10) {
    // Eighteen digits and more: let the library find out whether it fits.
    const auto [ptr, ec] = std::from_chars(negative ? digits - 1 : digits, end, out);
    return ec == std::errc() ? ptr : nullptr;
  }
  out = negative ? -static_cast<long long>(value) : static_cast<long long>(value);
  return q;
}

// Skips white space and '#' comments (which run to the end of their line).
inline const char* SkipSpaceAndComments(const char* p, const char* end) {
  for (;;) {
    while (p != end && IsSpace(*p)) ++p;
    if (p == end || *p != '#') return p;
    const void* line_end = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    p = line_end ? static_cast<const char*>(line_end) : end;
  }
}

// The start of the line after the one that holds p.
inline const char* NextLine(const char* p, const char* end) {
  const void* line_end = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
  return line_end ? static_cast<const char*>(line_end) + 1 : end;
}

// The start of the line after the one at p, for lines that end in CR, LF or CR LF.
inline const char* NextLineAnyEnd(const char* p, const char* end) {
  while (p != end && *p != '\n' && *p != '\r') ++p;
  if (p == end) return end;
  if (*p == '\r' && p + 1 != end && p[1] == '\n') return p + 2;
  return p + 1;
}

// Text bodies of at least this size are parsed in chunks of about kTextChunkBytes on several threads;
// smaller ones in one piece, where starting threads would cost more than it saves.
inline constexpr std::size_t kParallelTextBytes = std::size_t{8} << 20;
inline constexpr std::size_t kTextChunkBytes = std::size_t{2} << 20;

// Cuts [begin, end) into pieces that end at line ends (after a '\n'), about chunk_bytes each: the
// returned pointers are the starts of the pieces followed by end.
inline std::vector<const char*> LineChunks(const char* begin, const char* end, std::size_t chunk_bytes) {
  std::vector<const char*> cuts{begin};
  for (const char* p = begin; static_cast<std::size_t>(end - p) > chunk_bytes;) {
    const void* line_end = std::memchr(p + chunk_bytes, '\n', static_cast<std::size_t>(end - p) - chunk_bytes);
    if (!line_end) break;
    p = static_cast<const char*>(line_end) + 1;
    cuts.push_back(p);
  }
  cuts.push_back(end);
  return cuts;
}

// The pieces of a text body for the threads a reader may use (one piece when the text is small or
// one thread is asked for).
inline std::vector<const char*> TextChunks(const char* begin, const char* end, int& threads) {
  threads = static_cast<int>(detail::ResolveThreadCount(detail::DefaultThreads()));
  const bool parallel = threads > 1 && static_cast<std::size_t>(end - begin) >= kParallelTextBytes;
  return LineChunks(begin, end, parallel ? kTextChunkBytes : static_cast<std::size_t>(end - begin));
}

// The white-space separated tokens of one header line.
inline std::vector<std::string_view> SplitTokens(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) tokens.push_back(line.substr(start, i - start));
  }
  return tokens;
}

// One face of the ASCII OFF and PLY bodies: its corner count, then that many vertex ids below
// num_vertices; where strips are read, -1 breaks the strip and is kept as kInvalidId. read_integer and
// fail are the reader's own, advancing and reporting at p.
template <class ReadInteger, class Fail>
inline void ReadFaceIndices(ReadInteger& read_integer, Fail& fail, const char*& p, const char* end,
                            long long num_vertices, bool strip_breaks, std::vector<unsigned>& indices) {
  const long long n = read_integer("a face's corner count");
  if (n < 0) throw std::length_error("cannot create std::vector larger than max_size()");
  if (n > (end - p + 1) / 2) fail(p, "a face announces more corners than the file holds");
  indices.resize(static_cast<std::size_t>(n));
  for (unsigned& index : indices) {
    const long long value = read_integer("a face's vertex index");
    if (strip_breaks && value == -1) {
      index = kInvalidId;
      continue;
    }
    if (value < 0 || value >= num_vertices)
      fail(p,
           "face index " + std::to_string(value) + " lies outside the " + std::to_string(num_vertices) + " vertices");
    index = static_cast<unsigned>(value);
  }
}

}  // namespace detail::io

}  // namespace OB
