// Timing of Decimate, Simplify and SimplifyToFaceCount on a mesh file split 1 -> 4 at its edge midpoints, with a digest of
// every result (corner vertex ids and coordinate bits) so that a faster collapse can be checked to give
// the same meshes bit for bit. Usage: ob_bench_simplify <mesh file> [subdivisions=2] [repeats=1]
// Prints one line per run: operation, target, faces after, processor seconds (best of the repeats),
// digest.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <unordered_map>
#include <vector>

#include "Modules/IO.h"
#include "Modules/Processing.h"
#include "bench/bench_clock.h"

using namespace OB;

namespace {

// Midpoint subdivision; the four children of a face stay next to each other.
Trimesh Subdivided(const Trimesh& mesh) {
  std::vector<Vector3d> points(mesh.Positions().begin(), mesh.Positions().end());
  std::unordered_map<std::uint64_t, V> midpoint;
  auto mid = [&](V a, V b) {
    const std::uint64_t key = (std::uint64_t{std::min(a, b)} << 32) | std::max(a, b);
    const auto [it, inserted] = midpoint.try_emplace(key, static_cast<V>(points.size()));
    if (inserted) points.push_back(0.5 * (points[a] + points[b]));
    return it->second;
  };
  std::vector<std::array<V, 3>> faces;
  for (const F f : mesh.Faces()) {
    const V a = mesh.HStart(3 * f), b = mesh.HStart(3 * f + 1), c = mesh.HStart(3 * f + 2);
    const V ab = mid(a, b), bc = mid(b, c), ca = mid(c, a);
    faces.insert(faces.end(), {{a, ab, ca}, {ab, b, bc}, {ca, bc, c}, {ab, bc, ca}});
  }
  std::vector<Trimesh::PointEntry> entries;
  entries.reserve(3 * faces.size());
  std::vector<V> id(points.size(), kInvalidId);
  V next = 0;
  for (const auto& face : faces)
    for (const V v : face) {
      if (id[v] != kInvalidId) {
        entries.emplace_back(id[v]);
      } else {
        id[v] = next++;
        entries.emplace_back(points[v]);
      }
    }
  return Trimesh(entries);
}

// FNV-1a over the corner ids and the position bits.
std::uint64_t Digest(const Trimesh& mesh) {
  std::uint64_t hash = 1469598103934665603ull;
  auto mix = [&](const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  };
  for (const H h : mesh.Halfedges()) {
    const V v = mesh.HStart(h);
    mix(&v, sizeof v);
  }
  for (const Vector3d& p : mesh.Positions()) mix(p.data(), 3 * sizeof(double));
  return hash;
}

using OB::bench::CpuNow;
using OB::bench::Seconds;

template <class Run>
void Measure(const char* what, double parameter, const Trimesh& input, int repeats, Run&& run) {
  double best = std::numeric_limits<double>::infinity();
  std::uint64_t digest = 0;
  F faces = 0;
  for (int r = 0; r < repeats; ++r) {
    Trimesh mesh = input;
    best = std::min(best, Seconds([&] { run(mesh); }));
    digest = Digest(mesh);
    faces = mesh.NumFaces();
  }
  std::printf("%-9s %-8g %9u faces %8.3f s  %016llx\n", what, parameter, faces, best,
              static_cast<unsigned long long>(digest));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <mesh file> [subdivisions=2] [repeats=1]\n", argv[0]);
    return 2;
  }
  const int subdivisions = argc > 2 ? std::atoi(argv[2]) : 2;
  const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  Trimesh mesh = IO::ReadMeshFile(argv[1]);
  for (int i = 0; i < subdivisions; ++i) mesh = Subdivided(mesh);
  std::printf("%s x%d: %u faces, %u vertices, input digest %016llx\n", argv[1], 1 << (2 * subdivisions),
              mesh.NumFaces(), mesh.NumVertices(), static_cast<unsigned long long>(Digest(mesh)));
  for (const double keep : {0.5, 0.1, 0.01})
    Measure("Decimate", keep, mesh, repeats,
            [&](Trimesh& m) { Processing::Decimate(m, static_cast<std::size_t>(keep * m.NumFaces())); });
  for (const double ratio : {0.001, 0.05, 1.0})
    Measure("Simplify", ratio, mesh, repeats, [&](Trimesh& m) { Processing::Simplify(m, ratio, false); });
  Measure("Simplify", 0.05, mesh, repeats, [&](Trimesh& m) { Processing::Simplify(m, 0.05, true); });
  for (const double keep : {0.5, 0.1})
    Measure("ToCount", keep, mesh, repeats, [&](Trimesh& m) {
      Processing::SimplifyToFaceCount(m, static_cast<std::size_t>(keep * m.NumFaces()), false);
    });
  return 0;
}
