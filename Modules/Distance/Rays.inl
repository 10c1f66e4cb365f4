#pragma once
// Rays against the tree: the watertight ray/triangle test, the walks for the first hit and for every
// hit, and the bulk queries built on them.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "Core/detail/Exact.h"

namespace OB {

namespace detail {

// Rounding bound of p.x q.y - p.y q.x computed in doubles (with or without a fused multiply-add),
// relative to |p.x q.y| + |p.y q.x|.
inline constexpr double kCrossErrorBound = 3.3306690738754716e-16;

// The sign of p x q = p.x q.y - p.y q.x for the given doubles, decided exactly, as seen from the
// origin moved by an infinitesimal (e, e^2): where the exact value is 0 (the origin on the line through
// p and q), the side of the moved origin decides. That rule is antisymmetric (swapping p and q flips
// the sign), so the two triangles on either side of an edge disagree on it and exactly one of them
// contains a point on it; and it is the true side of a point near the origin that lies on no line
// through two corners, so around a shared corner every point belongs to as many triangles as the
// surface covers it. 0 only when p and q coincide. The exact part, for the rare values too close to 0
// to trust, stays out of line so that the common path inlines into the triangle loop.
[[gnu::noinline, gnu::cold]] inline int ExactEdgeSign(double px, double py, double qx, double qy) {
  ExactSum<4> exact;
  exact.AddProduct(px, qy);
  exact.AddProduct(-py, qx);
  int sign = exact.Sign();
  if (sign == 0) {
    // The moved origin's side: (p - o') x (q - o') = p x q + (q - p) x (e, e^2).
    sign = py > qy ? 1 : (py < qy ? -1 : 0);
    if (sign == 0) sign = qx > px ? 1 : (qx < px ? -1 : 0);
  }
  return sign;
}

// ExactEdgeSign behind a filter; value gets the value in doubles, 0 when its sign was wrong or
// undecided.
inline int EdgeSign(double px, double py, double qx, double qy, double& value) {
  const double l = px * qy;
  const double r = py * qx;
  value = l - r;
  const double bound = kCrossErrorBound * (std::abs(l) + std::abs(r));
  if (value > bound) [[likely]]
    return 1;
  if (value < -bound) [[likely]]
    return -1;
  const int sign = ExactEdgeSign(px, py, qx, qy);
  if ((value > 0.0 ? 1 : (value < 0.0 ? -1 : 0)) != sign) value = 0.0;
  return sign;
}

// a - s b, rounded the same way wherever it is computed: a corner shared by several triangles must land
// on the same sheared point in each, so a fused multiply-add is used everywhere or nowhere.
inline double Shear(double a, double s, double b) {
#if defined(__FMA__)
  return std::fma(-s, b, a);
#else
  return a - s * b;
#endif
}

inline void RequireRays(const Distance::Tree::Points& origins, const Distance::Tree::Points& directions, double t_max,
                        int threads) {
  RequireThreadCount(threads);
  if (origins.rows() != directions.rows()) {
    throw std::invalid_argument("origins and directions must have the same number of rows (" +
                                std::to_string(origins.rows()) + " and " + std::to_string(directions.rows()) + ").");
  }
  if (std::isnan(t_max) || t_max < 0.0) throw std::invalid_argument("t_max must be a number of at least 0.");
  for (Eigen::Index i = 0; i < origins.rows(); ++i) {
    if (!origins.row(i).allFinite()) {
      throw std::invalid_argument("Ray " + std::to_string(i) + " has an origin with a non-finite coordinate.");
    }
    if (!directions.row(i).allFinite()) {
      throw std::invalid_argument("Ray " + std::to_string(i) + " has a direction with a non-finite coordinate.");
    }
    if (directions.row(i).cwiseAbs().maxCoeff() == 0.0) {
      throw std::invalid_argument("Ray " + std::to_string(i) + " has a direction of zero length.");
    }
  }
}

// Asks for a child's node or triangles ahead of the walk, which waits on memory more than it computes.
inline void PrefetchRayChild(const RayBoxes& boxes, std::int32_t code) {
#if defined(__GNUC__)
  if (code >= 0) {
    const char* address = reinterpret_cast<const char*>(&boxes.nodes[static_cast<std::size_t>(code)]);
    for (std::size_t line = 0; line < sizeof(RayBoxNode); line += 64) __builtin_prefetch(address + line);
  } else {
    const char* address = reinterpret_cast<const char*>(&boxes.packs[static_cast<std::size_t>(RayLeafBegin(code) / 4)]);
    __builtin_prefetch(address);
    __builtin_prefetch(address + 64);
    __builtin_prefetch(address + 128);
    __builtin_prefetch(address + 192);
  }
#else
  (void)boxes, (void)code;
#endif
}

// The children entered (the set bits of mask) nearest first, in keys[0, count): each entry distance
// (a float of at least 0, whose bits order as it does) with its child in the three lowest bits.
// Distances that differ only in those bits may come in either order, which only changes the order of
// the walk. Returns the count.
inline int ChildrenByDistance(const std::array<float, kRayWidth>& enter, int mask,
                              std::array<std::uint32_t, kRayWidth>& keys) {
  int count = 0;
  for (; mask != 0; mask &= mask - 1) {
    const int k = std::countr_zero(static_cast<unsigned>(mask));
    const std::uint32_t key = (std::bit_cast<std::uint32_t>(enter[k]) & ~7u) | static_cast<std::uint32_t>(k);
    // Insertion into the sorted run: rarely more than three children are entered.
    int j = count++;
    for (; j > 0 && keys[j - 1] > key; --j) keys[j] = keys[j - 1];
    keys[j] = key;
  }
  return count;
}

// Whether this processor runs 256-bit float instructions, asked once.
inline bool WideSlabs() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  static const bool wide = __builtin_cpu_supports("avx2");
  return wide;
#else
  return false;
#endif
}

}  // namespace detail

inline Distance::Tree::PreparedRay Distance::Tree::PrepareRay(const Vector3d& origin, const Vector3d& direction) {
  PreparedRay ray;
  ray.origin = origin;
  ray.direction = direction;
  // The largest component of the direction becomes the ray's axis; the two others, in cyclic order
  // (swapped when the axis points backwards, to keep the handedness), span the plane the triangles are
  // sheared into.
  const Vector3d magnitude = direction.cwiseAbs();
  ray.kz = 0;
  if (magnitude[1] > magnitude[ray.kz]) ray.kz = 1;
  if (magnitude[2] > magnitude[ray.kz]) ray.kz = 2;
  ray.kx = (ray.kz + 1) % 3;
  ray.ky = (ray.kx + 1) % 3;
  if (direction[ray.kz] < 0.0) std::swap(ray.kx, ray.ky);
  // Any rounding of the shear serves, as long as every triangle is sheared by the same numbers.
  ray.sz = 1.0 / direction[ray.kz];
  ray.sx = direction[ray.kx] * ray.sz;
  ray.sy = direction[ray.ky] * ray.sz;
  ray.origin_float[0].fill(static_cast<float>(origin[ray.kx]));
  ray.origin_float[1].fill(static_cast<float>(origin[ray.ky]));
  ray.origin_float[2].fill(static_cast<float>(origin[ray.kz]));
  ray.shear_float[0].fill(static_cast<float>(ray.sx));
  ray.shear_float[1].fill(static_cast<float>(ray.sy));
  ray.origin_extent = origin.cwiseAbs().maxCoeff();
  // A box plane is met at (plane - origin) / direction. The walk measures that along the direction
  // scaled by a power of two to a largest component in [1/2, 1) (so that no length of direction
  // takes its distances out of single precision), in units box_t_scale times those of t. Rounding the
  // origin to a float toward the entry plane (away from the exit plane) only widens the slab; the
  // subtraction and the product, each off by a relative 2^-24, are covered by the reciprocal's
  // widening. Along an axis the ray does not move (or moves 1e-30 as fast as along another), a huge
  // reciprocal puts the slab at once behind or past every limit, or (for an origin on the plane) at 0.
  // The exponent and the scaling read from the bits for directions of ordinary size (as frexp and
  // ldexp would find them, which answer the rest).
  const double largest = magnitude.maxCoeff();
  const int biased = static_cast<int>((std::bit_cast<std::uint64_t>(largest) >> 52) & 0x7FF);
  const bool ordinary = biased > 64 && biased < 1984;
  int exponent = biased - 1022;
  if (!ordinary) std::frexp(largest, &exponent);
  auto power_of_two = [](int e) { return std::bit_cast<double>(static_cast<std::uint64_t>(e + 1023) << 52); };
  ray.box_t_scale = ordinary ? power_of_two(exponent) : std::ldexp(1.0, exponent);
  const double shrink = ordinary ? power_of_two(-exponent) : 0.0;
  constexpr float kWiden = 1e-6f;
  for (int axis = 0; axis < 3; ++axis) {
    const double d = ordinary ? direction[axis] * shrink : std::ldexp(direction[axis], -exponent);
    const bool backwards = d < 0.0;
    const float reciprocal = d != 0.0 ? static_cast<float>(std::clamp(1.0 / d, -1e30, 1e30)) : 1e30f;
    const float toward_low = detail::WidenedOutward(origin[axis], true);
    const float toward_high = detail::WidenedOutward(origin[axis], false);
    ray.origin_enter[axis] = backwards ? toward_low : toward_high;
    ray.origin_exit[axis] = backwards ? toward_high : toward_low;
    ray.inv_enter[axis] = reciprocal * (1.0f - kWiden);
    ray.inv_exit[axis] = reciprocal * (1.0f + kWiden);
    ray.enter_plane[axis] = (backwards ? 3 * detail::kRayWidth : 0) + detail::kRayWidth * axis;
    ray.exit_plane[axis] = (backwards ? 0 : 3 * detail::kRayWidth) + detail::kRayWidth * axis;
  }
  ray.wide = detail::WideSlabs();
  return ray;
}

inline bool Distance::Tree::RayTriangle(const PreparedRay& ray, const Vector3d& a, const Vector3d& b, const Vector3d& c,
                                        RayHit& hit) {
  // Corners relative to the origin, sheared so that the ray runs along the axis through (0, 0).
  std::array<double, 3> x, y, z;
  const std::array<const Vector3d*, 3> corners = {&a, &b, &c};
  for (int k = 0; k < 3; ++k) {
    const Vector3d& corner = *corners[k];
    const double rx = corner[ray.kx] - ray.origin[ray.kx];
    const double ry = corner[ray.ky] - ray.origin[ray.ky];
    const double rz = corner[ray.kz] - ray.origin[ray.kz];
    x[k] = detail::Shear(rx, ray.sx, rz);
    y[k] = detail::Shear(ry, ray.sy, rz);
    z[k] = ray.sz * rz;
  }
  // Each weight is the doubled signed area spanned by the ray and one edge: u by the edge opposite
  // corner 0, and so on.
  double u, v, w;
  const int su = detail::EdgeSign(x[2], y[2], x[1], y[1], u);
  if (su == 0) return false;
  const int sv = detail::EdgeSign(x[0], y[0], x[2], y[2], v);
  if (sv != su) return false;
  const int sw = detail::EdgeSign(x[1], y[1], x[0], y[0], w);
  if (sw != su) return false;
  const double det = u + v + w;
  if (det != 0.0) {
    const double inv_det = 1.0 / det;
    hit.t = (u * z[0] + v * z[1] + w * z[2]) * inv_det;
    hit.barycentric = Vector3d(u * inv_det, v * inv_det, w * inv_det);
  } else {
    // Every weight too small to tell in doubles: the ray grazes a triangle seen almost edge-on.
    hit.t = (z[0] + z[1] + z[2]) / 3.0;
    hit.barycentric = Vector3d::Constant(1.0 / 3.0);
  }
  // Negative weights: the ray runs along the normal (b - a) x (c - a), leaving the side it faces.
  hit.leaving = su < 0;
  return true;
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// The slab tests of all children in 256-bit registers: the same operations lane by lane as the
// 128-bit path below, so both enter the same children at the same distances.
[[gnu::target("avx2")]] inline int Distance::Tree::EnteredChildrenWide(const PreparedRay& ray,
                                                                       const detail::RayBoxNode& node, float limit,
                                                                       std::array<float, detail::kRayWidth>& enter) {
  static_assert(detail::kRayWidth == 8);
  __m256 enter_8 = _mm256_setzero_ps();
  __m256 exit_8 = _mm256_set1_ps(limit);
  for (int axis = 0; axis < 3; ++axis) {
    const __m256 near = _mm256_load_ps(node.bounds.data() + ray.enter_plane[axis]);
    const __m256 far = _mm256_load_ps(node.bounds.data() + ray.exit_plane[axis]);
    const __m256 t_near = _mm256_mul_ps(_mm256_sub_ps(near, _mm256_broadcast_ss(&ray.origin_enter[axis])),
                                        _mm256_broadcast_ss(&ray.inv_enter[axis]));
    const __m256 t_far = _mm256_mul_ps(_mm256_sub_ps(far, _mm256_broadcast_ss(&ray.origin_exit[axis])),
                                       _mm256_broadcast_ss(&ray.inv_exit[axis]));
    enter_8 = _mm256_max_ps(enter_8, t_near);
    exit_8 = _mm256_min_ps(exit_8, t_far);
  }
  _mm256_storeu_ps(enter.data(), enter_8);
  return _mm256_movemask_ps(_mm256_cmp_ps(enter_8, exit_8, _CMP_LE_OQ));
}
#endif

inline int Distance::Tree::EnteredChildren(const PreparedRay& ray, const detail::RayBoxNode& node, float limit,
                                           std::array<float, detail::kRayWidth>& enter) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  if (ray.wide) return EnteredChildrenWide(ray, node, limit, enter);
#endif
#if defined(__SSE__)
  int mask = 0;
  for (int half = 0; half < detail::kRayWidth; half += 4) {
    __m128 enter_4 = _mm_setzero_ps();
    __m128 exit_4 = _mm_set1_ps(limit);
    for (int axis = 0; axis < 3; ++axis) {
      const __m128 near = _mm_load_ps(node.bounds.data() + ray.enter_plane[axis] + half);
      const __m128 far = _mm_load_ps(node.bounds.data() + ray.exit_plane[axis] + half);
      const __m128 t_near =
          _mm_mul_ps(_mm_sub_ps(near, _mm_load1_ps(&ray.origin_enter[axis])), _mm_load1_ps(&ray.inv_enter[axis]));
      const __m128 t_far =
          _mm_mul_ps(_mm_sub_ps(far, _mm_load1_ps(&ray.origin_exit[axis])), _mm_load1_ps(&ray.inv_exit[axis]));
      enter_4 = _mm_max_ps(enter_4, t_near);
      exit_4 = _mm_min_ps(exit_4, t_far);
    }
    _mm_storeu_ps(enter.data() + half, enter_4);
    mask |= _mm_movemask_ps(_mm_cmple_ps(enter_4, exit_4)) << half;
  }
  return mask;
#else
  std::array<float, detail::kRayWidth> exit;
  for (int k = 0; k < detail::kRayWidth; ++k) enter[k] = 0.0f, exit[k] = limit;
  for (int axis = 0; axis < 3; ++axis) {
    const float* near = node.bounds.data() + ray.enter_plane[axis];
    const float* far = node.bounds.data() + ray.exit_plane[axis];
    for (int k = 0; k < detail::kRayWidth; ++k) {
      enter[k] = std::max(enter[k], (near[k] - ray.origin_enter[axis]) * ray.inv_enter[axis]);
      exit[k] = std::min(exit[k], (far[k] - ray.origin_exit[axis]) * ray.inv_exit[axis]);
    }
  }
  int mask = 0;
  for (int k = 0; k < detail::kRayWidth; ++k) mask |= (enter[k] <= exit[k] ? 1 : 0) << k;
  return mask;
#endif
}

namespace detail {
// Coordinates up to this size keep the box walk's single precision finite, with room for its widening.
inline constexpr double kRayFloatRange = 1e30;
}  // namespace detail

namespace detail {
// Rounding to floats moves a sheared corner by at most 8 units in the last place of the largest
// coordinate of mesh and origin together; twice that, and twice the products' rounding, bound the
// error of the edge values the single-precision test rejects by. It is used while those values stay
// well inside the range of floats (no overflow, and rounding near zero far below the bound).
inline constexpr double kPackDelta = 17 * 0x1p-24;
inline constexpr float kPackProductError = 4 * 0x1p-24f;
inline constexpr double kPackLowest = 0x1p-40, kPackHighest = 0x1p60;

// The bound on the sheared corners' rounding for coordinates of mesh and origin up to extent
// together, or 0 where the single-precision test is not used.
inline float PackRounding(double extent) {
  return extent >= kPackLowest && extent <= kPackHighest ? static_cast<float>(kPackDelta * extent) : 0.0f;
}
}  // namespace detail

inline int Distance::Tree::PackCandidates(const PreparedRay& ray, const detail::RayTrianglePack& pack, float delta) {
  // Each edge value is that of the exact test, and a triangle is missed when two of them have
  // certainly opposite signs.
#if defined(__SSE2__)
  __m128 x[3], y[3];
  const __m128 sx = _mm_load_ps(ray.shear_float[0].data()), sy = _mm_load_ps(ray.shear_float[1].data());
  for (int k = 0; k < 3; ++k) {
    const __m128 rx = _mm_sub_ps(_mm_load_ps(pack.corners[k][ray.kx].data()), _mm_load_ps(ray.origin_float[0].data()));
    const __m128 ry = _mm_sub_ps(_mm_load_ps(pack.corners[k][ray.ky].data()), _mm_load_ps(ray.origin_float[1].data()));
    const __m128 rz = _mm_sub_ps(_mm_load_ps(pack.corners[k][ray.kz].data()), _mm_load_ps(ray.origin_float[2].data()));
    x[k] = _mm_sub_ps(rx, _mm_mul_ps(sx, rz));
    y[k] = _mm_sub_ps(ry, _mm_mul_ps(sy, rz));
  }
  const __m128 sign_bit = _mm_set1_ps(-0.0f);
  const __m128 delta_4 = _mm_set1_ps(delta), delta_sq_2 = _mm_set1_ps(2 * delta * delta);
  const __m128 product_error = _mm_set1_ps(detail::kPackProductError);
  auto abs = [&](__m128 v) { return _mm_andnot_ps(sign_bit, v); };
  // Lanes where p x q is certainly positive, and where certainly negative.
  auto edge = [&](int p, int q, __m128& positive, __m128& negative) {
    const __m128 l = _mm_mul_ps(x[p], y[q]), r = _mm_mul_ps(y[p], x[q]);
    const __m128 value = _mm_sub_ps(l, r);
    const __m128 spread = _mm_add_ps(_mm_add_ps(abs(x[p]), abs(y[p])), _mm_add_ps(abs(x[q]), abs(y[q])));
    const __m128 bound = _mm_add_ps(_mm_add_ps(_mm_mul_ps(delta_4, spread), delta_sq_2),
                                    _mm_mul_ps(product_error, _mm_add_ps(abs(l), abs(r))));
    positive = _mm_cmpgt_ps(value, bound);
    negative = _mm_cmplt_ps(value, _mm_xor_ps(bound, sign_bit));
  };
  __m128 up, un, vp, vn, wp, wn;
  edge(2, 1, up, un);
  edge(0, 2, vp, vn);
  edge(1, 0, wp, wn);
  const __m128 missed = _mm_or_ps(_mm_or_ps(_mm_and_ps(up, _mm_or_ps(vn, wn)), _mm_and_ps(un, _mm_or_ps(vp, wp))),
                                  _mm_or_ps(_mm_and_ps(vp, wn), _mm_and_ps(vn, wp)));
  return ~_mm_movemask_ps(missed) & 0xF;
#else
  int candidates = 0;
  for (int j = 0; j < 4; ++j) {
    std::array<float, 3> x, y;
    for (int k = 0; k < 3; ++k) {
      const float rx = pack.corners[k][ray.kx][j] - ray.origin_float[0][j];
      const float ry = pack.corners[k][ray.ky][j] - ray.origin_float[1][j];
      const float rz = pack.corners[k][ray.kz][j] - ray.origin_float[2][j];
      x[k] = rx - ray.shear_float[0][j] * rz;
      y[k] = ry - ray.shear_float[1][j] * rz;
    }
    auto edge = [&](int p, int q) {
      const float l = x[p] * y[q], r = y[p] * x[q];
      const float value = l - r;
      const float bound = delta * (std::abs(x[p]) + std::abs(y[p]) + std::abs(x[q]) + std::abs(y[q])) +
                          2 * delta * delta + detail::kPackProductError * (std::abs(l) + std::abs(r));
      return value > bound ? 1 : (value < -bound ? -1 : 0);
    };
    const int u = edge(2, 1), v = edge(0, 2), w = edge(1, 0);
    const bool missed = u * v < 0 || u * w < 0 || v * w < 0;
    candidates |= (missed ? 0 : 1) << j;
  }
  return candidates;
#endif
}

template <class Visit>
void Distance::Tree::ForEachRayTriangle(const PreparedRay& ray, int begin, int end, Visit&& visit) const {
  const detail::RayBoxes& boxes = Boxes();
  auto test = [&](const detail::RayTrianglePack& pack, int j) {
    RayHit hit;
    if (RayTriangle(ray, leafVertices_[static_cast<std::size_t>(pack.corner_ids[0][j])],
                    leafVertices_[static_cast<std::size_t>(pack.corner_ids[1][j])],
                    leafVertices_[static_cast<std::size_t>(pack.corner_ids[2][j])], hit)) {
      hit.leaf = pack.leaf[j];
      visit(hit);
    }
  };
  const float delta = detail::PackRounding(largestCoordinate_ + ray.origin_extent);
  if (delta == 0.0f) {
    for (int i = begin; i < end; ++i) test(boxes.packs[static_cast<std::size_t>(i / 4)], i % 4);
    return;
  }
  // Four at a time in single precision; only the triangles that test cannot reject reach the exact one.
  for (int first = begin & ~3; first < end; first += 4) {
    int lanes = 0xF;
    if (first < begin) lanes &= 0xF << (begin - first);
    if (first + 4 > end) lanes &= 0xF >> (first + 4 - end);
    const detail::RayTrianglePack& pack = boxes.packs[static_cast<std::size_t>(first / 4)];
    for (int mask = PackCandidates(ray, pack, delta) & lanes; mask != 0; mask &= mask - 1) {
      test(pack, std::countr_zero(static_cast<unsigned>(mask)));
    }
  }
}

template <class Visit>
void Distance::Tree::ForEachRayHit(const PreparedRay& ray, double t_max, Visit&& visit) const {
  const detail::RayBoxes& boxes = Boxes();
  auto visit_within = [&](const RayHit& hit) {
    if (hit.t >= 0.0 && hit.t <= t_max) visit(hit);
  };
  if (!BoxWalkFits(ray)) {
    ForEachRayTriangle(ray, 0, boxes.count, visit_within);
    return;
  }
  const float limit = detail::WidenedOutward(t_max * ray.box_t_scale, false);
  std::array<std::int32_t, detail::kRayStackSize> pending;
  int n_pending = 0;
  std::int32_t code = 0;
  for (;;) {
    if (code >= 0) {
      const detail::RayBoxNode& node = boxes.nodes[static_cast<std::size_t>(code)];
      std::array<float, detail::kRayWidth> enter;
      for (int mask = EnteredChildren(ray, node, limit, enter); mask != 0; mask &= mask - 1) {
        const std::int32_t child = node.child[std::countr_zero(static_cast<unsigned>(mask))];
        detail::PrefetchRayChild(boxes, child);
        pending[n_pending++] = child;
      }
    } else {
      const int begin = detail::RayLeafBegin(code);
      ForEachRayTriangle(ray, begin, begin + detail::RayLeafCount(code), visit_within);
    }
    if (n_pending == 0) return;
    code = pending[--n_pending];
  }
}

inline bool Distance::Tree::FirstRayHit(const PreparedRay& ray, double t_max, RayHit& best) const {
  const detail::RayBoxes& boxes = Boxes();
  double limit = t_max;
  bool found = false;
  auto keep_nearest = [&](const RayHit& hit) {
    if (!(hit.t >= 0.0) || hit.t > limit) return;
    // Of hits at the same distance the lowest face id wins, whatever the order of the walk.
    if (hit.t < limit || !found || leafIds_[hit.leaf] < leafIds_[best.leaf]) {
      best = hit;
      limit = hit.t;
      found = true;
    }
  };
  if (!BoxWalkFits(ray)) {
    ForEachRayTriangle(ray, 0, boxes.count, keep_nearest);
    return found;
  }
  struct Deferred {
    std::int32_t code;
    float enter;
  };
  std::array<Deferred, detail::kRayStackSize> deferred;
  int n_deferred = 0;
  float float_limit = detail::WidenedOutward(limit * ray.box_t_scale, false);
  std::int32_t code = 0;
  for (;;) {
    if (code >= 0) {
      const detail::RayBoxNode& node = boxes.nodes[static_cast<std::size_t>(code)];
      std::array<float, detail::kRayWidth> enter;
      const int mask = EnteredChildren(ray, node, float_limit, enter);
      if (mask != 0) {
        // The nearest child entered is walked next, the others wait, farthest deepest.
        int nearest = std::countr_zero(static_cast<unsigned>(mask));
        if ((mask & (mask - 1)) != 0) {
          std::array<std::uint32_t, detail::kRayWidth> order;
          const int entered = detail::ChildrenByDistance(enter, mask, order);
          for (int j = entered - 1; j > 0; --j) {
            const int k = static_cast<int>(order[j] & 7);
            detail::PrefetchRayChild(boxes, node.child[k]);
            deferred[n_deferred++] = {node.child[k], enter[k]};
          }
          nearest = static_cast<int>(order[0] & 7);
        }
        code = node.child[nearest];
        continue;
      }
    } else {
      const int begin = detail::RayLeafBegin(code);
      const double before = limit;
      ForEachRayTriangle(ray, begin, begin + detail::RayLeafCount(code), keep_nearest);
      if (limit != before) float_limit = detail::WidenedOutward(limit * ray.box_t_scale, false);
    }
    for (;;) {
      if (n_deferred == 0) return found;
      const Deferred& next = deferred[--n_deferred];
      if (next.enter <= float_limit) {
        code = next.code;
        break;
      }
    }
  }
}

inline bool Distance::Tree::BoxWalkFits(const PreparedRay& ray) const {
  return largestCoordinate_ < detail::kRayFloatRange && ray.origin.cwiseAbs().maxCoeff() < detail::kRayFloatRange;
}

inline std::tuple<Eigen::VectorXd, Distance::Tree::HitFaceIds, Distance::Tree::Points> Distance::Tree::RayIntersections(
    const Points& origins, const Points& directions, double t_max, int threads) const {
  if (!isConstructed_) throw std::logic_error("DistanceTriangleMesh error: not constructed.");
  detail::RequireRays(origins, directions, t_max, threads);
  const Eigen::Index n = origins.rows();
  Eigen::VectorXd t(n);
  HitFaceIds face_ids(n);
  Points barycentrics(n, 3);
  detail::ForEachPoint(origins, threads, [&](Eigen::Index row, const Vector3d& origin) {
    const PreparedRay ray = PrepareRay(origin, directions.row(row).transpose());
    RayHit hit;
    if (FirstRayHit(ray, t_max, hit)) {
      t[row] = hit.t;
      face_ids[row] = static_cast<std::uint32_t>(leafIds_[hit.leaf]);
      barycentrics.row(row) = hit.barycentric.transpose();
    } else {
      t[row] = std::numeric_limits<double>::infinity();
      face_ids[row] = kInvalidId;
      barycentrics.row(row).setConstant(std::numeric_limits<double>::quiet_NaN());
    }
  });
  return {std::move(t), std::move(face_ids), std::move(barycentrics)};
}

inline std::tuple<Distance::Tree::RayIds, Eigen::VectorXd, Distance::Tree::HitFaceIds>
Distance::Tree::RayIntersectionsAll(const Points& origins, const Points& directions, double t_max, int threads) const {
  if (!isConstructed_) throw std::logic_error("DistanceTriangleMesh error: not constructed.");
  detail::RequireRays(origins, directions, t_max, threads);
  const std::size_t n = static_cast<std::size_t>(origins.rows());
  struct Found {
    std::int64_t ray;
    double t;
    std::uint32_t face;
  };
  // Each chunk of rays keeps its own list; joined in chunk order they are sorted by ray.
  const std::size_t grain = detail::kQueryGrain;
  std::vector<std::vector<Found>> chunks((n + grain - 1) / grain);
  detail::ParallelFor(n, grain, threads, [&](std::size_t first, std::size_t last) {
    std::vector<Found>& found = chunks[first / grain];
    for (std::size_t i = first; i < last; ++i) {
      PollInterrupt();
      const Eigen::Index row = static_cast<Eigen::Index>(i);
      const PreparedRay ray = PrepareRay(origins.row(row).transpose(), directions.row(row).transpose());
      const std::size_t ray_begin = found.size();
      ForEachRayHit(ray, t_max, [&](const RayHit& hit) {
        found.push_back({static_cast<std::int64_t>(i), hit.t, static_cast<std::uint32_t>(leafIds_[hit.leaf])});
      });
      std::sort(found.begin() + static_cast<std::ptrdiff_t>(ray_begin), found.end(),
                [](const Found& a, const Found& b) { return a.t != b.t ? a.t < b.t : a.face < b.face; });
    }
  });
  std::size_t total = 0;
  for (const auto& chunk : chunks) total += chunk.size();
  RayIds ray_ids(static_cast<Eigen::Index>(total));
  Eigen::VectorXd t(static_cast<Eigen::Index>(total));
  HitFaceIds face_ids(static_cast<Eigen::Index>(total));
  Eigen::Index k = 0;
  for (const auto& chunk : chunks) {
    for (const Found& found : chunk) {
      ray_ids[k] = found.ray;
      t[k] = found.t;
      face_ids[k] = found.face;
      ++k;
    }
  }
  return {std::move(ray_ids), std::move(t), std::move(face_ids)};
}

inline Distance::Tree::RayIds Distance::Tree::RayHitCounts(const Points& origins, const Points& directions,
                                                           double t_max, int threads) const {
  if (!isConstructed_) throw std::logic_error("DistanceTriangleMesh error: not constructed.");
  detail::RequireRays(origins, directions, t_max, threads);
  RayIds counts(origins.rows());
  detail::ForEachPoint(origins, threads, [&](Eigen::Index row, const Vector3d& origin) {
    std::int64_t count = 0;
    ForEachRayHit(PrepareRay(origin, directions.row(row).transpose()), t_max, [&count](const RayHit&) { ++count; });
    counts[row] = count;
  });
  return counts;
}

}  // namespace OB
