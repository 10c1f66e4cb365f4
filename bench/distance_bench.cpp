// Timing of Distance::Tree and the mesh-to-mesh distances, single thread, without Python in the way.
// Driven by bench/bench_distance.py, which writes the inputs into a folder:
//   mesh.bin, base.bin, other.bin   int64 vertex count, int64 face count, float64 xyz per vertex, int32 corners
//   near.bin, box.bin     int64 point count, float64 xyz per point
// and reads back "key value" lines from standard output plus near_out.bin / box_out.bin (float64
// distance and closest point per query). Usage: ob_bench_distance <folder> <hausdorff precision>
// <mean precision>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "Modules/Distance.h"

using namespace OB;

namespace {

// Processor time of this process: the machine is shared, and waiting for a core is not our cost.
// Resident memory of this process in MB (Linux).
double ResidentMb() {
  std::FILE* file = std::fopen("/proc/self/statm", "r");
  if (!file) return 0.0;
  long pages = 0, resident = 0;
  const int read = std::fscanf(file, "%ld %ld", &pages, &resident);
  std::fclose(file);
  return read == 2 ? static_cast<double>(resident) * 4096.0 / 1e6 : 0.0;
}

double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

std::FILE* Open(const std::string& path, const char* mode) {
  std::FILE* file = std::fopen(path.c_str(), mode);
  if (!file) throw std::runtime_error("cannot open " + path);
  return file;
}

void Read(std::FILE* file, void* data, std::size_t bytes) {
  if (std::fread(data, 1, bytes, file) != bytes) throw std::runtime_error("short read");
}

Trimesh ReadMesh(const std::string& path) {
  std::FILE* file = Open(path, "rb");
  std::int64_t counts[2];
  Read(file, counts, sizeof counts);
  std::vector<double> xyz(3 * counts[0]);
  std::vector<std::int32_t> corners(3 * counts[1]);
  Read(file, xyz.data(), xyz.size() * sizeof(double));
  Read(file, corners.data(), corners.size() * sizeof(std::int32_t));
  std::fclose(file);
  // Corner entries: a position the first time a vertex is used, its new id afterwards.
  std::vector<V> id(counts[0], kInvalidId);
  std::vector<Trimesh::PointEntry> entries;
  entries.reserve(corners.size());
  V next = 0;
  for (std::int32_t c : corners) {
    if (id[c] == kInvalidId) {
      id[c] = next++;
      entries.emplace_back(Vector3d(xyz[3 * c], xyz[3 * c + 1], xyz[3 * c + 2]));
    } else {
      entries.emplace_back(id[c]);
    }
  }
  return Trimesh(entries);
}

std::vector<Vector3d> ReadPoints(const std::string& path) {
  std::FILE* file = Open(path, "rb");
  std::int64_t count;
  Read(file, &count, sizeof count);
  std::vector<Vector3d> points(count);
  Read(file, points.data(), count * sizeof(Vector3d));
  std::fclose(file);
  return points;
}

// Queries every point once (closest point, as the peers do), best of three rounds.
void TimeQueries(const Distance::Tree& tree, const std::vector<Vector3d>& points, const char* name,
                 const std::string& out_path) {
  std::vector<double> out(4 * points.size());
  double best = std::numeric_limits<double>::infinity();
  for (int round = 0; round < 3; ++round) {
    const double start = CpuSeconds();
    for (std::size_t i = 0; i < points.size(); ++i) {
      const Vector3d q = tree.ClosestPoint(points[i]);
      out[4 * i] = (q - points[i]).norm();
      out[4 * i + 1] = q.x(), out[4 * i + 2] = q.y(), out[4 * i + 3] = q.z();
    }
    best = std::min(best, CpuSeconds() - start);
  }
  std::printf("%s_queries %zu\n%s_seconds %.6f\n%s_qps %.0f\n", name, points.size(), name, best, name,
              points.size() / best);
  std::FILE* file = Open(out_path, "wb");
  std::fwrite(out.data(), sizeof(double), out.size(), file);
  std::fclose(file);
  // The faces holding the answers, written beside them so that two builds can be compared bit for bit.
  Distance::Tree::Points rows(static_cast<Eigen::Index>(points.size()), 3);
  for (std::size_t i = 0; i < points.size(); ++i) rows.row(static_cast<Eigen::Index>(i)) = points[i].transpose();
  const auto faces = std::get<2>(tree.ClosestPoints(rows, 1));
  file = Open(out_path + ".faces", "wb");
  std::fwrite(faces.data(), sizeof(std::int64_t), static_cast<std::size_t>(faces.size()), file);
  std::fclose(file);
}

std::array<Vector3d, 3> Corners(const Trimesh& mesh, F f) {
  return {mesh.VPosition(mesh.HStart(3 * f)), mesh.VPosition(mesh.HStart(3 * f + 1)),
          mesh.VPosition(mesh.HStart(3 * f + 2))};
}

std::array<std::array<Vector3d, 3>, 4> Children(const std::array<Vector3d, 3>& t) {
  const Vector3d a = (t[0] + t[1]) * 0.5, b = (t[1] + t[2]) * 0.5, c = (t[2] + t[0]) * 0.5;
  return {{{a, b, c}, {t[0], a, c}, {t[1], b, a}, {t[2], c, b}}};
}

Vector3d Barycentre(const std::array<Vector3d, 3>& t) { return ((t[0] + t[1]) + t[2]) / 3.0; }

// The Hausdorff refinement written out with one cold tree query per sample: counts the samples and
// gives the value the library must match.
double PlainHausdorff(const Trimesh& mesh, const Trimesh& target, double precision, std::size_t& samples) {
  const Distance::Tree tree(target);
  std::vector<std::pair<std::array<Vector3d, 3>, double>> queue;
  for (F f = 0; f < mesh.NumFaces(); ++f) queue.emplace_back(Corners(mesh, f), std::numeric_limits<double>::max());
  double hd = 0.0;
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const auto [piece, cur_max] = queue[head];
    if (cur_max < hd + precision) continue;
    const Vector3d bary = Barycentre(piece);
    const double d = tree.Distance(bary);
    ++samples;
    hd = std::max(hd, d);
    double r_sq = 0.0;
    for (const Vector3d& t : piece) r_sq = std::max(r_sq, (bary - t).squaredNorm());
    const double max_feasible = d + std::sqrt(r_sq);
    if (max_feasible > hd + precision) {
      for (const auto& child : Children(piece)) queue.emplace_back(child, max_feasible);
    }
  }
  return hd;
}

double PlainMean(const Trimesh& mesh, const Trimesh& target, double precision, std::size_t& samples) {
  const Distance::Tree tree(target);
  const double length = precision * 3.764855876524;
  const double sq_length = length * length;
  double distance = 0.0, sum_area = 0.0;
  std::vector<std::pair<std::array<Vector3d, 3>, double>> stack;
  for (F f = 0; f < mesh.NumFaces(); ++f) {
    const double area = mesh.FArea(f);
    stack.emplace_back(Corners(mesh, f), area);
    while (!stack.empty()) {
      const auto [t, a] = stack.back();
      stack.pop_back();
      const double longest =
          std::max({(t[0] - t[2]).squaredNorm(), (t[2] - t[1]).squaredNorm(), (t[1] - t[0]).squaredNorm()});
      if (sq_length >= longest) {
        distance += tree.Distance(Barycentre(t)) * a;
        ++samples;
        continue;
      }
      const auto children = Children(t);
      for (int k = 3; k >= 0; --k) stack.emplace_back(children[k], a * 0.25);
    }
    sum_area += area;
  }
  return distance / sum_area;
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Processor time (all threads together) and, when asked, wall time of one call.
template <class Function>
double Timed(Function&& function, double& seconds, double* wall = nullptr) {
  const double start = CpuSeconds(), wall_start = WallSeconds();
  const double value = function();
  seconds = CpuSeconds() - start;
  if (wall) *wall = WallSeconds() - wall_start;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <folder> <hausdorff precision> <mean precision>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const double hausdorff_precision = std::atof(argv[2]);
  const double mean_precision = std::atof(argv[3]);

  const Trimesh mesh = ReadMesh(folder + "/mesh.bin");
  std::printf("triangles %u\n", mesh.NumFaces());

  // The build on one thread and on every core (the tree is the same; the hash says so).
  for (const int threads : {1, 0}) {
    SetDefaultThreads(threads);
    double build_seconds = std::numeric_limits<double>::infinity();
    double build_wall = std::numeric_limits<double>::infinity();
    for (int round = 0; round < 3; ++round) {
      const double start = CpuSeconds(), wall_start = WallSeconds();
      const Distance::Tree tree(mesh);
      build_seconds = std::min(build_seconds, CpuSeconds() - start);
      build_wall = std::min(build_wall, WallSeconds() - wall_start);
    }
    const char* suffix = threads == 1 ? "" : "_all";
    std::printf("build_seconds%s %.6f\nbuild_wall%s %.6f\n", suffix, build_seconds, suffix, build_wall);
  }
  SetDefaultThreads(0);
  const double before_tree = ResidentMb();
  const Distance::Tree tree(mesh);
  std::printf("tree_mb %.1f\n", ResidentMb() - before_tree);
  TimeQueries(tree, ReadPoints(folder + "/near.bin"), "near", folder + "/near_out.bin");
  TimeQueries(tree, ReadPoints(folder + "/box.bin"), "box", folder + "/box_out.bin");

  // Mesh-to-mesh distances between base.bin and other.bin (its smoothed copy), and the same
  // refinements with one cold query per sample.
  const Trimesh base = ReadMesh(folder + "/base.bin");
  const Trimesh other = ReadMesh(folder + "/other.bin");
  std::printf("other_triangles %u\n", other.NumFaces());
  double seconds = 0.0, plain_seconds = 0.0, wall = 0.0;
  std::size_t samples = 0;
  const double h = Timed([&] { return Distance::Hausdorff(base, other, hausdorff_precision); }, seconds, &wall);
  const double h_plain = Timed(
      [&] {
        return std::max(PlainHausdorff(other, base, hausdorff_precision, samples),
                        PlainHausdorff(base, other, hausdorff_precision, samples));
      },
      plain_seconds);
  std::printf(
      "hausdorff %.17g\nhausdorff_matches %d\nhausdorff_seconds %.6f\nhausdorff_wall %.6f\n"
      "hausdorff_samples %zu\nhausdorff_plain_seconds %.6f\n",
      h, h == h_plain, seconds, wall, samples, plain_seconds);

  samples = 0;
  const double m = Timed([&] { return Distance::MeanEuclidean(base, other, mean_precision); }, seconds, &wall);
  const double m_plain = Timed(
      [&] {
        const double d1 = PlainMean(base, other, mean_precision, samples);
        const double d2 = PlainMean(other, base, mean_precision, samples);
        return (d2 + d1) * 0.5;
      },
      plain_seconds);
  std::printf(
      "mean %.17g\nmean_matches %d\nmean_seconds %.6f\nmean_wall %.6f\nmean_samples %zu\n"
      "mean_plain_seconds %.6f\n",
      m, m == m_plain, seconds, wall, samples, plain_seconds);
  return 0;
}
