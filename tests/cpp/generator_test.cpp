// Generator lifecycle: lazy start, early destruction, exceptions at each advance, move; ToVector.

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "Core/Generator.h"

namespace {

using OB::Generator;
using OB::ToVector;

// Counts kept outside the coroutine, so they stay readable after its frame is gone.
struct Probe {
  int started = 0;
  int resumed = 0;
  int destroyed = 0;
};

struct Guard {
  Probe* probe;
  // The guard lives in the coroutine body, so this count rises only when the frame is destroyed.
  ~Guard() { ++probe->destroyed; }
};

// started counts the first resume; resumed counts each resume after a yield.
Generator<unsigned> Counting(Probe& probe, unsigned n) {
  Guard guard{&probe};
  ++probe.started;
  for (unsigned i = 0; i < n; ++i) {
    co_yield i;
    ++probe.resumed;
  }
}

Generator<unsigned> ThrowingAt(unsigned at) {
  for (unsigned i = 0;; ++i) {
    // Throws in place of yielding at, so values 0 to at - 1 come out first.
    if (i == at) throw std::out_of_range("boom");
    co_yield i;
  }
}

TEST(Generator, StartsLazilyAndYieldsInOrder) {
  Probe probe;
  auto gen = Counting(probe, 4);
  // Calling the coroutine must not run its body.
  EXPECT_EQ(probe.started, 0);
  EXPECT_EQ(ToVector<unsigned>(std::move(gen)), (std::vector<unsigned>{0, 1, 2, 3}));
  EXPECT_EQ(probe.started, 1);
  EXPECT_EQ(probe.destroyed, 1);
}

TEST(Generator, LeavingEarlyReleasesTheFrameAndDoesNoFurtherWork) {
  Probe probe;
  {
    auto gen = Counting(probe, 100);
    for (unsigned v : gen)
      if (v == 2) break;
    // The loop breaks on 2 before the body resumes after it, so only the resumes after 0 and 1
    // have run.
    EXPECT_EQ(probe.resumed, 2);
    EXPECT_EQ(probe.destroyed, 0);
  }
  EXPECT_EQ(probe.resumed, 2);
  EXPECT_EQ(probe.destroyed, 1);
}

TEST(Generator, EmptyGeneratorAndEmptyBody) {
  // A default-constructed generator has no frame and must read as an empty range.
  Generator<unsigned> empty;
  EXPECT_TRUE(empty.begin() == empty.end());
  Probe probe;
  EXPECT_TRUE(ToVector<unsigned>(Counting(probe, 0)).empty());
  EXPECT_EQ(probe.destroyed, 1);
}

TEST(Generator, ExceptionAtBeginAndAtIncrement) {
  auto first = ThrowingAt(0);
  EXPECT_THROW(first.begin(), std::out_of_range);

  auto later = ThrowingAt(2);
  auto it = later.begin();
  EXPECT_EQ(*it, 0u);
  ++it;
  EXPECT_EQ(*it, 1u);
  EXPECT_THROW(++it, std::out_of_range);
  // After the throw, the iterator must compare equal to the end sentinel.
  EXPECT_TRUE(it == std::default_sentinel);  // the sequence has ended
  EXPECT_THROW(ToVector<unsigned>(ThrowingAt(3)), std::out_of_range);
}

TEST(Generator, MoveTransfersTheFrame) {
  Probe a_probe, b_probe;
  auto a = Counting(a_probe, 3);
  Generator<unsigned> moved(std::move(a));
  // The moved-from generator must read as empty.
  EXPECT_TRUE(a.begin() == a.end());  // the source is empty
  auto b = Counting(b_probe, 2);
  b.begin();             // b's body is now running, holding its guard
  b = std::move(moved);  // releases b's own frame first
  EXPECT_EQ(b_probe.destroyed, 1);
  EXPECT_EQ(ToVector<unsigned>(std::move(b)), (std::vector<unsigned>{0, 1, 2}));
  EXPECT_EQ(a_probe.destroyed, 1);
}

}  // namespace
