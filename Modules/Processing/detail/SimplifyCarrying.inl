#pragma once
// Quadric simplification to a face budget on a mesh that carries attributes: the quadrics, target
// positions and screening of Simplify, the cheapest acceptable edge first from a queue, every collapse
// made on the mesh itself so that its attributes follow (corner values kept on their side of a seam).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace OB::detail {

inline std::string SimplifyCarryingAttributes(Trimesh& mesh, size_t target_face_count, bool preserve_boundaries) {
  detail::RequireFinitePositions(mesh);
  if (mesh.NumFaces() <= target_face_count) return {};

  // Face planes and areas, kept in step with the collapses exactly as Simplify keeps them.
  detail::FacePlanes face_planes(mesh);

  // Cost and target of collapsing v1-v2, as Simplify computes them but with the border planes in the
  // quadrics of boundary vertices (so that an open sheet keeps its outline) and the cheapest of ends and
  // midpoint for an edge between two of them; nothing for an edge that touches a preserved boundary or
  // whose cost is not a number. Quadrics and boundary flags are cached per
  // vertex and version (declared below with the queue), since every collapse re-prices about forty
  // edges around the same few vertices.
  // Versions and flags sit apart from the quadrics, so that checking an entry touches one small array
  // and a quadric fills exactly two cache lines.
  struct alignas(64) CachedQuadric {
    Matrix4d quadric;
  };
  constexpr std::uint32_t kNeverComputed = std::numeric_limits<std::uint32_t>::max();
  std::vector<CachedQuadric> cached_quadric(mesh.NumVertices());
  std::vector<std::uint32_t> cached_version(mesh.NumVertices(), kNeverComputed);
  std::vector<char> cached_boundary(mesh.NumVertices(), 0);
  std::vector<char> cached_seam(mesh.NumVertices(), 0);
  // Texture seams: where a vertex's corners carry different values (UVs, split normals). A seam
  // vertex stays on its seam like a boundary vertex on its border, so that no corner value is ever
  // stretched across a chart it does not belong to.
  const bool seams = mesh.HasAttributes(MeshComponent::kHalfedge);
  const std::vector<std::string> corner_names = mesh.AttributeNames(MeshComponent::kHalfedge);
  const auto same_corners = [&](H x, H y) {
    for (const std::string& name : corner_names) {
      const std::span<const std::byte> bytes = std::as_const(mesh).AttributeBytes(MeshComponent::kHalfedge, name);
      const std::size_t size = bytes.size() / mesh.NumHalfedges();
      if (std::memcmp(bytes.data() + x * size, bytes.data() + y * size, size) != 0) return false;
    }
    return true;
  };
  const auto on_seam = [&](V v) {
    const H first = mesh.VStarting(v);
    for (const H g : mesh.VStartingsView(v))
      if (!same_corners(g, first)) return true;
    return false;
  };
  // Whether the edge v1-v2 is itself a seam: the faces on its two sides disagree at one of its ends.
  const auto seam_edge = [&](V v1, V v2) {
    for (const H g : mesh.VStartingsView(v1)) {
      if (mesh.HEnd(g) != v2) continue;
      const H o = mesh.HOpposite(g);
      if (o != kInvalidId && (!same_corners(g, mesh.HNext(o)) || !same_corners(mesh.HNext(g), o))) return true;
    }
    return false;
  };
  std::vector<V> stable_of(mesh.NumVertices());
  std::vector<V> current_of(mesh.NumVertices());
  std::vector<std::uint32_t> version(mesh.NumVertices(), 0);
  for (V v = 0; v < mesh.NumVertices(); ++v) stable_of[v] = current_of[v] = v;
  // Returns the stable number whose cache entries hold v's quadric and boundary flag.
  auto cached = [&](V v) -> V {
    const V s = stable_of[v];
    if (cached_version[s] != version[s]) {
      cached_boundary[s] = mesh.VIsBoundary(v);
      cached_seam[s] = seams && on_seam(v);
      cached_quadric[s].quadric =
          cached_boundary[s] ? face_planes.VertexQuadricWithBorder(mesh, v) : face_planes.VertexQuadric(mesh, v);
      cached_version[s] = version[s];
    }
    return s;
  };
  auto collapse_cost = [&](V v1, V v2) -> std::optional<std::pair<double, Vector3d>> {
    const V s1 = cached(v1);
    const V s2 = cached(v2);
    const bool boundary1 = cached_boundary[s1];
    const bool boundary2 = cached_boundary[s2];
    if (preserve_boundaries && (boundary1 || boundary2)) return std::nullopt;
    const Matrix4d Q = cached_quadric[s1].quadric + cached_quadric[s2].quadric;
    // An edge along the border goes to whichever of its ends or midpoint keeps the border's shape.
    Eigen::Vector4d v_bar;
    if (!cached_seam[s1] && !cached_seam[s2]) {
      v_bar = boundary1 && boundary2
                  ? detail::CheapestOnEdge(Q, mesh.VPosition(v1), mesh.VPosition(v2))
                  : detail::CollapseTarget(Q, mesh.VPosition(v1), mesh.VPosition(v2), boundary1, boundary2);
    } else {
      const bool fixed1 = boundary1 || cached_seam[s1], fixed2 = boundary2 || cached_seam[s2];
      if (!fixed1 || !fixed2) {
        v_bar = detail::CollapseTarget(Q, mesh.VPosition(v1), mesh.VPosition(v2), fixed1, fixed2);
      } else if (cached_seam[s1] && cached_seam[s2] && seam_edge(v1, v2)) {
        v_bar = detail::CheapestOnEdge(Q, mesh.VPosition(v1), mesh.VPosition(v2));
      } else if (cached_seam[s1] && cached_seam[s2]) {
        return std::nullopt;  // an edge across a chart between two seams: either end would stretch the other chart
      } else {
        // A seam end and a border end: the seam end stays (a border vertex off every seam has one chart).
        v_bar << (cached_seam[s1] ? mesh.VPosition(v1) : mesh.VPosition(v2)), 1.0;
      }
    }
    const double cost = v_bar.transpose() * Q * v_bar;
    if (!std::isfinite(cost) || !v_bar.head<3>().allFinite()) return std::nullopt;
    return std::pair{cost, Vector3d(v_bar.head<3>())};
  };

  // Simplify's screening: no surviving triangle around the edge turns over or shrinks to a sliver,
  // and the collapse neither pinches the surface nor doubles a face.
  detail::CollapseTopology topology;

  // Queue entries name their edge by stable vertex numbers (collapses renumber vertices, stable_of and
  // current_of above translate) and carry the versions of both ends: any change around an end makes the
  // entry stale.
  struct Entry {
    double cost;
    V a, b;
    std::uint32_t version_a, version_b;
  };
  auto later = [](const Entry& x, const Entry& y) {
    if (x.cost != y.cost) return x.cost > y.cost;
    return x.a != y.a ? x.a > y.a : x.b > y.b;
  };
  // A binary heap over a plain vector, so that stale entries can be swept out: every collapse queues
  // about forty fresh entries and leaves as many stale, and a heap grown to millions of entries spends
  // its time in cache misses. Staleness is permanent (versions only grow, removed vertices never come
  // back) and (cost, a, b) orders the entries totally, so sweeping never changes which entry comes next.
  std::vector<Entry> queue;
  auto stale = [&](const Entry& e) {
    return current_of[e.a] == kInvalidId || current_of[e.b] == kInvalidId || version[e.a] != e.version_a ||
           version[e.b] != e.version_b;
  };
  auto sweep_if_large = [&] {
    if (queue.size() < 4096 || queue.size() < 4 * std::size_t{mesh.NumFaces()}) return;
    std::erase_if(queue, stale);
    std::make_heap(queue.begin(), queue.end(), later);
  };
  auto push_edge = [&](V v1, V v2) {
    if (const auto cost = collapse_cost(v1, v2)) {
      const V a = stable_of[v1], b = stable_of[v2];
      queue.push_back({cost->first, a, b, version[a], version[b]});
      std::push_heap(queue.begin(), queue.end(), later);
    }
  };
  for (H h = 0; h < mesh.NumHalfedges(); ++h) {
    const V v1 = mesh.HStart(h), v2 = mesh.HEnd(h);
    if (v1 < v2 || mesh.HOpposite(h) == kInvalidId) push_edge(v1, v2);
  }

  std::size_t refused = 0;
  std::vector<F> deleted_faces;
  std::vector<V> deleted_verts;
  std::vector<V> ring;
  std::vector<std::pair<V, V>> edges;
  while (mesh.NumFaces() > target_face_count) {
    if (queue.empty()) {
      return "Stopped at " + std::to_string(mesh.NumFaces()) +
             " faces: every remaining edge collapse would turn over or flatten a face, pinch the surface, "
             "double a face or remove the last faces of a piece" +
             (preserve_boundaries ? ", or move a preserved boundary" : "") + " (" + std::to_string(refused) +
             " collapses refused).";
    }
    PollInterrupt();  // between whole collapses
    std::pop_heap(queue.begin(), queue.end(), later);
    const Entry entry = queue.back();
    queue.pop_back();
    if (stale(entry)) continue;
    const V v1 = current_of[entry.a];
    const V v2 = current_of[entry.b];
    H h = kInvalidId;
    for (const H g : mesh.VStartingsView(v1))
      if (mesh.HEnd(g) == v2) h = g;
    if (h == kInvalidId)
      for (const H g : mesh.VStartingsView(v2))
        if (mesh.HEnd(g) == v1) h = g;
    if (h == kInvalidId) continue;
    const auto cost = collapse_cost(v1, v2);
    if (!cost) continue;
    const Vector3d target = cost->second;
    if (!face_planes.CollapseAllowed(mesh, topology, mesh.HStart(h), mesh.HEnd(h), target)) {
      ++refused;  // comes back when something around it changes
      continue;
    }

    V last_vert_id = mesh.NumVertices() - 1;
    mesh.CollapseEdge(h, target, deleted_faces, deleted_verts);
    // Each deletion moves the last vertex into the freed id.
    for (const V rem_v : deleted_verts) {
      const V gone = stable_of[rem_v];
      const V moved = stable_of[last_vert_id];
      current_of[gone] = kInvalidId;
      if (rem_v != last_vert_id) {
        stable_of[rem_v] = moved;
        current_of[moved] = rem_v;
      }
      stable_of.pop_back();
      --last_vert_id;
    }
    const V survivor_stable = current_of[entry.a] != kInvalidId ? entry.a : entry.b;
    const V survivor = current_of[survivor_stable];
    face_planes.FollowCollapse(mesh, deleted_faces, survivor);
    if (survivor == kInvalidId) continue;

    // The survivor's faces changed, and with them the quadrics of the survivor and its neighbours:
    // every edge at one of them gets a fresh entry.
    ring.assign(1, survivor);
    for (const H g : mesh.VStartingsView(survivor)) {
      ring.push_back(mesh.HEnd(g));
      ring.push_back(mesh.HStart(mesh.HPrev(g)));
    }
    std::sort(ring.begin(), ring.end());
    ring.erase(std::unique(ring.begin(), ring.end()), ring.end());
    for (const V w : ring) ++version[stable_of[w]];
    edges.clear();
    for (const V w : ring)
      for (const H g : mesh.VStartingsView(w)) {
        for (const V x : {mesh.HEnd(g), mesh.HStart(mesh.HPrev(g))}) edges.emplace_back(std::min(w, x), std::max(w, x));
      }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    for (const auto& [x, y] : edges) push_edge(x, y);
    sweep_if_large();
  }
  return {};
}

}  // namespace OB::detail
