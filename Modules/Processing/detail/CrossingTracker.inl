#pragma once
// The crossing faces of a mesh that the repair edits a little at a time. The first search tests every
// pair of faces whose boxes overlap and keeps the pairs that meet; later searches test only the faces a
// step added or moved, against the first search's box tree (its boxes still hold the faces that are
// left, so it needs no refit) and against one another. A face is recognised by its three corner
// positions, in the search's order of corners: one that kept them, turned over or not, has the very
// same shrunk copy, so its old answers hold to the bit, while a face that moved is tested again.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "Core/detail/Interrupt.h"

namespace OB::detail {

// Past this many meeting pairs the surface is crossed all over; keeping every pair would cost more
// than searching again, so the tracker gives up and the caller searches the whole mesh.
inline constexpr std::size_t kTrackedPairsLimit = std::size_t{1} << 20;

// How far each face is shrunk toward its centroid, as Health and RemoveSelfIntersections search.
inline constexpr double kCrossingShrink = 1e-8;

class CrossingTracker {
public:
  // The crossings of mesh as ScanCrossings reports them for the bodies given (a number per face, below
  // count; an empty body list counts the pairs only). Nothing when the pairs are too many to keep;
  // from then on the tracker answers nothing.
  std::optional<CrossingScan> Update(const Trimesh& mesh, const std::vector<std::uint32_t>& body, std::size_t count,
                                     std::size_t max_pairs) {
    if (givenUp_) return std::nullopt;
    const std::vector<std::uint32_t> slot_of_face = started_ ? Follow(mesh) : Start(mesh);
    if (pairs_.size() > kTrackedPairsLimit) {
      *this = CrossingTracker{};
      givenUp_ = true;
      return std::nullopt;
    }
    std::vector<F> face_of_slot(alive_.size(), kInvalidId);
    for (F f = 0; f < slot_of_face.size(); ++f)
      if (slot_of_face[f] != kInvalidId) face_of_slot[slot_of_face[f]] = f;
    CrossingScan scan;
    scan.body_meets.assign(count, 0);
    scan.face_meets.assign(mesh.NumFaces(), 0);
    for (const MeetingPair& pair : pairs_) {
      if (body.empty()) break;
      const F a = face_of_slot[pair.a], b = face_of_slot[pair.b];
      if (body[a] != body[b]) {
        scan.links.push_back(std::minmax(body[a], body[b]));
        continue;
      }
      scan.body_meets[body[a]] = 1;
      scan.face_meets[a] |= static_cast<char>(pair.a_meets);
      scan.face_meets[b] |= static_cast<char>(pair.b_meets);
    }
    std::sort(scan.links.begin(), scan.links.end());
    scan.links.erase(std::unique(scan.links.begin(), scan.links.end()), scan.links.end());
    scan.pairs = std::min(pairs_.size(), max_pairs);
    scan.more = pairs_.size() > max_pairs;
    return scan;
  }

private:
  using Key = std::array<double, 9>;
  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      std::uint64_t h = 0x2545F4914F6CDD1Dull;
      for (double c : key) {
        h = (h ^ std::bit_cast<std::uint64_t>(c == 0.0 ? 0.0 : c)) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
      }
      return static_cast<std::size_t>(h);
    }
  };
  struct MeetingPair {
    std::uint32_t a, b;  // slots
    bool a_meets, b_meets;
  };

  // The corner positions in the search's order, so that a face turned over keeps its key.
  static Key KeyOf(const Trimesh& mesh, F f) {
    Processing::Triangle corners;
    for (int k = 0; k < 3; ++k) corners[k] = mesh.VPosition(mesh.HStart(3 * f + k));
    SortCorners(corners);
    Key key;
    for (int k = 0; k < 3; ++k)
      for (int axis = 0; axis < 3; ++axis) key[3 * k + axis] = corners[k][axis];
    return key;
  }

  void Remember(const Key& key, std::uint32_t slot) {
    nextSame_.push_back(kInvalidId);
    const auto [found, inserted] = slotAt_.try_emplace(key, slot);
    if (!inserted) {
      nextSame_[slot] = found->second;
      found->second = slot;
    }
  }

  // Tests the pair of slots both ways and keeps it when one meets the other.
  void Test(std::uint32_t a, std::uint32_t b, std::vector<MeetingPair>& into) const {
    const SearchFace& x = FaceOf(a);
    const SearchFace& y = FaceOf(b);
    const bool a_meets = MeetsBeyondSharedCorners(x, y);
    const bool b_meets = MeetsBeyondSharedCorners(y, x);
    if (a_meets || b_meets) into.push_back({a, b, a_meets, b_meets});
  }
  const SearchFace& FaceOf(std::uint32_t slot) const {
    return slot < base_.faces.size() ? base_.faces[slot] : added_[slot - base_.faces.size()];
  }

  // The first search: every face, every overlapping pair, on the search's threads.
  std::vector<std::uint32_t> Start(const Trimesh& mesh) {
    started_ = true;
    const int threads = SearchThreads(mesh);
    scale_ = SearchScale(mesh);
    base_ = PrepareSelfIntersectionSearch(mesh, kCrossingShrink, threads);
    const std::size_t n = base_.faces.size();
    alive_.assign(n, 1);
    std::vector<std::uint32_t> slot_of_face(mesh.NumFaces(), kInvalidId);
    slotAt_.reserve(n);
    nextSame_.reserve(n);
    for (std::uint32_t slot = 0; slot < n; ++slot) {
      Remember(KeyOf(mesh, base_.face_of[slot]), slot);
      slot_of_face[base_.face_of[slot]] = slot;
    }
    std::mutex lock;
    std::atomic<std::size_t> found{0};
    ForEachOverlappingPair(
        base_, threads,
        [&](std::size_t x, std::size_t y) {
          const bool x_meets = MeetsBeyondSharedCorners(base_.faces[x], base_.faces[y]);
          const bool y_meets = MeetsBeyondSharedCorners(base_.faces[y], base_.faces[x]);
          if (!x_meets && !y_meets) return;
          found.fetch_add(1, std::memory_order_relaxed);
          const std::lock_guard<std::mutex> guard(lock);
          pairs_.push_back({static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), x_meets, y_meets});
        },
        [&] { return found.load(std::memory_order_relaxed) > kTrackedPairsLimit; });
    return slot_of_face;
  }

  // A later search: faces matched to the slots they had, the slots left unmatched dropped with their
  // pairs, and the faces that are new tested against all others.
  std::vector<std::uint32_t> Follow(const Trimesh& mesh) {
    const F nf = mesh.NumFaces();
    std::vector<std::uint32_t> slot_of_face(nf, kInvalidId);
    std::vector<char> claimed(alive_.size(), 0);
    std::vector<F> unmatched;
    for (F f = 0; f < nf; ++f) {
      PollInterrupt();
      const Key key = KeyOf(mesh, f);
      const auto found = slotAt_.find(key);
      std::uint32_t slot = found == slotAt_.end() ? kInvalidId : found->second;
      while (slot != kInvalidId && (!alive_[slot] || claimed[slot])) slot = nextSame_[slot];
      if (slot == kInvalidId) {
        unmatched.push_back(f);
      } else {
        claimed[slot] = 1;
        slot_of_face[f] = slot;
      }
    }
    for (std::size_t slot = 0; slot < alive_.size(); ++slot) alive_[slot] &= claimed[slot];
    std::erase_if(pairs_, [&](const MeetingPair& pair) { return !alive_[pair.a] || !alive_[pair.b]; });

    // The new faces that take part get slots past the others.
    const std::uint32_t first_fresh = static_cast<std::uint32_t>(alive_.size());
    for (F f : unmatched) {
      Processing::Triangle t;
      double size;
      if (!TakesPart(mesh, f, scale_, t, size)) continue;
      const Vector3d centroid = (t[0] + t[1] + t[2]) / 3.0;
      Processing::Triangle shrunk;
      for (H k = 0; k < 3; ++k) shrunk[k] = (centroid - t[k]) * kCrossingShrink + t[k];
      const std::uint32_t slot = static_cast<std::uint32_t>(alive_.size());
      added_.push_back(MakeSearchFace(t, shrunk, size));
      alive_.push_back(1);
      Remember(KeyOf(mesh, f), slot);
      slot_of_face[f] = slot;
    }
    if (first_fresh == alive_.size()) return slot_of_face;

    // The added faces still there, ordered along a Morton curve of their box centres, in a box tree
    // of their own.
    SelfIntersectionSearch added;
    for (std::uint32_t slot = static_cast<std::uint32_t>(base_.faces.size()); slot < alive_.size(); ++slot)
      if (alive_[slot]) added.face_of.push_back(slot);
    AlignedBox3d bounds;
    auto box_of = [&](std::uint32_t slot) {
      const Processing::Triangle& t = FaceOf(slot).corners;
      return std::pair{t[0].cwiseMin(t[1]).cwiseMin(t[2]), t[0].cwiseMax(t[1]).cwiseMax(t[2])};
    };
    for (std::uint32_t slot : added.face_of) {
      const auto [lo, hi] = box_of(slot);
      bounds.extend(0.5 * (lo + hi));
    }
    const Vector3d extent = bounds.max() - bounds.min();
    const double grid = 1023.0 / std::max({extent.x(), extent.y(), extent.z(), 1e-300});
    std::vector<std::pair<std::uint32_t, std::uint32_t>> keyed;  // (Morton code, slot)
    keyed.reserve(added.face_of.size());
    for (std::uint32_t slot : added.face_of) {
      const auto [lo, hi] = box_of(slot);
      std::uint32_t code = 0;
      for (int axis = 0; axis < 3; ++axis) {
        const double q = (0.5 * (lo[axis] + hi[axis]) - bounds.min()[axis]) * grid;
        code |= SpreadBits3(q > 0.0 ? static_cast<std::uint32_t>(std::min(q, 1023.0)) : 0u) << axis;
      }
      keyed.emplace_back(code, slot);
    }
    std::sort(keyed.begin(), keyed.end());
    for (std::size_t i = 0; i < keyed.size(); ++i) {
      const std::uint32_t slot = keyed[i].second;
      const auto [lo, hi] = box_of(slot);
      added.face_of[i] = slot;
      added.faces.push_back(FaceOf(slot));
      added.box_lo.push_back(lo);
      added.box_hi.push_back(hi);
    }
    BuildSearchNodes(added);

    // Fresh faces against the faces of the first search, walking its skip-linked tree without a stack.
    const std::vector<SearchBoxNode>& nodes = base_.nodes;
    for (std::size_t i = 0; i < added.face_of.size(); ++i) {
      const std::uint32_t slot = added.face_of[i];
      if (slot < first_fresh) continue;
      PollInterrupt();
      const Vector3d& lo = added.box_lo[i];
      const Vector3d& hi = added.box_hi[i];
      for (std::size_t node = 0; node < nodes.size();) {
        const SearchBoxNode& at = nodes[node];
        if (!BoxesOverlap(lo, hi, at.lo, at.hi)) {
          node = at.skip;
          continue;
        }
        if (at.count == 0) {
          ++node;
          continue;
        }
        for (std::uint32_t k = at.first; k < at.first + at.count; ++k)
          if (alive_[k] && BoxesOverlap(lo, hi, base_.box_lo[k], base_.box_hi[k])) Test(slot, k, pairs_);
        node = at.skip;
      }
    }
    // Pairs among the added faces of which one at least is fresh.
    ForEachOverlappingPair(
        added, 1,
        [&](std::size_t x, std::size_t y) {
          if (added.face_of[x] >= first_fresh || added.face_of[y] >= first_fresh)
            Test(added.face_of[x], added.face_of[y], pairs_);
        },
        [&] { return pairs_.size() > kTrackedPairsLimit; });
    return slot_of_face;
  }

  bool started_ = false;
  bool givenUp_ = false;
  double scale_ = 1.0;
  SelfIntersectionSearch base_;  // slots below base_.faces.size() are its leaf positions
  std::vector<SearchFace> added_;
  std::vector<char> alive_;  // per slot
  std::unordered_map<Key, std::uint32_t, KeyHash> slotAt_;
  std::vector<std::uint32_t> nextSame_;  // the slot remembered before under the same key
  std::vector<MeetingPair> pairs_;
};

}  // namespace OB::detail
