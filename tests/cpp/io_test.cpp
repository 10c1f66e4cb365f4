// Mesh files damaged in every way a short or corrupted copy can be: each reader either returns a
// sound mesh or throws a std::exception, and never reads or writes outside its buffers (the
// sanitizer build checks the latter). Python cannot reach a C++ buffer overrun, hence these tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Modules/IO.h"

namespace {

using OB::IO;
using OB::Trimesh;
using OB::Vector3d;

class IoDamage : public ::testing::Test {
protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ = std::filesystem::temp_directory_path() /
              ("ob_io_test_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string Path(const std::string& name) const { return (folder_ / name).string(); }

  static std::string Load(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }
  static void Store(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  // Reads path; a returned mesh must be sound. Returns whether the read succeeded.
  static bool ReadsSoundlyOrThrows(const std::string& path) {
    try {
      const Trimesh mesh = IO::ReadMeshFile(path);
      for (OB::H h = 0; h < mesh.NumHalfedges(); ++h) EXPECT_LT(mesh.HStart(h), mesh.NumVertices());
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  std::filesystem::path folder_;
};

// A tetrahedron with a quad-shaped pair of faces and one position shared by two vertices, so that the
// STL writer nudges and the readers see polygons after reading back.
Trimesh SampleMesh() {
  const Vector3d a(0, 0, 0), b(1, 0, 0), c(0, 1, 0), d(0, 0, 1.5), e(-0.25, 1e-7, 3e10);
  return Trimesh({a, b, c, 0u, 1u, d, 1u, 2u, d, 2u, 0u, 3u, e, a, 4u});
}

struct Format {
  const char* name;
  bool binary;
};
const Format kFormats[] = {{"m.obj", false}, {"m.off", false}, {"m.ply", false},
                           {"m.ply", true},  {"m.stl", false}, {"m.stl", true}};

TEST_F(IoDamage, EveryTruncationReadsSoundlyOrThrows) {
  for (const Format& format : kFormats) {
    const std::string path = Path(format.name);
    IO::WriteMeshFile(SampleMesh(), path, format.binary);
    const std::string whole = Load(path);
    ASSERT_TRUE(ReadsSoundlyOrThrows(path)) << format.name;
    for (std::size_t length = 0; length < whole.size(); ++length) {
      Store(path, whole.substr(0, length));
      ReadsSoundlyOrThrows(path);
    }
  }
}

TEST_F(IoDamage, CorruptedBytesReadSoundlyOrThrow) {
  std::mt19937 random(7);
  const std::string replacements = std::string("0123456789 -+.eE\n\r\t/#") + '\0' + '\xff' + '\x80';
  for (const Format& format : kFormats) {
    const std::string path = Path(format.name);
    IO::WriteMeshFile(SampleMesh(), path, format.binary);
    const std::string whole = Load(path);
    for (int trial = 0; trial < 200; ++trial) {
      std::string damaged = whole;
      for (int k = 0; k < 1 + trial % 4; ++k) {
        const std::size_t at = random() % damaged.size();
        damaged[at] = (trial % 2) ? replacements[random() % replacements.size()] : static_cast<char>(random());
      }
      Store(path, damaged);
      ReadsSoundlyOrThrows(path);
    }
  }
}

TEST_F(IoDamage, HeaderCountsBeyondTheFileFailAtOnce) {
  // Counts of two billion in files of a few dozen bytes: refused before anything is sized for them.
  const std::pair<const char*, std::string> files[] = {
      {"big.off", "OFF\n2000000000 2000000000 0\n0 0 0\n"},
      {"big.ply",
       "ply\nformat binary_little_endian 1.0\nelement vertex 2000000000\nproperty float x\n"
       "property float y\nproperty float z\nend_header\n0123456789ab"},
      {"big2.ply",
       "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
       "property float z\nelement face 2000000000\nproperty list uchar int vertex_index\n"
       "end_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n"},
      {"big.stl", std::string(80, '\0') + std::string("\x00\x94\x35\x77", 4)},
  };
  for (const auto& [name, bytes] : files) {
    Store(Path(name), bytes);
    EXPECT_THROW(IO::ReadMeshFile(Path(name)), std::runtime_error) << name;
  }
}

TEST_F(IoDamage, WrittenFilesReadBackWithTheSameFaces) {
  const Trimesh mesh = SampleMesh();
  for (const Format& format : kFormats) {
    IO::WriteMeshFile(mesh, Path(format.name), format.binary);
    const Trimesh back = IO::ReadMeshFile(Path(format.name));
    ASSERT_EQ(back.NumFaces(), mesh.NumFaces()) << format.name;
    ASSERT_EQ(back.NumVertices(), mesh.NumVertices()) << format.name;
    for (OB::H h = 0; h < mesh.NumHalfedges(); ++h) EXPECT_EQ(back.HStart(h), mesh.HStart(h)) << format.name;
  }
}

// The ASCII/binary decision for files too large to write in a test: only the first 84 bytes and the
// size take part. Binary files of more than 2 GiB whose header starts with "solid" stay binary.
TEST(StlDetection, SizesAreComputedIn64Bits) {
  auto head = [](std::uint32_t count) {
    std::string bytes = "solid exported by a CAD tool";
    bytes.resize(80, ' ');
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((count >> (8 * i)) & 0xFF));
    return bytes;
  };
  struct Case {
    std::uint32_t count;
    std::int64_t size;
    bool ascii;
  };
  const Case cases[] = {
      {1, 134, false},                                         // size fits the count: binary
      {1, 135, true},                                          // it does not: ASCII
      {43000000, 84 + 50ll * 43000000, false},                 // 2.15 GB: wrapped to a negative size before
      {90000000, 84 + 50ll * 90000000, false},                 // 4.5 GB: wrapped past 2^32 before
      {90000000, (84 + 50ll * 90000000) % (1ll << 32), true},  // the wrapped size is not the size
      {0x80000000u, 84 + 50ll * 0x80000000u, true},            // a negative count fits no size
  };
  for (const Case& c : cases) {
    const std::string bytes = head(c.count);
    EXPECT_EQ(OB::detail::io::StlIsAscii(bytes.data(), 84, c.size), c.ascii) << c.count << " " << c.size;
  }
  EXPECT_TRUE(OB::detail::io::StlIsAscii("solid x", 7, -1));
  EXPECT_FALSE(OB::detail::io::StlIsAscii("solix x", 7, -1));
}

}  // namespace
