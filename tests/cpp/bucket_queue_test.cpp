// The lazy bucket queue against an ordered set of (key, id) pairs: whatever the keys and whatever the
// mix of pushes, erasures and pops, the same id must come out first.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Core/detail/BucketQueue.h"
#include "test_support.h"

namespace {

using OB::detail::BucketQueue;
using Id = std::uint32_t;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<Id> PopAll(BucketQueue& queue) {
  std::vector<Id> order;
  for (Id id = queue.PopFirst(); id != BucketQueue::kNone; id = queue.PopFirst()) order.push_back(id);
  return order;
}

struct FixedCase {
  const char* name;
  std::vector<double> keys;
  std::vector<Id> order;
};

class FixedKeys : public ::testing::TestWithParam<FixedCase> {};

TEST_P(FixedKeys, PopInKeyThenIdOrder) {
  BucketQueue queue(GetParam().keys);
  EXPECT_EQ(PopAll(queue), GetParam().order);
  EXPECT_EQ(queue.PopFirst(), BucketQueue::kNone);
}

INSTANTIATE_TEST_SUITE_P(
    Queue, FixedKeys,
    ::testing::Values(FixedCase{"empty", {}, {}}, FixedCase{"single", {2.5}, {0}},
                      FixedCase{"ties_by_id", {1, 1, 1, 0.5}, {3, 0, 1, 2}},
                      FixedCase{"nan_never_queued", {kNaN, 3, kNaN, 1}, {3, 1}}, FixedCase{"all_nan", {kNaN, kNaN}, {}},
                      // -0 equals +0, so the id decides; negatives come before both.
                      FixedCase{"signed_zero_and_negatives", {0.0, -0.0, -2, 1e-300, -1e-300, 0.0}, {2, 4, 0, 1, 5, 3}},
                      FixedCase{"infinities", {std::numeric_limits<double>::infinity(), 1e308, -1e308}, {2, 1, 0}}),
    OB::test::NameOfParam());

TEST(BucketQueue, SlotsTrackWhatIsQueued) {
  BucketQueue queue({4, 2, kNaN});
  EXPECT_EQ(queue.NumSlots(), 3u);
  EXPECT_TRUE(queue.Contains(0));
  EXPECT_FALSE(queue.Contains(2));
  EXPECT_EQ(queue.Key(1), 2);
  EXPECT_EQ(queue.PopFirst(), 1u);
  EXPECT_FALSE(queue.Contains(1));
  queue.Erase(0);
  EXPECT_FALSE(queue.Contains(0));
  EXPECT_EQ(queue.PopFirst(), BucketQueue::kNone);
  // A NaN push takes an id out; a real one puts it back, under the new key only.
  queue.Push(2, 7);
  queue.Push(0, 9);
  queue.Push(0, kNaN);
  queue.Push(1, 8);
  queue.Push(1, 6);
  EXPECT_EQ(PopAll(queue), (std::vector<Id>{1, 2}));
  // Ids cut off at the end are out for good, queued entries and all.
  queue.Push(0, 1);
  queue.Push(1, 5);
  queue.Push(2, 3);
  queue.EraseFrom(2);
  EXPECT_FALSE(queue.Contains(2));
  EXPECT_TRUE(std::isnan(queue.Key(2)));
  EXPECT_EQ(PopAll(queue), (std::vector<Id>{0, 1}));
}

TEST(BucketQueue, KeysPushedBehindTheFrontComeFirst) {
  // Many ids spread the initial keys over many buckets; pops move the front, then keys at, before
  // and far beyond it arrive.
  std::vector<double> keys(4000);
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = 1.0 + static_cast<double>(i);
  BucketQueue queue(keys);
  for (Id expected = 0; expected < 100; ++expected) ASSERT_EQ(queue.PopFirst(), expected);
  queue.Push(7, 150.0);   // in a bucket the front has not reached
  queue.Push(9, 0.5);     // before the current front
  queue.Push(3, -4.0);    // below every initial key
  queue.Push(5, 1e9);     // beyond every initial key
  queue.Push(200, 99.0);  // re-keyed below where it was queued
  EXPECT_EQ(queue.PopFirst(), 3u);
  EXPECT_EQ(queue.PopFirst(), 9u);
  EXPECT_EQ(queue.PopFirst(), 200u);
  for (Id expected = 100; expected < 149; ++expected) ASSERT_EQ(queue.PopFirst(), expected);
  EXPECT_EQ(queue.PopFirst(), 7u);  // 150 ties with id 149's key 150 and wins on id
  EXPECT_EQ(queue.PopFirst(), 149u);
  std::vector<Id> rest = PopAll(queue);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), 5u);
  EXPECT_EQ(rest.size(), 4000u - 150u - 1u + 1u);
}

// Key distributions for the randomised comparison: how the initial keys are drawn and how later keys
// relate to them.
enum class Keys { kFewValues, kWideRange, kSigned, kLaterOutside };

void PrintTo(Keys keys, std::ostream* os) {
  *os << (keys == Keys::kFewValues   ? "FewValues"
          : keys == Keys::kWideRange ? "WideRange"
          : keys == Keys::kSigned    ? "Signed"
                                     : "LaterOutside");
}

double Draw(Keys keys, bool later, std::mt19937& rng) {
  switch (keys) {
    case Keys::kFewValues: return std::uniform_int_distribution<int>(0, 6)(rng) * 0.25;  // many ties
    case Keys::kWideRange: return std::exp(std::uniform_real_distribution<double>(-30, 30)(rng));
    case Keys::kSigned: return std::uniform_real_distribution<double>(-1, 1)(rng) * (rng() % 3 == 0 ? 0.0 : 1.0);
    case Keys::kLaterOutside:
      return later ? std::uniform_real_distribution<double>(-5, 20)(rng)
                   : std::uniform_real_distribution<double>(1, 2)(rng);
  }
  return 0;
}

class AgainstOrderedSet : public ::testing::TestWithParam<std::tuple<Keys, std::size_t, unsigned>> {};

TEST_P(AgainstOrderedSet, SameIdComesFirstThroughRandomEdits) {
  const auto [keys_kind, num_ids, seed] = GetParam();
  std::mt19937 rng(seed);
  std::vector<double> keys(num_ids);
  std::set<std::pair<double, Id>> model;
  std::map<Id, double> queued;
  for (Id id = 0; id < num_ids; ++id) {
    keys[id] = rng() % 10 == 0 ? kNaN : Draw(keys_kind, false, rng);
    if (!std::isnan(keys[id])) {
      model.insert({keys[id] == 0.0 ? 0.0 : keys[id], id});
      queued[id] = keys[id];
    }
  }
  BucketQueue queue(keys);
  // Ids at or past `limit` were cut off by EraseFrom, as a shrinking mesh cuts off its last ids.
  Id limit = static_cast<Id>(num_ids);
  auto pick = [&](std::mt19937& random) { return std::uniform_int_distribution<Id>(0, limit - 1)(random); };
  auto model_erase = [&](Id id) {
    auto it = queued.find(id);
    if (it == queued.end()) return;
    model.erase({it->second == 0.0 ? 0.0 : it->second, id});
    queued.erase(it);
  };
  for (int step = 0; step < 20000 && !(model.empty() && step > 100); ++step) {
    const int op = std::uniform_int_distribution<int>(0, 9)(rng);
    if (op < 4) {
      const Id expected = model.empty() ? BucketQueue::kNone : model.begin()->second;
      ASSERT_EQ(queue.PopFirst(), expected) << "step " << step;
      if (expected != BucketQueue::kNone) model_erase(expected);
    } else if (op < 6) {
      const Id id = pick(rng);
      queue.Erase(id);
      model_erase(id);
      if (op == 5 && limit > 1 && rng() % 8 == 0) {
        const Id old_limit = limit;
        limit -= std::uniform_int_distribution<Id>(1, std::max<Id>(1, limit / 50))(rng);
        queue.EraseFrom(limit);
        for (Id cut = limit; cut < old_limit; ++cut) model_erase(cut);
      }
    } else {
      // Re-keying a queued id, and pushing the key an id had before, both happen here.
      const Id id = pick(rng);
      const double key = op == 9 && !std::isnan(keys[id]) ? keys[id] : Draw(keys_kind, true, rng);
      queue.Push(id, key);
      model_erase(id);
      model.insert({key == 0.0 ? 0.0 : key, id});
      queued[id] = key;
    }
    const Id probe = pick(rng);
    ASSERT_EQ(queue.Contains(probe), queued.count(probe) == 1) << "step " << step;
  }
  std::vector<Id> expected_rest;
  for (const auto& [key, id] : model) expected_rest.push_back(id);
  EXPECT_EQ(PopAll(queue), expected_rest);
}

INSTANTIATE_TEST_SUITE_P(Queue, AgainstOrderedSet,
                         ::testing::Combine(::testing::Values(Keys::kFewValues, Keys::kWideRange, Keys::kSigned,
                                                              Keys::kLaterOutside),
                                            ::testing::Values(std::size_t{1}, std::size_t{50}, std::size_t{20000}),
                                            ::testing::Values(1u, 2u)));

}  // namespace
