// Times each step of the printability pipeline on one mesh file, in the pipeline's own order, and
// prints one JSON object: seconds per step summed over all iterations, the total, and the result's
// shape. Usage: ob_bench_printability <mesh file> [iterations=10]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "Modules/IO.h"
#include "Modules/Processing.h"

using namespace OB;

namespace {

struct Timer {
  std::map<std::string, double> seconds;
  std::vector<std::string> order;
  template <typename Step>
  void operator()(const std::string& name, Step&& step) {
    const auto start = std::chrono::steady_clock::now();
    step();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!seconds.count(name)) order.push_back(name);
    seconds[name] += elapsed;
  }
};

bool ClosedAndManifold(const Trimesh& mesh) {
  for (H h : mesh.Halfedges())
    if (mesh.HOpposite(h) == kInvalidId || !mesh.EdgeIsManifold(h)) return false;
  for (V v : mesh.Vertices())
    if (!mesh.VIsManifold(v)) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <mesh file> [iterations]\n", argv[0]);
    return 2;
  }
  const int niters = argc > 2 ? std::atoi(argv[2]) : 10;
  Trimesh mesh = IO::ReadMeshFile(argv[1]);
  const F input_faces = mesh.NumFaces();

  // The same steps as Processing::PrintabilityHeuristics, each under its own clock.
  Timer timed;
  const auto total_start = std::chrono::steady_clock::now();
  timed("RetainLargestComponent", [&] { Processing::RetainLargestComponent(mesh); });
  std::vector<double> lengths(mesh.NumHalfedges());
  for (H h = 0; h < mesh.NumHalfedges(); ++h) lengths[h] = mesh.HLength(h);
  std::nth_element(lengths.begin(), lengths.begin() + lengths.size() / 2, lengths.end());
  const double median = lengths.empty() ? 0.0 : lengths[lengths.size() / 2];
  for (int i = 0; i < niters; ++i) {
    timed("ClampEdgeLengths", [&] { Processing::ClampEdgeLengths(mesh, 0.5 * median, 2 * median, 5); });
    timed("Jitter", [&] {
      for (Vector3d& p : mesh.Positions())
        for (int k = 0; k < 3; ++k) p[k] += 0.01 * median * ((2.0 * std::rand()) / 2147483647.0 - 1.0);
    });
    timed("RemoveSelfIntersections", [&] { Processing::RemoveSelfIntersections(mesh); });
    timed("DisconnectFacesUntilManifold", [&] { mesh.DisconnectFacesUntilManifold(); });
    timed("RetainLargestComponent", [&] { Processing::RetainLargestComponent(mesh); });
    timed("FillHoles", [&] { Processing::FillHoles(mesh, 0); });
    timed("DisconnectFacesUntilManifold", [&] { mesh.DisconnectFacesUntilManifold(); });
    timed("RetainLargestComponent", [&] { Processing::RetainLargestComponent(mesh); });
    timed("MakeDelaunay", [&] { Processing::MakeDelaunay(mesh); });
    timed("TaubinSmoothing", [&] { Processing::TaubinSmoothing(mesh, 1, 0.5, -0.53); });
  }
  const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - total_start).count();

  std::printf("{\"input_faces\": %u, \"faces\": %u, \"closed_manifold\": %s, \"total\": %.6f, \"steps\": {",
              input_faces, mesh.NumFaces(), ClosedAndManifold(mesh) ? "true" : "false", total);
  for (std::size_t i = 0; i < timed.order.size(); ++i)
    std::printf("%s\"%s\": %.6f", i ? ", " : "", timed.order[i].c_str(), timed.seconds[timed.order[i]]);
  std::printf("}}\n");
  return 0;
}
