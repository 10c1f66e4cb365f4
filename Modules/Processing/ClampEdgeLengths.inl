#pragma once
// Edge-length clamping: split faces with long edges (sharing midpoints along each edge), then
// collapse short edges to their midpoints (CollapseSmallEdges.inl).

namespace OB {

inline void Processing::ClampEdgeLengths(Trimesh& mesh, double min_length, double max_length, int niters) {
  detail::RequireFinitePositions(mesh);
  std::vector<V> edge_to_v;
  std::vector<F> rm_faces;
  for (int i = 0; i < niters; ++i) {
    // The subdivision sweep below replaces faces only at its end, so it is not cut short.
    PollInterrupt();
    bool in_band = true;
    for (H h = 0; h < mesh.NumHalfedges() && in_band; ++h) {
      const double length = mesh.HLength(h);
      in_band = min_length <= length && length <= max_length;
    }
    if (in_band) return;

    const F nf = mesh.NumFaces();
    const H nh = mesh.NumHalfedges();
    edge_to_v.assign(nh, kInvalidId);
    rm_faces.clear();

    // Gives every halfedge of the edge of h (those present at the start of the sweep) the midpoint v.
    // Faces added during the sweep have ids from nh on and are skipped: the same set as listing the
    // edge's halfedges up front.
    auto assign_midpoint = [&](H h, V v) {
      const V a = mesh.HStart(h);
      const V b = mesh.HEnd(h);
      for (H g : mesh.VStartingsView(a))
        if (g < nh && mesh.HEnd(g) == b) edge_to_v[g] = v;
      for (H g : mesh.VStartingsView(b))
        if (g < nh && mesh.HEnd(g) == a) edge_to_v[g] = v;
    };

    for (F f = 0; f < nf; ++f) {
      int ct = 0;
      H he = kInvalidId;
      for (H h = 3 * f; h < 3 * f + 3; ++h) {
        // Every halfedge running the same way joins the same two positions: its length is h's.
        if (edge_to_v[h] != kInvalidId || mesh.HLength(h) > max_length) {
          ++ct;
          he = h;
        }
      }
      if (ct == 0) continue;
      rm_faces.push_back(f);
      if (ct >= 2) {
        const std::array<V, 3> verts = {mesh.HStart(3 * f), mesh.HStart(3 * f + 1), mesh.HStart(3 * f + 2)};
        std::array<Trimesh::PointEntry, 3> middle;
        V num_v = mesh.NumVertices();
        for (H j = 0; j < 3; ++j) {
          const H h = 3 * f + j;
          if (edge_to_v[h] != kInvalidId) {
            middle[j] = edge_to_v[h];
          } else {
            middle[j] = mesh.HCentroid(h);
            assign_midpoint(h, num_v++);
          }
        }
        mesh.AddFace(middle);
        const V m0 = edge_to_v[3 * f], m1 = edge_to_v[3 * f + 1], m2 = edge_to_v[3 * f + 2];
        mesh.AddFace({verts[0], m0, m2});
        mesh.AddFace({verts[1], m1, m0});
        mesh.AddFace({verts[2], m2, m1});
      } else {
        const V a = mesh.HStart(he);
        const V b = mesh.HEnd(he);
        const V c = mesh.HStart(mesh.HPrev(he));
        Trimesh::PointEntry m = edge_to_v[he];
        if (edge_to_v[he] == kInvalidId) {
          m = mesh.HCentroid(he);
          assign_midpoint(he, mesh.NumVertices());
        }
        mesh.AddFace({c, a, m});
        mesh.AddFace({b, c, edge_to_v[he]});
      }
    }
    mesh.RemoveFaces(rm_faces);
    CollapseSmallEdges(mesh, min_length);
  }
}

}  // namespace OB
