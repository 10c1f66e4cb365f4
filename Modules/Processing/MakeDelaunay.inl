#pragma once
// Delaunay edge flipping driven by a first-in first-out queue under a fixed budget of pops.

namespace OB {

inline std::pair<Vector3d, double> Processing::CalculateCircumsphere(const Vector3d& a, const Vector3d& b,
                                                                     const Vector3d& c) {
  const Vector3d ac = c - a;
  const Vector3d ab = b - a;
  const Vector3d abxac = ab.cross(ac);
  // Collinear corners give 0/0 here: a NaN centre and radius, which every comparison rejects.
  const Vector3d to_circumsphere_center =
      (detail::SquaredNorm(ac) * abxac.cross(ab) + detail::SquaredNorm(ab) * ac.cross(abxac)) /
      (2 * detail::SquaredNorm(abxac));
  const double circumsphere_radius = std::sqrt(detail::SquaredNorm(to_circumsphere_center));
  return {a + to_circumsphere_center, circumsphere_radius};
}

namespace detail {

// Whether d, the far corner across h's edge, lies outside the circumsphere of h's face (hopp being
// h's opposite).
inline bool DelaunayGiven(const Trimesh& mesh, H h, H hopp) {
  const Vector3d& a = mesh.VPosition(mesh.HStart(h));
  const Vector3d& b = mesh.VPosition(mesh.HEnd(h));
  const Vector3d& c = mesh.VPosition(mesh.HEnd(mesh.HNext(h)));
  const Vector3d& d = mesh.VPosition(mesh.HEnd(mesh.HNext(hopp)));
  const auto [centre, radius] = Processing::CalculateCircumsphere(a, b, c);
  return std::sqrt(SquaredNorm(centre - d)) >= radius;
}

}  // namespace detail

inline bool Processing::IsDelaunay(const Trimesh& mesh, H h) {
  const H hopp = mesh.HOpposite(h);
  if (hopp == kInvalidId) return true;
  return detail::DelaunayGiven(mesh, h, hopp);
}

namespace detail {

// MakeDelaunay seeding its queue from the opposites in `cache`, which it forgets once it flips.
inline void MakeDelaunayWith(Trimesh& mesh, OppositeCache& cache) {
  RequireFinitePositions(mesh);
  // A vector with a moving head is the queue: pushes are bounded by the seed plus four per pop.
  std::vector<H> edge_queue;
  {
    // Nothing is flipped while the queue is seeded: the opposites come from one table.
    const std::vector<H>& opposites = cache.Of(mesh);
    for (H h = 0; h < mesh.NumHalfedges(); ++h) {
      const H opposite = opposites[h];
      if (opposite == kInvalidId) continue;
      // Two faces sharing two edges cannot be re-triangulated by a flip.
      const H next_opposite = opposites[mesh.HNext(h)];
      if (next_opposite == kInvalidId || mesh.HFace(opposite) != mesh.HFace(next_opposite)) edge_queue.push_back(h);
    }
  }
  std::size_t head = 0;

  auto joined = [&mesh](V from, V to) {
    for (H g : mesh.VStartingsView(from))
      if (mesh.HEnd(g) == to) return true;
    return false;
  };

  const std::size_t limit = 3 * static_cast<std::size_t>(mesh.NumFaces());
  for (std::size_t count = 0; head < edge_queue.size() && count < limit;) {
    ++count;
    PollInterrupt();  // between whole flips
    const H h = edge_queue[head++];
    const H hopp = mesh.HOpposite(h);
    if (hopp == kInvalidId || DelaunayGiven(mesh, h, hopp)) continue;
    const V v1 = mesh.HStart(mesh.HPrev(h));
    const V v2 = mesh.HStart(mesh.HPrev(hopp));
    // The new diagonal must not duplicate an edge the two vertices already share.
    if (joined(v1, v2) || joined(v2, v1)) continue;
    cache.Forget();
    mesh.FlipHalfedgeWithOpposite(h);
    edge_queue.insert(edge_queue.end(), {mesh.HNext(h), mesh.HPrev(h), mesh.HNext(hopp), mesh.HPrev(hopp)});
  }
}

}  // namespace detail

inline void Processing::MakeDelaunay(Trimesh& mesh) {
  detail::OppositeCache cache;
  detail::MakeDelaunayWith(mesh, cache);
}

}  // namespace OB
