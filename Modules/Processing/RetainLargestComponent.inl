#pragma once
// Keep the edge-connected component with the most faces.

namespace OB {

namespace detail {

// RetainLargestComponent reading the opposites from `cache`, which it forgets when it removes faces.
inline void RetainLargestComponentWith(Trimesh& mesh, OppositeCache& cache) {
  RequireFinitePositions(mesh);
  const F nf = mesh.NumFaces();
  // Faces in visiting order; each component is a contiguous run of it, in discovery order.
  std::vector<F> order;
  std::vector<std::size_t> component_start;
  order.reserve(nf);
  std::vector<char> visited(nf, 0);
  // The search edits nothing: every face's neighbours come from one table of opposites.
  const std::vector<H>& opposite = cache.Of(mesh);
  std::vector<F> stack;
  for (F f = 0; f < nf; ++f) {
    if (visited[f]) continue;
    component_start.push_back(order.size());
    stack.assign(1, f);
    while (!stack.empty()) {
      PollInterrupt();  // nothing is removed before the search ends
      const F current = stack.back();
      stack.pop_back();
      if (visited[current]) continue;
      visited[current] = 1;
      order.push_back(current);
      for (H h = 3 * current; h < 3 * current + 3; ++h) {
        const H across = opposite[h];
        if (across != kInvalidId && !visited[mesh.HFace(across)]) stack.push_back(mesh.HFace(across));
      }
    }
  }
  component_start.push_back(order.size());

  // Strictly larger wins, so among equal sizes the first discovered stays.
  std::size_t max_id = 0;
  auto size_of = [&](std::size_t i) { return component_start[i + 1] - component_start[i]; };
  for (std::size_t i = 1; i + 1 < component_start.size(); ++i)
    if (size_of(max_id) < size_of(i)) max_id = i;

  std::vector<F> faces_to_delete;
  if (nf > 0) {
    faces_to_delete.reserve(nf - size_of(max_id));
    faces_to_delete.insert(faces_to_delete.end(), order.begin(), order.begin() + component_start[max_id]);
    faces_to_delete.insert(faces_to_delete.end(), order.begin() + component_start[max_id + 1], order.end());
  }
  if (faces_to_delete.empty()) return;
  cache.Forget();
  mesh.RemoveFaces(std::move(faces_to_delete));
}

}  // namespace detail

inline void Processing::RetainLargestComponent(Trimesh& mesh) {
  detail::OppositeCache cache;
  detail::RetainLargestComponentWith(mesh, cache);
}

}  // namespace OB
