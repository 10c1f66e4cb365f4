// libFuzzer target for the Processing operations on small meshes whose corners lie on the integer grid
// {0, 1, 2, 3}^3, where coplanar faces, folds and repeated faces are everyday input. The first bytes
// make the mesh (a vertex count, three coordinates per vertex, then corner triples until a zero byte);
// every following byte picks an operation with its argument. After each operation the mesh must pass
// Trimesh::CheckInvariants and keep finite positions, and the simplifiers must keep every piece a face
// and every vertex near the input's bounding box. An operation may refuse with an exception; the mesh
// must still be sound afterwards. Anything else aborts, and so does whatever the sanitizers catch.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "Modules/Processing.h"

namespace {

using OB::F;
using OB::Processing;
using OB::Trimesh;
using OB::V;
using OB::Vector3d;

[[noreturn]] void Fail(const std::string& operation, const std::string& what) {
  std::fprintf(stderr, "after %s: %s\n", operation.c_str(), what.c_str());
  std::abort();
}

struct Bytes {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool Empty() const { return at >= size; }
  std::uint8_t Next() { return at < size ? data[at++] : 0; }
};

// Faces joined through shared vertices.
std::size_t Pieces(const Trimesh& mesh) {
  OB::detail::DisjointSets sets(mesh.NumVertices());
  for (F f = 0; f < mesh.NumFaces(); ++f) {
    sets.Unite(mesh.HStart(3 * f), mesh.HStart(3 * f + 1));
    sets.Unite(mesh.HStart(3 * f), mesh.HStart(3 * f + 2));
  }
  std::size_t pieces = 0;
  for (V v = 0; v < mesh.NumVertices(); ++v) pieces += sets.Find(v) == v;
  return pieces;
}

void CheckSound(const Trimesh& mesh, const std::string& operation) {
  try {
    mesh.CheckInvariants();
  } catch (const std::exception& broken) {
    Fail(operation, broken.what());
  }
  for (const Vector3d& p : mesh.Positions())
    if (!p.allFinite()) Fail(operation, "a position is not finite");
  // Every attribute keeps one entry per element of its kind.
  const std::pair<OB::MeshComponent, std::size_t> kinds[] = {{OB::MeshComponent::kVertex, mesh.NumVertices()},
                                                             {OB::MeshComponent::kFace, mesh.NumFaces()},
                                                             {OB::MeshComponent::kHalfedge, mesh.NumHalfedges()}};
  for (const auto& [kind, count] : kinds)
    for (const std::string& name : mesh.AttributeNames(kind)) {
      const auto layout = mesh.AttributeLayoutOf(kind, name);
      const std::size_t value_size = OB::detail::AttributeTypeSize(layout->type);
      if (mesh.AttributeBytes(kind, name).size() != count * static_cast<std::size_t>(layout->width) * value_size)
        Fail(operation, "attribute '" + name + "' is out of step with its elements");
    }
}

// The simplifiers' promises: no piece loses its last face, no vertex runs off (the grid spans 3, so a
// vertex beyond 3 units of the input's box is a runaway target).
void CheckSimplified(const Trimesh& before, const Trimesh& after, const std::string& operation) {
  // Fewer pieces means one lost its last face. More is allowed: on faces doubled back to back a
  // collapse may leave two pieces that touched only through the collapsed edge.
  if (Pieces(after) < Pieces(before)) Fail(operation, "a piece lost its last face");
  if (before.NumVertices() == 0) return;
  const auto [lo, hi] = before.BoundingBox();
  for (const Vector3d& p : after.Positions())
    if ((p.array() < lo.array() - 3.0).any() || (p.array() > hi.array() + 3.0).any())
      Fail(operation, "a vertex left the bounding box");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes bytes{data, size};
  const int num_points = 3 + bytes.Next() % 14;
  std::vector<Vector3d> points;
  for (int i = 0; i < num_points; ++i) {
    const std::uint8_t b0 = bytes.Next(), b1 = bytes.Next(), b2 = bytes.Next();
    points.emplace_back(b0 % 4, b1 % 4, b2 % 4);
  }
  // Corner triples until a zero byte; vertices numbered by first use, as AddFace hands them out.
  std::vector<Trimesh::PointEntry> entries;
  std::vector<V> id(points.size(), OB::kInvalidId);
  V next = 0;
  while (!bytes.Empty() && entries.size() < 3 * 40) {
    const std::uint8_t first = bytes.Next();
    if (first == 0) break;
    const std::uint8_t corners[3] = {first, bytes.Next(), bytes.Next()};
    int c[3];
    for (int k = 0; k < 3; ++k) c[k] = corners[k] % num_points;
    if (c[0] == c[1] || c[1] == c[2] || c[0] == c[2]) continue;
    for (const int p : c) {
      if (id[p] == OB::kInvalidId) {
        id[p] = next++;
        entries.emplace_back(points[p]);
      } else {
        entries.emplace_back(id[p]);
      }
    }
  }
  Trimesh mesh;
  try {
    mesh = Trimesh(entries);
  } catch (const std::exception&) {
    return 0;
  }
  CheckSound(mesh, "construction");

  for (int step = 0; step < 6 && !bytes.Empty(); ++step) {
    const std::uint8_t op = bytes.Next();
    const std::uint8_t arg = bytes.Next();
    const Trimesh before = mesh;
    std::string name;
    bool simplifier = false;
    try {
      switch (op % 12) {
        case 0:
          name = "Simplify";
          simplifier = true;
          Processing::Simplify(mesh, 0.05 * (1 + arg % 64), arg & 1);
          break;
        case 1:
          name = "SimplifyToFaceCount";
          simplifier = true;
          if ((arg & 2) != 0) {
            // Values to carry: a vertex value, and corner values that break into charts along the
            // faces picked by the argument (seams wherever neighbouring faces disagree).
            auto value = mesh.AddAttribute(OB::MeshComponent::kVertex, "value", OB::AttributeType::kFloat64, 1);
            for (V v = 0; v < mesh.NumVertices(); ++v) {
              const double x = mesh.VPosition(v).x();
              std::memcpy(value.data() + v * sizeof x, &x, sizeof x);
            }
            auto uv = mesh.AddAttribute(OB::MeshComponent::kHalfedge, "uv", OB::AttributeType::kUInt8, 2);
            for (OB::H h = 0; h < mesh.NumHalfedges(); ++h) {
              // Earlier operations leave fractional and negative coordinates: the level wraps into a byte.
              const double y = mesh.VPosition(mesh.HStart(h)).y();
              const double level = std::isfinite(y) ? std::fmod(std::abs(std::floor(y)), 256.0) : 0.0;
              uv[2 * h] = static_cast<std::byte>(static_cast<int>(level));
              uv[2 * h + 1] = static_cast<std::byte>((h / 3) % (1 + arg % 3));
            }
          }
          if ((arg & 4) != 0 && mesh.HasAnyAttributes())
            Processing::SimplifyToFaceCount(mesh, arg % (mesh.NumFaces() + 1), arg & 1, {{"uv", 1.0}, {"value", 0.5}});
          else
            Processing::SimplifyToFaceCount(mesh, arg % (mesh.NumFaces() + 1), arg & 1);
          break;
        case 2:
          name = "Decimate";
          Processing::Decimate(mesh, arg % (mesh.NumFaces() + 1));
          break;
        case 3:
          name = "FillHoles";
          Processing::FillHoles(mesh, arg % 3);
          break;
        case 4:
          name = "RemoveSelfIntersections";
          Processing::RemoveSelfIntersections(mesh);
          break;
        case 5:
          name = "MakeDelaunay";
          Processing::MakeDelaunay(mesh);
          break;
        case 6:
          name = "ClampEdgeLengths";
          Processing::ClampEdgeLengths(mesh, 0.5, 1.0 + arg % 3, 1 + arg % 3);
          break;
        case 7:
          name = "TaubinSmoothing";
          Processing::TaubinSmoothing(mesh, 1 + arg % 4, 0.5, -0.53);
          break;
        case 8:
          name = "RetainLargestComponent";
          Processing::RetainLargestComponent(mesh);
          break;
        case 9:
          name = "MergeCoincidentVertices";
          Processing::MergeCoincidentVertices(mesh, 0.25 * (arg % 4));
          break;
        case 10:
          name = "DisconnectFacesUntilManifold";
          mesh.DisconnectFacesUntilManifold();
          break;
        default: {
          name = "Health";
          const Processing::HealthReport report = Processing::Health(mesh, arg);
          if (report.self_intersecting_pairs > arg) Fail(name, "counted past max_pairs");
          Trimesh removed = mesh;
          Processing::RemoveSelfIntersections(removed);
          if ((report.self_intersecting_pairs > 0 || report.more_self_intersecting_pairs) !=
              (removed.NumFaces() < mesh.NumFaces()))
            Fail(name, "crossing pairs disagree with the faces RemoveSelfIntersections removes");
          break;
        }
      }
    } catch (const std::exception&) {
      CheckSound(mesh, name + " (refused)");
      continue;
    }
    CheckSound(mesh, name);
    if (simplifier) CheckSimplified(before, mesh, name);
  }
  return 0;
}
