// Timing of the editing operations on a closed torus grid (default 200,000 faces):
// RemoveFaces, CollapseEdge (both overloads), SplitEdge, FlipHalfedgeWithOpposite and the manifold
// repair. Build and run with bench/editing_bench.sh [quads_around] [quads_across].

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <random>
#include <stdexcept>
#include <vector>

#include "Core/Trimesh.h"
#include "bench/bench_clock.h"

using namespace OB;

namespace {

// Builds an n by m grid of points on a torus with ring radius 3 and tube radius 1, and splits
// every grid quad into two triangles; indices wrap with %, so the surface has no boundary.
// Example: 500 by 200 gives 100,000 quads, so 200,000 faces.
Trimesh Torus(V n, V m) {
  std::vector<Vector3d> points;
  for (V j = 0; j < m; ++j)
    for (V i = 0; i < n; ++i) {
      // u goes round the ring and w round the tube; both step by 2π over their count, so index n
      // (or m) would repeat index 0, and the faces below reach back to row 0 and column 0 instead.
      const double u = 2 * M_PI * i / n, w = 2 * M_PI * j / m;
      points.emplace_back((3 + std::cos(w)) * std::cos(u), (3 + std::cos(w)) * std::sin(u), std::sin(w));
    }
  std::vector<Trimesh::PointEntry> entries;
  std::vector<V> id(points.size(), kInvalidId);
  V next = 0;
  // The first time a grid point appears it gets the next sequential id and its position goes into
  // the stream; later corners give only that id, so vertex ids follow first use, not grid order.
  auto corner = [&](V v) {
    if (id[v] != kInvalidId) {
      entries.emplace_back(id[v]);
    } else {
      id[v] = next++;
      entries.emplace_back(points[v]);
    }
  };
  for (V j = 0; j < m; ++j)
    for (V i = 0; i < n; ++i) {
      // a, b, c, d go round the quad, and the triangles (a, b, c) and (a, c, d) share the diagonal
      // a–c. Example with n = 500, j = 0, i = 499: a = 499, b = 0, c = 500, d = 999.
      const V a = j * n + i, b = j * n + (i + 1) % n, c = ((j + 1) % m) * n + (i + 1) % n, d = ((j + 1) % m) * n + i;
      for (V v : {a, b, c, a, c, d}) corner(v);
    }
  Trimesh mesh(entries);
  return mesh;
}

using OB::bench::CpuNow;
using OB::bench::Seconds;

// ns/op is seconds * 1e9 / count: 0.05 s over 100,000 operations prints 50.000 ms and 500.0 ns/op.
void Report(const char* what, double seconds, std::size_t count) {
  std::printf("%-44s %9.3f ms  %8.1f ns/op  (%zu ops)\n", what, seconds * 1e3, seconds * 1e9 / count, count);
}

}  // namespace

int main(int argc, char** argv) {
  const V n = argc > 1 ? static_cast<V>(std::atoi(argv[1])) : 500;
  const V m = argc > 2 ? static_cast<V>(std::atoi(argv[2])) : 200;
  const Trimesh torus = Torus(n, m);
  std::printf("torus: %u faces, %u vertices\n", torus.NumFaces(), torus.NumVertices());
  // A fixed seed makes every run shuffle and pick the same ids, so timings compare like with like.
  std::mt19937 rng(1);

  {
    // Each block times a fresh copy of the same torus, so no measurement sees the edits of
    // another.
    Trimesh mesh = torus;
    std::vector<F> every_other;
    // The ids 0, 2, 4, ... are gathered before the timer starts and removed in one call.
    for (F f = 0; f < mesh.NumFaces(); f += 2) every_other.push_back(f);
    Report("RemoveFaces (every other face)", Seconds([&] { mesh.RemoveFaces(every_other); }), every_other.size());
  }
  {
    Trimesh mesh = torus;
    const std::size_t count = mesh.NumFaces();
    Report("RemoveFace (face 0, until empty)", Seconds([&] {
             while (mesh.NumFaces() > 0) mesh.RemoveFace(0);
           }),
           count);
  }
  // Collapse sweep: the first halfedge of each face of the original id range, collapsed to its
  // midpoint, visiting faces in a shuffled order so that valences stay near six as in simplification.
  std::vector<F> order(torus.NumFaces());
  for (F f = 0; f < order.size(); ++f) order[f] = f;
  std::shuffle(order.begin(), order.end(), rng);
  for (int overload = 0; overload < 2; ++overload) {
    Trimesh mesh = torus;
    std::vector<F> faces;
    std::vector<V> vertices;
    std::size_t count = 0;
    const double s = Seconds([&] {
      for (F f : order) {
        // The sweep stops once fewer than a tenth of the original faces are left: 200,000 faces
        // stop below 20,000.
        if (mesh.NumFaces() < torus.NumFaces() / 10) break;
        // Collapses shrink the face count, so shuffled ids at or beyond the current count are
        // skipped.
        if (f >= mesh.NumFaces()) continue;
        // Face f owns halfedges 3f to 3f + 2, so 3f is its first.
        const H h = 3 * f;
        const Vector3d p = mesh.HCentroid(h);
        if (overload == 0)
          mesh.CollapseEdge(h, p);
        else
          mesh.CollapseEdge(h, p, faces, vertices);
        // count holds only the collapses actually made, not the skipped ids.
        ++count;
      }
    });
    Report(overload == 0 ? "CollapseEdge (returning lists)" : "CollapseEdge (reused lists)", s, count);
  }
  {
    Trimesh mesh = torus;
    const std::size_t count = 100000;
    // Ids are drawn from the torus's halfedge range, fixed before splitting starts, so halfedges
    // the splits add are never picked.
    std::uniform_int_distribution<H> pick(0, torus.NumHalfedges() - 1);
    Report("SplitEdge (random halfedges)", Seconds([&] {
             for (std::size_t i = 0; i < count; ++i) mesh.SplitEdge(pick(rng));
           }),
           count);
  }
  {
    Trimesh mesh = torus;
    const std::size_t count = 200000;
    std::uniform_int_distribution<H> pick(0, torus.NumHalfedges() - 1);
    std::size_t failed = 0;
    // Refused flips throw invalid_argument and are counted; they stay inside the timed loop and in
    // count.
    Report("FlipHalfedgeWithOpposite (random)", Seconds([&] {
             for (std::size_t i = 0; i < count; ++i) {
               try {
                 mesh.FlipHalfedgeWithOpposite(pick(rng));
               } catch (const std::invalid_argument&) {
                 ++failed;
               }
             }
           }),
           count);
    std::printf("  (%zu flips refused)\n", failed);
  }
  {
    // The torus has no crowded edge, so this times the pass that finds nothing to disconnect.
    Trimesh mesh = torus;
    Report("DisconnectFacesUntilManifold (manifold)", Seconds([&] { mesh.DisconnectFacesUntilManifold(); }),
           mesh.NumFaces());
  }
  {
    // Every face doubled with the other orientation: every edge is crowded, every face of the copy goes.
    Trimesh mesh = torus;
    // The bound is the torus's face count, so the reversed faces added here are not themselves
    // copied; corners are taken in the order start, third, second.
    for (F f = 0; f < torus.NumFaces(); ++f)
      mesh.AddFace({mesh.HStart(3 * f), mesh.HStart(3 * f + 2), mesh.HStart(3 * f + 1)});
    Report("DisconnectFacesUntilManifold (doubled)", Seconds([&] { mesh.DisconnectFacesUntilManifold(); }),
           mesh.NumFaces());
  }
  {
    Trimesh mesh = torus;
    Report("DisconnectFace (every face)", Seconds([&] {
             for (F f = 0; f < mesh.NumFaces(); ++f) mesh.DisconnectFace(f);
           }),
           mesh.NumFaces());
  }
  return 0;
}
