#pragma once
// Repair for printing that never hands back something worse than it was given. The pipeline re-meshes,
// jitters and smooths the whole surface and keeps only its largest piece, so on a model that is
// already fine, or one it cannot close, it can move everything or throw most of it away. The work is
// done on a copy and kept only when the result is a closed manifold that still holds the model.

#include <cmath>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <tuple>

#include "Core/detail/Interrupt.h"
#include "Modules/Distance.h"

namespace OB {

namespace detail {

// Mean and largest distance from the result's vertices and face centroids to the input surface.
inline std::pair<double, double> SurfaceMovement(const Trimesh& result, const Trimesh& input) {
  if (result.NumFaces() == 0 || input.NumFaces() == 0) return {0.0, 0.0};
  const Distance::Tree tree(input);
  double sum = 0.0, largest = 0.0;
  std::size_t samples = 0;
  auto add = [&](const Vector3d& p) {
    PollInterrupt();
    const double d = tree.Distance(p);
    sum += d;
    largest = std::max(largest, d);
    ++samples;
  };
  for (V v = 0; v < result.NumVertices(); ++v) add(result.VPosition(v));
  for (F f = 0; f < result.NumFaces(); ++f) add(result.FCentroid(f));
  return {sum / static_cast<double>(samples), largest};
}

inline std::string Unchanged(const std::string& what) { return what + "; the mesh was left unchanged."; }

}  // namespace detail

inline Processing::RepairReport Processing::RepairForPrinting(Trimesh& mesh, int niters, double weld_tolerance,
                                                              std::optional<unsigned> seed) {
  if (!(weld_tolerance >= 0.0) || !std::isfinite(weld_tolerance))
    throw std::invalid_argument("RepairForPrinting needs a finite weld_tolerance of at least 0.");
  RepairReport report;
  report.before = Health(mesh);
  report.after = report.before;
  if (report.before.nonfinite_vertices > 0) {
    report.reason = detail::Unchanged("The mesh has " + std::to_string(report.before.nonfinite_vertices) +
                                      " vertices with non-finite coordinates");
    return report;
  }
  if (report.before.faces == 0) {
    report.reason = detail::Unchanged("The mesh has no faces");
    return report;
  }

  Trimesh work(mesh);
  std::tie(report.merged_vertices, report.dropped_faces) = MergeCoincidentVertices(work, weld_tolerance);
  const HealthReport welded = report.merged_vertices > 0 ? Health(work) : report.before;
  auto adopt = [&] {
    std::tie(report.mean_distance, report.max_distance) = detail::SurfaceMovement(work, mesh);
    mesh = work;
    report.changed = true;
  };

  if (welded.printable) {
    report.repaired = true;
    report.after = welded;
    if (report.merged_vertices == 0) {
      report.reason = "Already printable (closed, manifold, no self-intersections); left unchanged.";
    } else {
      report.reason = "Printable after welding " + std::to_string(report.merged_vertices) +
                      " coincident vertices (" + std::to_string(report.dropped_faces) + " degenerate faces dropped).";
      adopt();
    }
    return report;
  }
  if (welded.faces == 0) {
    report.after = welded;
    report.reason = detail::Unchanged("Welding left no faces");
    return report;
  }

  // Winding next: it deletes nothing, and a closed shell wound inconsistently or inside out needs
  // nothing more.
  report.flipped_faces = OrientFaces(work, true).flipped;
  const HealthReport oriented = report.flipped_faces > 0 ? Health(work) : welded;
  if (oriented.printable) {
    report.repaired = true;
    report.after = oriented;
    report.reason = "Printable after turning " + std::to_string(report.flipped_faces) + " faces to face outward";
    if (report.merged_vertices > 0)
      report.reason += " and welding " + std::to_string(report.merged_vertices) + " coincident vertices (" +
                       std::to_string(report.dropped_faces) + " degenerate faces dropped)";
    report.reason += "; no face was removed.";
    adopt();
    return report;
  }

  if (seed) std::srand(*seed);
  try {
    PrintabilityHeuristics(work, niters);
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    report.after = welded;
    report.reason = detail::Unchanged(std::string("The repair pipeline failed (") + e.what() + ")");
    return report;
  }
  // The pipeline may leave a closed piece wound the wrong way round.
  OrientFaces(work, true);
  report.after = Health(work);
  const HealthReport& after = report.after;
  std::tie(report.mean_distance, report.max_distance) = detail::SurfaceMovement(work, mesh);

  std::ostringstream why;
  if (after.faces == 0) {
    why << "The repair removed every face";
  } else if (!after.closed) {
    why << "The result is still open (" << after.boundary_edges << " boundary edges in " << after.holes
        << " holes)";
  } else if (after.nonmanifold_edges > 0 || after.nonmanifold_vertices > 0) {
    why << "The result is still not manifold (" << after.nonmanifold_edges << " non-manifold edges, "
        << after.nonmanifold_vertices << " non-manifold vertices)";
  } else if (after.area < 0.5 * welded.area) {
    why.precision(3);
    why << "The result kept only " << (welded.area > 0.0 ? 100.0 * after.area / welded.area : 0.0)
        << "% of the surface area (" << after.faces << " of " << welded.faces << " faces)";
  } else if (after.self_intersecting_pairs > 0) {
    why << "The result still has " << after.self_intersecting_pairs << " self-intersecting face pairs";
  } else if (!after.printable) {
    why << "The result cannot be wound to face outward";
  }
  if (!why.str().empty()) {
    report.reason = detail::Unchanged(why.str());
    return report;
  }
  report.repaired = true;
  std::ostringstream done;
  done << "Repaired: closed and manifold with " << after.faces << " faces (was " << report.before.faces << ").";
  // The pipeline keeps one piece; say so rather than let a dropped handle or lid go unnoticed.
  if (welded.components > 1) {
    done.precision(3);
    done << " Only the largest of " << welded.components << " pieces was kept ("
         << (welded.area > 0.0 ? 100.0 * after.area / welded.area : 0.0) << "% of the surface area).";
  }
  report.reason = done.str();
  mesh = work;
  report.changed = true;
  return report;
}

}  // namespace OB
