#pragma once
// Index-based halfedge triangle mesh. Face f owns halfedges 3f, 3f+1, 3f+2, which start at its corners
// 0, 1, 2. Opposites and edges are not stored: they are found by walking the per-vertex lists of
// outgoing halfedges, which hold their halfedges in strictly decreasing order.

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Core/Generator.h"

namespace OB {

using Vector3d = Eigen::Vector3d;
using Matrix3d = Eigen::Matrix3d;
using Matrix4d = Eigen::Matrix4d;
using AlignedBox3d = Eigen::AlignedBox3d;

using H = std::uint32_t;
using V = std::uint32_t;
using F = std::uint32_t;
inline constexpr std::uint32_t kInvalidId = 0xFFFFFFFFu;

enum class MeshComponent { kHalfedge = 0, kVertex = 1, kFace = 2 };

// The value types an attribute may hold: what mesh files store (colours as bytes, UVs and normals as
// floats, labels as integers), each kept exactly as read.
enum class AttributeType : std::uint8_t { kFloat64, kFloat32, kUInt8, kInt32 };

class Trimesh {
public:
  using PointEntry = std::variant<V, Vector3d>;

  // Allocation-free forward range over the outgoing list of a vertex, in list (decreasing) order.
  // Same sequence as VStartings, without a coroutine frame; for hot loops.
  class StartingsView {
  public:
    struct Iterator {
      const H* coStart;
      H h;
      using value_type = H;
      using difference_type = std::ptrdiff_t;
      H operator*() const { return h; }
      Iterator& operator++() {
        h = coStart[h];
        return *this;
      }
      Iterator operator++(int) {
        Iterator old = *this;
        ++*this;
        return old;
      }
      bool operator==(std::default_sentinel_t) const { return h == kInvalidId; }
    };
    StartingsView(const H* co_start, H head) : coStart_(co_start), head_(head) {}
    Iterator begin() const { return {coStart_, head_}; }
    std::default_sentinel_t end() const { return std::default_sentinel; }

  private:
    const H* coStart_;
    H head_;
  };

  // ---- Storage and construction (Storage.inl) -----------------------------------------------------

  Trimesh() = default;
  // Calls AddFace on consecutive triples; throws std::invalid_argument when the entry count is not a
  // multiple of three.
  explicit Trimesh(const std::vector<PointEntry>& tri_points);
  // Builds the mesh from a vertex array and a flat triangle array (corners 3f, 3f+1, 3f+2 of face f)
  // in O(n), with the same arrays as adding the triangles one by one with AddFace. Vertices that no
  // triangle uses are dropped; the others keep their relative order. Both arrays are taken over (no
  // copy) and become the mesh's positions and halfedge starts. Everything is checked before anything
  // is taken: std::invalid_argument naming the first offending triangle (an index past the vertex
  // array, a vertex named twice) or for a corner count that is not a multiple of three,
  // std::length_error when the ids would not fit 32 bits. (FromTriangles.inl)
  Trimesh(std::vector<Vector3d>&& positions, std::vector<V>&& triangle_corners);
  Trimesh(const Trimesh& other);
  Trimesh& operator=(const Trimesh& other);
  // Moves take the arrays and attributes over; the mesh moved from is left empty.
  Trimesh(Trimesh&& other) noexcept = default;
  Trimesh& operator=(Trimesh&& other) noexcept = default;
  ~Trimesh();

  H NumHalfedges() const { return static_cast<H>(hStart_.size()); }
  V NumVertices() const { return static_cast<V>(position_.size()); }
  F NumFaces() const { return static_cast<F>(hStart_.size() / 3); }

  auto Halfedges() const { return std::views::iota(H{0}, NumHalfedges()); }
  auto Vertices() const { return std::views::iota(V{0}, NumVertices()); }
  auto Faces() const { return std::views::iota(F{0}, NumFaces()); }
  std::span<Vector3d> Positions() { return position_; }
  std::span<const Vector3d> Positions() const { return position_; }
  // The start vertex of every halfedge; read three at a time these are the faces' corners in order.
  std::span<const V> HalfedgeStarts() const { return hStart_; }

  // Checks every storage invariant (Invariants.inl): three halfedges per face, one position per
  // vertex, every halfedge between two different existing vertices, every outgoing list holding
  // exactly the halfedges that start at its vertex in strictly decreasing order, no vertex without
  // one, and opposites joining the same two vertices the other way round. Throws std::runtime_error
  // naming the first broken one. O(halfedges x valence).
  void CheckInvariants() const;

  // Position of v; throws std::out_of_range past the last vertex.
  Vector3d& VPosition(V v);
  const Vector3d& VPosition(V v) const;

  // Appends one face with the three corners in order (an index names an existing vertex, a position
  // creates one); returns the new face id. Throws std::invalid_argument for a repeated index and
  // std::out_of_range for an index that names no vertex, leaving the mesh unchanged.
  F AddFace(const std::array<PointEntry, 3>& triangle);

  // ---- Single-step queries (Queries.inl) ----------------------------------------------------------

  H HNext(H h) const { return 3 * (h / 3) + (h + 1) % 3; }
  H HPrev(H h) const { return 3 * (h / 3) + (h + 2) % 3; }
  V HStart(H h) const;
  V HEnd(H h) const { return HStart(HNext(h)); }
  F HFace(H h) const { return h / 3; }
  // Halfedge from HEnd(h) to HStart(h) with the largest id, or kInvalidId: O(valence of HEnd(h)).
  H HOpposite(H h) const;
  H HNextAroundStart(H h) const { return HOpposite(HPrev(h)); }
  H HPrevAroundStart(H h) const;
  H HNextAroundEnd(H h) const;
  H HPrevAroundEnd(H h) const { return HOpposite(HNext(h)); }
  // Next halfedge in the outgoing list of HStart(h), or kInvalidId at its end; throws past the end.
  H HCoStart(H h) const;

  H VStarting(V v) const;
  H VEnding(V v) const { return HPrev(VStarting(v)); }
  std::size_t VValence(V v) const;
  bool VIsManifold(V v) const;
  bool VIsBoundary(V v) const;
  // The outgoing list of v without a coroutine frame; throws std::out_of_range past the last vertex.
  StartingsView VStartingsView(V v) const { return {hCoStart_.data(), VStarting(v)}; }

  H FHalfedge(F f) const { return 3 * f; }
  auto FHalfedges(F f) const { return std::views::iota(3 * f, 3 * f + 3); }

  bool EdgeIsManifold(H h) const;
  auto BoundaryHalfedges() const {
    return Halfedges() | std::views::filter([this](H h) { return HOpposite(h) == kInvalidId; });
  }

  // ---- Traversals (Traversals.inl); each returns a lazy generator ---------------------------------

  Generator<unsigned> HConnectionsAroundStart(H st_h) const;
  // Throws std::invalid_argument when st_h has an opposite.
  Generator<unsigned> HHalfedgesAroundHole(H st_h) const;
  Generator<unsigned> VStartings(V v) const;
  Generator<unsigned> VEndings(V v) const;
  Generator<unsigned> VFaces(V v) const;
  Generator<unsigned> FNeighbors(F f) const;
  Generator<unsigned> EdgeHalfedges(H h) const;
  Generator<unsigned> EdgeFaces(H h) const;

  // ---- Geometry (Geometry.inl) --------------------------------------------------------------------

  Vector3d HGeometry(H h) const { return VPosition(HEnd(h)) - VPosition(HStart(h)); }
  Vector3d HCentroid(H h) const { return (VPosition(HStart(h)) + VPosition(HEnd(h))) / 2; }
  double HLength(H h) const;
  Vector3d VNormal(V v) const;
  Vector3d FNormal(F f) const;
  double FArea(F f) const;
  std::pair<Vector3d, Vector3d> FBoundingBox(F f) const;
  Vector3d FCentroid(F f) const;
  auto FVertices(F f) const {
    return FHalfedges(f) | std::views::transform([this](H h) { return HStart(h); });
  }
  auto FPositions(F f) const {
    return FVertices(f) | std::views::transform([this](V v) -> const Vector3d& { return VPosition(v); });
  }
  // Median of all halfedge lengths (the upper middle one for an even count); 0 for an empty mesh.
  double MedianEdgeLength() const;
  // Throw std::runtime_error "Mesh has no vertices." on an empty mesh.
  std::pair<Vector3d, Vector3d> BoundingBox() const;
  Vector3d Centroid() const;
  void Rotate(const Matrix3d& R);
  void Translate(const Vector3d& t);
  void Scale(double s);

  // ---- Curvature (Curvature.inl): per vertex, over the mixed Voronoi area around it -----------------
  // Mean curvature (k1 + k2) / 2 from the cotangent Laplacian, positive where the surface bends away
  // from its normal (a sphere with outward faces: 1 / radius). At a boundary vertex only the part of
  // the Laplacian along the normal counts. NaN at a vertex whose faces have no area. O(faces).
  Eigen::VectorXd VertexMeanCurvatures() const;
  // Gaussian curvature k1 k2 from the angle defect: 2 pi (pi at a boundary vertex) less the corner
  // angles, over the area. NaN at a vertex whose faces have no area.
  Eigen::VectorXd VertexGaussianCurvatures() const;
  // Rows (k1, k2), k1 >= k2, from the mean and Gaussian curvatures (H +- sqrt(max(H^2 - K, 0))).
  Eigen::Matrix<double, Eigen::Dynamic, 2, Eigen::RowMajor> VertexPrincipalCurvatures() const;
  // Unit tangent directions of k1 and k2 (PrincipalDirections.inl): rows v of the first and second
  // array, orthogonal, the second the normal crossed with the first, from the shape operator fitted to
  // how the angle-weighted normals turn along the edges at v. Each up to its sign; NaN rows where the
  // fit is undetermined (no normal, or edges along one line only). O(faces).
  std::pair<Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>,
            Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>>
  VertexPrincipalDirections() const;

  // ---- Editing (RemoveFaces.inl, DisconnectFaces.inl, CollapseEdge.inl, SplitFlip.inl) -------------
  // Deletions keep ids dense: the element with the last id of the same kind moves into the freed id
  // (a face with its three halfedges in corner order), and a vertex goes as soon as it starts no
  // halfedge. The returned deletion lists let callers replay that renumbering on ids they hold.

  // Deletes face f and every corner left without faces; returns the deleted vertex ids in deletion
  // order. Throws std::out_of_range past the last face, with the mesh unchanged. O(valences).
  std::vector<V> RemoveFace(F f);
  // Deletes every listed face once (duplicates allowed); returns the concatenated RemoveFace results.
  // Throws std::out_of_range, with the mesh unchanged, when an id is past the last face.
  std::vector<V> RemoveFaces(std::vector<F> faces);
  // Gives face f three new vertices at its corner positions; f keeps its id. Throws std::out_of_range
  // past the last face.
  void DisconnectFace(F f);
  // Detaches faces, highest id first, until every edge passes EdgeIsManifold.
  void DisconnectFacesUntilManifoldEdges();
  // Detaches one face at a time from vertices with several fans until every vertex passes VIsManifold
  // (on manifold edges; a fan walk that a crowded edge sends round every outgoing halfedge detaches
  // nothing).
  void DisconnectFacesUntilManifoldVertices();
  // The edge pass, then the vertex pass.
  void DisconnectFacesUntilManifold();

  // Deletes every face on the edge of h, merges its two vertices at merging_point (survivor HStart(h)
  // unless it went with the faces); returns (deleted faces, deleted vertices) in deletion order.
  // Throws std::out_of_range past the last halfedge. No validity test of the collapse.
  std::pair<std::vector<F>, std::vector<V>> CollapseEdge(H h, const Vector3d& merging_point);
  // The same, writing into caller-owned lists (cleared first) so that repeated collapses reuse their
  // storage and allocate nothing. Returns the survivor's id after the deletions, or kInvalidId when
  // both end vertices went with the faces.
  V CollapseEdge(H h, const Vector3d& merging_point, std::vector<F>& removed_faces, std::vector<V>& removed_vertices);

  // Splits every face on the edge of h at the edge midpoint (one new vertex, one new face per face on
  // the edge); the old faces keep their ids and h now ends at the midpoint. Throws std::out_of_range
  // past the last halfedge.
  void SplitEdge(H h);
  // Replaces the edge of h by the other diagonal of its two faces; h and its opposite keep their ids
  // and run between the two former third corners. Throws std::invalid_argument without an opposite or
  // when both faces share their third corner, std::out_of_range past the last halfedge.
  void FlipHalfedgeWithOpposite(H h);

  // ---- Attributes (Attributes.inl) ---------------------------------------------------------------
  // Named arrays of `width` values per element of one kind; a halfedge's entry belongs to the corner
  // of its face at its start vertex (per-corner UVs and split normals). Every edit keeps them in
  // step: appended elements start at zero, deletions move the last entry like the mesh arrays, and
  // the editing operations above set the entries of the elements they create from those they replace
  // (a collapse or split interpolates along the edge; corner values only within the face they come
  // from, so a texture seam is never blended across). Floating and byte values are interpolated
  // (bytes rounded and clamped); int32 values are labels and take the nearest source's value.

  template <class T>
  class Attribute;
  struct AttributeLayout {
    AttributeType type;
    int width;
  };
  // A new zero-filled attribute, replacing one of the same name and kind. Throws
  // std::invalid_argument for a width below one or an empty name.
  template <class T>
  Attribute<T>& AddAttribute(MeshComponent component, const std::string& name, int width);
  // The attribute of that name, kind and value type, or nullptr.
  template <class T>
  Attribute<T>* FindAttribute(MeshComponent component, const std::string& name);
  template <class T>
  const Attribute<T>* FindAttribute(MeshComponent component, const std::string& name) const;
  // The same without naming the value type: the raw entries, width values per element, in element order.
  std::span<std::byte> AddAttribute(MeshComponent component, const std::string& name, AttributeType type, int width);
  std::optional<AttributeLayout> AttributeLayoutOf(MeshComponent component, const std::string& name) const;
  std::span<std::byte> AttributeBytes(MeshComponent component, const std::string& name);
  std::span<const std::byte> AttributeBytes(MeshComponent component, const std::string& name) const;
  // False when there was none.
  bool RemoveAttribute(MeshComponent component, const std::string& name);
  std::vector<std::string> AttributeNames(MeshComponent component) const;
  bool HasAttributes(MeshComponent component) const {
    return !attributes_[static_cast<std::size_t>(component)].empty();
  }
  // Entry dst becomes the weighted sum of the entries sources (weights summing to one), in every
  // attribute of the kind; dst may be one of the sources.
  void BlendAttributes(MeshComponent component, std::size_t dst,
                       std::span<const std::pair<std::size_t, double>> sources);
  void CopyAttributes(MeshComponent component, std::size_t dst, std::size_t src);
  // Replaces the attributes of the kind by those of source, entry i taken from source entry
  // source_of[i] (kInvalidId: zero). For meshes rebuilt from another one's arrays.
  void GatherAttributesFrom(const Trimesh& source, MeshComponent component, std::span<const std::uint32_t> source_of);
  // All three kinds at once for a mesh made of source's faces face_of (corners in their order) over
  // its vertices vertex_of.
  void GatherAttributesFrom(const Trimesh& source, std::span<const std::uint32_t> vertex_of,
                            std::span<const std::uint32_t> face_of);
  bool HasAnyAttributes() const {
    return HasAttributes(MeshComponent::kVertex) || HasAttributes(MeshComponent::kFace) ||
           HasAttributes(MeshComponent::kHalfedge);
  }
  // Whether the positions came from a file that stored them as doubles (a PLY with double x, y, z):
  // binary PLY writes them back as doubles then, so that a read and a write lose nothing. Copies keep it.
  bool ReadAsDoubles() const { return readAsDoubles_; }
  void SetReadAsDoubles(bool read_as_doubles) { readAsDoubles_ = read_as_doubles; }

private:
  void ThrowIfNotFace(F f) const;
  // RemoveFace without the check, reporting each deleted vertex id to the callback instead of a list.
  template <class OnVertexDeleted>
  void RemoveFaceThen(F f, OnVertexDeleted&& on_vertex_deleted);
  // Moves the last vertex into v (which must start no halfedge) and drops the last slot.
  void DeleteVertex(V v);
  // Brings into cache the lists a collapse of the edge (a, b) is about to walk; changes nothing.
  void PrefetchCollapse(V a, V b) const;
  // The three corners placed so that `first` lands at corner r, then cyclically.
  static std::array<PointEntry, 3> RotatedCorners(const PointEntry& first, const PointEntry& second,
                                                  const PointEntry& third, H r);

private:
  // Per-element attribute container kept in step with the mesh's arrays.
  class BaseContainerWrapper {
  public:
    virtual ~BaseContainerWrapper() = default;
    virtual std::unique_ptr<BaseContainerWrapper> clone() const = 0;
    virtual void ReplaceErase(int i) = 0;
    virtual void IncrementSize() = 0;
    // What the editing operations need beyond the hooks above: the layout, the raw entries, and one
    // entry read, written or blended through doubles (which hold every value type exactly).
    virtual AttributeType Type() const = 0;
    virtual int Width() const = 0;
    virtual std::span<std::byte> Bytes() = 0;
    virtual void Read(std::size_t i, double* values) const = 0;
    virtual void Write(std::size_t i, const double* values) = 0;
    virtual void Blend(std::span<const std::pair<std::size_t, double>> sources, double* values) const = 0;
    virtual std::unique_ptr<BaseContainerWrapper> Gathered(std::span<const std::uint32_t> source_of) const = 0;
  };
  using AttributeMap = std::map<std::string, std::unique_ptr<BaseContainerWrapper>>;

  void IncrementSizes(MeshComponent component);
  void ReplaceErases(MeshComponent component, int i);
  void CloneAttributesFrom(const Trimesh& other);
  BaseContainerWrapper* FindContainer(MeshComponent component, const std::string& name) const;
  // Corner and vertex values of the edge of a collapse, before its faces go, and their placement on
  // the surviving vertex afterwards (CollapseEdge.inl).
  struct CollapseValues;
  void RecordCollapse(H h, const Vector3d& merging_point, std::span<const F> faces, CollapseValues& values) const;
  void ApplyCollapse(V survivor, const CollapseValues& values);
  // AddFace on three consecutive entries, without copying them into an array first.
  F AddFaceFrom(const PointEntry* triangle);
  // First halfedge of the fan of st_h (see HConnectionsAroundStart); sets cut when the backward
  // turn had to be stopped after valence steps.
  H FanFirst(H st_h, std::size_t valence, bool& cut) const;

  std::vector<V> hStart_;
  std::vector<H> hCoStart_;
  std::vector<H> vStart_;
  std::vector<Vector3d> position_;
  std::array<AttributeMap, 3> attributes_;
  bool readAsDoubles_ = false;
};

}  // namespace OB

#include "Core/Trimesh/Storage.inl"
#include "Core/Trimesh/Attributes.inl"
#include "Core/Trimesh/FromTriangles.inl"
#include "Core/Trimesh/Queries.inl"
#include "Core/Trimesh/Traversals.inl"
#include "Core/Trimesh/Geometry.inl"
#include "Core/Trimesh/RemoveFaces.inl"
#include "Core/Trimesh/Opposites.inl"
#include "Core/Trimesh/DisconnectFaces.inl"
#include "Core/Trimesh/CollapseEdge.inl"
#include "Core/Trimesh/SplitFlip.inl"
#include "Core/Trimesh/Curvature.inl"
#include "Core/Trimesh/PrincipalDirections.inl"
#include "Core/Trimesh/Invariants.inl"
