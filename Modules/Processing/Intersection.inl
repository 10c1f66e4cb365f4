#pragma once
// Segment/triangle predicates of the self-intersection search. A segment that crosses the plane of a
// triangle is tested with the ray/triangle determinant test cut to the segment's length; a segment
// lying in that plane is tested in 2D, in the projection that drops the normal's dominant axis.
// Every bound is closed except the point-in-triangle test, so touching counts as meeting.

#include <algorithm>
#include <array>
#include <cmath>

namespace OB {

namespace detail {

// The crossing test once the determinant is known to be far enough from zero. ray_vector is the unit
// direction of start -> end and length its length, as a caller testing many triangles keeps them.
inline bool CrossingSegmentMeetsTriangle(const Vector3d& start, const Vector3d& ray_vector, double length,
                                         const Processing::Triangle& tri, const Vector3d& edge1, const Vector3d& edge2,
                                         const Vector3d& ray_cross_e2, double det) {
  const Vector3d s = start - tri[0];
  const double u_num = s.dot(ray_cross_e2);
  // Most segments miss by u alone; decide the clear misses before dividing. While |det| < 1e100 the
  // rounded u = (1 / det) * u_num exceeds 1 in size when |u_num| > 2 |det|, and it is negative (no
  // underflow to -0) when |u_num| > 1e-200 and the signs differ. Anything else takes the full test.
  if (std::abs(det) < 1e100) {
    if (std::abs(u_num) > 2.0 * std::abs(det)) return false;
    if (std::abs(u_num) > 1e-200 && ((u_num < 0.0) != (det < 0.0))) return false;
  }
  const double inv_det = 1.0 / det;
  const double u = inv_det * u_num;
  if (u < 0.0 || u > 1.0) return false;

  const Vector3d s_cross_e1 = s.cross(edge1);
  const double v = inv_det * ray_vector.dot(s_cross_e1);
  if (v < 0.0 || u + v > 1.0) return false;

  // t is measured along the unit direction, so the segment ends at its length.
  const double t = inv_det * edge2.dot(s_cross_e1);
  return t >= 0.0 && t <= length;
}

// det_tolerance bounds the determinant below which the segment counts as parallel to the plane, and
// plane_tolerance the distance within which it then counts as lying in it.
inline bool SegmentMeetsTriangle(const Vector3d& start, const Vector3d& end, const Vector3d& ray_vector, double length,
                                 const Processing::Triangle& tri, double det_tolerance = 1e-11,
                                 double plane_tolerance = 1e-11) {
  const Vector3d edge1 = tri[1] - tri[0];
  const Vector3d edge2 = tri[2] - tri[0];
  const Vector3d ray_cross_e2 = ray_vector.cross(edge2);
  const double det = edge1.dot(ray_cross_e2);
  if (std::abs(det) >= det_tolerance) {
    return CrossingSegmentMeetsTriangle(start, ray_vector, length, tri, edge1, edge2, ray_cross_e2, det);
  }
  // The segment runs parallel to the plane (or has no length): only a segment lying in the plane
  // can meet the triangle. NaN coordinates fail both comparisons and end here with false.
  const Vector3d normal = edge1.cross(edge2).normalized();
  if (std::abs(normal.dot(tri[0] - start)) < plane_tolerance) {
    return Processing::Intersection::CoplanarSegmentIntersectsTriangle({start, end}, tri);
  }
  return false;
}

// The unit directions and lengths of a triangle's three edges, worked out once for a triangle that is
// tested against many others (TriIntersectTri2 with tri1 fixed).
struct EdgeDirections {
  std::array<Vector3d, 3> ray_vectors;  // zero for an edge of no length
  std::array<double, 3> lengths;

  explicit EdgeDirections(const Processing::Triangle& tri) {
    for (int i = 0; i < 3; ++i) {
      const Vector3d edge = tri[(i + 1) % 3] - tri[i];
      ray_vectors[i] = edge.normalized();
      lengths[i] = edge.norm();
    }
  }

  // Whether an edge of tri, the triangle these directions were made from, meets other.
  bool EdgeMeets(const Processing::Triangle& tri, const Processing::Triangle& other, double det_tolerance = 1e-11,
                 double plane_tolerance = 1e-11) const {
    for (int i = 0; i < 3; ++i) {
      if (SegmentMeetsTriangle(tri[i], tri[(i + 1) % 3], ray_vectors[i], lengths[i], other, det_tolerance,
                               plane_tolerance))
        return true;
    }
    return false;
  }
};

}  // namespace detail

inline bool Processing::Intersection::TriIntersectTri2(Triangle tri1, Triangle tri2) {
  return detail::EdgeDirections(tri1).EdgeMeets(tri1, tri2);
}

inline bool Processing::Intersection::SegmentIntersectsTriangle(const Segment& seg, const Triangle& tri) {
  const Vector3d edge = seg[1] - seg[0];
  return detail::SegmentMeetsTriangle(seg[0], seg[1], edge.normalized(), edge.norm(), tri);
}

inline bool Processing::Intersection::NoCoplanarSegmentIntersectsTriangle(const Segment& seg, const Triangle& tri) {
  const Vector3d ray_vector = (seg[1] - seg[0]).normalized();
  const Vector3d edge1 = tri[1] - tri[0];
  const Vector3d edge2 = tri[2] - tri[0];
  const Vector3d ray_cross_e2 = ray_vector.cross(edge2);
  // No guard: the caller has ruled out a vanishing determinant.
  return detail::CrossingSegmentMeetsTriangle(seg[0], ray_vector, (seg[1] - seg[0]).norm(), tri, edge1, edge2,
                                              ray_cross_e2, edge1.dot(ray_cross_e2));
}

inline bool Processing::Intersection::CoplanarSegmentIntersectsTriangle(const Segment& seg, const Triangle& tri) {
  const Vector3d edge = seg[1] - seg[0];
  const Vector3d a = (tri[1] - tri[0]).cross(tri[2] - tri[0]).cwiseAbs();

  // Project onto the two axes that keep the triangle's area largest.
  short i0 = 0;
  short i1 = 1;
  if (a[0] > a[1]) {
    if (a[0] > a[2]) {
      i0 = 1;
      i1 = 2;
    }
  } else if (a[1] > a[2]) {
    i1 = 2;
  }

  const double ax = edge[i0];
  const double ay = edge[i1];
  if (EdgeEdgeTest(seg[0], tri[0], tri[1], i0, i1, ax, ay)) return true;
  if (EdgeEdgeTest(seg[0], tri[1], tri[2], i0, i1, ax, ay)) return true;
  if (EdgeEdgeTest(seg[0], tri[2], tri[0], i0, i1, ax, ay)) return true;
  // Crossing no edge, the segment meets the triangle only by lying inside it.
  return PointInTri(seg[0], tri[0], tri[1], tri[2], i0, i1);
}

inline bool Processing::Intersection::EdgeEdgeTest(const Vector3d& v0, const Vector3d& u0, const Vector3d& u1, short i0,
                                                   short i1, double ax, double ay) {
  const double bx = u0[i0] - u1[i0];
  const double by = u0[i1] - u1[i1];
  const double cx = v0[i0] - u0[i0];
  const double cy = v0[i1] - u0[i1];
  const double f = ay * bx - ax * by;
  const double d = by * cx - bx * cy;
  // f == 0: parallel or collinear segments are never reported.
  if ((f > 0.0 && d >= 0.0 && d <= f) || (f < 0.0 && d <= 0.0 && d >= f)) {
    const double e = ax * cy - ay * cx;
    if (f > 0.0) return e >= 0.0 && e <= f;
    return e <= 0.0 && e >= f;
  }
  return false;
}

inline bool Processing::Intersection::PointInTri(const Vector3d& p, const Vector3d& u0, const Vector3d& u1,
                                                 const Vector3d& u2, short i0, short i1) {
  // Signed side of p against the directed edge s -> t; zero on the edge's line.
  const auto side = [&](const Vector3d& s, const Vector3d& t) {
    const double a = t[i1] - s[i1];
    const double b = -(t[i0] - s[i0]);
    const double c = -a * s[i0] - b * s[i1];
    return a * p[i0] + b * p[i1] + c;
  };
  const double d0 = side(u0, u1);
  const double d1 = side(u1, u2);
  const double d2 = side(u2, u0);
  return d0 * d1 > 0.0 && d0 * d2 > 0.0;
}

}  // namespace OB
