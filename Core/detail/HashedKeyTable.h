#pragma once
// The hash table behind welding: exactly equal three-number keys (positions, or float triples as STL
// stores them) map to one vertex id; and the hash of such keys, which every set or map of positions
// or vertex triples in the library uses.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <random>
#include <type_traits>
#include <vector>

#include "Core/detail/MemoryHints.h"

namespace OB::detail {

// Drawn once per process. Where a position lands in the welding table never changes a vertex id (ids
// follow first appearance), so the seed changes no result; it keeps a file from being built so that
// its positions pile up in one cluster of the table, which every probe would then walk.
inline std::uint64_t WeldingHashSeed() {
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  }();
  return seed;
}

// The hash of a key of three numbers (a position, three floats as binary STL stores them, three vertex
// ids): the numbers' bits, the two zeros made one since they compare equal, mixed by multiplication
// from the process's seed. Any hash that agrees with equality serves; this one is a few
// multiplications where the byte hash of std::hash costs a call per coordinate.
struct PositionKeyHash {
  std::uint64_t seed = WeldingHashSeed();

  template <class Key>
  std::size_t operator()(const Key& key) const {
    using Scalar = std::remove_cvref_t<decltype(key[0])>;
    using Bits = std::conditional_t<sizeof(Scalar) == 4, std::uint32_t, std::uint64_t>;
    std::uint64_t h = seed;
    for (int i = 0; i < 3; ++i) {
      const Scalar c = key[i] == Scalar(0) ? Scalar(0) : key[i];
      h = (h ^ std::bit_cast<Bits>(c)) * 0x9E3779B97F4A7C15ull;
      h ^= h >> 29;
    }
    return static_cast<std::size_t>(h);
  }
};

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
  void Prefetch(std::size_t hash) const { OB::detail::Prefetch(&slots_[SlotOf(hash)]); }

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

}  // namespace OB::detail
