// libFuzzer target for one mesh reader, chosen at compile time by OB_FUZZ_EXTENSION ("obj", "off",
// "ply" or "stl"). Every input is stored as a file with that extension and read through the public
// entry point. A reader may refuse an input with an exception; a mesh it returns must be sound:
// halfedge counts in step, every halfedge between two different existing vertices, opposites joining
// the same two vertices the other way round, and every outgoing list holding exactly the halfedges
// that start at its vertex, in strictly decreasing order. Anything else aborts, and so does whatever
// the sanitizers catch.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "Modules/IO.h"

#ifndef OB_FUZZ_EXTENSION
#error "OB_FUZZ_EXTENSION must name the format to fuzz"
#endif

namespace {

[[noreturn]] void Broken(const char* what, unsigned id) {
  std::fprintf(stderr, "unsound mesh: %s (id %u)\n", what, id);
  std::abort();
}

void CheckConnectivity(const OB::Trimesh& mesh) {
  using OB::H;
  using OB::V;
  const H num_halfedges = mesh.NumHalfedges();
  const V num_vertices = mesh.NumVertices();
  if (num_halfedges != 3 * mesh.NumFaces()) Broken("halfedge count is not three per face", num_halfedges);
  if (mesh.Positions().size() != num_vertices) Broken("position count differs from vertex count", num_vertices);
  std::vector<unsigned> starts_per_vertex(num_vertices, 0);
  for (H h = 0; h < num_halfedges; ++h) {
    const V start = mesh.HStart(h), end = mesh.HEnd(h);
    if (start >= num_vertices || end >= num_vertices) Broken("halfedge names a missing vertex", h);
    if (start == end) Broken("halfedge starts and ends at one vertex", h);
    ++starts_per_vertex[start];
    const H opposite = mesh.HOpposite(h);
    if (opposite != OB::kInvalidId &&
        (opposite >= num_halfedges || mesh.HStart(opposite) != end || mesh.HEnd(opposite) != start))
      Broken("opposite does not join the same vertices", h);
  }
  for (V v = 0; v < num_vertices; ++v) {
    unsigned listed = 0;
    H previous = OB::kInvalidId;
    for (const H h : mesh.VStartings(v)) {
      if (h >= num_halfedges || mesh.HStart(h) != v) Broken("outgoing list holds a foreign halfedge", v);
      if (previous != OB::kInvalidId && h >= previous) Broken("outgoing list is not strictly decreasing", v);
      previous = h;
      if (++listed > starts_per_vertex[v]) Broken("outgoing list is longer than the halfedges of its vertex", v);
    }
    if (listed == 0) Broken("vertex starts no halfedge", v);
    if (listed != starts_per_vertex[v]) Broken("outgoing list misses halfedges", v);
  }
}

std::string ScratchPath() {
  const char* folder = std::getenv("OB_FUZZ_SCRATCH");
  return std::string(folder ? folder : "/tmp") + "/ob_fuzz_" + std::to_string(::getpid()) + "." +
         OB_FUZZ_EXTENSION;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = ScratchPath();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return 0;
  const bool stored = size == 0 || std::fwrite(data, 1, size, file) == size;
  if (std::fclose(file) != 0 || !stored) return 0;
  try {
    const OB::Trimesh mesh = OB::IO::ReadMeshFile(path);
    CheckConnectivity(mesh);
  } catch (const std::exception&) {
    // A refused file is a correct answer.
  }
  return 0;
}
