// Locating points against a closed surface for a boolean: the exact orientations of points known only
// by homogeneous coordinates agree with those of their doubles, and the winding number along a ray
// counts a face once where the ray grazes an edge or a corner.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "Core/Trimesh.h"
#include "Modules/Processing/detail/BooleanBoxes.inl"
#include "Modules/Processing/detail/BooleanCut.inl"
#include "Modules/Processing/detail/BooleanInside.inl"

namespace {

using OB::Vector3d;
using namespace OB::detail::boolean;

// The point x as (s x) / s, for a scale s of either sign.
Homogeneous Scaled(const Vector3d& x, double s) {
  Homogeneous h;
  for (int k = 0; k < 3; ++k) h.x[k] = Expansion(x[k]) * s;
  h.w = Expansion(s);
  return h;
}

TEST(BooleanInside, HomogeneousOrientationsAgreeWithTheDoubles) {
  std::mt19937 random(5);
  std::uniform_real_distribution<double> coordinate(-1, 1);
  auto point = [&] { return Vector3d(coordinate(random), coordinate(random), coordinate(random)); };
  for (int i = 0; i < 200; ++i) {
    const Vector3d a = point(), b = point(), c = point();
    // Every fourth point on the plane (or line) exactly: a vertex, or a point of an axis-aligned case.
    Vector3d x = i % 4 == 0 ? b : point();
    for (const double s : {1.0, -2.0, 0.375}) {
      const Homogeneous h = Scaled(x, s);
      QueryPoint q;
      q.at = x;
      q.exact = &h;
      EXPECT_EQ(Orient3dQuery(a.data(), b.data(), c.data(), q),
                OB::detail::Orient3d(a.data(), b.data(), c.data(), x.data()));
      for (int u = 0; u < 3; ++u) {
        const int v = (u + 1) % 3;
        EXPECT_EQ(Orient2dQuery(a.data(), b.data(), q, u, v), OB::detail::Orient2d(a[u], a[v], b[u], b[v], x[u], x[v]));
      }
    }
  }
}

// The unit cube as a soup of one mesh, wound outward.
Soup Cube() {
  Soup soup;
  for (int i = 0; i < 8; ++i) soup.points.emplace_back(i & 1 ? 1.0 : 0.0, i & 2 ? 1.0 : 0.0, i & 4 ? 1.0 : 0.0);
  soup.faces = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
  soup.mesh_of.assign(soup.faces.size(), 0);
  soup.input_vertices = 8;
  soup.error.assign(8, 0.0);
  return soup;
}

TEST(BooleanInside, WindingNumberCountsGrazedEdgesAndCornersOnce) {
  const Soup soup = Cube();
  std::vector<std::uint32_t> all(soup.faces.size());
  for (std::uint32_t f = 0; f < all.size(); ++f) all[f] = f;
  const FaceBoxes boxes(soup.points, soup.faces, all);
  struct Case {
    Vector3d at;
    int winding;
  };
  const std::vector<Case> cases = {
      {{0.5, 0.5, 0.5}, 1},    {{2, 0.5, 0.5}, 0},         {{-1, 0.5, 0.5}, 0},
      {{0.5, 0.25, 0.75}, 1},                      // the ray meets the diagonal of the face x = 1
      {{-1, 0.25, 0.75}, 0},                       // and of the face x = 0
      {{0.5, 1e-300, 0.5}, 1}, {{-1, 0, 0.5}, 0},  // along the plane of a face
      {{-1, 0, 0}, 0},         {{0.5, 0.5, 1 - 1e-16}, 1}, {{-1, 1, 1}, 0},  // along edges and through corners
  };
  for (const Case& c : cases) {
    QueryPoint q;
    q.at = c.at;
    EXPECT_EQ(WindingNumber(soup, boxes, q), c.winding) << c.at.transpose();
    // The same point known only homogeneously.
    const Homogeneous h = Scaled(c.at, -3.0);
    q.exact = &h;
    EXPECT_EQ(WindingNumber(soup, boxes, q), c.winding) << c.at.transpose();
  }
}

}  // namespace
