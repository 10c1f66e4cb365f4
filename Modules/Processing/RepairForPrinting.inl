#pragma once
// Repair for printing that changes only what is broken. A ladder of steps, least change first: welding
// moves vertices by at most the tolerance, removing repeated faces and turning faces moves nothing,
// hole filling and manifold splitting add faces but keep every vertex, and only the last rung, the
// pipeline, re-meshes, and then only the bodies still broken. The work is done on a copy and kept only
// when every body ends printable.

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <tuple>

#include "Core/detail/DisjointSets.h"
#include "Core/detail/Interrupt.h"
#include "Modules/Distance.h"
#include "Modules/Processing/detail/CrossingTracker.inl"
#include "Modules/Processing/detail/TransferAttributes.inl"

namespace OB {

namespace detail {

namespace boolean {
inline Trimesh UniteOverlappingBodies(const Trimesh& mesh, std::size_t& united);  // Boolean.inl
}  // namespace boolean

// How many times the cut of crossing faces grows by a ring before the re-meshing rung takes over.
inline constexpr int kCutRounds = 3;

// The most faces the bodies crossing one another may have for the repair to unite them.
inline constexpr std::size_t kUniteFaceBudget = 20000;

inline std::string Unchanged(const std::string& what) { return what + "; the mesh was left unchanged."; }

// Adds the wall time of the scope to the named phase of the repair report's timings.
class PhaseTimer {
public:
  PhaseTimer(std::vector<std::pair<std::string, double>>& timings, const char* phase)
      : timings_(timings), phase_(phase), start_(std::chrono::steady_clock::now()) {}
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;
  ~PhaseTimer() {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    for (auto& [name, total] : timings_)
      if (name == phase_) {
        total += seconds;
        return;
      }
    timings_.emplace_back(phase_, seconds);
  }

private:
  std::vector<std::pair<std::string, double>>& timings_;
  const char* phase_;
  std::chrono::steady_clock::time_point start_;
};

// Health of every body of mesh on its own, when the whole is not printable and has several bodies.
struct BodiesVerdict {
  bool printable = false;    // every body printable on its own
  bool overlapping = false;  // bodies printable one by one, but crossing one another
  std::vector<std::size_t> failing;
};

// body_meets, when given, says for every body (numbered as BodyOfFaces numbers them) whether it meets
// itself, as a ScanCrossings of the same mesh found; otherwise a search finds out. known_body, when
// given, is BodyOfFaces of the mesh.
inline BodiesVerdict JudgeBodies(const Trimesh& mesh, const Processing::HealthReport& whole,
                                 const std::vector<char>* body_meets = nullptr,
                                 const std::vector<std::uint32_t>* known_body = nullptr) {
  BodiesVerdict verdict;
  if (whole.printable) {
    verdict.printable = true;
    return verdict;
  }
  // Only crossings (and the volume sign they can spoil) may be excused, and only between bodies: the
  // whole must still be a closed, finite, consistently wound manifold.
  if (!whole.closed || whole.nonmanifold_edges > 0 || whole.nonmanifold_vertices > 0 || !whole.oriented ||
      whole.nonfinite_vertices > 0 || whole.components <= 1)
    return verdict;
  // The whole is a closed, consistently wound manifold, so every body is too: a body fails on its own
  // only by being inside out or flat, or by crossing itself. Both are read off the whole at once, each
  // body measured in its own frame as Health would measure it alone.
  std::size_t count = 0;
  std::vector<std::uint32_t> found_body;
  if (known_body) {
    for (std::uint32_t b : *known_body) count = std::max<std::size_t>(count, b + 1);
  } else {
    found_body = BodyOfFaces(mesh, count);
  }
  const std::vector<std::uint32_t>& body = known_body ? *known_body : found_body;
  std::vector<AlignedBox3d> boxes(count);
  for (F f = 0; f < mesh.NumFaces(); ++f)
    for (H h = 3 * f; h < 3 * f + 3; ++h) boxes[body[f]].extend(mesh.VPosition(mesh.HStart(h)));
  std::vector<health::Frame> frames(count);
  for (std::size_t b = 0; b < count; ++b) frames[b] = health::FrameOf(boxes[b]);
  std::vector<double> volume(count, 0.0);
  std::vector<std::vector<F>> faces_of(count);
  for (F f = 0; f < mesh.NumFaces(); ++f) {
    volume[body[f]] += health::VolumeTerm(health::CornersInFrame(mesh, f, frames[body[f]]));
    faces_of[body[f]].push_back(f);
  }
  std::vector<int> sign(count);
  for (std::size_t b = 0; b < count; ++b) sign[b] = health::VolumeSign(volume[b], boxes[b], frames[b]);
  // A body inside an odd number of others may face inward: it bounds a cavity, as OrientFaces turns
  // it. Facing outward there, it is material within material, which the slicer unites.
  const bool inward = std::any_of(sign.begin(), sign.end(), [](int s) { return s < 0; });
  const std::vector<int> depth = inward ? EnclosingShells(mesh, faces_of, boxes, sign) : std::vector<int>(count, 0);
  const std::vector<char> crossing =
      body_meets ? *body_meets : BodiesMeetingThemselves(mesh, body, count, 1e-8, SearchThreads(mesh));
  for (std::size_t b = 0; b < count; ++b)
    if (!(sign[b] > 0 || (sign[b] < 0 && depth[b] % 2 == 1)) || crossing[b]) verdict.failing.push_back(b);
  verdict.printable = verdict.failing.empty();
  verdict.overlapping = verdict.printable;
  return verdict;
}

// Removes the closed bodies that enclose no volume (a face and its reverse, a strip folded flat): they
// print nothing, and no winding turns them outward. Returns how many faces went.
inline std::size_t RemoveFlatBodies(Trimesh& mesh) {
  std::size_t count = 0;
  const std::vector<std::uint32_t> body = BodyOfFaces(mesh, count);
  std::vector<AlignedBox3d> boxes(count);
  for (F f = 0; f < mesh.NumFaces(); ++f)
    for (H h = 3 * f; h < 3 * f + 3; ++h) boxes[body[f]].extend(mesh.VPosition(mesh.HStart(h)));
  std::vector<health::Frame> frames(count);
  for (std::size_t b = 0; b < count; ++b) frames[b] = health::FrameOf(boxes[b]);
  std::vector<double> volume(count, 0.0);
  for (F f = 0; f < mesh.NumFaces(); ++f)
    volume[body[f]] += health::VolumeTerm(health::CornersInFrame(mesh, f, frames[body[f]]));
  std::vector<F> flat;
  for (F f = 0; f < mesh.NumFaces(); ++f)
    if (health::VolumeSign(volume[body[f]], boxes[body[f]], frames[body[f]]) == 0) flat.push_back(f);
  const std::size_t removed = flat.size();
  if (removed > 0) mesh.RemoveFaces(std::move(flat));
  return removed;
}

// Removes the faces that cross others of their own body together with `rings` rings of their edge
// neighbours, so that the hole left is wider than the crossing; returns how many faces went.
// known, when it has a flag per face, holds the faces meeting their own body already.
inline std::size_t RemoveCrossingRegion(Trimesh& mesh, int rings, std::vector<char> known) {
  std::size_t count = 0;
  std::vector<char> chosen =
      known.size() == mesh.NumFaces() ? std::move(known) : FacesMeetingOwnBody(mesh, BodyOfFaces(mesh, count));
  // A patch that runs along an edge the surface has already makes that edge carry more than two faces:
  // those go with the crossing faces.
  const std::vector<EdgeUse> uses = SortedEdgeUses(mesh);
  for (std::size_t i = 0; i < uses.size();) {
    std::size_t j = i;
    while (j < uses.size() && uses[j].lo == uses[i].lo && uses[j].hi == uses[i].hi) ++j;
    if (j - i > 2)
      for (std::size_t k = i; k < j; ++k) chosen[mesh.HFace(uses[k].h)] = 1;
    i = j;
  }
  std::vector<F> crossing;
  for (F f = 0; f < mesh.NumFaces(); ++f)
    if (chosen[f]) crossing.push_back(f);
  if (crossing.empty()) return 0;
  for (int ring = 0; ring < rings; ++ring) {
    const std::vector<F> frontier = crossing;
    for (F f : frontier)
      for (F g : mesh.FNeighbors(f))
        if (!chosen[g]) {
          chosen[g] = 1;
          crossing.push_back(g);
        }
  }
  const std::size_t removed = crossing.size();
  mesh.RemoveFaces(std::move(crossing));
  return removed;
}

// One round of the local repair of crossings: the faces crossing their own body and `rings` rings
// around them cut out, the holes filled, and the flat pieces the cut leaves dropped (counted into
// flattened). Returns how many faces were cut.
inline std::size_t CutAndRefill(Trimesh& mesh, int rings, std::vector<char> known, std::size_t& flattened) {
  const std::size_t removed = RemoveCrossingRegion(mesh, rings, std::move(known));
  Processing::FillHoles(mesh, 0);
  // A cut through a pinched place can leave faces meeting at a vertex, and a patch can then reuse an
  // edge the mesh already has: split those apart and close what that opens, until closing opens
  // nothing more.
  for (int split = 0; split < 4; ++split) {
    mesh.DisconnectFacesUntilManifold();
    const F faces = mesh.NumFaces();
    Processing::FillHoles(mesh, 0);
    if (mesh.NumFaces() == faces) break;
  }
  flattened += RemoveFlatBodies(mesh);
  return removed;
}

}  // namespace detail

inline Processing::RepairReport Processing::RepairForPrinting(Trimesh& mesh, int niters,
                                                              std::optional<double> weld_tolerance,
                                                              std::optional<unsigned> seed, bool keep_largest) {
  if (weld_tolerance && (!(*weld_tolerance >= 0.0) || !std::isfinite(*weld_tolerance)))
    throw std::invalid_argument("RepairForPrinting needs a finite weld_tolerance of at least 0.");
  RepairReport report;
  auto timed = [&](const char* phase) { return detail::PhaseTimer(report.timings, phase); };
  // One search for crossings, followed from rung to rung: each later look tests only the faces the
  // rungs since added or moved. Should the crossings be too many to follow, every look searches anew.
  detail::CrossingTracker tracker;
  auto scan_of = [&](const Trimesh& m, const std::vector<std::uint32_t>& body, std::size_t count) {
    if (std::optional<detail::CrossingScan> scan = tracker.Update(m, body, count, 10000)) return std::move(*scan);
    return detail::ScanCrossings(m, body, count, 10000);
  };
  auto count_pairs = [&](const Trimesh& m) -> std::pair<std::size_t, bool> {
    if (std::optional<detail::CrossingScan> scan = tracker.Update(m, {}, 0, 10000)) return {scan->pairs, scan->more};
    return detail::CountFacePairsMeeting(m, 1e-8, detail::SearchThreads(m), 10000);
  };
  // A closed, manifold, consistently wound input is judged body by body, and may go on to the cut of
  // its crossings: one search answers the count, the bodies' verdicts and the faces to cut.
  detail::CrossingScan input_scan;
  std::vector<std::uint32_t> input_body;
  std::size_t input_bodies = 0;
  {
    const auto timer = timed("health");
    report.before = detail::health::ApartFromCrossings(mesh, &input_body);
    const HealthReport& b = report.before;
    if (b.closed && b.nonmanifold_edges == 0 && b.nonmanifold_vertices == 0 && b.oriented &&
        b.nonfinite_vertices == 0) {
      input_bodies = b.components;
      input_scan = scan_of(mesh, input_body, input_bodies);
      detail::health::SetCrossings(report.before, input_scan.pairs, input_scan.more);
    } else {
      const auto [pairs, more] = count_pairs(mesh);
      detail::health::SetCrossings(report.before, pairs, more);
    }
  }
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
  if (report.before.printable) {
    report.repaired = true;
    report.bodies = report.before.components;
    report.reason = "Already printable (closed, manifold, wound outward, no self-intersections); left unchanged.";
    return report;
  }

  const double diagonal = report.before.bounding_box ? report.before.bounding_box->diagonal().norm() : 0.0;
  Trimesh work(mesh);
  detail::BodiesVerdict verdict;
  // Health of the work after a rung that changed it; true when every body is printable.
  // Between rungs only whether faces cross matters, not how many: the search stops at the second pair,
  // and the report's count is completed at the end.
  // One search for crossings answers the whole's count, each body's verdict and, for the next cut,
  // which faces meet their own body.
  // A mesh that is open, non-manifold or inconsistently wound is not printable whatever crosses: the
  // search waits until the rest is right (crossings_known says whether the count is in report.after).
  std::vector<char> own_crossings;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> body_links;  // bodies crossing one another
  std::vector<std::uint32_t> body_of_face;                          // as body_links numbers them
  bool crossings_known = true;
  auto settled = [&] {
    const auto timer = timed("health");
    report.after = detail::health::ApartFromCrossings(work, &body_of_face);
    const HealthReport& whole = report.after;
    crossings_known = whole.closed && whole.nonmanifold_edges == 0 && whole.nonmanifold_vertices == 0 &&
                      whole.oriented && whole.nonfinite_vertices == 0;
    own_crossings.clear();
    body_links.clear();
    if (!crossings_known) {
      detail::health::SetCrossings(report.after, 0, false);
      verdict = {};
      return false;
    }
    const std::size_t count = whole.components;
    detail::CrossingScan scan = scan_of(work, body_of_face, count);
    detail::health::SetCrossings(report.after, scan.pairs, scan.more);
    verdict = detail::JudgeBodies(work, report.after, &scan.body_meets, &body_of_face);
    own_crossings = std::move(scan.face_meets);
    body_links = std::move(scan.links);
    return verdict.printable;
  };
  // The report's health of the work complete, crossings included.
  auto complete_after = [&] {
    if (crossings_known) return;
    const auto timer = timed("health");
    report.after = detail::health::ApartFromCrossings(work);
    const auto [pairs, more] = count_pairs(work);
    detail::health::SetCrossings(report.after, pairs, more);
    crossings_known = true;
  };
  auto step = [&](std::string what) { report.steps.push_back(std::move(what)); };

  // (a) Weld, and keep one body only when asked.
  {
    const auto timer = timed("weld");
    std::tie(report.merged_vertices, report.dropped_faces) =
        MergeCoincidentVertices(work, weld_tolerance.value_or(1e-9 * diagonal));
  }
  if (report.merged_vertices > 0) step("welded " + std::to_string(report.merged_vertices) + " coincident vertices");
  if (keep_largest) {
    const F faces = work.NumFaces();
    RetainLargestComponent(work);
    if (work.NumFaces() < faces) step("kept the largest body only");
  }
  if (work.NumFaces() == 0) {
    report.after = Health(work);
    report.reason = detail::Unchanged("Welding left no faces");
    return report;
  }
  std::size_t body_count = 0;
  detail::BodyOfFaces(work, body_count);
  report.bodies = body_count;
  // Unchanged by welding, the work is the input, whose health is known already.
  const bool welded = work.NumFaces() != mesh.NumFaces() || work.NumVertices() != mesh.NumVertices();
  bool done = false;
  if (welded) {
    done = settled();
  } else {
    const auto timer = timed("health");
    const bool scanned = !input_scan.body_meets.empty();
    verdict = detail::JudgeBodies(work, report.after, scanned ? &input_scan.body_meets : nullptr,
                                  scanned ? &input_body : nullptr);
    done = verdict.printable;
    if (scanned) {
      own_crossings = std::move(input_scan.face_meets);
      body_links = std::move(input_scan.links);
      body_of_face = std::move(input_body);
    }
  }

  // (b) Repeated and zero-area faces.
  if (!done) {
    const auto timer = timed("faces");
    // The health of the work (current here) counts repeated faces exactly as the removal finds them.
    report.removed_faces = detail::RemoveRepeatedAndFlatFaces(work, report.after.duplicate_faces > 0);
  }
  if (report.removed_faces > 0) {
    step("removed " + std::to_string(report.removed_faces) + " repeated or zero-area faces");
    done = work.NumFaces() > 0 && settled();
  }
  // (c) Winding.
  auto orient = [&] {
    const auto timer = timed("orient");
    report.flipped_faces += OrientFaces(work, true).flipped;
  };
  if (!done && work.NumFaces() > 0) {
    const std::size_t before = report.flipped_faces;
    orient();
    if (report.flipped_faces > before) {
      step("turned " + std::to_string(report.flipped_faces - before) + " faces outward");
      done = settled();
    }
  }
  // The bodies the pipeline starts from, should it come to that: before any face is added, split off or
  // cut (the pipeline closes holes its own way).
  const Trimesh unsplit(work);
  const std::size_t unsplit_steps = report.steps.size();
  const std::size_t unsplit_flipped = report.flipped_faces;
  // (d) Holes, closed without moving or adding a vertex.
  auto fill = [&](const char* what) {
    const F faces = work.NumFaces();
    {
      const auto timer = timed("fill");
      FillHoles(work, 0);
    }
    orient();
    if (work.NumFaces() > faces)
      step(std::string(what) + " (" + std::to_string(work.NumFaces() - faces) + " faces added)");
    return work.NumFaces() > faces;
  };
  if (!done && work.NumFaces() > 0 && report.after.boundary_edges > 0 && fill("filled holes")) done = settled();
  // (e) Non-manifold edges and vertices split apart, and the holes that leaves filled.
  if (!done && work.NumFaces() > 0 && (report.after.nonmanifold_edges > 0 || report.after.nonmanifold_vertices > 0)) {
    {
      const auto timer = timed("split");
      work.DisconnectFacesUntilManifold();
    }
    step("split non-manifold edges and vertices");
    fill("filled the holes the split left");
    done = settled();
  }
  // (f) Crossing faces removed with a widening ring around them, and the holes refilled.
  if (!done && work.NumFaces() > 0 && (!crossings_known || report.after.self_intersecting_pairs > 0) &&
      report.after.closed && report.after.nonmanifold_edges == 0) {
    const Trimesh before_cut(work);
    const HealthReport after_before_cut = report.after;
    const bool known_before_cut = crossings_known;
    const std::size_t flipped_before_cut = report.flipped_faces;
    std::size_t removed = 0, flattened = 0;
    // A flat patch over a curved cut can cross the surface near it: each round cuts again around what
    // still crosses, one ring wider.
    for (int rings = 0; rings <= detail::kCutRounds && !done && work.NumFaces() > 0; ++rings) {
      {
        const auto timer = timed("crossings");
        if (own_crossings.size() != work.NumFaces()) {
          // The health stopped short of the crossings (a vertex still pinched): the cut needs them.
          std::size_t count = 0;
          const std::vector<std::uint32_t> body = detail::BodyOfFaces(work, count);
          own_crossings = scan_of(work, body, count).face_meets;
        }
        removed += detail::CutAndRefill(work, rings, std::move(own_crossings), flattened);
        own_crossings.clear();
      }
      orient();
      done = work.NumFaces() > 0 && settled();
    }
    if (done) {
      step("replaced " + std::to_string(removed) + " faces at crossings by hole filling");
      if (flattened > 0) step("dropped " + std::to_string(flattened) + " faces of flat pieces the cut left");
    } else {
      report.flipped_faces = flipped_before_cut;
      work = before_cut;
      report.after = after_before_cut;
      crossings_known = known_before_cut;
    }
  }
  // (g) The re-meshing pipeline, body by body, on the bodies still broken.
  if (!done) {
    complete_after();
    work = unsplit;
    report.steps.resize(unsplit_steps);
    report.flipped_faces = unsplit_flipped;  // the turns of the undone attempts went with them
    std::srand(seed.value_or(1));
    std::size_t count = 0;
    const std::vector<std::uint32_t> body = detail::BodyOfFaces(work, count);
    std::vector<std::vector<F>> faces(count);
    for (F f = 0; f < work.NumFaces(); ++f) faces[body[f]].push_back(f);
    std::vector<Trimesh> parts;
    std::vector<std::size_t> failed;
    std::size_t remeshed = 0;
    for (std::size_t b = 0; b < count; ++b) {
      Trimesh part = detail::MeshOfFaces(work, faces[b]);
      const HealthReport health = [&] {
        const auto timer = timed("health");
        return Health(part);
      }();
      if (!health.printable) {
        try {
          const auto timer = timed("pipeline");
          Trimesh attempt(part);
          PrintabilityHeuristics(attempt, niters);
          OrientFaces(attempt, true);
          HealthReport result = Health(attempt);
          // The re-meshed surface may still cross itself in a few places, which its even faces let
          // the local cut repair.
          std::size_t flattened = 0;
          for (int rings = 0;
               rings <= detail::kCutRounds && !result.printable && result.closed && result.nonmanifold_vertices == 0 &&
               (result.self_intersecting_pairs > 0 || result.nonmanifold_edges > 0);
               ++rings) {
            detail::CutAndRefill(attempt, rings, {}, flattened);
            OrientFaces(attempt, true);
            result = Health(attempt);
          }
          if (result.printable && result.area >= 0.5 * health.area) {
            part = attempt;
            ++remeshed;
          } else {
            failed.push_back(b);
          }
        } catch (const Interrupted&) {
          throw;
        } catch (const std::exception&) {
          failed.push_back(b);
        }
        if (!failed.empty() && failed.back() == b) continue;  // a body no rung could fix is left out
      }
      parts.push_back(std::move(part));
    }
    // Which bodies went, by their index among the bodies after welding.
    auto named = [&] {
      std::ostringstream list;
      for (std::size_t i = 0; i < failed.size() && i < 10; ++i) list << (i ? ", " : " ") << failed[i];
      if (failed.size() > 10) list << " and " << failed.size() - 10 << " more";
      return list.str();
    };
    report.failed_bodies = failed;
    if (parts.empty()) {
      report.reason = detail::Unchanged(
          count == 1 ? std::string("The mesh could not be made printable (closed, manifold, wound outward, free of "
                                   "crossings) even by re-meshing")
                     : "No body could be made printable (closed, manifold, wound outward, free of crossings) even "
                       "by re-meshing: bodies" +
                           named());
      return report;
    }
    work = detail::MeshOfParts(parts);
    {
      const auto timer = timed("attributes");
      detail::TransferAttributes(unsplit, work);  // the re-meshed bodies' new vertices take their nearest values
    }
    if (remeshed > 0) step("re-meshed " + std::to_string(remeshed) + (remeshed == 1 ? " body" : " bodies"));
    if (!failed.empty())
      step("left out bod" + std::string(failed.size() == 1 ? "y" : "ies") + named() + " of " + std::to_string(count) +
           ", which could not be made printable");
    done = settled();
    if (!done) {
      complete_after();
      report.failed_bodies = verdict.failing;
      report.reason = detail::Unchanged("The re-meshed bodies are still not printable");
      return report;
    }
  }
  if (!done) {
    report.reason = detail::Unchanged("The repair removed every face");
    return report;
  }
  // (h) Bodies printable one by one but crossing one another: united into one solid where that leaves
  // a printable whole.
  // Only the bodies that cross one another are united, group by group; the others stay as they are.
  if (verdict.overlapping && !body_links.empty() && body_of_face.size() == work.NumFaces()) {
    const auto timer = timed("unite");
    std::size_t count = 0;
    for (std::uint32_t b : body_of_face) count = std::max<std::size_t>(count, b + 1);
    detail::DisjointSets joined(count);
    for (const auto& [a, b] : body_links) joined.Unite(a, b);
    std::vector<std::vector<F>> group_faces(count);
    std::vector<F> alone;
    std::vector<std::size_t> members(count, 0);
    for (std::size_t b = 0; b < count; ++b) ++members[joined.Find(b)];
    for (F f = 0; f < work.NumFaces(); ++f) {
      const std::size_t root = joined.Find(body_of_face[f]);
      (members[root] > 1 ? group_faces[root] : alone).push_back(f);
    }
    std::size_t united = 0;
    // A union costs many times the rest of the repair, and its rounded crossing points often cross
    // again, so it is tried only on modest groups: larger ones stay apart for the slicer to unite.
    const bool modest = work.NumFaces() - alone.size() <= detail::kUniteFaceBudget;
    try {
      std::vector<Trimesh> parts;
      if (!alone.empty()) parts.push_back(detail::MeshOfFaces(work, alone));
      for (const std::vector<F>& faces : group_faces) {
        if (!modest || faces.empty()) continue;
        std::size_t joined_here = 0;
        parts.push_back(detail::boolean::UniteOverlappingBodies(detail::MeshOfFaces(work, faces), joined_here));
        united += joined_here;
      }
      if (modest && united > 0) {
        Trimesh one = detail::MeshOfParts(parts);
        detail::TransferAttributes(work, one);
        Trimesh separate = std::move(work);
        const HealthReport after_separate = report.after;
        const detail::BodiesVerdict verdict_separate = verdict;
        work = std::move(one);
        if (settled() && report.after.printable) {
          step("united " + std::to_string(united) + " overlapping bodies");
        } else {
          work = std::move(separate);
          report.after = after_separate;
          verdict = verdict_separate;
        }
      }
    } catch (const std::invalid_argument&) {
      // A body the boolean does not take as a solid: the bodies stay apart.
    }
  }
  const HealthReport& after = report.after;
  if (after.area < 0.5 * report.before.area) {
    std::ostringstream why;
    why.precision(3);
    why << "The result kept only " << (report.before.area > 0.0 ? 100.0 * after.area / report.before.area : 0.0)
        << "% of the surface area (" << after.faces << " of " << report.before.faces << " faces)";
    report.reason = detail::Unchanged(why.str());
    return report;
  }

  // How much changed, measured both ways.
  {
    const auto timer = timed("measure");
    const detail::ExactlyKept in_input(mesh), in_result(work);
    const detail::Movement out = detail::MeasureMovement(work, mesh, in_input);
    std::vector<double> back_distances;
    const detail::Movement back = detail::MeasureMovement(mesh, work, in_result, &back_distances);
    report.mean_distance_to_input = out.mean;
    report.max_distance_to_input = out.max;
    report.mean_distance_to_result = back.mean;
    report.max_distance_to_result = back.max;
    report.mean_distance = 0.5 * (out.mean + back.mean);
    report.max_distance = std::max(out.max, back.max);
    report.area_kept = detail::AreaKept(mesh, back_distances, 1e-3 * diagonal);
    report.vertices_kept = detail::VerticesKept(mesh, in_result);
  }

  report.repaired = true;
  std::ostringstream done_text;
  if (report.steps.empty()) {
    // Nothing needed changing: the bodies were printable one by one from the start.
    done_text << "Printable as it is.";
  } else {
    done_text << "Printable after ";
    for (std::size_t i = 0; i < report.steps.size(); ++i)
      done_text << (i == 0 ? "" : (i + 1 == report.steps.size() ? " and " : ", ")) << report.steps[i];
    done_text << ".";
  }
  if (verdict.overlapping)
    done_text << " Its " << after.components << " bodies are printable one by one but overlap one another; "
              << "slicers unite them.";
  report.reason = done_text.str();
  if (!report.steps.empty()) {
    mesh = work;
    report.changed = true;
  }
  return report;
}

}  // namespace OB
