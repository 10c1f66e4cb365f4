// libFuzzer target for one mesh reader, chosen at compile time by OB_FUZZ_EXTENSION ("obj", "off",
// "ply", "stl" or "glb"). Every input is stored as a file with that extension and read through the public
// entry point. A reader may refuse an input with an exception; a mesh it returns must pass
// Trimesh::CheckInvariants. Anything else aborts, and so does whatever the sanitizers catch.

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

std::string ScratchPath() {
  const char* folder = std::getenv("OB_FUZZ_SCRATCH");
  return std::string(folder ? folder : "/tmp") + "/ob_fuzz_" + std::to_string(::getpid()) + "." + OB_FUZZ_EXTENSION;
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
    try {
      mesh.CheckInvariants();
    } catch (const std::exception& broken) {
      std::fprintf(stderr, "unsound mesh: %s\n", broken.what());
      std::abort();
    }
  } catch (const std::exception&) {
    // A refused file is a correct answer.
  }
  return 0;
}
