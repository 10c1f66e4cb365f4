#pragma once
// What the format readers and writers share: number scanning over a file buffer, number and row
// printing, the buffered output file, the indexed-face builder of OBJ/OFF/PLY, the welding of STL
// corners and the two hash functors.

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "Core/detail/MemoryHints.h"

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
[[noreturn]] inline void ThrowMalformed(std::string_view format, const std::string& path,
                                        const std::string& problem) {
  throw std::runtime_error("Malformed " + std::string(format) + " file " + path + ": " + problem);
}

// "line N" of position p in a text buffer; counted only when an error is reported.
inline std::string LineOf(const char* begin, const char* p) {
  return "line " + std::to_string(1 + std::count(begin, p, '\n'));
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
  if (!has_digits || digits > 15 || (q != end && ((*q | 0x20) == 'e' || *q == 'i' || *q == 'n' || *q == 'I' ||
                                                   *q == 'N' || *q == 'x' || *q == 'X')))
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

// ---- Printing ------------------------------------------------------------------------------------

// Longest %.Ng rendering of a double: sign, 17 digits, point, "e-308".
inline constexpr std::size_t kMaxNumberChars = 32;

// Writes value as printf's %.{precision}g does (trailing zeros dropped, exponent form outside
// [1e-4, 10^precision)); returns the end.
inline char* PrintDoubleSlow(char* out, double value, int precision) {
  return std::to_chars(out, out + kMaxNumberChars, value, std::chars_format::general, precision).ptr;
}

// The same. For ten digits, a magnitude between 1e-13 and 1e31 is first scaled by an exact power of
// ten to a ten-digit integer part, which one correctly rounded operation gets to within 1e-6; unless
// the fraction then lies that close to one half, where only exact arithmetic can tell the rounding
// direction, the nearest integer is the correctly rounded significand. Everything else goes to the
// general formatter.
inline char* PrintDouble(char* out, double value, int precision) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const double magnitude = std::abs(value);
  if (magnitude == 0) {
    if (std::signbit(value)) *out++ = '-';
    *out++ = '0';
    return out;
  }
  if (precision != 10 || !(magnitude >= 1e-13 && magnitude < 1e31)) return PrintDoubleSlow(out, value, precision);
  // floor(log10) from the binary exponent, possibly one too small; the loop below corrects it.
  const int binary_exponent = static_cast<int>((std::bit_cast<std::uint64_t>(magnitude) >> 52) & 0x7FF) - 1023;
  int exponent = (binary_exponent * 78913) >> 18;
  std::uint64_t significand = 0;
  for (int attempt = 0;; ++attempt) {
    const int scale = 9 - exponent;
    if (scale > 22 || scale < -22 || attempt == 4) return PrintDoubleSlow(out, value, precision);
    const double scaled = scale >= 0 ? magnitude * kPowers[scale] : magnitude / kPowers[-scale];
    const double whole = std::floor(scaled);
    const double fraction = scaled - whole;
    if (std::abs(fraction - 0.5) < 2e-6) return PrintDoubleSlow(out, value, precision);
    significand = static_cast<std::uint64_t>(whole) + (fraction > 0.5 ? 1 : 0);
    if (significand < 1000000000u) {
      --exponent;
    } else if (significand >= 10000000000u) {
      ++exponent;
    } else {
      break;
    }
  }
  char digits[10];
  auto low = static_cast<std::uint32_t>(significand % 100000), high = static_cast<std::uint32_t>(significand / 100000);
  for (int i = 4; i >= 0; --i) {
    digits[i + 5] = static_cast<char>('0' + low % 10);
    digits[i] = static_cast<char>('0' + high % 10);
    low /= 10;
    high /= 10;
  }
  int kept = 10;
  while (kept > 1 && digits[kept - 1] == '0') --kept;
  if (std::signbit(value)) *out++ = '-';
  if (exponent >= -4 && exponent < 10) {
    if (exponent >= 0) {
      // exponent + 1 digits before the point (zeros where the significand was cut), the rest after.
      for (int i = 0; i <= exponent; ++i) *out++ = digits[i];
      if (kept > exponent + 1) {
        *out++ = '.';
        for (int i = exponent + 1; i < kept; ++i) *out++ = digits[i];
      }
    } else {
      *out++ = '0';
      *out++ = '.';
      for (int i = 0; i < -exponent - 1; ++i) *out++ = '0';
      for (int i = 0; i < kept; ++i) *out++ = digits[i];
    }
    return out;
  }
  *out++ = digits[0];
  if (kept > 1) {
    *out++ = '.';
    for (int i = 1; i < kept; ++i) *out++ = digits[i];
  }
  *out++ = 'e';
  *out++ = exponent < 0 ? '-' : '+';
  const int e = std::abs(exponent);
  if (e >= 100) *out++ = static_cast<char>('0' + e / 100);
  *out++ = static_cast<char>('0' + e / 10 % 10);
  *out++ = static_cast<char>('0' + e % 10);
  return out;
}

inline char* PrintUnsigned(char* out, std::uint64_t value) {
  return std::to_chars(out, out + 24, value).ptr;
}

// Longest row PrintRow writes.
inline constexpr std::size_t kMaxRowChars = 3 * kMaxNumberChars + 2;

// The row of a 3-vector as a column-aligned 1x3 matrix prints: each number right-aligned, padded with
// blanks to the width of the longest of the three, fields separated by one blank, no line end.
inline char* PrintRow(char* out, const Vector3d& v, int precision) {
  char text[3][kMaxNumberChars];
  std::size_t length[3];
  std::size_t width = 0;
  for (int i = 0; i < 3; ++i) {
    length[i] = static_cast<std::size_t>(PrintDouble(text[i], v[i], precision) - text[i]);
    width = std::max(width, length[i]);
  }
  for (int i = 0; i < 3; ++i) {
    if (i > 0) *out++ = ' ';
    for (std::size_t k = length[i]; k < width; ++k) *out++ = ' ';
    std::memcpy(out, text[i], length[i]);
    out += length[i];
  }
  return out;
}

// Output file with a large buffer of its own, so that writers append small pieces cheaply and the
// file receives few big writes. Close() reports a failed write; the destructor only releases.
class OutputFile {
public:
  explicit OutputFile(const std::string& path)
      : path_(path), file_(std::fopen(path.c_str(), "wb")), buffer_(new char[kCapacity]) {
    if (!file_) throw std::runtime_error("Could not open file for writing: " + path);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() {
    if (file_) std::fclose(file_);
  }

  // Room for n more bytes (n at most kCapacity) at the returned pointer; Advance() commits them.
  char* Room(std::size_t n) {
    if (used_ + n > kCapacity) Flush();
    return buffer_.get() + used_;
  }
  void Advance(char* new_end) { used_ = static_cast<std::size_t>(new_end - buffer_.get()); }
  void Append(std::string_view text) {
    for (std::size_t done = 0; done < text.size();) {
      const std::size_t n = std::min(text.size() - done, kCapacity);
      char* out = Room(n);
      std::memcpy(out, text.data() + done, n);
      Advance(out + n);
      done += n;
    }
  }

  void Close() {
    Flush();
    std::FILE* file = file_;
    file_ = nullptr;
    if (std::fclose(file) != 0) ThrowWriteError();
  }

  static constexpr std::size_t kCapacity = std::size_t{1} << 20;

private:
  void Flush() {
    if (used_ != 0 && std::fwrite(buffer_.get(), 1, used_, file_) != used_) ThrowWriteError();
    used_ = 0;
  }
  [[noreturn]] void ThrowWriteError() const {
    throw std::runtime_error("Could not write file: " + path_);
  }

  std::string path_;
  std::FILE* file_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
};

// A reader fills hundreds of megabytes once; huge pages save faulting them in 4 KiB at a time.
using OB::detail::ReserveLarge;

// ---- Indexed faces (OBJ, OFF, PLY) ---------------------------------------------------------------

// The point list of an indexed file: file vertices become mesh vertices the first time a kept
// triangle uses them, in that order; unused file vertices are dropped. Indices handed in are already
// checked against the vertex list.
struct IndexedFaceBuilder {
  std::vector<Vector3d> points;
  std::vector<unsigned> id_to_vid;
  V count_vids = 0;
  std::vector<std::variant<V, Vector3d>> trimesh_points;

  void EmitCorner(unsigned j) {
    unsigned& vid = id_to_vid[j];
    if (vid == kInvalidId) {
      trimesh_points.emplace_back(std::in_place_index<1>, points[j]);
      vid = count_vids++;
    } else {
      trimesh_points.emplace_back(std::in_place_index<0>, vid);
    }
  }

  // Fan triangulation from the first corner; triangles naming a vertex twice are skipped.
  void AddPolygon(const unsigned* indices, std::size_t n) {
    for (std::size_t i = 1; i + 1 < n; ++i) {
      const unsigned a = indices[0], b = indices[i], c = indices[i + 1];
      if (a == b || b == c || a == c) continue;
      EmitCorner(a);
      EmitCorner(b);
      EmitCorner(c);
    }
  }
};

// ---- Welding -------------------------------------------------------------------------------------

// Open-addressing map from a key of three numbers (a position, or a float triple as STL stores it) to
// a vertex id, with the semantics of an unordered_map keyed by component-wise ==: +0.0 and -0.0 are
// one key (the hashes used map both to the same value), and a key holding a NaN never finds itself,
// so every insertion of one adds an entry. Keys live in the slots, so a lookup costs one cache miss
// at most; callers pass the key's hash, computed ahead of time if they prefetch.
template <class Key, class Hash>
class HashedKeyTable {
public:
  explicit HashedKeyTable(std::size_t expected_entries) {
    std::size_t capacity = 16;
    while (capacity < 2 * expected_entries) capacity *= 2;
    Rebuild(capacity);
  }

  std::size_t size() const { return size_; }
  std::size_t HashOf(const Key& key) const { return hash_(key); }

  // Starts loading the slot where a lookup of this hash begins, so that the lookup a little later
  // finds it in cache: a large table is probed at random, and waiting for one slot after the other
  // would dominate welding.
  void Prefetch(std::size_t hash) const {
#if defined(__GNUC__) || defined(__clang__)
    OB::detail::Prefetch(&slots_[SlotOf(hash)]);
#else
    (void)hash;
#endif
  }

  // The value of key, or nullptr.
  const unsigned* Find(const Key& key, std::size_t hash) const {
    for (std::size_t i = SlotOf(hash);; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.value == kEmpty) return nullptr;
      if (Equal(slot.key, key)) return &slot.value;
    }
  }

  // The value mapped to key, inserting value_if_new when key is not present; inserted tells which.
  unsigned FindOrInsert(const Key& key, std::size_t hash, unsigned value_if_new, bool& inserted) {
    for (std::size_t i = SlotOf(hash);; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.value == kEmpty) {
        if (2 * (size_ + 1) > slots_.size()) {
          Rebuild(2 * slots_.size());
          return FindOrInsert(key, hash, value_if_new, inserted);
        }
        slot = {key, value_if_new};
        ++size_;
        inserted = true;
        return value_if_new;
      }
      if (Equal(slot.key, key)) {
        inserted = false;
        return slot.value;
      }
    }
  }

  static bool Equal(const Key& a, const Key& b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }
  // Eigen leaves a default-constructed vector uninitialised; free slots hold a defined key.
  static Key ZeroKey() {
    Key key;
    for (int i = 0; i < 3; ++i) key[i] = 0;
    return key;
  }

private:
  struct Slot {
    Key key;
    unsigned value;  // kEmpty marks a free slot: no vertex id comes near it
  };
  static constexpr unsigned kEmpty = 0xFFFFFFFFu;

  std::size_t SlotOf(std::size_t hash) const {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(hash) * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void Rebuild(std::size_t capacity) {
    std::vector<Slot> old;
    ReserveLarge(old, capacity);
    old.assign(capacity, Slot{ZeroKey(), kEmpty});
    old.swap(slots_);
    mask_ = capacity - 1;
    shift_ = 64 - std::countr_zero(capacity);
    for (const Slot& slot : old) {
      if (slot.value == kEmpty) continue;
      std::size_t i = SlotOf(hash_(slot.key));
      while (slots_[i].value != kEmpty) i = (i + 1) & mask_;
      slots_[i] = slot;
    }
  }

  Hash hash_;
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  std::size_t mask_ = 0;
  int shift_ = 64;
};

// The welding of ConvertedToTrimeshPoints over any corner store: corners[c] is the key of corner c
// (a Vector3d, or a float triple that widens to one exactly, which compares and hashes alike).
template <class Key, class Hash>
inline std::vector<std::variant<V, Vector3d>> WeldCorners(const std::vector<Key>& corners) {
  std::vector<std::variant<V, Vector3d>> result;
  const std::size_t num_corners = corners.size() / 3 * 3;
  ReserveLarge(result, num_corners);
  auto position = [](const Key& key) { return Vector3d(key[0], key[1], key[2]); };
  // A closed surface has about one vertex per six corners; the table grows when it has more.
  HashedKeyTable<Key, Hash> position_to_vertex(num_corners / 6);
  // The corners of neighbouring facets usually lie close together in a file, so most positions were
  // seen a few facets earlier: a small cache of recent positions answers those from L2 instead of a
  // probe of the large table. A position equal to a cached key maps to the cached value, exactly as
  // the table would answer, since a value never changes once inserted.
  struct Recent {
    Key key;
    unsigned value;
  };
  constexpr int kRecentBits = 12;
  std::vector<Recent> recent(std::size_t{1} << kRecentBits,
                             Recent{HashedKeyTable<Key, Hash>::ZeroKey(), kInvalidId});
  // Hashes are computed kAhead corners early and their slots prefetched, so that several probes of
  // the large table are in flight at once.
  constexpr std::size_t kAhead = 16;
  std::array<std::size_t, kAhead> ahead{};
  for (std::size_t c = 0; c < std::min(kAhead, num_corners); ++c) {
    ahead[c] = position_to_vertex.HashOf(corners[c]);
    position_to_vertex.Prefetch(ahead[c]);
  }
  unsigned n_duplicates = 0;
  for (std::size_t i = 0; i < num_corners; i += 3) {
    for (std::size_t j = 0; j < 3; ++j) {
      const std::size_t c = i + j;
      const Key& p = corners[c];
      const std::size_t h = ahead[c % kAhead];
      if (c + kAhead < num_corners) {
        ahead[c % kAhead] = position_to_vertex.HashOf(corners[c + kAhead]);
        position_to_vertex.Prefetch(ahead[c % kAhead]);
      }
      Recent& cached =
          recent[static_cast<std::size_t>((static_cast<std::uint64_t>(h) * 0x9E3779B97F4A7C15ull) >> (64 - kRecentBits))];
      bool inserted = false;
      unsigned vertex;
      if (cached.value != kInvalidId && HashedKeyTable<Key, Hash>::Equal(cached.key, p)) {
        vertex = cached.value;
      } else {
        // A new position takes the id the constructor will give the next position entry.
        vertex = position_to_vertex.FindOrInsert(p, h, static_cast<unsigned>(position_to_vertex.size()) + n_duplicates,
                                                 inserted);
        cached = {p, vertex};
      }
      bool repeats_corner = false;
      for (std::size_t k = i; k < c; ++k)
        if (HashedKeyTable<Key, Hash>::Equal(corners[k], p)) repeats_corner = true;
      if (repeats_corner) {
        // A vertex of its own at the same place, so that no triangle names one vertex twice.
        ++n_duplicates;
        result.emplace_back(std::in_place_index<1>, position(p));
      } else if (inserted) {
        result.emplace_back(std::in_place_index<1>, position(p));
      } else {
        result.emplace_back(std::in_place_index<0>, vertex);
      }
    }
  }
  return result;
}

}  // namespace detail::io

inline std::size_t IO::Vector3Hash::operator()(const Vector3d& key) const {
  std::size_t result = 0;
  const std::hash<double> h;
  for (int i = 0; i < 3; ++i) result ^= h(key[i]) + 0x9e3779b9 + (result << 6) + (result >> 2);
  return result;
}

inline std::size_t IO::Float3Hash::operator()(const std::array<float, 3>& key) const {
  std::size_t result = 0;
  const std::hash<float> h;
  for (int i = 0; i < 3; ++i) result ^= h(key[i]) + 0x9e3779b9 + (result << 6) + (result >> 2);
  return result;
}

inline std::vector<std::variant<V, Vector3d>> IO::ConvertedToTrimeshPoints(
    const std::vector<Vector3d>& points) {
  return detail::io::WeldCorners<Vector3d, Vector3Hash>(points);
}

inline std::vector<std::variant<V, Vector3d>> IO::ConvertedToTrimeshPoints(
    const std::vector<std::array<float, 3>>& points) {
  // Hashing the widened position keeps Vector3Hash's value, so ids come out as for the doubles.
  struct WidenedHash {
    std::size_t operator()(const std::array<float, 3>& key) const {
      return Vector3Hash()(Vector3d(key[0], key[1], key[2]));
    }
  };
  return detail::io::WeldCorners<std::array<float, 3>, WidenedHash>(points);
}

inline std::vector<unsigned char> IO::ReadBinaryFile(const std::string& filepath) {
  std::ifstream file(filepath, std::ios::binary | std::ios::ate);
  const std::streamoff size = file.tellg();
  // A size that cannot be determined (-1) fails as an allocation of that size would.
  if (size < 0) throw std::length_error("cannot create std::vector larger than max_size()");
  std::vector<unsigned char> buffer;
  detail::io::ReserveLarge(buffer, static_cast<std::size_t>(size));
  buffer.resize(static_cast<std::size_t>(size));
  file.seekg(0);
  if (!buffer.empty() &&
      !file.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size())))
    throw std::runtime_error("Could not read file: " + filepath);
  return buffer;
}

}  // namespace OB
