#pragma once
// Welding a triangle soup (STL) into shared vertices: exactly equal positions become one vertex,
// numbered by first appearance; the hash functors and the table behind it.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <utility>
#include <variant>
#include <vector>

namespace OB {

namespace detail::io {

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

// The vertices of a welded triangle soup: positions in id order and the vertex id of every corner.
struct WeldedCorners {
  std::vector<Vector3d> positions;
  std::vector<V> corners;
};

// The welding of ConvertedToTrimeshPoints over any corner store: corners[c] is the key of corner c
// (a Vector3d, or a float triple that widens to one exactly, which compares and hashes alike). A new
// vertex takes the next id, exactly as the position entries of the point list are numbered.
template <class Key, class Hash>
inline WeldedCorners WeldCorners(const std::vector<Key>& corners) {
  WeldedCorners result;
  const std::size_t num_corners = corners.size() / 3 * 3;
  ReserveLarge(result.corners, num_corners);
  // A closed surface has about one vertex per two triangles.
  ReserveLarge(result.positions, num_corners / 6 + 16);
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
      const auto next_id = static_cast<unsigned>(result.positions.size());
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

inline std::vector<std::variant<V, Vector3d>> IO::ConvertedToTrimeshPoints(
    const std::vector<Vector3d>& points) {
  return detail::io::PointListOf(detail::io::WeldCorners<Vector3d, Vector3Hash>(points));
}

namespace detail::io {

// Hashing the widened position keeps Vector3Hash's value, so float corners get the ids their
// doubles would.
template <class Vector3Hash>
struct WidenedFloat3Hash {
  std::size_t operator()(const std::array<float, 3>& key) const {
    return Vector3Hash()(Vector3d(key[0], key[1], key[2]));
  }
};

}  // namespace detail::io

inline std::vector<std::variant<V, Vector3d>> IO::ConvertedToTrimeshPoints(
    const std::vector<std::array<float, 3>>& points) {
  return detail::io::PointListOf(
      detail::io::WeldCorners<std::array<float, 3>, detail::io::WidenedFloat3Hash<Vector3Hash>>(points));
}

inline Trimesh IO::WeldedMesh(std::vector<Vector3d>&& corners) {
  detail::io::WeldedCorners welded = detail::io::WeldCorners<Vector3d, Vector3Hash>(corners);
  corners = std::vector<Vector3d>();  // the soup goes before the mesh takes its memory
  return Trimesh(std::move(welded.positions), std::move(welded.corners));
}

inline Trimesh IO::WeldedMesh(std::vector<std::array<float, 3>>&& corners) {
  detail::io::WeldedCorners welded =
      detail::io::WeldCorners<std::array<float, 3>, detail::io::WidenedFloat3Hash<Vector3Hash>>(corners);
  corners = std::vector<std::array<float, 3>>();
  return Trimesh(std::move(welded.positions), std::move(welded.corners));
}

}  // namespace OB
