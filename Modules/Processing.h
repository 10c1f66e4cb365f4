#pragma once
// Whole-mesh algorithms that change a mesh in place. Each algorithm keeps its working data local to
// one call; its definition lives in Modules/Processing/<Algorithm>.inl.

#include "Core/Trimesh.h"

namespace OB {

class Processing {
public:
  // ---- Smoothing ----------------------------------------------------------------------------------

  // Moves every vertex by `iterations` pairs of uniform umbrella passes, one shrinking by lambda and
  // one inflating by mu (negative); connectivity is untouched, nothing happens for iterations <= 0.
  // O(iterations * halfedges); one position buffer per call.
  static void TaubinSmoothing(Trimesh& mesh, int iterations, double lambda, double mu);

  // ---- Simplification -----------------------------------------------------------------------------

  // Collapses the shortest stored halfedge to its midpoint, ties to the smaller id, until at most
  // target_face_count faces are left; no safeguard against folds or non-manifold results.
  // O(log) queue work per collapse besides the collapse itself.
  static void Decimate(Trimesh& mesh, size_t target_face_count);
  // One sweep over the faces in id order, collapsing the first halfedge of each face whose quadric
  // cost is below max_collapse_cost_ratio * (median edge length)^2 and that flips or flattens no
  // surviving neighbour; with preserve_boundaries no edge touching the boundary is collapsed.
  static void Simplify(Trimesh& mesh, double max_collapse_cost_ratio, bool preserve_boundaries);

  // ---- Repair -------------------------------------------------------------------------------------

  // ---- Remeshing and cleanup ----------------------------------------------------------------------

  // ---- Printing -----------------------------------------------------------------------------------
};

}  // namespace OB

// ---- definitions, one file per algorithm
#include "Modules/Processing/TaubinSmoothing.inl"
#include "Modules/Processing/Decimate.inl"
#include "Modules/Processing/Simplify.inl"
