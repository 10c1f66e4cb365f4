#pragma once
// Helpers shared by the C++ tests: meshes built from indexed faces and read back as face lists.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Trimesh.h"

namespace OB::test {

using Faces = std::vector<std::array<V, 3>>;

// A file of the shared mesh folder beside the project (../shared/meshes). A missing file fails the
// test that wants it, loudly: a test that skipped itself would pass without testing anything.
inline std::filesystem::path SharedMesh(const char* name) {
  const std::filesystem::path path =
      std::filesystem::path(__FILE__).parent_path() / ".." / ".." / ".." / "shared" / "meshes" / name;
  if (!std::filesystem::exists(path))
    throw std::runtime_error(path.string() + " is missing: the tests read the shared meshes at ../shared/meshes");
  return path;
}

// Builds the mesh whose faces index into points. Mesh vertex ids follow first use, as AddFace hands
// them out, so a point list whose faces introduce the points in order keeps its ids.
inline Trimesh MeshFromFaces(const std::vector<Vector3d>& points, const Faces& faces) {
  std::vector<Trimesh::PointEntry> entries;
  entries.reserve(3 * faces.size());
  std::vector<V> id(points.size(), kInvalidId);
  V next = 0;
  for (const auto& face : faces)
    for (const V p : face) {
      if (id[p] == kInvalidId) {
        id[p] = next++;
        entries.emplace_back(points[p]);
      } else {
        entries.emplace_back(id[p]);
      }
    }
  return Trimesh(entries);
}

// The corners of every face, in face and corner order.
inline Faces FacesOf(const Trimesh& mesh) {
  Faces faces;
  for (const F f : mesh.Faces()) faces.push_back({mesh.HStart(3 * f), mesh.HStart(3 * f + 1), mesh.HStart(3 * f + 2)});
  return faces;
}

template <class T>
std::vector<T> Sorted(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values;
}

// Names each instance of a parametrised test after the `name` member of its parameter.
struct NameOfParam {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& param_info) const {
    return param_info.param.name;
  }
};

// Every vertex moved by up to `amount` median edge lengths: thousands of crossings on a fine mesh.
inline Trimesh Jittered(Trimesh mesh, double amount, unsigned seed) {
  std::mt19937 random(seed);
  const double step = amount * mesh.MedianEdgeLength();
  std::uniform_real_distribution<double> offset(-step, step);
  for (Vector3d& p : mesh.Positions())
    for (int k = 0; k < 3; ++k) p[k] += offset(random);
  return mesh;
}

}  // namespace OB::test
