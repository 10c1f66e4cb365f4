#pragma once
// Whole-mesh algorithms that change a mesh in place. Each algorithm keeps its working data local to
// one call; its definition lives in Modules/Processing/<Algorithm>.inl.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Core/Execution.h"
#include "Core/Trimesh.h"
#include "Core/detail/Finite.h"
#include "Core/detail/Interrupt.h"
#include "Core/detail/Order.h"

namespace OB {

// Errors, for every function below: a function that checks its arguments throws std::invalid_argument
// (listed with it) before changing anything; std::bad_alloc may come from any of them. The long ones
// (all but the predicates, CalculateCircumsphere, IsDelaunay, DoesIntersect and ConstructBVH) poll
// the interrupt hook of Core/Execution.h and throw Interrupted when it asks them to stop: the mesh is
// then left valid, as it stood after the last whole edit (Health, FindSelfIntersections, Sampling and
// RepairForPrinting leave it unchanged). Meshes with non-finite positions are accepted wherever no
// error is listed; what is computed from such positions means nothing, but the mesh stays valid.
class Processing {
public:
  // ---- Smoothing ----------------------------------------------------------------------------------

  // Moves every vertex by `iterations` pairs of uniform umbrella passes, one shrinking by lambda and
  // one inflating by mu (negative); connectivity is untouched, nothing happens for iterations <= 0.
  // O(iterations * halfedges); one position buffer and one flat neighbour table per call. Throws
  // std::invalid_argument for non-finite factors, and for factors that make the iteration unstable
  // (see TaubinFactorsStable) unless allow_unstable.
  static void TaubinSmoothing(Trimesh& mesh, int iterations, double lambda, double mu);
  static void TaubinSmoothing(Trimesh& mesh, int iterations, double lambda, double mu, bool allow_unstable);
  // Whether |lambda| < 1, |mu| < 1 and no frequency of the shape grows by more than 5 % per iteration.
  static bool TaubinFactorsStable(double lambda, double mu);

  // ---- Simplification -----------------------------------------------------------------------------

  // Collapses the shortest stored halfedge to its midpoint, ties to the smaller id, until at most
  // target_face_count faces are left; no safeguard against folds or non-manifold results.
  // Amortised constant queue work per re-measured halfedge besides the collapse itself.
  static void Decimate(Trimesh& mesh, size_t target_face_count);
  // One sweep over the faces in id order, collapsing the first halfedge of each face whose quadric
  // cost is below max_collapse_cost_ratio * (median edge length)^2, that flips or flattens no
  // surviving neighbour, whose ends share no neighbour but the third corners of the edge's faces,
  // that leaves no doubled face and does not remove the last faces of a piece (vertex-connected
  // component); with preserve_boundaries no edge touching the boundary is collapsed. An interior
  // edge goes to the minimiser of its quadric, or, when that is ill-conditioned (a pivot below 1e-6
  // of the largest diagonal entry), to the cheapest of its midpoint and ends.
  static void Simplify(Trimesh& mesh, double max_collapse_cost_ratio, bool preserve_boundaries);
  // Collapses the cheapest edge Simplify would accept (same quadrics, targets and screening, no cost
  // limit; boundary vertices add the planes standing on their border edges, and an edge between two
  // of them goes to the cheapest of its midpoint and ends) until at most target_face_count faces are
  // left: one below when the last collapse takes two. Every piece keeps at least one face.
  // Returns an empty text when the count is reached, otherwise why it stopped where it did. Works in
  // passes over a flat copy: each pass prices the edges whose quadrics changed and collapses in cost
  // order. Attributes follow the collapses (vertex values interpolated, corner values within their
  // chart, seam vertices kept on their seams); attribute_weights (name -> weight) adds the weighted
  // squared change of those vertex or corner values, times the squared median edge length, to each
  // cost; std::invalid_argument for an unknown name or a negative or non-finite weight.
  static std::string SimplifyToFaceCount(Trimesh& mesh, size_t target_face_count, bool preserve_boundaries,
                                         const std::map<std::string, double>& attribute_weights = {});

  // ---- Repair -------------------------------------------------------------------------------------

  // Closes boundary loops by ear clipping, smallest loop first, until exactly target_hole_count loops
  // are left unprocessed or all are closed; adds n - 2 faces per loop of n positions and no vertex.
  // A loop pinched at a vertex is closed as the simple loops it splits into there; a boundary that
  // does not walk back to its start (non-manifold edges) is left open, each hole all or nothing.
  // O(n log n) per loop besides the fan walks.
  static void FillHoles(Trimesh& mesh, size_t target_hole_count);

  // Ids of the faces that meet another face beyond the corners (by position) the two share: a face
  // sharing none is reported when one of its edges, shrunk toward the centroid by shrink_factor, meets
  // the other shrunk alike; faces sharing an edge only when folded flat onto each other; faces sharing
  // a corner when the edge opposite it meets the other face or an edge from it runs inside the other.
  // Tolerances scale with the faces' size; slivers (area at most 1e-10 times the squared longest edge)
  // take no part. In the tree's leaf order; the mesh is left unchanged.
  static std::vector<F> FindSelfIntersections(Trimesh& mesh, double shrink_factor);
  // Removes in one pass the faces FindSelfIntersections(mesh, 1e-8) reports, opening holes there.
  static void RemoveSelfIntersections(Trimesh& mesh);

  // ---- Remeshing and cleanup ----------------------------------------------------------------------

  // Centre and radius of the circle through a, b and c (NaN for collinear points).
  static std::pair<Vector3d, double> CalculateCircumsphere(const Vector3d& a, const Vector3d& b, const Vector3d& c);
  // Whether the far corner across the edge of h lies on or outside the circumcircle of h's face;
  // true for a boundary halfedge.
  static bool IsDelaunay(const Trimesh& mesh, H h);
  // Flips interior edges toward the Delaunay criterion from a first-in first-out queue, at most
  // 3 * NumFaces() pops; never creates a duplicate edge. Positions and counts are unchanged.
  static void MakeDelaunay(Trimesh& mesh);
  // Up to niters rounds of: split faces with an edge longer than max_length into two or four
  // (midpoints shared along each edge), then CollapseSmallEdges; stops early once every edge is in
  // the band. A face visited before its neighbour split their common edge keeps it whole (a crack).
  static void ClampEdgeLengths(Trimesh& mesh, double min_length, double max_length, int niters);
  // Collapses, face by face, the first edge shorter than min_length to its midpoint.
  static void CollapseSmallEdges(Trimesh& mesh, double min_length);
  // Deletes every face outside the edge-connected component with the most faces (ties: the first
  // found, which holds the lowest face id).
  static void RetainLargestComponent(Trimesh& mesh);
  // iterations rounds of: split edges longer than 4/3 target_edge_length at their midpoints, collapse
  // edges shorter than 4/5 of it where the surface stays manifold, no face turns over and no edge grows
  // past 4/3, flip edges toward valence 6 (4 on the boundary) and, without feature_angle, toward
  // Delaunay (MakeDelaunay), move every free vertex toward the
  // centroid of its neighbours along the surface and back onto the input surface (its closest point).
  // Boundary vertices (with preserve_boundaries), vertices on edges whose faces meet at more than
  // feature_angle degrees (when given) and non-manifold vertices are kept in place; their edges are
  // split but not collapsed or flipped. Throws std::invalid_argument for a target that is not a
  // positive finite number, negative iterations, an angle outside [0, 180] or a non-finite position.
  static void IsotropicRemesh(Trimesh& mesh, double target_edge_length, int iterations, bool preserve_boundaries,
                              std::optional<double> feature_angle);

  // ---- Sampling -----------------------------------------------------------------------------------

  struct SurfaceSamples {
    Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor> points;
    Eigen::Matrix<std::uint32_t, Eigen::Dynamic, 1> face_ids;        // the face each point lies on
    double min_distance = std::numeric_limits<double>::quiet_NaN();  // even sampling only
  };
  // Exactly count points drawn uniformly by area over the faces (faces of zero area get none). Point i
  // depends only on the mesh, seed and i, so the result is the same for every thread count. Throws
  // std::invalid_argument for a non-finite position, or when count > 0 and no face has an area.
  static SurfaceSamples SampleSurface(const Trimesh& mesh, std::size_t count, std::uint64_t seed);
  // Exactly count points spread evenly (blue noise): five times as many uniform candidates, thinned by
  // weighted sample elimination, removing the most crowded candidate first. min_distance is the least
  // distance between two of the points kept (infinity for fewer than two). Same errors as SampleSurface,
  // and std::length_error beyond 2^32 / 5 points.
  static SurfaceSamples SampleSurfaceEven(const Trimesh& mesh, std::size_t count, std::uint64_t seed);

  // ---- Printing -----------------------------------------------------------------------------------

  // Keeps the largest component, then niters times: clamp edge lengths to [median/2, 2 median], jitter
  // every coordinate by up to median/100 with rand(), remove self-intersections, make manifold, keep
  // the largest component, fill every hole, make manifold and keep the largest component again,
  // flip toward Delaunay and smooth once.
  static void PrintabilityHeuristics(Trimesh& mesh, int niters);

  // ---- Orientation --------------------------------------------------------------------------------
  struct OrientReport {
    std::size_t flipped = 0;         // faces whose winding was reversed
    std::size_t patches = 0;         // pieces joined across edges that exactly two faces share
    std::size_t non_orientable = 0;  // of those, the ones no winding makes consistent (left as they were)
  };
  // Makes the winding consistent across every edge that exactly two faces share, patch by patch (a
  // breadth-first walk over the faces). With outward, a closed patch is wound so that its signed volume
  // is positive, or negative when it lies inside an odd number of other closed patches (a cavity); an
  // open or flat patch, or any patch without outward, keeps the winding that flips fewer faces. A
  // flipped face keeps corner 0 and swaps corners 1 and 2; face and vertex ids are kept.
  static OrientReport OrientFaces(Trimesh& mesh, bool outward);
  // ---- Welding, health and safe repair ------------------------------------------------------------

  // Merges vertices whose positions are equal (tolerance 0) or within tolerance of an earlier kept
  // vertex (grid hashing), keeping the lowest id's position; faces naming a vertex twice afterwards are
  // dropped, the others keep their order and corner order. Returns (merged vertices, dropped faces).
  // Throws std::invalid_argument for a negative or non-finite tolerance or a non-finite position.
  static std::pair<std::size_t, std::size_t> MergeCoincidentVertices(Trimesh& mesh, double tolerance);

  // What a slicer needs to know about a mesh, gathered in one pass over its edges and one search for
  // crossing faces. Edges are unordered vertex pairs counted by the faces that use them.
  struct HealthReport {
    std::size_t vertices = 0, faces = 0, edges = 0;
    std::size_t boundary_edges = 0, holes = 0, components = 0;
    std::size_t nonmanifold_edges = 0, nonmanifold_vertices = 0;
    bool closed = false, oriented = true;
    std::size_t degenerate_faces = 0, duplicate_faces = 0;
    // Pairs of faces of which one meets the other beyond their shared corners (the faces
    // RemoveSelfIntersections removes), counted up to max_pairs; more_self_intersecting_pairs when
    // there are more than that.
    std::size_t self_intersecting_pairs = 0;
    bool more_self_intersecting_pairs = false;
    std::size_t nonfinite_vertices = 0;
    double area = 0.0;
    std::optional<double> volume;              // closed, consistently oriented and finite only
    int volume_sign = 0;                       // +1 outward-facing, -1 inside out, 0 unknown or flat
    long long euler_characteristic = 0;        // V - E + F
    std::optional<long long> genus;            // closed manifold only: total over the pieces
    std::optional<AlignedBox3d> bounding_box;  // over the finite positions
    bool printable = false;  // closed, manifold, consistently oriented with positive volume, no crossing faces, finite
  };
  static HealthReport Health(const Trimesh& mesh, std::size_t max_pairs = 10000);

  struct RepairReport {
    bool repaired = false;
    bool changed = false;  // whether the mesh passed in was replaced
    std::string reason;
    HealthReport before, after;                          // the input as given, and the result (or the last attempt)
    std::vector<std::string> steps;                      // the rungs of the ladder that changed something, in order
    std::size_t merged_vertices = 0, dropped_faces = 0;  // welding
    std::size_t removed_faces = 0;                       // repeated and zero-area faces
    std::size_t flipped_faces = 0;                       // faces OrientFaces turned
    std::size_t bodies = 0;                              // edge-connected pieces after welding
    std::vector<std::size_t> failed_bodies;              // of those, the ones that could not be made printable
    // How far the surface moved, at vertices and face centroids, each way; mean and max are over both.
    double mean_distance = 0.0, max_distance = 0.0;
    double mean_distance_to_input = 0.0, max_distance_to_input = 0.0;    // result -> input
    double mean_distance_to_result = 0.0, max_distance_to_result = 0.0;  // input -> result
    double area_kept = 1.0;      // input area within 1e-3 of the diagonal of the result
    double vertices_kept = 1.0;  // input vertices whose position is a result vertex, to the bit
    // Wall-clock seconds per phase (health checks, each rung tried, the measurements), in the order run;
    // a phase run twice adds up.
    std::vector<std::pair<std::string, double>> timings;
  };
  // Makes the mesh printable with the least change, one rung at a time, stopping as soon as every body
  // (edge-connected piece) is closed, manifold, wound outward and free of crossings of its own (bodies
  // may overlap one another: slicers unite them): weld vertices within weld_tolerance (default 1e-9 of
  // the bounding-box diagonal), remove repeated and zero-area faces, orient, fill holes, split
  // non-manifold places and fill again, remove crossing faces and fill the holes they leave, and last
  // run PrintabilityHeuristics on each body still not printable. The work is done on a copy, kept only
  // when every body ends printable and at least half the area is kept; otherwise the mesh is left
  // unchanged and the reason names the bodies that failed. keep_largest keeps only the body with the
  // most faces. The pipeline's jitter is seeded with seed, or 1: the same input gives the same result.
  static RepairReport RepairForPrinting(Trimesh& mesh, int niters, std::optional<double> weld_tolerance,
                                        std::optional<unsigned> seed, bool keep_largest = false);
  // ---- Booleans -----------------------------------------------------------------------------------

  // The union, difference (a minus b) or intersection, by operation "union", "difference" or
  // "intersection", of the solids a and b bound, as a new closed, oriented mesh; a and b are unchanged.
  // Each input must be closed, manifold, consistently oriented, free of crossing and zero-area faces
  // and finite (std::invalid_argument naming the input and its defect otherwise); an inside-out input
  // stands for the solid it bounds. Where the surfaces overlap in a plane, one copy is kept where they
  // face the same way (union, intersection) and none where they face each other; a difference keeps
  // the first's where they face each other. An empty result (a minus a) is a mesh without faces.
  // Solids that only touch along an edge or at a corner keep separate vertices there.
  static Trimesh Boolean(const Trimesh& a, const Trimesh& b, const std::string& operation);
  static Trimesh Union(const Trimesh& a, const Trimesh& b);
  static Trimesh Difference(const Trimesh& a, const Trimesh& b);
  // Named Intersect here: Intersection is the class of segment/triangle predicates below.
  static Trimesh Intersect(const Trimesh& a, const Trimesh& b);
  // The operation applied from the first mesh on: the union or intersection of all, or the first minus
  // all the others. Every input is checked first; "Mesh i" names the one refused.
  static Trimesh BooleanMany(const std::vector<const Trimesh*>& meshes, const std::string& operation);

  // ---- Self-intersection plumbing: the box tree and the predicates the search runs on -------------

  using Triangle = std::array<Vector3d, 3>;
  using Segment = std::array<Vector3d, 2>;
  // A triangle's corner positions tagged with the id of the face they came from.
  using TaggedTriangle = std::pair<unsigned, Triangle>;

  // Node of a binary tree of axis-aligned boxes over tagged triangles. A leaf holds one triangle and
  // no children; an inner node holds two children, which it owns. A new node's box is empty.
  struct BVHNode {
    AlignedBox3d bbox_;
    std::optional<TaggedTriangle> triangle_;
    std::unique_ptr<BVHNode> left_;
    std::unique_ptr<BVHNode> right_;
  };

  // Builds the tree over the non-empty range triangles[start, end), reordering that range into leaf
  // order; the caller owns the returned root. O(n log n); depth is passed down and not read.
  static BVHNode* ConstructBVH(std::vector<TaggedTriangle>& triangles, size_t start, size_t end, int depth);
  // Whether an edge of tri meets a triangle under node that has another face id; false for null.
  static bool DoesIntersect(BVHNode* node, const TaggedTriangle& tri);

  // Segment/triangle predicates on plain positions; touching counts as meeting.
  class Intersection {
  public:
    // Whether an edge of tri1 meets tri2 (one-sided).
    static bool TriIntersectTri2(Triangle tri1, Triangle tri2);
    // Dispatches to the crossing or the coplanar test by the segment's angle to the plane.
    static bool SegmentIntersectsTriangle(const Segment& seg, const Triangle& tri);
    static bool NoCoplanarSegmentIntersectsTriangle(const Segment& seg, const Triangle& tri);
    static bool CoplanarSegmentIntersectsTriangle(const Segment& seg, const Triangle& tri);
    // 2D crossing, on axes i0 and i1, of the segment from v0 along (ax, ay) with u0-u1; parallel and
    // collinear pairs never cross.
    static bool EdgeEdgeTest(const Vector3d& v0, const Vector3d& u0, const Vector3d& u1, short i0, short i1, double ax,
                             double ay);
    // Whether p lies strictly inside u0 u1 u2 on axes i0 and i1 (the boundary is outside).
    static bool PointInTri(const Vector3d& p, const Vector3d& u0, const Vector3d& u1, const Vector3d& u2, short i0,
                           short i1);
  };
};

}  // namespace OB

// ---- definitions, one file per algorithm
#include "Modules/Processing/TaubinSmoothing.inl"
#include "Modules/Processing/Decimate.inl"
#include "Modules/Processing/detail/QuadricCollapse.inl"
#include "Modules/Processing/Simplify.inl"
#include "Modules/Processing/SimplifyToFaceCount.inl"
#include "Modules/Processing/FillHoles.inl"
#include "Modules/Processing/Intersection.inl"
#include "Modules/Processing/BVH.inl"
#include "Modules/Processing/SelfIntersections.inl"
#include "Modules/Processing/MakeDelaunay.inl"
#include "Modules/Processing/ClampEdgeLengths.inl"
#include "Modules/Processing/CollapseSmallEdges.inl"
#include "Modules/Processing/RetainLargestComponent.inl"
#include "Modules/Processing/PrintabilityHeuristics.inl"
#include "Modules/Processing/MergeCoincidentVertices.inl"
#include "Modules/Processing/OrientFaces.inl"
#include "Modules/Processing/Health.inl"
#include "Modules/Processing/RepairSteps.inl"
#include "Modules/Processing/RepairForPrinting.inl"
#include "Modules/Processing/Sampling.inl"
#include "Modules/Processing/IsotropicRemesh.inl"
#include "Modules/Processing/Boolean.inl"
