#pragma once
// Welding a triangle soup (STL) into shared vertices: exactly equal positions become one vertex,
// numbered by first appearance, in the table of Core/detail/HashedKeyTable.h; and the hash functors
// of the IO interface.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <random>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace OB {

namespace detail::io {

// The vertices of a welded triangle soup: positions in id order and the vertex id of every corner.
struct WeldedCorners {
  std::vector<Vector3d> positions;
  std::vector<V> corners;
};

// The welding of ConvertedToTrimeshPoints over any corner store: corners[c] is the key of corner c
// (a Vector3d, or a float triple that widens to one exactly and compares alike). A new
// vertex takes the next id, exactly as the position entries of the point list are numbered.
template <class Key, class Hash>
inline WeldedCorners WeldCorners(const std::vector<Key>& corners) {
  WeldedCorners result;
  const std::size_t num_corners = corners.size() / 3 * 3;
  ReserveLarge(result.corners, num_corners);
  // A closed surface has about one vertex per two triangles.
  ReserveLarge(result.positions, num_corners / 6 + 16);
  auto position = [](const Key& key) { return Vector3d(key[0], key[1], key[2]); };
  auto has_nan = [](const Key& key) { return key[0] != key[0] || key[1] != key[1] || key[2] != key[2]; };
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
  std::vector<Recent> recent(std::size_t{1} << kRecentBits, Recent{HashedKeyTable<Key, Hash>::ZeroKey(), kInvalidId});
  // Hashes are computed kAhead corners early and their slots prefetched, so that several probes of
  // the large table are in flight at once.
  constexpr std::size_t kAhead = 16;
  std::array<std::size_t, kAhead> ahead{};
  for (std::size_t c = 0; c < std::min(kAhead, num_corners); ++c) {
    ahead[c] = position_to_vertex.HashOf(corners[c]);
    position_to_vertex.Prefetch(ahead[c]);
  }
  for (std::size_t i = 0; i < num_corners; i += 3) {
    for (std::size_t j = 0; j < 3; ++j) {
      const std::size_t c = i + j;
      const Key& p = corners[c];
      const std::size_t h = ahead[c % kAhead];
      if (c + kAhead < num_corners) {
        ahead[c % kAhead] = position_to_vertex.HashOf(corners[c + kAhead]);
        position_to_vertex.Prefetch(ahead[c % kAhead]);
      }
      Recent& cached = recent[static_cast<std::size_t>((static_cast<std::uint64_t>(h) * 0x9E3779B97F4A7C15ull) >>
                                                       (64 - kRecentBits))];
      bool inserted = false;
      unsigned vertex;
      const auto next_id = static_cast<unsigned>(result.positions.size());
      if (has_nan(p)) {
        // A NaN equals nothing, so the corner is a vertex of its own; kept out of the table, where
        // such keys would pile up in one cluster that every later one walks (quadratic time).
        result.positions.push_back(position(p));
        result.corners.push_back(next_id);
        continue;
      }
      if (cached.value != kInvalidId && HashedKeyTable<Key, Hash>::Equal(cached.key, p)) {
        vertex = cached.value;
      } else {
        // A new position takes the id of the next vertex.
        vertex = position_to_vertex.FindOrInsert(p, h, next_id, inserted);
        cached = {p, vertex};
      }
      bool repeats_corner = false;
      for (std::size_t k = i; k < c; ++k)
        if (HashedKeyTable<Key, Hash>::Equal(corners[k], p)) repeats_corner = true;
      if (repeats_corner || inserted) {
        // A repeated corner gets a vertex of its own at the same place, so that no triangle names one
        // vertex twice; the table keeps the first vertex for the position.
        result.positions.push_back(position(p));
        result.corners.push_back(next_id);
      } else {
        result.corners.push_back(vertex);
      }
    }
  }
  return result;
}

// The point list of a welded soup: a position entry where a corner creates its vertex, an index
// entry where it names an earlier one.
inline std::vector<std::variant<V, Vector3d>> PointListOf(const WeldedCorners& welded) {
  std::vector<std::variant<V, Vector3d>> result;
  result.reserve(welded.corners.size());
  V created = 0;
  for (const V id : welded.corners) {
    if (id == created) {
      result.emplace_back(std::in_place_index<1>, welded.positions[created++]);
    } else {
      result.emplace_back(std::in_place_index<0>, id);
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

inline std::vector<std::variant<V, Vector3d>> IO::ConvertedToTrimeshPoints(const std::vector<Vector3d>& points) {
  return detail::io::PointListOf(detail::io::WeldCorners<Vector3d, detail::PositionKeyHash>(points));
}

inline std::vector<std::variant<V, Vector3d>> IO::ConvertedToTrimeshPoints(
    const std::vector<std::array<float, 3>>& points) {
  return detail::io::PointListOf(detail::io::WeldCorners<std::array<float, 3>, detail::PositionKeyHash>(points));
}

inline Trimesh IO::WeldedMesh(std::vector<Vector3d>&& corners) {
  detail::io::WeldedCorners welded = detail::io::WeldCorners<Vector3d, detail::PositionKeyHash>(corners);
  corners = std::vector<Vector3d>();  // the soup goes before the mesh takes its memory
  return Trimesh(std::move(welded.positions), std::move(welded.corners));
}

inline Trimesh IO::WeldedMesh(std::vector<std::array<float, 3>>&& corners) {
  detail::io::WeldedCorners welded = detail::io::WeldCorners<std::array<float, 3>, detail::PositionKeyHash>(corners);
  corners = std::vector<std::array<float, 3>>();
  return Trimesh(std::move(welded.positions), std::move(welded.corners));
}

}  // namespace OB
