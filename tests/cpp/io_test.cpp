// Mesh files damaged in every way a short or corrupted copy can be: each reader either returns a
// sound mesh or throws a std::exception, and never reads or writes outside its buffers (the
// sanitizer build checks the latter). Python cannot reach a C++ buffer overrun, hence these tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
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
  // Text after a byte-order mark: UTF-8, UTF-16 and UTF-32 in both orders ("solid" a letter per unit).
  const std::string marked[] = {std::string("\xEF\xBB\xBFSolid"), std::string("\xFF\xFEs\0o\0l\0i\0d\0", 12),
                                std::string("\xFE\xFF\0s\0o\0l\0i\0d", 12),
                                std::string("\xFF\xFE\0\0s\0\0\0o\0\0\0l\0\0\0i\0\0\0d\0\0\0", 24),
                                std::string("\0\0\xFE\xFF\0\0\0s\0\0\0o\0\0\0l\0\0\0i\0\0\0d", 24)};
  for (const std::string& text : marked) {
    EXPECT_TRUE(OB::detail::io::StlIsAscii(text.data(), static_cast<std::streamsize>(text.size()), -1)) << text;
    EXPECT_FALSE(OB::detail::io::StlIsAscii(text.data(), static_cast<std::streamsize>(text.size()) - 1, -1)) << text;
  }
  EXPECT_FALSE(OB::detail::io::StlIsAscii("\xFF\xFEsolid xyzw", 12, -1));  // a UTF-16 mark, then 8-bit text
}

}  // namespace

namespace {

using OB::detail::io::Orientation;
using OB::detail::io::Point2;

// Coordinates k * 2^-40 with integer k, so that the true orientation is a sum of integer products.
int IntegerOrientation(const std::array<std::int64_t, 6>& k) {
  __extension__ typedef __int128 Wide;
  const Wide det = Wide(k[0]) * k[3] - Wide(k[0]) * k[5] - Wide(k[2]) * k[1] + Wide(k[2]) * k[5] + Wide(k[4]) * k[1] -
                   Wide(k[4]) * k[3];
  return (det > 0) - (det < 0);
}

TEST(PolygonOrientation, ExactOnNearlyCollinearPointsAtEveryScale) {
  std::mt19937_64 random(11);
  std::uniform_int_distribution<std::int64_t> coordinate(-(std::int64_t{1} << 49), std::int64_t{1} << 49);
  std::uniform_real_distribution<double> along(-0.5, 1.5);
  std::uniform_int_distribution<int> nudge(-2, 2);
  int decided_by_rounding_wrongly = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    std::array<std::int64_t, 6> k{coordinate(random), coordinate(random), 0, 0, coordinate(random), coordinate(random)};
    // b on the line through a and c, rounded to the grid, then moved by a unit or two.
    const double t = along(random);
    k[2] = static_cast<std::int64_t>(std::llround(k[0] + t * static_cast<double>(k[4] - k[0]))) + nudge(random);
    k[3] = static_cast<std::int64_t>(std::llround(k[1] + t * static_cast<double>(k[5] - k[1]))) + nudge(random);
    const int expected = IntegerOrientation(k);
    for (const int exponent : {-40, -1000, 860}) {
      auto at = [&](int i) {
        return Point2{std::ldexp(static_cast<double>(k[i]), exponent),
                      std::ldexp(static_cast<double>(k[i + 1]), exponent)};
      };
      ASSERT_EQ(Orientation(at(0), at(2), at(4)), expected) << trial << " " << exponent;
      ASSERT_EQ(Orientation(at(2), at(4), at(0)), expected) << trial << " " << exponent;
      ASSERT_EQ(Orientation(at(2), at(0), at(4)), -expected) << trial << " " << exponent;
    }
    const Point2 a{static_cast<double>(k[0]), static_cast<double>(k[1])},
        b{static_cast<double>(k[2]), static_cast<double>(k[3])},
        c{static_cast<double>(k[4]), static_cast<double>(k[5])};
    const double naive = (b.u - a.u) * (c.v - a.v) - (b.v - a.v) * (c.u - a.u);
    decided_by_rounding_wrongly += ((naive > 0) - (naive < 0)) != expected;
  }
  // The cases are hard enough that plain rounding gets some of them wrong.
  EXPECT_GT(decided_by_rounding_wrongly, 100);
}

// Random simple polygons (star-shaped around a point that is not a corner, so the fan from the first
// corner often folds, and tilted out of the coordinate planes) are split into n - 2 triangles that turn the polygon's way and add up to its area.
TEST(PolygonSplitting, RandomSimplePolygonsAreCoveredOnce) {
  std::mt19937 random(5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  OB::detail::io::PolygonSplitter splitter;
  int split_otherwise = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const std::size_t n = 4 + trial % 40;
    // Angles apart by less than a half turn: the centre sees every edge, the polygon is simple.
    std::vector<Vector3d> points;
    for (std::size_t k = 0; k < n; ++k) {
      const double angle =
          2 * std::numbers::pi * (static_cast<double>(k) + 0.8 * unit(random)) / static_cast<double>(n);
      const double radius = 0.2 + unit(random);
      // In a tilted plane: z follows x and y, so the split happens off the coordinate planes.
      const double x = 3 + radius * std::cos(angle), y = -1 + radius * std::sin(angle);
      points.emplace_back(x, y, 0.5 * x - 0.25 * y);
    }
    std::vector<unsigned> indices(n);
    for (std::size_t k = 0; k < n; ++k) indices[k] = static_cast<unsigned>(k);
    std::vector<OB::V> corners;
    ASSERT_TRUE(splitter.Add(corners, indices.data(), n, points)) << trial;
    ASSERT_EQ(corners.size(), 3 * (n - 2)) << trial;
    std::vector<OB::V> fan;
    OB::detail::io::AddFanTriangles(fan, indices.data(), n);
    split_otherwise += corners != fan;
    const Vector3d up = Vector3d(-0.5, 0.25, 1.0).normalized();
    double area = 0, polygon_area = 0;
    for (std::size_t t = 0; t < corners.size(); t += 3) {
      const Vector3d cross =
          (points[corners[t + 1]] - points[corners[t]]).cross(points[corners[t + 2]] - points[corners[t]]);
      EXPECT_GT(cross.dot(up), -1e-12) << trial;
      area += 0.5 * cross.norm();
    }
    for (std::size_t k = 0; k < n; ++k) polygon_area += 0.5 * points[k].cross(points[(k + 1) % n]).dot(up);
    EXPECT_NEAR(area, polygon_area, 1e-9 * polygon_area) << trial;
  }
  EXPECT_GT(split_otherwise, 100);  // most of them fold a fan
}

}  // namespace
