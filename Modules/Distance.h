#pragma once
// Distances from points to a triangle mesh (Distance::Tree) and between two meshes (the static
// Hausdorff and mean Euclidean measures). Static members only.

#include <array>
#include <limits>
#include <vector>

#include "Core/Trimesh.h"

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
    // builds the hierarchy. Throws std::invalid_argument when the mesh has no faces.
    explicit Tree(const Trimesh& mesh);

    // Distance from point to the nearest point of the mesh. Allocates nothing.
    double Distance(const Vector3d& point) const;
    // Nearest point of the mesh; of triangles at equal distance, the one the search reaches first.
    Vector3d ClosestPoint(const Vector3d& point) const;

  private:
    friend class OB::Distance;
    friend struct detail::DistanceTreeProbe;

    struct BoundingSphere {
      Vector3d center_ = Vector3d::Zero();
      double radius_ = 0.0;
    };

    // Inner node: left_ and right_ index nodes_. Leaf: left_ == -1 and right_ is its triangle. A
    // node's own sphere is kept by its parent, the root's in rootBv_.
    struct Node {
      BoundingSphere bvLeft_;
      BoundingSphere bvRight_;
      int left_ = -1;
      int right_ = -1;
    };

    // Copy of one triangle's corners, with its index in triangles_.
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
      Vector3d barycentric_ = Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
    };

    Tree() = default;
    void Construct(const std::vector<Vector3d>& vertices, const std::vector<std::array<int, 3>>& triangles);
    // Builds the hierarchy and the angle-weighted pseudonormals. Throws std::invalid_argument when
    // there are no triangles.
    void Construct();
    void BuildTree(int node_id, BoundingSphere& bounding_sphere, std::vector<Triangle>& triangles, int begin,
                   int end);
    // Depth-first search of the hierarchy from node, the root, nearer child first, skipping every
    // child whose sphere cannot hold anything closer than result.distance_. Allocates nothing.
    void Query(Result& result, const Node& node, const Vector3d& point) const;
    // Throws std::logic_error on a tree that was never constructed.
    Result UnsignedResult(const Vector3d& point) const;
    // The same value as Distance(point), found faster for a point near the one whose nearest triangle
    // was triangle_hint (-1 when there is none); the hint becomes this point's nearest triangle (of
    // several at the same distance, any). Allocates nothing.
    double DistanceNear(const Vector3d& point, int& triangle_hint) const;
    // Distance from point to one triangle, an upper bound of Distance(point); not a number for a
    // degenerate triangle whose nearest point is undefined.
    double TriangleDistance(const Vector3d& point, int triangle) const;
    // Closest point of triangle (a, b, c) to p by the Voronoi regions of its corners, edges and
    // interior, with its squared distance, region and barycentric weights.
    static void PointTriangleSqUnsigned(double& distance_sq, NearestEntity& nearestEntity, Vector3d& barycentric,
                                        Vector3d& nearestPoint, const Vector3d& p, const Vector3d& a,
                                        const Vector3d& b, const Vector3d& c);
    // Angle-weighted normals of triangles, edges and vertices.
    void ComputePseudonormals();

    std::vector<Vector3d> vertices_;
    std::vector<std::array<int, 3>> triangles_;
    std::vector<Node> nodes_;
    std::vector<Vector3d> pseudonormalsTriangles_;
    std::vector<std::array<Vector3d, 3>> pseudonormalsEdges_;
    std::vector<Vector3d> pseudonormalsVertices_;
    BoundingSphere rootBv_;
    bool isConstructed_ = false;
    // The triangles in the order of the leaves (depth-first, left before right), each with its corner
    // positions and id: a leaf test reads one record near its neighbours' instead of an index triple
    // and three scattered positions. Left in this order by the build, read by the queries.
    std::vector<Triangle> leafTriangles_;
  };

  // ---- Hausdorff distance ----------------------------------------------------------------------------

  // Largest distance from the surface of mesh to target_mesh, refined breadth-first until every part
  // of mesh is known to lie within precision of the value. 0 for a mesh without faces. Throws
  // std::invalid_argument when precision is not a positive finite number or target_mesh has no faces.
  static double AsymmetricHausdorff(const Trimesh& mesh, const Trimesh& target_mesh, double precision);
  // The larger of both directions (mesh2 to mesh1 measured first).
  static double Hausdorff(const Trimesh& mesh1, const Trimesh& mesh2, double precision);

  // ---- Mean Euclidean distance -----------------------------------------------------------------------

  // Area-weighted mean distance from the surface of mesh to target_mesh, measured at the barycentres
  // of midpoint subdivisions whose edges are at most 3.764855876524 * |precision| long. Not a number
  // for a mesh without faces. Throws std::invalid_argument when precision is 0 or not a number, or
  // target_mesh has no faces.
  static double AsymmetricMeanEuclidean(const Trimesh& mesh, const Trimesh& target_mesh, double precision);
  // The average of both directions.
  static double MeanEuclidean(const Trimesh& mesh1, const Trimesh& mesh2, double precision);
};

}  // namespace OB

#include "Modules/Distance/Tree.inl"
#include "Modules/Distance/TreeQuery.inl"
#include "Modules/Distance/Pieces.inl"
#include "Modules/Distance/Hausdorff.inl"
#include "Modules/Distance/MeanEuclidean.inl"
