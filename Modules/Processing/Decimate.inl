#pragma once
// Decimation by edge length: collapse the shortest stored halfedge to its midpoint until the face
// budget is met.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

namespace OB {

inline void Processing::Decimate(Trimesh& mesh, size_t target_face_count) {
  detail::RequireFinitePositions(mesh);
  if (mesh.NumFaces() <= target_face_count) return;

  // The queue is the ordered set of halfedge ids keyed by (stored length, id). A balanced tree over
  // millions of ids costs several cache misses per update, so it is kept as a lazy queue instead:
  // edge_lengths[h] holds the length stored for a queued h and NaN for an h that is not queued, and
  // an entry counts only while it still matches that slot. Erasing is then one store, and the
  // entries left behind are dropped when they reach the front. Which id comes first is the same.
  const H num_halfedges = mesh.NumHalfedges();
  const double not_queued = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> edge_lengths(num_halfedges);
  for (H h = 0; h < num_halfedges; ++h) edge_lengths[h] = mesh.HLength(h);

  struct Entry {
    double length;
    H h;
  };
  auto before = [](const Entry& a, const Entry& b) {
    return a.length < b.length || (a.length == b.length && a.h < b.h);
  };
  auto after = [&before](const Entry& a, const Entry& b) { return before(b, a); };
  // Stale ids (past the last halfedge) never become valid again: dropping them early changes nothing.
  auto is_queued = [&](const Entry& e) {
    return e.h < mesh.NumHalfedges() && edge_lengths[e.h] == e.length;
  };

  // Buckets over the bit patterns of the lengths, which order non-negative doubles like their values.
  // The initial lengths are distributed once; a bucket is sorted only when the front reaches it, so
  // a partial decimation never sorts the long edges it does not touch.
  std::uint64_t lo_bits = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t hi_bits = 0;
  for (const double length : edge_lengths) {
    if (!(length == length)) continue;
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(length);
    lo_bits = std::min(lo_bits, bits);
    hi_bits = std::max(hi_bits, bits);
  }
  if (lo_bits > hi_bits) lo_bits = hi_bits = 0;
  const std::uint64_t wanted_buckets = std::clamp<std::uint64_t>(num_halfedges / 8, 1, std::uint64_t{1} << 18);
  int shift = 0;
  while (((hi_bits - lo_bits) >> shift) >= wanted_buckets) ++shift;
  const std::size_t num_buckets = static_cast<std::size_t>((hi_bits - lo_bits) >> shift) + 1;
  auto bucket_of = [&](double length) -> std::size_t {
    if (!(length == length)) return num_buckets - 1;
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(length);
    if (bits < lo_bits) return 0;
    return std::min<std::size_t>(static_cast<std::size_t>((bits - lo_bits) >> shift), num_buckets - 1);
  };

  std::vector<H> bucket_begin(num_buckets + 1, 0);
  for (const double length : edge_lengths) ++bucket_begin[bucket_of(length) + 1];
  for (std::size_t b = 0; b < num_buckets; ++b) bucket_begin[b + 1] += bucket_begin[b];
  std::vector<Entry> initial(num_halfedges);
  {
    std::vector<H> fill(bucket_begin.begin(), bucket_begin.end() - 1);
    for (H h = 0; h < num_halfedges; ++h) initial[fill[bucket_of(edge_lengths[h])]++] = {edge_lengths[h], h};
  }

  // Later insertions wait in chunked lists (a couple of cache lines per chunk, recycled once read):
  // per coarse group of buckets while the front is in an earlier group, so that the few list heads
  // written stay in cache, and per bucket once the front enters the group. An insertion into the
  // bucket being consumed, or an earlier one, goes to a small heap that is merged at the front.
  constexpr std::uint32_t kChunkEntries = 31;
  struct alignas(64) PendingChunk {
    std::array<Entry, kChunkEntries> entries;
    std::uint32_t count;
    std::uint32_t next;
  };
  constexpr int kGroupShift = 10;
  const std::size_t num_groups = ((num_buckets - 1) >> kGroupShift) + 1;
  std::vector<PendingChunk> chunks;
  std::uint32_t free_chunk = kInvalidId;
  std::vector<std::uint32_t> bucket_pending(num_buckets, kInvalidId);
  std::vector<std::uint32_t> group_pending(num_groups, kInvalidId);
  std::vector<Entry> late_heap;
  std::vector<Entry> front_run;  // the sorted current bucket
  std::size_t front_pos = 0;
  std::size_t current_bucket = 0;
  bool started = false;

  auto append_pending = [&](std::uint32_t& head, const Entry& entry) {
    std::uint32_t chunk = head;
    if (chunk == kInvalidId || chunks[chunk].count == kChunkEntries) {
      chunk = free_chunk;
      if (chunk != kInvalidId) {
        free_chunk = chunks[chunk].next;
      } else {
        chunk = static_cast<std::uint32_t>(chunks.size());
        chunks.emplace_back();
      }
      chunks[chunk].count = 0;
      chunks[chunk].next = head;
      head = chunk;
    }
    chunks[chunk].entries[chunks[chunk].count++] = entry;
  };
  // Hands every entry of the list to visit and recycles the chunks.
  auto drain_pending = [&](std::uint32_t& head, auto&& visit) {
    // visit may append to other lists and so grow the chunk pool: no reference into it is held.
    std::uint32_t chunk = head;
    head = kInvalidId;
    while (chunk != kInvalidId) {
      for (std::uint32_t i = 0; i < chunks[chunk].count; ++i) {
        const Entry entry = chunks[chunk].entries[i];
        visit(entry);
      }
      const std::uint32_t next = chunks[chunk].next;
      chunks[chunk].next = free_chunk;
      free_chunk = chunk;
      chunk = next;
    }
  };

  auto open_next_bucket = [&]() -> bool {
    const std::size_t b = started ? current_bucket + 1 : 0;
    if (b >= num_buckets) return false;
    if (!started || (b >> kGroupShift) != (current_bucket >> kGroupShift))
      drain_pending(group_pending[b >> kGroupShift],
                    [&](const Entry& e) { append_pending(bucket_pending[bucket_of(e.length)], e); });
    started = true;
    current_bucket = b;
    front_run.clear();
    front_pos = 0;
    for (H i = bucket_begin[b]; i < bucket_begin[b + 1]; ++i)
      if (is_queued(initial[i])) front_run.push_back(initial[i]);
    drain_pending(bucket_pending[b], [&](const Entry& e) {
      if (is_queued(e)) front_run.push_back(e);
    });
    std::sort(front_run.begin(), front_run.end(), before);
    return true;
  };

  auto enqueue = [&](H h) {
    const Entry entry{edge_lengths[h], h};
    const std::size_t b = bucket_of(entry.length);
    if (!started || b <= current_bucket) {
      late_heap.push_back(entry);
      std::push_heap(late_heap.begin(), late_heap.end(), after);
    } else if ((b >> kGroupShift) == (current_bucket >> kGroupShift)) {
      append_pending(bucket_pending[b], entry);
    } else {
      append_pending(group_pending[b >> kGroupShift], entry);
    }
  };

  // Removes and returns the first queued id, or kInvalidId when the queue is empty.
  auto pop_first = [&]() -> H {
    for (;;) {
      while (front_pos == front_run.size() && open_next_bucket()) {
      }
      Entry entry;
      const bool run_left = front_pos < front_run.size();
      if (!late_heap.empty() && (!run_left || before(late_heap.front(), front_run[front_pos]))) {
        std::pop_heap(late_heap.begin(), late_heap.end(), after);
        entry = late_heap.back();
        late_heap.pop_back();
      } else if (run_left) {
        entry = front_run[front_pos++];
      } else {
        return kInvalidId;
      }
      if (is_queued(entry)) {
        edge_lengths[entry.h] = not_queued;
        return entry.h;
      }
    }
  };

  // Every slot was erased just before, so a slot that holds a length again was re-queued in this
  // round already (a reused face slot can also be an outgoing halfedge of the survivor).
  auto requeue = [&](H h) {
    if (edge_lengths[h] == edge_lengths[h]) return;
    edge_lengths[h] = mesh.HLength(h);
    enqueue(h);
  };

  std::vector<F> rm_faces;
  std::vector<V> rm_vertices;
  while (mesh.NumFaces() > target_face_count) {
    const H minh = pop_first();
    if (minh == kInvalidId) break;

    std::array<V, 2> verts{mesh.HStart(minh), mesh.HEnd(minh)};
    V last_vert_id = mesh.NumVertices() - 1;
    const Vector3d midpoint = mesh.HCentroid(minh);
    mesh.CollapseEdge(minh, midpoint, rm_faces, rm_vertices);

    // Follow the two end vertices through the deletions; the merged one ends up invalid.
    for (const V rem_v : rm_vertices) {
      for (V& v : verts) {
        if (v == rem_v)
          v = kInvalidId;
        else if (v == last_vert_id)
          v = rem_v;
      }
      --last_vert_id;
    }

    // The reused face slots now name moved halfedges, and the survivor's outgoing edges changed
    // length: take them all out, then measure them again.
    const H live_halfedges = mesh.NumHalfedges();
    for (const F f : rm_faces)
      for (H h = 3 * f; h < 3 * f + 3; ++h)
        if (h < live_halfedges) edge_lengths[h] = not_queued;
    for (const V v : verts)
      if (v != kInvalidId)
        for (const H h : mesh.VStartingsView(v)) edge_lengths[h] = not_queued;
    for (const F f : rm_faces)
      for (H h = 3 * f; h < 3 * f + 3; ++h)
        if (h < live_halfedges) requeue(h);
    for (const V v : verts)
      if (v != kInvalidId)
        for (const H h : mesh.VStartingsView(v)) requeue(h);
  }
}

}  // namespace OB
