#pragma once
// Distances from points to a triangle mesh (Distance::Tree) and between two meshes (the static
// Hausdorff and mean Euclidean measures). Static members only.

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "Core/Execution.h"
#include "Core/Trimesh.h"
#include "Core/detail/Order.h"
#include "Core/detail/Finite.h"
#include "Core/detail/Interrupt.h"
#include "Core/detail/Parallel.h"
#include "Modules/Distance/RayBoxes.h"

namespace OB {

namespace detail {
// Reads the tree's hierarchy and results for the C++ tests.
struct DistanceTreeProbe;
}  // namespace detail

class Distance {
public:
  Distance() = delete;

  // Closest-point queries against a fixed copy of a mesh: a binary hierarchy of bounding spheres over
  // the triangles, split at the median, searched nearest child first.
  class Tree {
  public:
    // Copies the positions and triangles of mesh (later edits of the mesh do not reach the tree) and
    // builds the hierarchy. Throws std::invalid_argument when the mesh has no faces or a vertex with a
    // non-finite coordinate.
    explicit Tree(const Trimesh& mesh);

    // Distance from point to the nearest point of the mesh. Allocates nothing.
    double Distance(const Vector3d& point) const;
    // Nearest point of the mesh; of triangles at equal distance, the one the search reaches first.
    Vector3d ClosestPoint(const Vector3d& point) const;

    // ---- Many points at once. Each row of points is answered exactly as the one-point queries answer
    // it, whatever the number of threads (0 = one per hardware thread); a row with a non-finite
    // coordinate lies nowhere and answers not-a-number (face id kInvalidId). Safe to call from several
    // threads at once on one tree.
    using Points = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;
    using FaceIds = Eigen::Matrix<std::int64_t, Eigen::Dynamic, 1>;

    // Per row: the nearest point, its distance and the face holding it.
    std::tuple<Points, Eigen::VectorXd, FaceIds> ClosestPoints(const Points& points, int threads = 0) const;
    // Per row, the same value as Distance(row).
    Eigen::VectorXd Distances(const Points& points, int threads = 0) const;
    // Generalised winding number of the surface around point: the sum of the solid angles of the
    // triangles seen from point over 4 pi (1 inside a closed outward-oriented surface, 0 outside, 1/2 on
    // it). Far clusters of triangles are summed from their area moments, near ones exactly.
    double WindingNumber(const Vector3d& point) const;
    Eigen::VectorXd WindingNumbers(const Points& points, int threads = 0) const;
    // Per row, Distance(row), negated where the winding number exceeds 1/2 (inside).
    Eigen::VectorXd SignedDistances(const Points& points, int threads = 0) const;

    // ---- Rays origin + t direction, t >= 0 in units of the given direction (of any non-zero length),
    // many at once, split over threads like the point queries. The test is watertight: a ray through
    // an edge or corner shared by triangles of a closed surface hits as many of them as a ray beside
    // it would (one where it crosses the surface there, none or two where it grazes it), ties being
    // settled by one exact rule. A degenerate triangle is never hit. Throw std::invalid_argument for
    // arrays of different lengths, a non-finite origin or direction, a direction of zero length, or
    // t_max not a number or negative.
    using HitFaceIds = Eigen::Matrix<std::uint32_t, Eigen::Dynamic, 1>;
    using RayIds = Eigen::Matrix<std::int64_t, Eigen::Dynamic, 1>;
    // Per ray, the first hit with t <= t_max (of hits at the same t, the lowest face id): its t, face id
    // and the barycentric weights of the face's corners 0, 1, 2 at the hit (t = inf, face id kInvalidId
    // and weights not a number for a miss).
    std::tuple<Eigen::VectorXd, HitFaceIds, Points> RayIntersections(
        const Points& origins, const Points& directions, double t_max = std::numeric_limits<double>::infinity(),
        int threads = 0) const;
    // Every hit with t <= t_max as parallel lists (ray id, t, face id), sorted by ray, then t, then face.
    std::tuple<RayIds, Eigen::VectorXd, HitFaceIds> RayIntersectionsAll(
        const Points& origins, const Points& directions, double t_max = std::numeric_limits<double>::infinity(),
        int threads = 0) const;
    // Per ray, the number of hits with t <= t_max.
    RayIds RayHitCounts(const Points& origins, const Points& directions,
                        double t_max = std::numeric_limits<double>::infinity(), int threads = 0) const;

    // ---- Inside tests. A point is inside where the winding number exceeds 1/2. On a closed surface
    // (every edge walked as often in each direction) that is the signed count of exact ray crossings,
    // an integer with no approximation; elsewhere the winding number sum decides. A point on the
    // surface or with a non-finite coordinate is not inside.
    using Flags = Eigen::Matrix<bool, Eigen::Dynamic, 1>;
    Flags Contains(const Points& points, int threads = 0) const;
    // Signed distances (negative inside) at the points of a regular grid spanning bounds_min to
    // bounds_max with shape[a] points along axis a (both bounds included; one point sits at
    // bounds_min), flattened with the last axis fastest. Throws std::invalid_argument for a count
    // below 1, non-finite bounds or bounds_max below bounds_min, std::length_error past 2^40 points.
    Eigen::VectorXd SignedDistanceGrid(const Vector3d& bounds_min, const Vector3d& bounds_max,
                                       const std::array<std::int64_t, 3>& shape, int threads = 0) const;

  private:
    friend class OB::Distance;
    friend struct detail::DistanceTreeProbe;

    struct BoundingSphere {
      Vector3d center_;
      double radius_;
    };

    // An inner node: the spheres of its two children (a node's own sphere is kept by its parent, the
    // root's in rootBv_). Only inner nodes are stored, depth-first: the node over triangle range
    // [begin, end) of the leaf order splits it at mid = (begin + end) / 2, its left child (when that
    // holds more than one triangle) is the next node and its right child lies mid - begin nodes on.
    // A child of one triangle is a leaf, known from its range without a node. One cache line each.
    struct alignas(64) Node {
      // Left unset: the build writes every node, and clearing a large array first would cost a pass.
      Node() {}
      BoundingSphere bvLeft_;
      BoundingSphere bvRight_;
    };

    // Copy of one triangle's corners, with its face id: the record the build sorts into leaf order.
    struct Triangle {
      std::array<Vector3d, 3> vertices_;
      int id_;
    };

    // Feature of a triangle holding the nearest point: a corner, an edge (by its corners) or the
    // interior.
    // The interior is F, like the face id type; the enumeration is scoped, so the name never hides
    // the type where it is used, and GCC's shadow warning is quieted for this line only.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#endif
    enum class NearestEntity { V0 = 0, V1 = 1, V2 = 2, E01 = 3, E12 = 4, E02 = 5, F = 6 };
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

    struct Result {
      double distance_ = std::numeric_limits<double>::max();
      // Not a number until a triangle is reached (a query point with a non-finite coordinate
      // reaches none).
      Vector3d nearestPoint_ = Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
      NearestEntity nearestEntity_ = NearestEntity::F;
      int triangleId_ = -1;
      // Place of that triangle in the leaf order.
      int leaf_ = -1;
      Vector3d barycentric_ = Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
    };

    Tree() = default;
    // Builds the hierarchy (not the pseudonormals, which no query reads). Throws std::invalid_argument when
    // there are no triangles.
    void Construct(std::vector<Vector3d> vertices, std::vector<std::array<int, 3>> triangles);
    // The same over n_triangles triangles whose corner k of triangle i is vertex corner(i, k) (an int
    // below n_vertices), placed at position(vertex). Builds on detail::DefaultThreads() threads; the
    // tree is the same for every count.
    template <class Corner, class Position>
    void Construct(int n_triangles, std::size_t n_vertices, const Corner& corner, const Position& position);
    // Writes the sphere of triangles [begin, end) to bounding_sphere and the inner nodes below it to
    // nodes_ from node_id on (sized beforehand), on up to `threads` threads.
    void BuildTree(BoundingSphere& bounding_sphere, Triangle* triangles, int begin, int end, std::size_t node_id = 0,
                   int threads = 1);
    // Depth-first search of the hierarchy from the root, nearer child first, skipping every child
    // whose sphere cannot hold anything closer than result.distance_. Allocates nothing.
    void Query(Result& result, const Vector3d& point) const;
    // Throws std::logic_error on a tree that was never constructed.
    Result UnsignedResult(const Vector3d& point) const;
    // The same value as Distance(point), found faster for a point near the one whose nearest triangle
    // was triangle_hint (its place in the leaf order; -1 when there is none); the hint becomes this
    // point's nearest triangle (of several at the same distance, any). Allocates nothing.
    double DistanceNear(const Vector3d& point, int& triangle_hint) const;
    // Corner k of the triangle at place j of the leaf order.
    const Vector3d& LeafCorner(int j, int k) const { return leafVertices_[leafTriangles_[j][k]]; }
    // Closest point of triangle (a, b, c) to p by the Voronoi regions of its corners, edges and
    // interior, with its squared distance, region and barycentric weights.
    static void PointTriangleSqUnsigned(double& distance_sq, NearestEntity& nearestEntity, Vector3d& barycentric,
                                        Vector3d& nearestPoint, const Vector3d& p, const Vector3d& a, const Vector3d& b,
                                        const Vector3d& c);
    // The regions step alone; its squared distance is not a number when two corners coincide (0/0).
    static void PointTriangleRegions(double& distance_sq, NearestEntity& nearestEntity, Vector3d& barycentric,
                                     Vector3d& nearestPoint, const Vector3d& p, const Vector3d& a, const Vector3d& b,
                                     const Vector3d& c);
    // Closest point of the three sides of a triangle taken as segments (a side of zero length as its
    // point): the answer for a triangle whose corners coincide or lie on one line.
    static void PointTriangleSides(double& distance_sq, NearestEntity& nearestEntity, Vector3d& barycentric,
                                   Vector3d& nearestPoint, const Vector3d& p, const Vector3d& a, const Vector3d& b,
                                   const Vector3d& c);
    // A ray ready for the watertight test: kz is the axis of the direction's largest component, kx and
    // ky the other two (kept right-handed), and the shear maps the direction onto the kz axis.
    // For the box walk, in single precision: per axis the origin rounded toward the plane the ray
    // enters by and away from the one it leaves by, the reciprocal direction scaled a little down and
    // up, so that no rounding ever cuts off a box the ray touches; and the offset in a node's box array
    // of those planes.
    struct PreparedRay {
      Vector3d origin, direction;
      int kx, ky, kz;
      double sx, sy, sz;
      std::array<float, 3> origin_enter, origin_exit, inv_enter, inv_exit;
      double box_t_scale;  // a power of two: the walk's distances are t times this
      std::array<int, 3> enter_plane, exit_plane;
      // For rejecting triangles in single precision: the origin along kx, ky, kz and the shear, in
      // floats, four times each, and the origin's largest absolute coordinate.
      alignas(16) std::array<std::array<float, 4>, 3> origin_float;
      alignas(16) std::array<std::array<float, 4>, 2> shear_float;
      double origin_extent;
      bool wide;  // the processor runs the 256-bit slab test
    };
    struct RayHit {
      double t;
      Vector3d barycentric;
      int leaf;      // place of the triangle in the leaf order
      bool leaving;  // the direction points along the triangle's normal
    };
    static PreparedRay PrepareRay(const Vector3d& origin, const Vector3d& direction);
    // Whether the line of the ray passes through the triangle (any t); fills hit but for its leaf.
    static bool RayTriangle(const PreparedRay& ray, const Vector3d& a, const Vector3d& b, const Vector3d& c,
                            RayHit& hit);
    // The box hierarchy rays walk, built on the first ray query, once, whatever the threads asking.
    struct RayCache {
      std::once_flag once;
      std::atomic<bool> built{false};  // spares the walks the cost of asking the once flag
      detail::RayBoxes boxes;
    };
    const detail::RayBoxes& Boxes() const;
    // Whether the ray's part with 0 <= t <= limit meets child k's box (boxes that only touch it count),
    // for each child of the node, with the entry distance in enter[k].
    static int EnteredChildren(const PreparedRay& ray, const detail::RayBoxNode& node, float limit,
                               std::array<float, detail::kRayWidth>& enter);
    // The same in 256-bit registers, for processors that have them.
    static int EnteredChildrenWide(const PreparedRay& ray, const detail::RayBoxNode& node, float limit,
                                   std::array<float, detail::kRayWidth>& enter);
    // Mask of the triangles of pack the line of the ray may pass through: a cleared bit is a
    // triangle the exact test would reject too, as the single-precision sheared corners lie within
    // delta of those in doubles.
    static int PackCandidates(const PreparedRay& ray, const detail::RayTrianglePack& pack, float delta);
    // Calls visit(hit) for every triangle in places [begin, end) of the box leaf order the line of the
    // ray passes through (any t).
    template <class Visit>
    void ForEachRayTriangle(const PreparedRay& ray, int begin, int end, Visit&& visit) const;
    // Whether the ray and the mesh lie within the range of the box walk's single precision; when not,
    // every triangle is tested.
    bool BoxWalkFits(const PreparedRay& ray) const;
    // Calls visit(hit) for every hit with 0 <= t <= t_max, in no particular order.
    template <class Visit>
    void ForEachRayHit(const PreparedRay& ray, double t_max, Visit&& visit) const;
    // The hit of least t in [0, t_max]; false when there is none.
    bool FirstRayHit(const PreparedRay& ray, double t_max, RayHit& best) const;

    // Whether the surface is closed (each edge walked as often both ways) and its bounding box, found
    // on the first inside test.
    struct SurfaceFacts {
      bool closed = false;
      AlignedBox3d box;
    };
    struct SurfaceCache {
      std::once_flag once;
      SurfaceFacts facts;
    };
    const SurfaceFacts& Surface() const;
    // A grid over the box of a closed surface whose cells each know their side when no triangle's box
    // reaches them (the winding number is constant over such a cell): a point there needs no ray. Cells
    // number about twice the triangles. Built on the first inside test of a closed surface.
    struct CellSides {
      Vector3d origin = Vector3d::Zero();
      double cellsPerUnit = 0.0;
      std::array<std::int64_t, 3> counts = {0, 0, 0};
      std::vector<std::int8_t> side;  // kOnSurface, or the winding number (0 or 1) of the whole cell
      static constexpr std::int8_t kOnSurface = -1;
    };
    struct CellSidesCache {
      std::once_flag once;
      CellSides cells;
    };
    const CellSides& Cells() const;
    // Side of point from its cell: 1 inside, 0 outside, CellSides::kOnSurface when a ray must decide.
    int CellSide(const Vector3d& point) const;
    // Calls visit(t, crossing) for every face the ray from origin along +axis (sign 1) or -axis
    // (sign -1) meets at t >= 0: crossing is +1 where the ray leaves (runs along the face's normal), -1
    // where it enters.
    template <class Visit>
    void ForEachCrossing(const Vector3d& origin, int axis, double sign, Visit&& visit) const;
    // Winding number of a closed surface around point, exactly: the signed crossings of an axis ray.
    int CrossingWinding(const Vector3d& point) const;
    bool IsInside(const Vector3d& point) const;
    // True when squared distances from point may overflow: point or mesh beyond about 1e150.
    bool IsFar(const Vector3d& point) const;
    // Angle-weighted normals of the triangles, edges and vertices of the mesh the tree was built from
    // (given again: the tree keeps its triangles in its own order).
    void ComputePseudonormals(const std::vector<Vector3d>& vertices, const std::vector<std::array<int, 3>>& triangles);
    // Nearest triangle by a scan over all of them in coordinates scaled by a power of two, for query
    // points or meshes so far out that squared distances would overflow.
    Result FarResult(const Vector3d& point) const;

    // Area moments of the triangles below one node, about the centre c of the node's sphere, with n dA
    // the area-weighted normal and d = x - c over the surface: normal = sum of n dA, first(a, b) = sum of
    // d_a n_b dA, second[i](j, k) = sum of n_i d_j d_k dA. Enough for the far-field solid angle to
    // second order in (node radius / distance). Single precision: they only feed the approximation.
    struct WindingMoments {
      Eigen::Vector3f normal = Eigen::Vector3f::Zero();
      Eigen::Matrix3f first = Eigen::Matrix3f::Zero();
      std::array<Eigen::Matrix3f, 3> second = {Eigen::Matrix3f::Zero(), Eigen::Matrix3f::Zero(),
                                               Eigen::Matrix3f::Zero()};
    };
    // Built on the first winding-number query, once, whatever the threads asking.
    struct WindingCache {
      std::once_flag once;
      std::vector<WindingMoments> moments;  // per inner node, parallel to nodes_
    };
    const std::vector<WindingMoments>& Moments() const;
    // The winding number with clusters summed from their moments beyond far_ratio sphere radii.
    double WindingNumber(const Vector3d& point, double far_ratio) const;

    std::vector<Node> nodes_;
    std::vector<Vector3d> pseudonormalsTriangles_;
    std::vector<std::array<Vector3d, 3>> pseudonormalsEdges_;
    std::vector<Vector3d> pseudonormalsVertices_;
    BoundingSphere rootBv_ = {Vector3d::Zero(), 0.0};
    bool isConstructed_ = false;
    // The triangles in the order of the leaves (depth-first, left before right) as corner triples into
    // leafVertices_, the positions numbered by their first use in that order: the corners of one
    // subtree lie side by side, each position stored once. leafIds_ holds the face id of each place.
    std::vector<std::array<int, 3>> leafTriangles_;
    std::vector<Vector3d> leafVertices_;
    std::vector<int> leafIds_;
    // Largest absolute coordinate of the mesh: beyond about 1e150 squared distances can overflow.
    double largestCoordinate_ = 0.0;
    std::unique_ptr<WindingCache> windingCache_ = std::make_unique<WindingCache>();
    std::unique_ptr<SurfaceCache> surfaceCache_ = std::make_unique<SurfaceCache>();
    std::unique_ptr<CellSidesCache> cellsCache_ = std::make_unique<CellSidesCache>();
    std::unique_ptr<RayCache> rayCache_ = std::make_unique<RayCache>();
  };

  // ---- Hausdorff distance ----------------------------------------------------------------------------

  // Largest distance from the surface of mesh to target_mesh, refined breadth-first until every part
  // of mesh is known to lie within precision of the value. 0 for a mesh without faces. Throws
  // std::invalid_argument when precision is not a positive finite number, target_mesh has no faces or
  // either mesh has a vertex with a non-finite coordinate. Uses every core; the value does not depend
  // on their number. Stops with OB::Interrupted when the host asks.
  static double AsymmetricHausdorff(const Trimesh& mesh, const Trimesh& target_mesh, double precision);
  // The larger of both directions (mesh2 to mesh1 measured first).
  static double Hausdorff(const Trimesh& mesh1, const Trimesh& mesh2, double precision);

  // ---- Mean Euclidean distance -----------------------------------------------------------------------

  // Area-weighted mean distance from the surface of mesh to target_mesh, measured at the barycentres
  // of midpoint subdivisions whose edges are at most 3.764855876524 * |precision| long. Not a number
  // for a mesh without faces. Uses every core, with the same value as one. Throws std::invalid_argument
  // when either mesh has a vertex with a non-finite coordinate, precision is 0 or not a number, or
  // target_mesh has no faces.
  static double AsymmetricMeanEuclidean(const Trimesh& mesh, const Trimesh& target_mesh, double precision);
  // The average of both directions.
  static double MeanEuclidean(const Trimesh& mesh1, const Trimesh& mesh2, double precision);

private:
  friend struct detail::DistanceTreeProbe;

  // The refinement of AsymmetricHausdorff against a built tree, keeping at most cache_entries measured
  // distances of earlier levels, with the new pieces of each level measured on `threads` threads.
  static double RefineHausdorff(const Tree& tree, const Trimesh& mesh, double precision, std::size_t cache_entries,
                                int threads);
  // The sampling of AsymmetricMeanEuclidean against a built tree, measured on `threads` threads.
  static double MeanOfSamples(const Tree& distance_tree, const Trimesh& mesh, double precision, int threads);
};

namespace detail {
// Distances of earlier refinement levels the Hausdorff search keeps (16 bytes each) before it starts
// measuring them again on every level.
inline constexpr std::size_t kHausdorffCacheEntries = std::size_t{1} << 21;
}  // namespace detail

}  // namespace OB

#include "Modules/Distance/Tree.inl"
#include "Modules/Distance/TreeQuery.inl"
#include "Modules/Distance/Bulk.inl"
#include "Modules/Distance/RayBoxes.inl"
#include "Modules/Distance/Rays.inl"
#include "Modules/Distance/Inside.inl"
#include "Modules/Distance/CellSides.inl"
#include "Modules/Distance/Pieces.inl"
#include "Modules/Distance/Hausdorff.inl"
#include "Modules/Distance/MeanEuclidean.inl"
