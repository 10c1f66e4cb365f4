// Times the printability pipeline on mesh files and fingerprints its result, so that a faster pipeline
// can be checked to give the very same mesh. For each file it prints one JSON object: the processor and
// wall seconds of one Processing::PrintabilityHeuristics call, a 64-bit digest of the resulting mesh
// (positions bit for bit, every halfedge's start and list link, every vertex's list head), and the
// processor seconds per step summed over all iterations from a second run that takes the same steps one
// by one under their own clocks. Both runs start from the same std::srand seed; their digests must agree.
//
// Usage: ob_bench_printability [--seed=N] [--iterations=N] [--no-steps] <mesh file>...

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Modules/IO.h"
#include "Modules/Processing.h"
#include "bench/bench_clock.h"

using namespace OB;

namespace {

struct Timer {
  std::map<std::string, double> seconds;
  std::vector<std::string> order;
  template <typename Step>
  void operator()(const std::string& name, Step&& step) {
    const double elapsed = bench::Seconds(step);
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

// FNV-1a over the bytes of everything that makes the mesh: two meshes with the same digest have the
// same positions, the same corners per face and the same outgoing lists.
class Digest {
public:
  template <class T>
  void Add(const T& value) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    for (unsigned char b : bytes) state_ = (state_ ^ b) * 1099511628211ull;
  }
  std::uint64_t Value() const { return state_; }

private:
  std::uint64_t state_ = 14695981039346656037ull;
};

std::uint64_t MeshDigest(const Trimesh& mesh) {
  Digest digest;
  digest.Add(mesh.NumVertices());
  digest.Add(mesh.NumHalfedges());
  for (const Vector3d& p : mesh.Positions())
    for (int k = 0; k < 3; ++k) digest.Add(p[k]);
  for (H h = 0; h < mesh.NumHalfedges(); ++h) {
    digest.Add(mesh.HStart(h));
    digest.Add(mesh.HCoStart(h));
  }
  for (V v = 0; v < mesh.NumVertices(); ++v) digest.Add(mesh.VStarting(v));
  return digest.Value();
}

// The steps of Processing::PrintabilityHeuristics in its order, each under its own clock.
std::uint64_t TimedSteps(Trimesh mesh, int niters, unsigned seed, Timer& timed) {
  std::srand(seed);
  if (mesh.NumFaces() == 0) return MeshDigest(mesh);
  timed("RetainLargestComponent", [&] { Processing::RetainLargestComponent(mesh); });
  const double median = mesh.MedianEdgeLength();
  const double noise_lambda = 0.01 * median;
  for (int i = 0; i < niters; ++i) {
    timed("ClampEdgeLengths", [&] { Processing::ClampEdgeLengths(mesh, 0.5 * median, 2 * median, 5); });
    timed("Jitter", [&] {
      for (Vector3d& p : mesh.Positions())
        for (int k = 0; k < 3; ++k) {
          const int r = std::rand();
          p[k] += noise_lambda * ((2.0 * r) / 2147483647.0 - 1.0);
        }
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
  return MeshDigest(mesh);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned seed = 1;
  int niters = 10;
  bool steps = true;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--seed=", 0) == 0)
      seed = static_cast<unsigned>(std::strtoul(arg.c_str() + 7, nullptr, 10));
    else if (arg.rfind("--iterations=", 0) == 0)
      niters = std::atoi(arg.c_str() + 13);
    else if (arg == "--no-steps")
      steps = false;
    else
      files.push_back(arg);
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: %s [--seed=N] [--iterations=N] [--no-steps] <mesh file>...\n", argv[0]);
    return 2;
  }

  int mismatches = 0;
  for (const std::string& file : files) {
    const Trimesh input = IO::ReadMeshFile(file);
    Trimesh mesh = input;
    std::srand(seed);
    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu = bench::Seconds([&] { Processing::PrintabilityHeuristics(mesh, niters); });
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const std::uint64_t digest = MeshDigest(mesh);

    const char* name = std::strrchr(file.c_str(), '/');
    std::printf(
        "{\"file\": \"%s\", \"input_faces\": %u, \"faces\": %u, \"closed_manifold\": %s, "
        "\"seed\": %u, \"iterations\": %d, \"digest\": \"%016llx\", \"cpu\": %.3f, \"wall\": %.3f",
        name ? name + 1 : file.c_str(), input.NumFaces(), mesh.NumFaces(), ClosedAndManifold(mesh) ? "true" : "false",
        seed, niters, static_cast<unsigned long long>(digest), cpu, wall);
    if (steps) {
      Timer timed;
      const std::uint64_t step_digest = TimedSteps(input, niters, seed, timed);
      if (step_digest != digest) {
        ++mismatches;
        std::printf(", \"step_digest_MISMATCH\": \"%016llx\"", static_cast<unsigned long long>(step_digest));
      }
      std::printf(", \"steps\": {");
      for (std::size_t i = 0; i < timed.order.size(); ++i)
        std::printf("%s\"%s\": %.3f", i ? ", " : "", timed.order[i].c_str(), timed.seconds[timed.order[i]]);
      std::printf("}");
    }
    std::printf("}\n");
    std::fflush(stdout);
  }
  return mismatches == 0 ? 0 : 1;
}
