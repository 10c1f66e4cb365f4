// The welding hash table against std::map keyed by component-wise ==: whatever the hash (a good one,
// or one that sends every key to the same slot) and however often the table grows, every key finds
// the value it was first given, and a key never inserted finds nothing.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Core/Trimesh.h"
#include "Core/detail/HashedKeyTable.h"

namespace {

using Key = std::array<double, 3>;

// +0.0 and -0.0 compare equal, so both must hash alike: fold the sign of zero before hashing.
struct SpreadHash {
  std::size_t operator()(const Key& key) const {
    std::size_t result = 0;
    for (const double x : key) result = result * 1000003u ^ std::hash<double>()(x == 0.0 ? 0.0 : x);
    return result;
  }
};
// Every key in one probe chain: the chain wraps around the end of the slot array.
struct ConstantHash {
  std::size_t operator()(const Key&) const { return 7; }
};

// The reference: first value given to a key, with the key compared component by component. NaN keys
// are left out of it (they never equal themselves).
struct ByComponents {
  bool operator()(const Key& a, const Key& b) const {
    for (int i = 0; i < 3; ++i)
      if (a[i] != b[i]) return a[i] < b[i];
    return false;
  }
};

template <class Hash>
void CheckAgainstMap(std::size_t expected_entries, std::size_t num_keys, int grid, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> coordinate(-grid, grid);
  OB::detail::HashedKeyTable<Key, Hash> table(expected_entries);
  std::map<Key, unsigned, ByComponents> reference;
  for (std::size_t i = 0; i < num_keys; ++i) {
    Key key;
    for (double& x : key) {
      x = coordinate(rng) * 0.25;
      if (x == 0.0 && rng() % 2) x = -0.0;
    }
    const auto value = static_cast<unsigned>(i);
    bool inserted = false;
    const unsigned found = table.FindOrInsert(key, table.HashOf(key), value, inserted);
    const auto [it, fresh] = reference.emplace(key, value);
    ASSERT_EQ(inserted, fresh) << "key " << i;
    ASSERT_EQ(found, it->second) << "key " << i;
  }
  EXPECT_EQ(table.size(), reference.size());
  for (const auto& [key, value] : reference) {
    const unsigned* found = table.Find(key, table.HashOf(key));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, value);
  }
  // Keys off the quarter grid were never inserted.
  for (int i = 0; i < 50; ++i) {
    const Key absent{coordinate(rng) * 0.25 + 0.125, 0.0, 0.0};
    EXPECT_EQ(table.Find(absent, table.HashOf(absent)), nullptr);
  }
}

struct TableCase {
  std::string name;
  std::size_t expected_entries;
  std::size_t num_keys;
  int grid;  // coordinates are multiples of 0.25 in [-grid/4, grid/4]: a small grid repeats keys often
};

class HashedKeyTableTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(HashedKeyTableTest, AgreesWithOrderedMapUnderGoodHash) {
  const TableCase& c = GetParam();
  CheckAgainstMap<SpreadHash>(c.expected_entries, c.num_keys, c.grid, 1);
}

TEST_P(HashedKeyTableTest, AgreesWithOrderedMapWhenAllKeysCollide) {
  const TableCase& c = GetParam();
  // One probe chain makes every operation linear: keep the key count small.
  CheckAgainstMap<ConstantHash>(c.expected_entries, std::min<std::size_t>(c.num_keys, 600), c.grid, 2);
}

INSTANTIATE_TEST_SUITE_P(Sizes, HashedKeyTableTest,
                         ::testing::Values(TableCase{"sized_right", 5000, 5000, 40},
                                           TableCase{"grows_many_times", 0, 5000, 40},
                                           TableCase{"mostly_repeats", 1, 3000, 2},
                                           TableCase{"all_distinct", 10, 4000, 4000}),
                         [](const ::testing::TestParamInfo<TableCase>& param_info) { return param_info.param.name; });

TEST(HashedKeyTable, SignedZerosAreOneKey) {
  OB::detail::HashedKeyTable<Key, SpreadHash> table(4);
  bool inserted = false;
  const Key positive{0.0, 1.0, 0.0};
  const Key negative{-0.0, 1.0, -0.0};
  EXPECT_EQ(table.FindOrInsert(positive, table.HashOf(positive), 3, inserted), 3u);
  EXPECT_TRUE(inserted);
  EXPECT_EQ(table.FindOrInsert(negative, table.HashOf(negative), 9, inserted), 3u);
  EXPECT_FALSE(inserted);
  EXPECT_EQ(table.size(), 1u);
}

TEST(HashedKeyTable, NaNKeyNeverFindsItself) {
  OB::detail::HashedKeyTable<Key, SpreadHash> table(4);
  const Key nan_key{std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0};
  for (unsigned value = 0; value < 40; ++value) {
    bool inserted = false;
    EXPECT_EQ(table.FindOrInsert(nan_key, table.HashOf(nan_key), value, inserted), value);
    EXPECT_TRUE(inserted);
  }
  EXPECT_EQ(table.size(), 40u);
  EXPECT_EQ(table.Find(nan_key, table.HashOf(nan_key)), nullptr);
}

// Positions as the mesh stores them: Eigen leaves free slots of a default key uninitialised unless
// the table defines them, so a zero position must not be mistaken for a free slot's key.
TEST(HashedKeyTable, VectorKeysIncludingOrigin) {
  struct VectorHash {
    std::size_t operator()(const OB::Vector3d& v) const { return SpreadHash()(Key{v.x(), v.y(), v.z()}); }
  };
  OB::detail::HashedKeyTable<OB::Vector3d, VectorHash> table(0);
  bool inserted = false;
  const OB::Vector3d origin = OB::Vector3d::Zero();
  EXPECT_EQ(table.Find(origin, table.HashOf(origin)), nullptr);
  for (unsigned i = 0; i < 100; ++i) {
    const OB::Vector3d p(i, 0.0, 0.0);
    EXPECT_EQ(table.FindOrInsert(p, table.HashOf(p), i, inserted), i);
    EXPECT_TRUE(inserted);
  }
  const unsigned* found = table.Find(origin, table.HashOf(origin));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, 0u);
}

}  // namespace
