#pragma once
// Min-queue of ids keyed by doubles, for greedy loops that pop the smallest key again and again and
// change the keys of a few ids after each pop (the edges around a vertex that an edge collapse moved).
//
// A balanced tree over millions of ids costs several cache misses per update, so the queue is lazy:
// each id has a slot holding the key it is queued with, or NaN when it is not queued, and an entry in
// the buckets counts only while its key still matches that slot. Erasing is then one store, and the
// entries left behind are dropped when they reach the front. Which id comes first is exactly what an
// ordered set of (key, id) pairs would give: the smallest key, equal keys by the smallest id.
//
// Buckets are ranges of the keys' bit patterns, which order non-negative doubles like their values;
// negative keys, rare for lengths and costs, all share the first bucket. The initial keys are
// distributed once; a bucket is sorted only when the front reaches it, so a loop that stops early
// never sorts the large keys it does not touch.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace OB::detail {

class BucketQueue {
public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  // Queues every id 0 .. keys.size() - 1 under keys[id]; ids whose key is NaN are left out. Ids are
  // 32-bit: keys.size() must stay below kNone. The key range seen here sets the buckets; later keys
  // outside it are still ordered exactly.
  explicit BucketQueue(std::vector<double> keys);

  std::size_t NumSlots() const { return keys_.size(); }
  bool Contains(std::uint32_t id) const { return id < limit_ && !std::isnan(keys_[id]); }
  // The key id is queued with; NaN when it is not queued.
  double Key(std::uint32_t id) const { return Contains(id) ? keys_[id] : kNotQueued; }

  // Takes id out of the queue (nothing happens when it is not queued).
  void Erase(std::uint32_t id) { keys_[id] = kNotQueued; }
  // Takes every id at or past n out of the queue for good, for callers whose ids only shrink (a mesh
  // that only loses elements). Their entries are then dropped without reading their slots, which
  // have long left the cache by the time those entries reach the front.
  void EraseFrom(std::uint32_t n) { limit_ = std::min(limit_, n); }
  // Queues id (below the EraseFrom limit) under key, replacing the key it had; a NaN key takes it out.
  void Push(std::uint32_t id, double key);
  // Removes and returns the queued id with the smallest (key, id), or kNone when none is queued.
  std::uint32_t PopFirst();

private:
  struct Entry {
    double key;
    std::uint32_t id;
  };
  static bool Before(const Entry& a, const Entry& b) { return a.key < b.key || (a.key == b.key && a.id < b.id); }
  static bool After(const Entry& a, const Entry& b) { return Before(b, a); }
  bool IsQueued(const Entry& e) const { return e.id < limit_ && keys_[e.id] == e.key; }

  std::size_t BucketOf(double key) const;

  // Later insertions wait in chunked lists (a couple of cache lines per chunk, recycled once read):
  // per coarse group of buckets while the front is in an earlier group, so that the few list heads
  // written stay in cache, and per bucket once the front enters the group. An insertion into the
  // bucket being consumed, or an earlier one, goes to a small heap that is merged at the front.
  static constexpr std::uint32_t kChunkEntries = 31;
  struct alignas(64) PendingChunk {
    std::array<Entry, kChunkEntries> entries;
    std::uint32_t count;
    std::uint32_t next;
  };
  static constexpr int kGroupShift = 10;

  void AppendPending(std::uint32_t& head, const Entry& entry);
  // Hands every entry of the list to visit and recycles the chunks.
  template <class Visit>
  void DrainPending(std::uint32_t& head, Visit&& visit);
  bool OpenNextBucket();

  static constexpr double kNotQueued = std::numeric_limits<double>::quiet_NaN();

  std::vector<double> keys_;
  std::uint32_t limit_ = 0;  // ids at or past it are not queued, whatever their slot says
  std::uint64_t loBits_ = 0;
  int shift_ = 0;
  std::size_t numBuckets_ = 1;
  std::vector<std::uint32_t> bucketBegin_;
  std::vector<Entry> initial_;  // the initial entries, grouped by bucket
  std::vector<PendingChunk> chunks_;
  std::uint32_t freeChunk_ = kNone;
  std::vector<std::uint32_t> bucketPending_;
  std::vector<std::uint32_t> groupPending_;
  std::vector<Entry> lateHeap_;
  std::vector<Entry> frontRun_;  // the sorted current bucket
  std::size_t frontPos_ = 0;
  std::size_t currentBucket_ = 0;
  bool started_ = false;
};

inline BucketQueue::BucketQueue(std::vector<double> keys) : keys_(std::move(keys)) {
  const std::size_t n = keys_.size();
  limit_ = static_cast<std::uint32_t>(n);
  std::uint64_t lo_bits = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t hi_bits = 0;
  for (const double key : keys_) {
    // Negative keys (and -0) all go to the first bucket, so only the others set the range.
    if (std::isnan(key) || std::signbit(key)) continue;
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(key);
    lo_bits = std::min(lo_bits, bits);
    hi_bits = std::max(hi_bits, bits);
  }
  if (lo_bits > hi_bits) lo_bits = hi_bits = 0;
  const std::uint64_t wanted_buckets = std::clamp<std::uint64_t>(n / 8, 1, std::uint64_t{1} << 18);
  while (((hi_bits - lo_bits) >> shift_) >= wanted_buckets) ++shift_;
  loBits_ = lo_bits;
  numBuckets_ = static_cast<std::size_t>((hi_bits - lo_bits) >> shift_) + 1;

  bucketBegin_.assign(numBuckets_ + 1, 0);
  for (const double key : keys_) ++bucketBegin_[BucketOf(key) + 1];
  for (std::size_t b = 0; b < numBuckets_; ++b) bucketBegin_[b + 1] += bucketBegin_[b];
  initial_.resize(n);
  std::vector<std::uint32_t> fill(bucketBegin_.begin(), bucketBegin_.end() - 1);
  for (std::size_t id = 0; id < n; ++id)
    initial_[fill[BucketOf(keys_[id])]++] = {keys_[id], static_cast<std::uint32_t>(id)};

  bucketPending_.assign(numBuckets_, kNone);
  groupPending_.assign(((numBuckets_ - 1) >> kGroupShift) + 1, kNone);
}

inline std::size_t BucketQueue::BucketOf(double key) const {
  if (std::isnan(key)) return numBuckets_ - 1;
  // Read as signed, every negative key and -0 falls below the range, into the first bucket.
  const auto bits = std::bit_cast<std::int64_t>(key);
  if (bits < static_cast<std::int64_t>(loBits_)) return 0;
  return std::min<std::size_t>(static_cast<std::size_t>((static_cast<std::uint64_t>(bits) - loBits_) >> shift_),
                               numBuckets_ - 1);
}

inline void BucketQueue::AppendPending(std::uint32_t& head, const Entry& entry) {
  std::uint32_t chunk = head;
  if (chunk == kNone || chunks_[chunk].count == kChunkEntries) {
    chunk = freeChunk_;
    if (chunk != kNone) {
      freeChunk_ = chunks_[chunk].next;
    } else {
      chunk = static_cast<std::uint32_t>(chunks_.size());
      chunks_.emplace_back();
    }
    chunks_[chunk].count = 0;
    chunks_[chunk].next = head;
    head = chunk;
  }
  chunks_[chunk].entries[chunks_[chunk].count++] = entry;
}

template <class Visit>
inline void BucketQueue::DrainPending(std::uint32_t& head, Visit&& visit) {
  // visit may append to other lists and so grow the chunk pool: no reference into it is held.
  std::uint32_t chunk = head;
  head = kNone;
  while (chunk != kNone) {
    for (std::uint32_t i = 0; i < chunks_[chunk].count; ++i) {
      const Entry entry = chunks_[chunk].entries[i];
      visit(entry);
    }
    const std::uint32_t next = chunks_[chunk].next;
    chunks_[chunk].next = freeChunk_;
    freeChunk_ = chunk;
    chunk = next;
  }
}

inline bool BucketQueue::OpenNextBucket() {
  const std::size_t b = started_ ? currentBucket_ + 1 : 0;
  if (b >= numBuckets_) return false;
  if (!started_ || (b >> kGroupShift) != (currentBucket_ >> kGroupShift))
    DrainPending(groupPending_[b >> kGroupShift],
                 [&](const Entry& e) { AppendPending(bucketPending_[BucketOf(e.key)], e); });
  started_ = true;
  currentBucket_ = b;
  frontRun_.clear();
  frontPos_ = 0;
  for (std::uint32_t i = bucketBegin_[b]; i < bucketBegin_[b + 1]; ++i)
    if (IsQueued(initial_[i])) frontRun_.push_back(initial_[i]);
  DrainPending(bucketPending_[b], [&](const Entry& e) {
    if (IsQueued(e)) frontRun_.push_back(e);
  });
  std::sort(frontRun_.begin(), frontRun_.end(), Before);
  return true;
}

inline void BucketQueue::Push(std::uint32_t id, double key) {
  keys_[id] = key;
  if (std::isnan(key)) return;
  const Entry entry{key, id};
  const std::size_t b = BucketOf(key);
  if (!started_ || b <= currentBucket_) {
    lateHeap_.push_back(entry);
    std::push_heap(lateHeap_.begin(), lateHeap_.end(), After);
  } else if ((b >> kGroupShift) == (currentBucket_ >> kGroupShift)) {
    AppendPending(bucketPending_[b], entry);
  } else {
    AppendPending(groupPending_[b >> kGroupShift], entry);
  }
}

inline std::uint32_t BucketQueue::PopFirst() {
  for (;;) {
    while (frontPos_ == frontRun_.size() && OpenNextBucket()) {}
    Entry entry;
    const bool run_left = frontPos_ < frontRun_.size();
    if (!lateHeap_.empty() && (!run_left || Before(lateHeap_.front(), frontRun_[frontPos_]))) {
      std::pop_heap(lateHeap_.begin(), lateHeap_.end(), After);
      entry = lateHeap_.back();
      lateHeap_.pop_back();
    } else if (run_left) {
      entry = frontRun_[frontPos_++];
    } else {
      return kNone;
    }
    if (IsQueued(entry)) {
      keys_[entry.id] = kNotQueued;
      return entry.id;
    }
  }
}

}  // namespace OB::detail
