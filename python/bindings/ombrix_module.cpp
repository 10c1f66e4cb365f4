// The ombrix Python module: registers Trimesh, IO, Processing, Distance and Distance.Tree.

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "Core/Trimesh.h"
#include "Modules/IO.h"
#include "Modules/Processing.h"
#include "Modules/Distance.h"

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
      .def_static(
          "SimplifyToFaceCount",
          [](Trimesh& mesh, size_t target_face_count, bool preserve_boundaries) -> std::optional<std::string> {
            std::string reason = Processing::SimplifyToFaceCount(mesh, target_face_count, preserve_boundaries);
            if (reason.empty()) return std::nullopt;
            return reason;
          },
          py::arg("mesh"), py::arg("target_face_count"), py::arg("preserve_boundaries") = false,
          py::call_guard<py::gil_scoped_release>(),
          "Simplifies a triangular mesh in place to at most target_face_count faces, collapsing the edge of "
          "lowest quadric error first with the quadrics, target positions and screening of Simplify: no "
          "collapse turns over or flattens a face, pinches the surface into non-manifold edges or doubles a "
          "face. With preserve_boundaries no edge touching the boundary is collapsed. The result has "
          "target_face_count faces, or one fewer when the last collapse removes two. Returns None when the "
          "count is reached; otherwise the mesh is left at the fewest faces these rules allow and a text "
          "saying why is returned.");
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
           "Find the closest point on the mesh to a given point");
}

}  // namespace

PYBIND11_MODULE(ombrix, m) {
  RegisterTrimesh(m);
  RegisterIO(m);
  RegisterProcessing(m);
  RegisterDistance(m);
}
