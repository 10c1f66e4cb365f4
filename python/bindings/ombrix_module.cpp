// The ombrix Python module: registers Trimesh, IO, Processing, Distance and Distance.Tree.

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "Core/Trimesh.h"
#include "Modules/IO.h"
#include "Modules/Processing.h"
#include "Modules/Distance.h"
#include "python/bindings/mesh_arrays.h"

static_assert(PYBIND11_VERSION_HEX == 0x020D0600,
              "ombrix is built against pybind11 2.13.6: its signatures and module init are relied on");

namespace py = pybind11;
using namespace OB;

namespace {

// Traversals reach Python as complete lists; the generator dies before the call returns.
template <auto Member>
auto ListOfIndex() {
  return [](const Trimesh& mesh, unsigned i) { return ToVector<unsigned>((mesh.*Member)(i)); };
}

Trimesh CopyMesh(const Trimesh& mesh) { return Trimesh(mesh); }
Trimesh DeepCopyMesh(const Trimesh& mesh, py::dict) { return Trimesh(mesh); }

// NumPy in bulk, beside the element-by-element interface.
void RegisterTrimeshArrays(py::module_& m) {
  using namespace ombrix_bindings;
  py::class_<Trimesh> cls = m.attr("Trimesh");
  cls.def_static("FromArrays", &MeshFromArrays, py::arg("vertices"), py::arg("faces"),
                 "Build a mesh from a vertex array (N, 3), converted to float64, and a face array (M, 3) of\n"
                 "any integer dtype holding vertex indices (rows are corners 0, 1, 2 of faces 0, 1, ...).\n"
                 "The result is the same mesh as adding the faces one by one. Vertices that no face uses\n"
                 "are dropped; the others keep their relative order. Raises ValueError, creating nothing,\n"
                 "for a wrong shape, a negative or out-of-range index, or a face naming a vertex twice.");
  cls.def("VertexArray", &VertexArrayOf,
          "All vertex positions as a new float64 array of shape (NumVertices(), 3), row v = VPosition(v).");
  cls.def("FaceArray", &FaceArrayOf,
          "All faces as a new uint32 array of shape (NumFaces(), 3), row f = FVertices(f) (corners in\n"
          "order). FromArrays(VertexArray(), FaceArray()) rebuilds the mesh with every id unchanged.");
}

void RegisterTrimesh(py::module_& m) {
  py::class_<Trimesh>(m, "Trimesh")
      .def(py::init<>())
      .def(py::init<const std::vector<Trimesh::PointEntry>&>())
      .def(py::init<const Trimesh&>())
      .def("NumHalfedges", &Trimesh::NumHalfedges)
      .def("NumVertices", &Trimesh::NumVertices)
      .def("NumFaces", &Trimesh::NumFaces)
      .def("Halfedges", [](const Trimesh& mesh) { return ToVector<unsigned>(mesh.Halfedges()); })
      .def("Vertices", [](const Trimesh& mesh) { return ToVector<unsigned>(mesh.Vertices()); })
      .def("Faces", [](const Trimesh& mesh) { return ToVector<unsigned>(mesh.Faces()); })
      .def("Positions", [](const Trimesh& mesh) { return ToVector<Vector3d>(mesh.Positions()); })
      .def("HNext", &Trimesh::HNext)
      .def("HPrev", &Trimesh::HPrev)
      .def("HStart", &Trimesh::HStart)
      .def("HEnd", &Trimesh::HEnd)
      .def("HFace", &Trimesh::HFace)
      .def("HOpposite", &Trimesh::HOpposite)
      .def("HNextAroundStart", &Trimesh::HNextAroundStart)
      .def("HPrevAroundStart", &Trimesh::HPrevAroundStart)
      .def("HNextAroundEnd", &Trimesh::HNextAroundEnd)
      .def("HPrevAroundEnd", &Trimesh::HPrevAroundEnd)
      .def("HGeometry", &Trimesh::HGeometry)
      .def("HCentroid", &Trimesh::HCentroid)
      .def("HConnectionsAroundStart", ListOfIndex<&Trimesh::HConnectionsAroundStart>())
      .def("HHalfedgesAroundHole", ListOfIndex<&Trimesh::HHalfedgesAroundHole>())
      .def("HLength", &Trimesh::HLength)
      .def("VStarting", &Trimesh::VStarting)
      .def("VEnding", &Trimesh::VEnding)
      .def("VStartings", ListOfIndex<&Trimesh::VStartings>())
      .def("VEndings", ListOfIndex<&Trimesh::VEndings>())
      .def("VFaces", ListOfIndex<&Trimesh::VFaces>())
      .def("VPosition", py::overload_cast<V>(&Trimesh::VPosition, py::const_))
      .def("VNormal", &Trimesh::VNormal)
      .def("VValence", &Trimesh::VValence)
      .def("VIsManifold", &Trimesh::VIsManifold)
      .def("VIsBoundary", &Trimesh::VIsBoundary)
      .def("FHalfedge", &Trimesh::FHalfedge)
      .def("FHalfedges", [](const Trimesh& mesh, F f) { return ToVector<unsigned>(mesh.FHalfedges(f)); })
      .def("FNeighbors", ListOfIndex<&Trimesh::FNeighbors>())
      .def("FVertices", [](const Trimesh& mesh, F f) { return ToVector<unsigned>(mesh.FVertices(f)); })
      .def("FPositions", [](const Trimesh& mesh, F f) { return ToVector<Vector3d>(mesh.FPositions(f)); })
      .def("FNormal", &Trimesh::FNormal)
      .def("FBoundingBox", &Trimesh::FBoundingBox)
      .def("FCentroid", &Trimesh::FCentroid)
      .def("FArea", &Trimesh::FArea)
      .def("EdgeHalfedges", ListOfIndex<&Trimesh::EdgeHalfedges>())
      .def("EdgeFaces", ListOfIndex<&Trimesh::EdgeFaces>())
      .def("EdgeIsManifold", &Trimesh::EdgeIsManifold)
      .def("BoundaryHalfedges", [](const Trimesh& mesh) { return ToVector<unsigned>(mesh.BoundaryHalfedges()); })
      .def("MedianEdgeLength", &Trimesh::MedianEdgeLength)
      .def("BoundingBox", &Trimesh::BoundingBox)
      .def("Centroid", &Trimesh::Centroid)
      .def("AddFace", &Trimesh::AddFace)
      .def("RemoveFace", &Trimesh::RemoveFace)
      .def("CollapseEdge", py::overload_cast<H, const Vector3d&>(&Trimesh::CollapseEdge))
      .def("FlipHalfedgeWithOpposite", &Trimesh::FlipHalfedgeWithOpposite)
      .def("SplitEdge", &Trimesh::SplitEdge)
      .def("DisconnectFace", &Trimesh::DisconnectFace)
      .def("DisconnectFacesUntilManifoldEdges", &Trimesh::DisconnectFacesUntilManifoldEdges)
      .def("DisconnectFacesUntilManifoldVertices", &Trimesh::DisconnectFacesUntilManifoldVertices)
      .def("DisconnectFacesUntilManifold", &Trimesh::DisconnectFacesUntilManifold)
      .def("__copy__", &CopyMesh)
      .def("__deepcopy__", &DeepCopyMesh);
  RegisterTrimeshArrays(m);
}

void RegisterIO(py::module_& m) {
  // The mesh read is built in place inside the object Python will own: Trimesh has no move
  // constructor, so returning it by value would copy every array once more.
  py::class_<IO>(m, "IO")
      .def_static(
          "ReadMeshFile",
          [](const std::string& filepath) { return std::unique_ptr<Trimesh>(new Trimesh(IO::ReadMeshFile(filepath))); },
          py::arg("filepath"), "Read a mesh file and return a Trimesh object")
      .def_static("WriteMeshFile", &IO::WriteMeshFile, py::arg("mesh"), py::arg("filepath"),
                  py::arg("binary_mode") = true, "Write a Trimesh object to a mesh file");
}

// A health report as a plain dict, so that it prints, compares and serialises like any Python data.
py::dict HealthDict(const Processing::HealthReport& r) {
  py::dict d;
  d["vertices"] = r.vertices;
  d["faces"] = r.faces;
  d["edges"] = r.edges;
  d["boundary_edges"] = r.boundary_edges;
  d["holes"] = r.holes;
  d["components"] = r.components;
  d["nonmanifold_edges"] = r.nonmanifold_edges;
  d["nonmanifold_vertices"] = r.nonmanifold_vertices;
  d["closed"] = r.closed;
  d["oriented"] = r.oriented;
  d["degenerate_faces"] = r.degenerate_faces;
  d["duplicate_faces"] = r.duplicate_faces;
  d["self_intersecting_pairs"] = r.self_intersecting_pairs;
  d["nonfinite_vertices"] = r.nonfinite_vertices;
  d["area"] = r.area;
  d["volume"] = r.volume ? py::object(py::float_(*r.volume)) : py::object(py::none());
  d["volume_sign"] = r.volume_sign;
  d["euler_characteristic"] = r.euler_characteristic;
  d["genus"] = r.genus ? py::object(py::int_(*r.genus)) : py::object(py::none());
  auto corner = [](const Vector3d& p) { return py::make_tuple(p.x(), p.y(), p.z()); };
  d["bbox_min"] = r.bounding_box ? py::object(corner(r.bounding_box->min())) : py::object(py::none());
  d["bbox_max"] = r.bounding_box ? py::object(corner(r.bounding_box->max())) : py::object(py::none());
  d["printable"] = r.printable;
  return d;
}

void RegisterProcessing(py::module_& m) {
  py::class_<Processing>(m, "Processing")
      .def_static("Decimate", &Processing::Decimate,
                  "External decimation function of a triangular mesh by edge length ordering.", py::arg("mesh"),
                  py::arg("target_face_count"))
      .def_static("Simplify", &Processing::Simplify,
                  "Simplifies a given triangular mesh by collapsing edges based on a quadric error metric. Only "
                  "valid collapses are performed.",
                  py::arg("mesh"), py::arg("max_collapse_cost_ratio") = 0.05, py::arg("preserve_boundaries") = false)
      .def_static("FillHoles", &Processing::FillHoles, "A function to remove holes from triangular mesh",
                  py::arg("mesh"), py::arg("target_hole_count") = 0)
      .def_static("TaubinSmoothing", &Processing::TaubinSmoothing, "Apply Laplacian smoothing to a mesh",
                  py::arg("mesh"), py::arg("iterations") = 1, py::arg("lambda") = 0.5, py::arg("mu") = -0.53)
      .def_static("RemoveSelfIntersections", &Processing::RemoveSelfIntersections,
                  "A function to remove self-intersections in a triangular mesh", py::arg("mesh"))
      .def_static("PrintabilityHeuristics", &Processing::PrintabilityHeuristics,
                  "Prepares a triangular mesh for 3D printing by iteratively closing it while applying several "
                  "cleaning and repair steps (only the largest connected component is preserved)",
                  py::arg("mesh"), py::arg("niters") = 10)
      .def_static("MergeCoincidentVertices", &Processing::MergeCoincidentVertices,
                  "Merges vertices at equal positions (or within tolerance of an earlier vertex), drops the faces "
                  "that become degenerate and keeps the order of the others; returns (merged_vertices, "
                  "dropped_faces)",
                  py::arg("mesh"), py::arg("tolerance") = 0.0, py::call_guard<py::gil_scoped_release>())
      .def_static(
          "Health",
          [](const Trimesh& mesh) {
            Processing::HealthReport report;
            {
              py::gil_scoped_release release;
              report = Processing::Health(mesh);
            }
            return HealthDict(report);
          },
          "Returns a dict describing a mesh: counts, boundary edges and holes, components, non-manifold edges "
          "and vertices, closed, oriented, degenerate and duplicate faces, self-intersecting face pairs, "
          "non-finite vertices, area, volume (None unless closed and oriented), genus (None unless closed and "
          "manifold), Euler characteristic, bounding box and whether it is printable",
          py::arg("mesh"))
      .def_static(
          "RepairForPrinting",
          [](Trimesh& mesh, int niters, double weld_tolerance, std::optional<unsigned> seed) {
            Processing::RepairReport report;
            {
              py::gil_scoped_release release;
              report = Processing::RepairForPrinting(mesh, niters, weld_tolerance, seed);
            }
            py::dict d;
            d["repaired"] = report.repaired;
            d["changed"] = report.changed;
            d["reason"] = report.reason;
            d["before"] = HealthDict(report.before);
            d["after"] = HealthDict(report.after);
            d["merged_vertices"] = report.merged_vertices;
            d["dropped_faces"] = report.dropped_faces;
            d["mean_distance"] = report.mean_distance;
            d["max_distance"] = report.max_distance;
            return d;
          },
          "Welds coincident vertices and, unless the mesh is already printable, runs PrintabilityHeuristics on a "
          "copy; the mesh is replaced only when the result is closed, manifold, free of self-intersections and "
          "keeps at least half the surface area. Returns a dict with repaired, changed, reason, before and after "
          "(health reports of the input and of the pipeline's result), merged_vertices, dropped_faces, "
          "mean_distance and max_distance (result to input). seed, when given, seeds the pipeline's jitter",
          py::arg("mesh"), py::arg("niters") = 10, py::arg("weld_tolerance") = 0.0, py::arg("seed") = py::none());
}

void RegisterDistance(py::module_& m) {
  py::class_<Distance>(m, "Distance")
      .def_static("AsymmetricHausdorff", &Distance::AsymmetricHausdorff, py::arg("mesh"), py::arg("target_mesh"),
                  py::arg("precision"), "Compute the asymmetric Hausdorff distance between two meshes")
      .def_static("Hausdorff", &Distance::Hausdorff, py::arg("mesh1"), py::arg("mesh2"), py::arg("precision"),
                  "Compute the Hausdorff distance between two meshes")
      .def_static("AsymmetricMeanEuclidean", &Distance::AsymmetricMeanEuclidean, py::arg("mesh"),
                  py::arg("target_mesh"), py::arg("precision"),
                  "Compute the asymmetric mean Euclidean distance between two meshes")
      .def_static("MeanEuclidean", &Distance::MeanEuclidean, py::arg("mesh1"), py::arg("mesh2"),
                  py::arg("precision"), "Compute the mean Euclidean distance between two meshes");

  py::class_<Distance::Tree>(m.attr("Distance"), "Tree")
      .def(py::init<const Trimesh&>())
      .def("Distance", &Distance::Tree::Distance, py::arg("point"),
           "Compute the unsigned Euclidean distance from a point to the nearest point on the mesh")
      .def("ClosestPoint", &Distance::Tree::ClosestPoint, py::arg("point"),
           "Find the closest point on the mesh to a given point")
      // Many points at once: the (N, 3) array is copied in while the interpreter lock is held, the
      // queries run without it (split over `threads` threads), and the results come back as new arrays.
      .def("ClosestPoints", &Distance::Tree::ClosestPoints, py::arg("points"), py::arg("threads") = 0,
           py::call_guard<py::gil_scoped_release>(),
           "For each row of an (N, 3) array of points, the closest point on the mesh: a tuple of the closest "
           "points (N, 3), their distances (N,) and the ids of the faces holding them (N,), the same values as "
           "ClosestPoint and Distance point by point. threads=0 uses every core; the results do not depend on "
           "the thread count")
      .def("Distances", &Distance::Tree::Distances, py::arg("points"), py::arg("threads") = 0,
           py::call_guard<py::gil_scoped_release>(),
           "For each row of an (N, 3) array of points, the unsigned distance to the mesh (N,), the same values "
           "as Distance point by point. threads=0 uses every core")
      .def("SignedDistances", &Distance::Tree::SignedDistances, py::arg("points"), py::arg("threads") = 0,
           py::call_guard<py::gil_scoped_release>(),
           "For each row of an (N, 3) array of points, the distance to the mesh (N,), negative inside: where "
           "the generalised winding number exceeds 1/2. threads=0 uses every core")
      .def("WindingNumbers", &Distance::Tree::WindingNumbers, py::arg("points"), py::arg("threads") = 0,
           py::call_guard<py::gil_scoped_release>(),
           "For each row of an (N, 3) array of points, the generalised winding number of the mesh (N,): 1 "
           "inside and 0 outside a closed outward-oriented mesh, 1/2 on it, in between near holes; far "
           "triangles are summed by a hierarchical approximation accurate to about 1e-4. threads=0 uses every "
           "core");
}

}  // namespace

PYBIND11_MODULE(ombrix, m) {
  RegisterTrimesh(m);
  RegisterIO(m);
  RegisterProcessing(m);
  RegisterDistance(m);
}
