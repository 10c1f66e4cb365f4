// The ombrix Python module: registers Trimesh, IO, Processing, Distance and Distance.Tree.

#include <cerrno>
#include <filesystem>
#include <map>
#include <system_error>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <random>

#include "Core/Trimesh.h"
#include "Modules/IO.h"
#include "Modules/Processing.h"
#include "Modules/Distance.h"
#include "python/bindings/constructed.h"
#include "python/bindings/mesh_arrays.h"
#include "python/bindings/mesh_attributes.h"
#include "python/bindings/mesh_guard.h"
#include "python/bindings/three_mf.h"

// PYBIND11_VERSION_HEX packs the pybind11 release into one integer, so a build against any other
// release stops here at compile time instead of misbehaving at import.
static_assert(PYBIND11_VERSION_HEX == 0x020D0600,
              "ombrix is built against pybind11 2.13.6: its signatures and module init are relied on");

// The build passes the package version in; a build outside CMake still compiles.
#ifndef OMBRIX_VERSION
#define OMBRIX_VERSION "0+unknown"
#endif

namespace py = pybind11;
using namespace OB;

namespace {

using ombrix_bindings::IdKind;
using ombrix_bindings::RequireReadable;
using ombrix_bindings::RequireWritable;
// Short names for the id kinds. They are the first template argument of ReadById, ListById and
// EditById below, and pick which of the three counts CheckId compares an id against.
constexpr IdKind kH = IdKind::kHalfedge;
constexpr IdKind kV = IdKind::kVertex;
constexpr IdKind kF = IdKind::kFace;
using ombrix_bindings::Arithmetic;
using ombrix_bindings::Edit;
using ombrix_bindings::EditById;
using ombrix_bindings::ListById;
using ombrix_bindings::Read;
using ombrix_bindings::ReadById;

// Shared by the copy constructor binding and by __copy__. The copy reads every array of mesh with
// the GIL held, so one look is enough: RuntimeError while a call in another thread is changing it.
std::unique_ptr<Trimesh> CopyMesh(const Trimesh& mesh) {
  RequireReadable(mesh);
  // The new mesh is built by Trimesh's copy constructor and handed to Python as a unique_ptr, so
  // Python owns the copy.
  return std::make_unique<Trimesh>(mesh);
}
// copy.deepcopy passes its memo dict, which is accepted for the protocol and not read; the result
// is the same full copy __copy__ makes.
std::unique_ptr<Trimesh> DeepCopyMesh(const Trimesh& mesh, py::dict) { return CopyMesh(mesh); }

// The library checks AddFace's vertex ids before changing anything; this only words its complaint.
F AddFaceChecked(Trimesh& mesh, const std::array<Trimesh::PointEntry, 3>& triangle) {
  // Checked before AddFace so that a mesh held by a running call raises RuntimeError instead of
  // being changed under it; the GIL stays held for the rest of this function.
  RequireWritable(mesh);
  // Only std::out_of_range is reworded here; any other exception from AddFace passes straight
  // through.
  try {
    return mesh.AddFace(triangle);
  } catch (const std::out_of_range&) {
    // Replays the triangle entry by entry. Each entry that is not a V raises available by one, as
    // a vertex the call would add; a V must be below available. Example: 5 vertices and entries (a
    // non-V entry, V 5, V 7): available goes 5 to 6, V 5 passes, V 7 >= 6 raises.
    std::size_t available = mesh.NumVertices();
    for (const Trimesh::PointEntry& entry : triangle) {
      // std::get_if gives null for the alternative of PointEntry that is not a V, which is the
      // case counted above.
      const V* v = std::get_if<V>(&entry);
      if (!v) {
        ++available;
      } else if (*v >= available) {
        // The message quotes NumVertices() from before the call, not available, in the same
        // wording CheckId uses for other ids. Example: "Vertex 7 is out of range (the mesh has 5
        // vertices)."
        throw std::out_of_range("Vertex " + std::to_string(*v) + " is out of range (the mesh has " +
                                std::to_string(mesh.NumVertices()) + " vertices).");
      }
    }
    // The replay found no V out of range, so the library's own exception is rethrown unchanged,
    // with its own message.
    throw;
  }
}

// Counts with thousands separators, for repr.
std::string Counted(std::size_t n, const char* singular, const char* plural) {
  // Groups digits from the right. For 1234567, digits has size 7; a comma goes before index 1 (6
  // left) and index 4 (3 left), giving "1,234,567". Numbers below 1000 get no comma.
  std::string digits = std::to_string(n), grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  // Only exactly 1 takes the singular; 0 and every other count take the plural, as in "0 faces".
  return grouped + " " + (n == 1 ? singular : plural);
}

// NumPy in bulk, pickling and repr, beside the element-by-element interface.
void RegisterTrimeshArrays(py::class_<Trimesh>& cls) {
  using namespace ombrix_bindings;
  // MeshFromArrays builds a new mesh that no other call can reach before it is returned, so this
  // binding needs no busy check.
  cls.def_static("FromArrays", &MeshFromArrays, py::arg("vertices"), py::arg("faces"),
                 "Build a mesh from a vertex array (N, 3), converted to float64, and a face array (M, 3) of\n"
                 "any integer dtype holding vertex indices (rows are corners 0, 1, 2 of faces 0, 1, ...).\n"
                 "The result is the same mesh as adding the faces one by one. Vertices that no face uses\n"
                 "are dropped; the others keep their relative order. Raises ValueError, creating nothing,\n"
                 "for a wrong shape, a negative or out-of-range index, or a face naming a vertex twice.\n"
                 "NaN and infinite coordinates are kept as they are.");
  cls.def(
      "VertexArray",
      [](const Trimesh& mesh) {
        // One look before reading is enough here. VertexArrayOf runs with the GIL held to its end,
        // and a new ExclusiveUse can only be taken with the GIL, so no call can start changing the
        // mesh while the array is copied.
        RequireReadable(mesh);
        return VertexArrayOf(mesh);
      },
      "All vertex positions as a new float64 array of shape (NumVertices(), 3), row v = VPosition(v).");
  cls.def(
      "FaceArray",
      [](const Trimesh& mesh) {
        // Same reasoning as VertexArray. Together with FromArrays this gives a round trip that
        // keeps every id, as the docstring states.
        RequireReadable(mesh);
        return FaceArrayOf(mesh);
      },
      "All faces as a new uint32 array of shape (NumFaces(), 3), row f = FVertices(f) (corners in\n"
      "order). FromArrays(VertexArray(), FaceArray()) rebuilds the mesh with every id unchanged.");
  cls.def(
      "SetVertexArray",
      [](Trimesh& mesh, const py::object& vertices) {
        // The array is converted before the busy check. Converting can run Python code, and with
        // it other threads. Checking last leaves nothing between the check and the write that
        // could let another call mark the mesh.
        const DoubleArray points = PointArray(vertices, "vertices");
        RequireWritable(mesh);
        SetVertexArrayOf(mesh, points);
      },
      py::arg("vertices"),
      "Set every vertex position at once from an array of shape (NumVertices(), 3), converted to\n"
      "float64 (row v becomes VPosition(v)). Raises ValueError for any other shape, changing nothing.");
  cls.def(
      "FaceNormals",
      [](const Trimesh& mesh) {
        // A mark rather than a look. The mark stands until the normals are built, so any other
        // call that would change this mesh raises instead of starting. It also throws at once if
        // such a call is already running.
        SharedUse use(mesh);
        return FaceNormalsOf(mesh);
      },
      "Unit normals of all faces as a float64 array of shape (NumFaces(), 3), row f = FNormal(f)\n"
      "(zero for a degenerate face).");
  cls.def(
      "FaceAreas",
      [](const Trimesh& mesh) {
        // Same mark as FaceNormals. Any number of readers, these included, may hold it at the same
        // time.
        SharedUse use(mesh);
        return FaceAreasOf(mesh);
      },
      "Areas of all faces as a float64 array of shape (NumFaces(),), entry f = FArea(f).");
  cls.def(
      "VertexNormals",
      [](const Trimesh& mesh) {
        // Same mark as FaceNormals, held only while VertexNormalsOf runs.
        SharedUse use(mesh);
        return VertexNormalsOf(mesh);
      },
      "Normals of all vertices as a float64 array of shape (NumVertices(), 3), row v = VNormal(v)\n"
      "(the normalised sum of the unit normals of the faces around v).");
  // Curvatures read the whole mesh: computed without the GIL while it is marked in use.
  auto curvature = [](auto member) {
    // The outer generic lambda takes the member pointer and returns a plain lambda capturing it.
    // Each of the four curvature bindings therefore shows the one-argument signature (mesh) and
    // the member's own result type.
    return [member](const Trimesh& mesh) {
      // Taken before the GIL goes, because the busy table may only be touched with the GIL held.
      // Locals are destroyed in reverse order, so at return release takes the GIL back first, and
      // only then does use clear the mark.
      const SharedUse use(mesh);
      // ReleasedCall records the SIGINT baseline and chains the C handler before letting the GIL
      // go. A Ctrl-C during the curvature computation then ends the call through the library's
      // interrupt hook.
      ombrix_bindings::ReleasedCall release;
      return (mesh.*member)();
    };
  };
  // The four curvature members all go through curvature, so they share the same mark-then-release
  // order and the same busy errors.
  cls.def("VertexMeanCurvatures", curvature(&Trimesh::VertexMeanCurvatures),
          "Mean curvature (k1 + k2) / 2 of every vertex as a float64 array (NumVertices(),), from the cotangent "
          "Laplacian over the mixed Voronoi area: 1 / r on a sphere of radius r with outward faces, negative "
          "where the surface bends toward its normal. At a boundary vertex only the part along the normal "
          "counts; NaN at a vertex whose faces all have zero area.");
  cls.def("VertexGaussianCurvatures", curvature(&Trimesh::VertexGaussianCurvatures),
          "Gaussian curvature k1 * k2 of every vertex as a float64 array (NumVertices(),), from the angle "
          "defect over the mixed Voronoi area: 2 pi (pi at a boundary vertex) less the sum of the corner "
          "angles, divided by the area. NaN at a vertex whose faces all have zero area.");
  cls.def("VertexPrincipalCurvatures", curvature(&Trimesh::VertexPrincipalCurvatures),
          "Principal curvatures of every vertex as a float64 array (NumVertices(), 2), rows (k1, k2) with "
          "k1 >= k2, from the mean and Gaussian curvatures: H +- sqrt(max(H^2 - K, 0)).");
  cls.def("VertexPrincipalDirections", curvature(&Trimesh::VertexPrincipalDirections),
          "Principal directions of every vertex as two float64 arrays (NumVertices(), 3): row v of the first "
          "is the unit tangent direction of k1 (the larger principal curvature), of the second that of k2, "
          "the vertex normal crossed with the first. Fitted to how the angle-weighted vertex normals turn "
          "along the edges at v; each direction up to its sign, and either one at a vertex where k1 = k2. "
          "NaN rows where the fit is undetermined (no normal, or edges along one line only).");
  cls.def(
      "__repr__",
      [](const Trimesh& mesh) {
        // A look suffices: both counts are read with the GIL held. Example: 1 vertex and 0 faces
        // print as <ombrix.Trimesh: 1 vertex, 0 faces>.
        RequireReadable(mesh);
        return "<ombrix.Trimesh: " + Counted(mesh.NumVertices(), "vertex", "vertices") + ", " +
               Counted(mesh.NumFaces(), "face", "faces") + ">";
      },
      "The vertex and face counts, for example <ombrix.Trimesh: 99,519 vertices, 199,034 faces>.");
  // The vertex and face arrays are the whole state: the outgoing lists are always in decreasing
  // order, so rebuilding from them restores every halfedge, vertex and face id. Attributes, when there
  // are any, follow as a list of (kind, name, array).
  cls.def(py::pickle(
      [](const Trimesh& mesh) {
        // The whole state is read with the GIL held, so one look before it covers the arrays and
        // the attributes alike.
        RequireReadable(mesh);
        py::list attributes = AttributeStateOf(mesh);
        // Without attributes the state is just the two arrays; the setstate function below accepts
        // both the two- and the three-element form.
        if (attributes.empty()) return py::make_tuple(VertexArrayOf(mesh), FaceArrayOf(mesh));
        return py::make_tuple(VertexArrayOf(mesh), FaceArrayOf(mesh), attributes);
      },
      [](const py::tuple& state) {
        // Any other tuple length is refused with ValueError before any mesh is built.
        if (state.size() != 2 && state.size() != 3)
          throw py::value_error("A pickled Trimesh holds two arrays, vertices and faces, and its attributes.");
        // MeshFromArrays raises ValueError for arrays that do not form a mesh, so a damaged pickle
        // fails before any attribute is restored.
        std::unique_ptr<Trimesh> mesh = MeshFromArrays(state[0], state[1]);
        // The new mesh is not yet visible to Python, so its attributes are restored without a busy
        // check.
        if (state.size() == 3) RestoreAttributeState(*mesh, state[2]);
        return mesh;
      }));
  // Protocols 0 and 1 would otherwise build the object through copyreg, which a bound class does not
  // support; the protocol-2 recipe (new object, then __setstate__) works for every protocol.
  cls.def(
      "__reduce_ex__",
      [](const py::object& self, int) {
        // copyreg.__newobj__(cls) calls cls.__new__(cls), and pickle then hands the state to the
        // __setstate__ that py::pickle defined. The protocol argument is accepted and not looked
        // at, so every protocol gets this same recipe.
        return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"), py::make_tuple(py::type::of(self)),
                              self.attr("__getstate__")());
      },
      py::arg("protocol"), "Pickle support for every protocol: the vertex and face arrays and the attributes.");
}

// Every binding below keeps the argument and result types of the library member it calls, so the
// signatures Python shows are those of the plain member bindings; each one checks its ids and that no
// other thread is changing the mesh.
void RegisterTrimesh(py::module_& m) {
  // Kept as a named object so that RegisterTrimeshArrays and RegisterTrimeshAttributes can add
  // methods to the same Python class afterwards.
  py::class_<Trimesh> cls(m, "Trimesh");
  // Three constructors: an empty mesh, one from a list of point entries, and a copy of another
  // Trimesh through CopyMesh, which checks that mesh first.
  cls.def(py::init<>())
      .def(py::init<const std::vector<Trimesh::PointEntry>&>())
      .def(py::init(&CopyMesh))
      .def("NumHalfedges", Read<&Trimesh::NumHalfedges>())
      .def("NumVertices", Read<&Trimesh::NumVertices>())
      .def("NumFaces", Read<&Trimesh::NumFaces>())
      .def("Halfedges",
           [](const Trimesh& mesh) {
             RequireReadable(mesh);
             // ToVector drains the lazy id range into a list while the GIL is held. The single
             // look before it therefore guards the whole walk.
             return ToVector<unsigned>(mesh.Halfedges());
           })
      .def("Vertices",
           [](const Trimesh& mesh) {
             RequireReadable(mesh);
             return ToVector<unsigned>(mesh.Vertices());
           })
      .def("Faces",
           [](const Trimesh& mesh) {
             RequireReadable(mesh);
             return ToVector<unsigned>(mesh.Faces());
           })
      .def("Positions",
           [](const Trimesh& mesh) {
             RequireReadable(mesh);
             // Positions come back as Vector3d values, which pybind11's Eigen support turns into
             // arrays.
             return ToVector<Vector3d>(mesh.Positions());
           })
      .def("HNext", Arithmetic<&Trimesh::HNext>())
      .def("HPrev", Arithmetic<&Trimesh::HPrev>())
      .def("HStart", ReadById<kH, &Trimesh::HStart>())
      .def("HEnd", ReadById<kH, &Trimesh::HEnd>())
      .def("HFace", Arithmetic<&Trimesh::HFace>())
      .def("HOpposite", ReadById<kH, &Trimesh::HOpposite>())
      .def("HNextAroundStart", ReadById<kH, &Trimesh::HNextAroundStart>())
      .def("HPrevAroundStart", ReadById<kH, &Trimesh::HPrevAroundStart>())
      .def("HNextAroundEnd", ReadById<kH, &Trimesh::HNextAroundEnd>())
      .def("HPrevAroundEnd", ReadById<kH, &Trimesh::HPrevAroundEnd>())
      .def("HGeometry", ReadById<kH, &Trimesh::HGeometry>())
      .def("HCentroid", ReadById<kH, &Trimesh::HCentroid>())
      .def("HConnectionsAroundStart", ListById<kH, &Trimesh::HConnectionsAroundStart>())
      .def("HHalfedgesAroundHole", ListById<kH, &Trimesh::HHalfedgesAroundHole>())
      .def("HLength", ReadById<kH, &Trimesh::HLength>())
      .def("VStarting", ReadById<kV, &Trimesh::VStarting>())
      .def("VEnding", ReadById<kV, &Trimesh::VEnding>())
      .def("VStartings", ListById<kV, &Trimesh::VStartings>())
      .def("VEndings", ListById<kV, &Trimesh::VEndings>())
      .def("VFaces", ListById<kV, &Trimesh::VFaces>())
      .def("VPosition", ReadById<kV, static_cast<const Vector3d& (Trimesh::*)(V) const>(&Trimesh::VPosition)>())
      .def("VNormal", ReadById<kV, &Trimesh::VNormal>())
      .def("VValence", ReadById<kV, &Trimesh::VValence>())
      .def("VIsManifold", ReadById<kV, &Trimesh::VIsManifold>())
      .def("VIsBoundary", ReadById<kV, &Trimesh::VIsBoundary>())
      .def("FHalfedge", Arithmetic<&Trimesh::FHalfedge>())
      .def("FHalfedges",
           [](const Trimesh&, F f) {
             // 3f + k modulo 2^32, spelled out: the library's range would run from 3f past the wrap.
             const H first = 3 * f;
             // Worked wrap: f = 1431655765 gives 3f = 4294967295, so the list is [4294967295, 0,
             // 1]. No array is read, which is why this binding neither checks f nor looks at the
             // busy table.
             return std::vector<unsigned>{first, first + 1, first + 2};
           })
      .def("FNeighbors", ListById<kF, &Trimesh::FNeighbors>())
      .def("FVertices", ListById<kF, &Trimesh::FVertices>())
      .def("FPositions",
           [](const Trimesh& mesh, F f) {
             // Written out rather than through ListById, which drains into unsigned ids, because
             // FPositions yields points that must become Vector3d values.
             RequireReadable(mesh);
             // Checks f against NumFaces(); an id at or past the count raises IndexError on the
             // Python side through std::out_of_range.
             ombrix_bindings::CheckId(mesh, kF, f);
             return ToVector<Vector3d>(mesh.FPositions(f));
           })
      .def("FNormal", ReadById<kF, &Trimesh::FNormal>())
      .def("FBoundingBox", ReadById<kF, &Trimesh::FBoundingBox>())
      .def("FCentroid", ReadById<kF, &Trimesh::FCentroid>())
      .def("FArea", ReadById<kF, &Trimesh::FArea>())
      .def("EdgeHalfedges", ListById<kH, &Trimesh::EdgeHalfedges>())
      .def("EdgeFaces", ListById<kH, &Trimesh::EdgeFaces>())
      .def("EdgeIsManifold", ReadById<kH, &Trimesh::EdgeIsManifold>())
      .def("BoundaryHalfedges",
           [](const Trimesh& mesh) {
             RequireReadable(mesh);
             return ToVector<unsigned>(mesh.BoundaryHalfedges());
           })
      .def("MedianEdgeLength", Read<&Trimesh::MedianEdgeLength>())
      .def("BoundingBox", Read<&Trimesh::BoundingBox>())
      .def("Centroid", Read<&Trimesh::Centroid>())
      .def("AddFace", &AddFaceChecked)
      .def("RemoveFace", EditById<kF, &Trimesh::RemoveFace>())
      .def("CollapseEdge",
           [](Trimesh& mesh, H h, const Vector3d& merging_point) {
             // Writable check first, then the id. Only h is checked; merging_point is passed to
             // the library as given.
             RequireWritable(mesh);
             ombrix_bindings::CheckId(mesh, kH, h);
             return mesh.CollapseEdge(h, merging_point);
           })
      .def("FlipHalfedgeWithOpposite", EditById<kH, &Trimesh::FlipHalfedgeWithOpposite>())
      .def("SplitEdge", EditById<kH, &Trimesh::SplitEdge>())
      .def("DisconnectFace", EditById<kF, &Trimesh::DisconnectFace>())
      .def("DisconnectFacesUntilManifoldEdges", Edit<&Trimesh::DisconnectFacesUntilManifoldEdges>())
      .def("DisconnectFacesUntilManifoldVertices", Edit<&Trimesh::DisconnectFacesUntilManifoldVertices>())
      .def("DisconnectFacesUntilManifold", Edit<&Trimesh::DisconnectFacesUntilManifold>())
      .def("__copy__", &CopyMesh)
      .def("__deepcopy__", &DeepCopyMesh);
  // Array access, pickling and repr come next, then attributes. All go onto the same class object,
  // so the Python class is complete before RegisterIO runs.
  RegisterTrimeshArrays(cls);
  ombrix_bindings::RegisterTrimeshAttributes(cls);
  cls.def(
      "CheckInvariants",
      [](const Trimesh& mesh) {
        // A look suffices: the check runs with the GIL held to its end. It raises RuntimeError
        // naming the first broken invariant, as the docstring says.
        RequireReadable(mesh);
        mesh.CheckInvariants();
      },
      "Checks every storage invariant of the mesh: three halfedges per face, one position per vertex, every "
      "halfedge between two different existing vertices, every outgoing list holding exactly the halfedges "
      "that start at its vertex in strictly decreasing order, no vertex without one, and opposites joining "
      "the same two vertices the other way round. Raises RuntimeError naming the first broken one.");
}

using ombrix_bindings::FilePath;
using ombrix_bindings::Released;

// IO gets static methods only; each read or write of a non-3MF file runs without the GIL.
void RegisterIO(py::module_& m) {
  // The mesh read is built in place inside the object Python will own: Trimesh has no move
  // constructor, so returning it by value would copy every array once more. Paths may be str, bytes
  // or any os.PathLike; the signature still reads "str".
  // A missing file is the RuntimeError of every failed open and also a FileNotFoundError, so that either
  // except clause catches it; the message stays the reader's own.
  py::object builtins = py::module_::import("builtins");
  // The three-argument form of type creates a class at import with FileNotFoundError first among
  // its bases. except FileNotFoundError, except OSError and except RuntimeError all catch it.
  py::object not_found = builtins.attr("type")(
      "MeshFileNotFoundError", py::make_tuple(builtins.attr("FileNotFoundError"), builtins.attr("RuntimeError")),
      py::dict(py::arg("__module__") = "ombrix",
               py::arg("__doc__") = "A mesh file that does not exist (both FileNotFoundError and RuntimeError)."));
  // Stored on the module so Python code can name the class, matching the "ombrix" given as its
  // __module__.
  m.attr("MeshFileNotFoundError") = not_found;
  py::class_<IO>(m, "IO")
      .def_static(
          "ReadMeshFile",
          [not_found = not_found.ptr()](const FilePath& filepath) {
            // The error_code overload of exists does not throw. When it cannot decide, error is
            // set and the path goes on to the reader, whose own message then stands. Only a
            // definite "does not exist" raises MeshFileNotFoundError.
            std::error_code error;  // a path holding NUL is left to the reader, which refuses it
            // A NUL ends the string at the operating system's call, so exists and the 3MF test
            // would look at a shorter path. Such a path skips both and reaches the reader whole.
            bool has_nul = filepath.value.find('\0') != std::string::npos;
            if (!has_nul && !std::filesystem::exists(filepath.value, error) && !error) {
              // The instance is made by calling the class with the message. A null result means
              // that call raised, and that Python error is propagated instead.
              py::object exc = py::reinterpret_steal<py::object>(
                  PyObject_CallOneArg(not_found, py::str("Could not open file for reading: " + filepath.value).ptr()));
              if (!exc) throw py::error_already_set();
              // Set after construction: an OSError subclass built from one argument has errno
              // None, and this makes a test against errno.ENOENT match.
              exc.attr("errno") = ENOENT;
              // The error is set as this class with this instance, then error_already_set carries
              // it unchanged through pybind11 into Python.
              PyErr_SetObject(not_found, exc.ptr());
              throw py::error_already_set();
            }
            // 3MF packages go to ReadThreeMfPackage, which is called here with the GIL still held.
            if (!has_nul && ombrix_bindings::IsThreeMfPath(filepath.value))
              return ombrix_bindings::ReadThreeMfPackage(filepath.value);
            // The reader fills warnings while the GIL is released. They become Python warnings
            // only after the block, because PyErr_WarnEx needs the GIL.
            std::vector<std::string> warnings;
            std::unique_ptr<Trimesh> mesh;
            {
              // No mesh guard: the only mesh is the one being created, which nothing else can
              // reach yet. The block ends before the warnings so the GIL is held again for them.
              ombrix_bindings::ReleasedCall release;
              mesh.reset(new Trimesh(IO::ReadMeshFile(filepath.value, warnings)));
            }
            // What the read noticed without refusing the file reaches Python as a RuntimeWarning.
            for (const std::string& warning : warnings)
              if (PyErr_WarnEx(PyExc_RuntimeWarning, warning.c_str(), 1) != 0) throw py::error_already_set();
            // Returned as unique_ptr, so Python takes ownership of the heap object. If a warning
            // was raised as an error, the mesh is freed instead.
            return mesh;
          },
          py::arg("filepath"), "Read a mesh file and return a Trimesh object")
      .def_static(
          "WriteMeshFile",
          [](const Trimesh& mesh, const FilePath& filepath, bool binary_mode) {
            // IsThreeMfPath is tested first; the NUL test keeps a path that reads as 3MF only up
            // to a NUL away from the 3MF writer, and that path goes on to IO::WriteMeshFile.
            if (ombrix_bindings::IsThreeMfPath(filepath.value) && filepath.value.find('\0') == std::string::npos)
              return ombrix_bindings::WriteThreeMfPackage(mesh, filepath.value);
            // Shared, not exclusive: writing only reads the mesh, so other readers may run
            // alongside. A call changing the mesh makes this raise before the file is opened.
            ombrix_bindings::SharedUse use(mesh);
            // Declared after use, so at return the GIL is taken back before the mark is cleared.
            ombrix_bindings::ReleasedCall release;
            IO::WriteMeshFile(mesh, filepath.value, binary_mode);
          },
          py::arg("mesh"), py::arg("filepath"), py::arg("binary_mode") = true, "Write a Trimesh object to a mesh file")
      .def_static(
          "WriteMeshFileWith",
          [](const Trimesh& mesh, const FilePath& filepath, bool binary_mode, const std::string& precision) {
            // The text is validated first, before any file or mark is touched, so a typo such as
            // 'Double' changes nothing and raises ValueError.
            if (precision != "single" && precision != "double")
              throw py::value_error("precision is 'single' or 'double', not '" + precision + "'.");
            if (ombrix_bindings::IsThreeMfPath(filepath.value) && filepath.value.find('\0') == std::string::npos)
              return ombrix_bindings::WriteThreeMfPackage(mesh, filepath.value);
            ombrix_bindings::SharedUse use(mesh);
            ombrix_bindings::ReleasedCall release;
            // WriteOptions is filled positionally: the binary flag, then whether to write full
            // doubles.
            IO::WriteMeshFile(mesh, filepath.value, IO::WriteOptions{binary_mode, precision == "double"});
          },
          py::arg("mesh"), py::arg("filepath"), py::kw_only(), py::arg("binary_mode") = true,
          py::arg("precision") = "single",
          "Write a Trimesh object to a mesh file, as WriteMeshFile does, with the choices it leaves fixed.\n"
          "precision='double' writes positions as float64 in binary PLY and with 17 significant digits in\n"
          "the text formats, so that reading the file back gives the same doubles; 'single' (the default)\n"
          "writes what WriteMeshFile writes: float32 in binary PLY, 10 digits in text. Binary STL holds\n"
          "float32 by definition. Attributes are written wherever the format holds them (see\n"
          "DroppedAttributes).")
      .def_static(
          "DroppedAttributes",
          [](const Trimesh& mesh, const FilePath& filepath) {
            // A look suffices: DroppedAttributes runs with the GIL held to its end.
            ombrix_bindings::RequireReadable(mesh);
            return IO::DroppedAttributes(mesh, filepath.value);
          },
          py::arg("mesh"), py::arg("filepath"),
          "The attributes of mesh that a file with the extension of filepath cannot hold, as 'vertex color',\n"
          "'corner uv', ... PLY holds every attribute; OBJ the vertex colours and the uv and normal\n"
          "attributes; OFF the vertex and face colours; STL the face colours (binary form only); GLB and\n"
          "glTF the normal, color and uv attributes per vertex or corner; 3MF the face colours.");
}

// A health report as a plain dict, so that it prints, compares and serialises like any Python data.
py::dict HealthDict(const Processing::HealthReport& r) {
  // Each key copies the report field of the same name. Optional fields below become None rather
  // than a number when empty.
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
  d["more_self_intersecting_pairs"] = r.more_self_intersecting_pairs;
  d["nonfinite_vertices"] = r.nonfinite_vertices;
  d["area"] = r.area;
  // volume and genus are optional in the report; an empty optional becomes None, and a value
  // becomes a Python float or int.
  d["volume"] = r.volume ? py::object(py::float_(*r.volume)) : py::object(py::none());
  d["volume_sign"] = r.volume_sign;
  d["euler_characteristic"] = r.euler_characteristic;
  d["genus"] = r.genus ? py::object(py::int_(*r.genus)) : py::object(py::none());
  auto corner = [](const Vector3d& p) { return py::make_tuple(p.x(), p.y(), p.z()); };
  // bbox_min and bbox_max come from the same optional box, so they are both tuples or both None.
  d["bbox_min"] = r.bounding_box ? py::object(corner(r.bounding_box->min())) : py::object(py::none());
  d["bbox_max"] = r.bounding_box ? py::object(corner(r.bounding_box->max())) : py::object(py::none());
  d["printable"] = r.printable;
  return d;
}

// Samples of a mesh without the GIL; no seed draws one from the system's entropy.
Processing::SurfaceSamples Sample(const Trimesh& mesh, std::size_t count, std::optional<std::uint64_t> seed,
                                  Processing::SurfaceSamples (*sample)(const Trimesh&, std::size_t, std::uint64_t)) {
  // Without a seed, two random_device draws a and b form (a << 32) | b. The first is widened to 64
  // bits before the shift, so it becomes the high half instead of being lost. A given seed is used
  // as it is.
  const std::uint64_t used = seed ? *seed : (std::uint64_t{std::random_device{}()} << 32 | std::random_device{}());
  // Mark before release, as in the curvature bindings. The sampler function pointer is passed in,
  // so both sampling bindings share this order.
  const ombrix_bindings::SharedUse use(mesh);
  ombrix_bindings::ReleasedCall release;
  return sample(mesh, count, used);
}

// Every Processing and Distance function runs without the GIL, holding its meshes (Released).
void RegisterProcessing(py::module_& m) {
  // Named so the TaubinSmoothing block below can add to the same class between the chained
  // definitions.
  py::class_<Processing> processing(m, "Processing");
  processing
      .def_static("Decimate", &Released<&Processing::Decimate>::Call,
                  "External decimation function of a triangular mesh by edge length ordering.", py::arg("mesh"),
                  py::arg("target_face_count"))
      .def_static("Simplify", &Released<&Processing::Simplify>::Call,
                  "Simplifies a given triangular mesh by collapsing edges based on a quadric error metric. Only "
                  "valid collapses are performed.",
                  py::arg("mesh"), py::arg("max_collapse_cost_ratio") = 0.05, py::arg("preserve_boundaries") = false)
      .def_static("FillHoles", &Released<&Processing::FillHoles>::Call,
                  "A function to remove holes from triangular mesh", py::arg("mesh"), py::arg("target_hole_count") = 0);
  {
    // Unstable factors are refused unless allow_unstable=True is passed; the keyword stays out of the
    // established signature text, which is written here as it always read.
    py::options options;
    // Within this scope pybind11 leaves out its generated signature line, so the docstring's
    // hand-written first line is what Python shows. allow_unstable is still accepted as a keyword.
    // py::options restores the previous setting when the block ends.
    options.disable_function_signatures();
    // static_cast selects the TaubinSmoothing overload taking (Trimesh&, int, double, double,
    // bool), the one Released can bind.
    processing.def_static(
        "TaubinSmoothing",
        &Released<static_cast<void (*)(Trimesh&, int, double, double, bool)>(&Processing::TaubinSmoothing)>::Call,
        "TaubinSmoothing(mesh: ombrix.Trimesh, iterations: int = 1, lambda: float = 0.5, mu: float = -0.53) -> "
        "None\n\nApply Laplacian smoothing to a mesh\n",
        py::arg("mesh"), py::arg("iterations") = 1, py::arg("lambda") = 0.5, py::arg("mu") = -0.53,
        py::arg("allow_unstable") = false);
  }
  processing
      .def_static("RemoveSelfIntersections", &Released<&Processing::RemoveSelfIntersections>::Call,
                  "A function to remove self-intersections in a triangular mesh", py::arg("mesh"))
      .def_static("PrintabilityHeuristics", &Released<&Processing::PrintabilityHeuristics>::Call,
                  "Prepares a triangular mesh for 3D printing by iteratively closing it while applying several "
                  "cleaning and repair steps (only the largest connected component is preserved)",
                  py::arg("mesh"), py::arg("niters") = 10)
      .def_static("MergeCoincidentVertices", &Released<&Processing::MergeCoincidentVertices>::Call,
                  "Merges vertices at equal positions (or within tolerance of an earlier vertex), drops the faces "
                  "that become degenerate and keeps the order of the others; returns (merged_vertices, "
                  "dropped_faces)",
                  py::arg("mesh"), py::arg("tolerance") = 0.0)
      .def_static(
          "OrientFaces",
          [](Trimesh& mesh, bool outward) {
            // Declared outside the block so the report outlives the guards. The block closes the
            // released section and clears the exclusive mark before any Python call.
            Processing::OrientReport report;
            {
              const ombrix_bindings::ExclusiveUse use(mesh);
              ombrix_bindings::ReleasedCall release;
              report = Processing::OrientFaces(mesh, outward);
            }
            // Issued with the GIL held again and the mesh already unmarked. A warnings filter that
            // turns it into an error makes the call raise after the faces were wound.
            if (report.non_orientable > 0) {
              // Example: non_orientable 1 and patches 3 give "1 of 3 pieces cannot be wound
              // consistently ... left as they were."
              const std::string message = std::to_string(report.non_orientable) + " of " +
                                          std::to_string(report.patches) +
                                          " pieces cannot be wound consistently (a Moebius band or similar) and "
                                          "were left as they were.";
              if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) throw py::error_already_set();
            }
            // Only the flip count reaches Python; the rest of the report is used for the warning
            // alone.
            return report.flipped;
          },
          py::arg("mesh"), py::arg("outward") = true,
          "Winds the faces consistently: across every edge that exactly two faces share, the two run it in "
          "opposite directions. With outward=True each closed piece is wound to enclose a positive volume (a "
          "closed piece inside an odd number of others, a cavity, is wound inward); open and flat pieces keep "
          "the winding that flips fewer faces. A flipped face keeps corner 0 and swaps corners 1 and 2; face "
          "and vertex ids are kept and no face is removed. Pieces that cannot be wound consistently (a Moebius "
          "band) are left as they were, with a RuntimeWarning. Returns the number of faces flipped")
      .def_static(
          "Health",
          [](const Trimesh& mesh, std::size_t max_pairs) {
            // Built inside the block under a shared mark, then turned into a dict after the GIL is
            // back, since HealthDict builds Python objects.
            Processing::HealthReport report;
            {
              const ombrix_bindings::SharedUse use(mesh);
              ombrix_bindings::ReleasedCall release;
              report = Processing::Health(mesh, max_pairs);
            }
            // The dict is built with the GIL held again and the mark already cleared.
            return HealthDict(report);
          },
          "Returns a dict describing a mesh: counts, boundary edges and holes, components, non-manifold edges "
          "and vertices, closed, oriented, degenerate and duplicate faces, self-intersecting face pairs, "
          "non-finite vertices, area, volume (None unless closed and oriented), genus (None unless closed and "
          "manifold), Euler characteristic, bounding box and whether it is printable. Self-intersecting "
          "pairs are the pairs of faces of which one meets the other beyond their shared corners (the faces "
          "RemoveSelfIntersections removes); counting stops at max_pairs, and more_self_intersecting_pairs "
          "says whether there are more",
          py::arg("mesh"), py::arg("max_pairs") = 10000)
      .def_static(
          "RepairForPrinting",
          [](Trimesh& mesh, int niters, std::optional<double> weld_tolerance, std::optional<unsigned> seed,
             bool keep_largest) {
            // Exclusive mark for the whole repair: it may replace the mesh, so any reader or
            // writer from another thread raises until it returns.
            Processing::RepairReport report;
            {
              const ombrix_bindings::ExclusiveUse use(mesh);
              ombrix_bindings::ReleasedCall release;
              report = Processing::RepairForPrinting(mesh, niters, weld_tolerance, seed, keep_largest);
            }
            // The dict is built after the block, with the GIL held; before and after are nested
            // health dicts in HealthDict's form.
            py::dict d;
            d["repaired"] = report.repaired;
            d["changed"] = report.changed;
            d["reason"] = report.reason;
            d["steps"] = report.steps;
            d["before"] = HealthDict(report.before);
            d["after"] = HealthDict(report.after);
            d["merged_vertices"] = report.merged_vertices;
            d["dropped_faces"] = report.dropped_faces;
            d["removed_faces"] = report.removed_faces;
            d["flipped_faces"] = report.flipped_faces;
            d["bodies"] = report.bodies;
            d["failed_bodies"] = report.failed_bodies;
            d["mean_distance"] = report.mean_distance;
            d["max_distance"] = report.max_distance;
            d["mean_distance_to_input"] = report.mean_distance_to_input;
            d["max_distance_to_input"] = report.max_distance_to_input;
            d["mean_distance_to_result"] = report.mean_distance_to_result;
            d["max_distance_to_result"] = report.max_distance_to_result;
            d["area_kept"] = report.area_kept;
            d["vertices_kept"] = report.vertices_kept;
            py::dict timings;
            // Only the phases the report lists appear, keyed by their names, each with its
            // seconds.
            for (const auto& [phase, seconds] : report.timings) timings[py::str(phase)] = seconds;
            d["timings"] = timings;
            return d;
          },
          "Makes a mesh printable with the least change, one step at a time, stopping as soon as every body "
          "(edge-connected piece) is closed, manifold, wound outward and free of crossings of its own: weld "
          "vertices closer than weld_tolerance (default 1e-9 of the bounding-box diagonal; 0 welds equal "
          "positions only), remove repeated and zero-area faces, turn "
          "faces outward (OrientFaces), fill holes, split non-manifold edges and vertices, remove crossing faces "
          "and fill what they leave, and last run PrintabilityHeuristics on each body still broken. Bodies that "
          "then overlap one another are united into one solid (Processing.Union) when the whole comes out "
          "printable; otherwise they stay as they are, for slicers unite them. The mesh is "
          "replaced only when every body ends printable and at least half the surface area is kept; otherwise "
          "it is left unchanged and the reason names the bodies that failed. keep_largest keeps only the body "
          "with the most faces. Deterministic: the pipeline's jitter is seeded with seed, or 1. Returns a dict: "
          "repaired, changed, reason, steps (what was done, in order), before and after (health reports), "
          "merged_vertices, dropped_faces, removed_faces, flipped_faces, bodies, failed_bodies, how far the "
          "surface moved (at vertices and face centroids) from the result to the input (mean_distance_to_input, "
          "max_distance_to_input), from the input to the result (mean_distance_to_result, "
          "max_distance_to_result) and over both (mean_distance, max_distance), area_kept (fraction of the "
          "input area within 1e-3 of the diagonal of the result) and vertices_kept (fraction of input vertices "
          "whose position is still a vertex of the result, to the bit), and timings (wall-clock seconds per phase: "
          "health, weld, faces, orient, fill, split, crossings, pipeline, attributes, unite, measure, for the phases "
          "that ran)",
          py::arg("mesh"), py::arg("niters") = 10, py::arg("weld_tolerance") = py::none(), py::arg("seed") = py::none(),
          py::arg("keep_largest") = false)
      .def_static("Boolean", &Released<&Processing::Boolean>::Call,
                  "Returns a new mesh bounding the union, difference (a minus b) or intersection of the solids a and "
                  "b bound, by operation \"union\", \"difference\" or \"intersection\"; a and b are not changed. "
                  "Each input must be closed, manifold, consistently oriented, finite and free of crossing and "
                  "zero-area faces (what Health calls printable, except that an inside-out mesh stands for the "
                  "solid it bounds); otherwise ValueError names the input and its defect (RepairForPrinting makes "
                  "a mesh so). The result is closed, manifold and consistently oriented. Where the two surfaces "
                  "overlap in a plane one copy is kept where they face the same way (union, intersection) and "
                  "none where they face each other; a difference keeps the first's there. An empty result (a "
                  "minus a, disjoint solids intersected) is a mesh without faces. Solids that only touch along an "
                  "edge or at a corner keep separate vertices there. Every decision about where the surfaces meet "
                  "and which side a piece lies on is made by exact predicates",
                  py::arg("a"), py::arg("b"), py::arg("operation"))
      .def_static("Union", &Released<&Processing::Union>::Call,
                  "Boolean(a, b, \"union\"): a new mesh bounding the solid inside a or b", py::arg("a"), py::arg("b"))
      .def_static("Difference", &Released<&Processing::Difference>::Call,
                  "Boolean(a, b, \"difference\"): a new mesh bounding the solid inside a and outside b", py::arg("a"),
                  py::arg("b"))
      .def_static("Intersection", &Released<&Processing::Intersect>::Call,
                  "Boolean(a, b, \"intersection\"): a new mesh bounding the solid inside both a and b", py::arg("a"),
                  py::arg("b"))
      .def_static(
          "BooleanMany",
          [](const std::vector<const Trimesh*>& meshes, const std::string& operation) {
            // SharedUse can be neither copied nor moved, so each mark lives on the heap. If a
            // later mesh is None or busy, the throw destroys the vector and clears the marks taken
            // so far. A mesh listed twice is simply counted twice.
            std::vector<std::unique_ptr<ombrix_bindings::SharedUse>> uses;
            for (const Trimesh* mesh : meshes) {
              // None arrives as a null pointer from pybind11's conversion and is refused before
              // any mark is taken for it.
              if (mesh == nullptr) throw std::invalid_argument("BooleanMany takes meshes, not None.");
              uses.push_back(std::make_unique<ombrix_bindings::SharedUse>(*mesh));
            }
            // Declared after uses, so at return the GIL is taken back before the marks are
            // cleared, as the busy table requires.
            const ombrix_bindings::ReleasedCall release;
            return Processing::BooleanMany(meshes, operation);
          },
          "Applies a boolean operation to a list of meshes from the first on: the union or the intersection of "
          "all of them, or the first minus all the others, as a new mesh; the inputs are not changed. Every "
          "input is checked as Boolean checks it before any work, ValueError naming it as \"Mesh i\". Raises "
          "ValueError for an empty list",
          py::arg("meshes"), py::arg("operation"))
      .def_static(
          "SimplifyToFaceCount",
          [](Trimesh& mesh, size_t target_face_count, bool preserve_boundaries,
             const std::map<std::string, double>& attribute_weights) -> std::optional<std::string> {
            // Filled inside the released block. An empty text means the target count was reached.
            std::string reason;
            {
              const ombrix_bindings::ExclusiveUse use(mesh);
              ombrix_bindings::ReleasedCall release;
              reason = Processing::SimplifyToFaceCount(mesh, target_face_count, preserve_boundaries, attribute_weights);
            }
            // An empty reason becomes None in Python; any other text is returned as a str.
            if (reason.empty()) return std::nullopt;
            return reason;
          },
          py::arg("mesh"), py::arg("target_face_count"), py::arg("preserve_boundaries") = false,
          py::arg("attribute_weights") = std::map<std::string, double>{},
          "Simplifies a triangular mesh in place to at most target_face_count faces, collapsing the edge of "
          "lowest quadric error first with the quadrics, target positions and screening of Simplify: no "
          "collapse turns over or flattens a face, pinches the surface into non-manifold edges, doubles a "
          "face or removes the last faces of a connected piece; the quadrics of boundary vertices also "
          "hold the planes standing on their border edges, so that an open sheet keeps its outline. With "
          "preserve_boundaries no edge touching the boundary is collapsed. The result has "
          "target_face_count faces, or one fewer when the last collapse removes two. Returns None when the "
          "count is reached; otherwise the mesh is left at the fewest faces these rules allow and a text "
          "saying why is returned. Attributes follow the collapses: vertex values are interpolated at the "
          "collapse point, corner values move only within their chart (a vertex on a texture seam stays on "
          "it) and faces keep theirs. attribute_weights maps vertex or corner attribute names to weights: "
          "the weighted squared change of their values (bytes in 255ths, int32 labels as changed or not), "
          "times the squared median edge length, is added to the cost of each collapse. Raises ValueError "
          "for an unknown name or a negative or non-finite weight.")
      .def_static("ClampEdgeLengths", &Released<&Processing::ClampEdgeLengths>::Call, py::arg("mesh"),
                  py::arg("min_length"), py::arg("max_length"), py::arg("niters"),
                  "Up to niters rounds of: split every face with an edge longer than max_length into two or four "
                  "(midpoints shared along each edge), then collapse, face by face, the first edge shorter than "
                  "min_length to its midpoint; stops early once every edge length lies in [min_length, max_length]. "
                  "No validity test of the collapses. Raises ValueError for a vertex with a NaN or infinite "
                  "coordinate")
      .def_static("MakeDelaunay", &Released<&Processing::MakeDelaunay>::Call, py::arg("mesh"),
                  "Flips interior edges whose far corner lies inside the circumcircle of the face across, from a "
                  "first-in first-out queue (at most 3 * NumFaces() flips), never creating a duplicate edge; "
                  "positions and counts are unchanged")
      .def_static("RetainLargestComponent", &Released<&Processing::RetainLargestComponent>::Call, py::arg("mesh"),
                  "Deletes every face outside the edge-connected component with the most faces (of equal ones, the "
                  "one holding the lowest face id), and the vertices only they used")
      .def_static("IsotropicRemesh", &Released<&Processing::IsotropicRemesh>::Call, py::arg("mesh"),
                  py::arg("target_edge_length"), py::arg("iterations") = 5, py::arg("preserve_boundaries") = true,
                  py::arg("feature_angle") = py::none(),
                  "Remeshes in place toward edges of target_edge_length and even valence: each of the iterations "
                  "splits edges longer than 4/3 of the target, collapses edges shorter than 4/5 of it where the "
                  "surface stays manifold and no face turns over, flips edges toward valence 6 and toward "
                  "Delaunay, and moves the free "
                  "vertices along the surface toward the centroid of their neighbours, then onto the input surface. "
                  "Boundary vertices (with preserve_boundaries) and non-manifold vertices stay in place. With "
                  "feature_angle, edges whose faces meet at more than that many degrees are creases: they are split "
                  "along themselves and never flipped or collapsed across, a vertex on one crease moves only along "
                  "it, and vertices where creases meet or end stay in place. Raises ValueError for "
                  "a target that is not a positive finite number, negative iterations, an angle outside [0, 180] or "
                  "a NaN or infinite coordinate")
      .def_static(
          "SampleSurface",
          [](const Trimesh& mesh, std::size_t count, std::optional<std::uint64_t> seed) {
            // Points and face ids come back as a two-element tuple; Sample has already cleared its
            // mark and taken the GIL back.
            const Processing::SurfaceSamples samples = Sample(mesh, count, seed, &Processing::SampleSurface);
            return py::make_tuple(samples.points, samples.face_ids);
          },
          py::arg("mesh"), py::arg("count"), py::arg("seed") = py::none(),
          "Exactly count points drawn uniformly by area over the surface: a tuple of the points (count, 3) and "
          "the ids of the faces they lie on (count,) as uint32. The same seed gives the same points on every "
          "machine and for every thread count; seed=None draws a fresh one. Raises ValueError when count > 0 "
          "and no face has a positive area, or a vertex has a NaN or infinite coordinate")
      .def_static(
          "SampleSurfaceEven",
          [](const Trimesh& mesh, std::size_t count, std::optional<std::uint64_t> seed) {
            // Same as SampleSurface, with min_distance as a third element.
            const Processing::SurfaceSamples samples = Sample(mesh, count, seed, &Processing::SampleSurfaceEven);
            return py::make_tuple(samples.points, samples.face_ids, samples.min_distance);
          },
          py::arg("mesh"), py::arg("count"), py::arg("seed") = py::none(),
          "Exactly count points spread evenly over the surface (Poisson-disk, blue noise), by weighted sample "
          "elimination from five times as many uniform samples: a tuple (points (count, 3), face_ids (count,) "
          "as uint32, min_distance), min_distance being the least Euclidean distance between two of the points "
          "(inf for fewer than two). Reproducible for a seed like SampleSurface; same errors");
}

// Distance gets the four measures through Released, which takes a shared mark on each mesh
// argument, and then the nested Tree class.
void RegisterDistance(py::module_& m) {
  // Both mesh arguments are const references, so Released marks each one shared; the same mesh may
  // be passed twice.
  py::class_<Distance>(m, "Distance")
      .def_static("AsymmetricHausdorff", &Released<&Distance::AsymmetricHausdorff>::Call, py::arg("mesh"),
                  py::arg("target_mesh"), py::arg("precision"),
                  "Compute the asymmetric Hausdorff distance between two meshes")
      .def_static("Hausdorff", &Released<&Distance::Hausdorff>::Call, py::arg("mesh1"), py::arg("mesh2"),
                  py::arg("precision"), "Compute the Hausdorff distance between two meshes")
      .def_static("AsymmetricMeanEuclidean", &Released<&Distance::AsymmetricMeanEuclidean>::Call, py::arg("mesh"),
                  py::arg("target_mesh"), py::arg("precision"),
                  "Compute the asymmetric mean Euclidean distance between two meshes")
      .def_static("MeanEuclidean", &Released<&Distance::MeanEuclidean>::Call, py::arg("mesh1"), py::arg("mesh2"),
                  py::arg("precision"), "Compute the mean Euclidean distance between two meshes");

  // The tree copies what it needs, so only its construction holds the mesh.
  py::class_<Distance::Tree>(m.attr("Distance"), "Tree")
      .def(py::init([](const Trimesh& mesh) {
        // Only construction touches the mesh. The Tree methods below take just the GIL release
        // through call_guard and never look at the busy table.
        ombrix_bindings::SharedUse use(mesh);
        ombrix_bindings::ReleasedCall release;
        // The tree is made on the heap while the GIL is released; pybind11 takes ownership of the
        // unique_ptr once the GIL is back.
        return std::make_unique<Distance::Tree>(mesh);
      }))
      .def("Distance", &Distance::Tree::Distance, py::arg("point"),
           "Compute the unsigned Euclidean distance from a point to the nearest point on the mesh")
      .def("ClosestPoint", &Distance::Tree::ClosestPoint, py::arg("point"),
           "Find the closest point on the mesh to a given point")
      // Many points at once: the (N, 3) array is copied in while the interpreter lock is held, the
      // queries run without it (split over `threads` threads), and the results come back as new arrays.
      .def("ClosestPoints", &Distance::Tree::ClosestPoints, py::arg("points"), py::arg("threads") = 0,
           py::call_guard<ombrix_bindings::ReleasedCall>(),
           "For each row of an (N, 3) array of points, the closest point on the mesh: a tuple of the closest "
           "points (N, 3), their distances (N,) and the ids of the faces holding them (N,), the same values as "
           "ClosestPoint and Distance point by point. A row with a NaN or infinite coordinate answers NaN, "
           "with face id 4294967295. threads=0 uses every core; the results do not depend on the thread count. "
           "The tree answers for the mesh as it was when the tree was built: it holds its own copy, so later "
           "edits of the mesh do not reach it (build a new tree after them)")
      .def("Distances", &Distance::Tree::Distances, py::arg("points"), py::arg("threads") = 0,
           py::call_guard<ombrix_bindings::ReleasedCall>(),
           "For each row of an (N, 3) array of points, the unsigned distance to the mesh (N,), the same values "
           "as Distance point by point; NaN for a row with a NaN or infinite coordinate. threads=0 uses every "
           "core")
      .def("SignedDistances", &Distance::Tree::SignedDistances, py::arg("points"), py::arg("threads") = 0,
           py::call_guard<ombrix_bindings::ReleasedCall>(),
           "For each row of an (N, 3) array of points, the distance to the mesh (N,), negative inside: where "
           "the generalised winding number exceeds 1/2; NaN for a row with a NaN or infinite coordinate. "
           "threads=0 uses every core")
      .def("WindingNumbers", &Distance::Tree::WindingNumbers, py::arg("points"), py::arg("threads") = 0,
           py::call_guard<ombrix_bindings::ReleasedCall>(),
           "For each row of an (N, 3) array of points, the generalised winding number of the mesh (N,): 1 "
           "inside and 0 outside a closed outward-oriented mesh, 1/2 on it, in between near holes; far "
           "triangles are summed by a hierarchical approximation accurate to about 1e-4; NaN for a row with a "
           "NaN or infinite coordinate. threads=0 uses every core")
      .def("RayIntersections", &Distance::Tree::RayIntersections, py::arg("origins"), py::arg("directions"),
           py::arg("t_max") = std::numeric_limits<double>::infinity(), py::arg("threads") = 0,
           py::call_guard<ombrix_bindings::ReleasedCall>(),
           "For each row of two (N, 3) arrays, the ray origin + t * direction (t >= 0, in units of the given "
           "direction, which need not be unit length): a tuple of the first hit's t (N,), face id (N,) and "
           "barycentric weights of the face's corners 0, 1, 2 (N, 3); t = inf, face id 0xFFFFFFFF and NaN "
           "weights where nothing is hit with t <= t_max. Watertight: a ray through an edge or vertex shared "
           "by faces of a closed mesh hits exactly one of them where it crosses the surface. Raises ValueError "
           "for a zero-length direction, a NaN or infinite coordinate, or a negative or NaN t_max. threads=0 "
           "uses every core; the results do not depend on the thread count")
      .def("RayIntersectionsAll", &Distance::Tree::RayIntersectionsAll, py::arg("origins"), py::arg("directions"),
           py::arg("t_max") = std::numeric_limits<double>::infinity(), py::arg("threads") = 0,
           py::call_guard<ombrix_bindings::ReleasedCall>(),
           "Every hit of the rays of RayIntersections with 0 <= t <= t_max, as a tuple of equally long arrays "
           "(ray_ids, t, face_ids), sorted by ray, then t, then face id")
      .def("RayHitCounts", &Distance::Tree::RayHitCounts, py::arg("origins"), py::arg("directions"),
           py::arg("t_max") = std::numeric_limits<double>::infinity(), py::arg("threads") = 0,
           py::call_guard<ombrix_bindings::ReleasedCall>(),
           "For each ray of RayIntersections, the number of faces it hits with 0 <= t <= t_max (N,)")
      .def("Contains", &Distance::Tree::Contains, py::arg("points"), py::arg("threads") = 0,
           py::call_guard<ombrix_bindings::ReleasedCall>(),
           "For each row of an (N, 3) array of points, whether it is inside the mesh (N,) of bool: where the "
           "generalised winding number exceeds 1/2, so open and non-manifold meshes get a sensible answer. On a "
           "closed mesh (every edge used as often in each direction) the winding number is counted exactly by "
           "ray crossings. Points on the surface and points with a NaN or infinite coordinate are not inside. "
           "threads=0 uses every core")
      .def(
          "SignedDistanceGrid",
          [](const Distance::Tree& tree, const Vector3d& bounds_min, const Vector3d& bounds_max,
             const std::array<std::int64_t, 3>& shape, int threads) {
            // Filled inside the block, where the GIL is released. A NumPy array may only be
            // created with the GIL held, so the grid is made after the block.
            Eigen::VectorXd values;
            {
              ombrix_bindings::ReleasedCall release;
              values = tree.SignedDistanceGrid(bounds_min, bounds_max, shape, threads);
            }
            // A new array in NumPy's default row-major order, with shape (nx, ny, nz).
            py::array_t<double> grid({shape[0], shape[1], shape[2]});
            // Flat copy: value n lands at [i, j, k] with n = (i * ny + j) * nz + k. With shape (2,
            // 3, 4), n = 23 lands at [1, 2, 3].
            std::copy(values.data(), values.data() + values.size(), grid.mutable_data());
            return grid;
          },
          py::arg("bounds_min"), py::arg("bounds_max"), py::arg("shape"), py::arg("threads") = 0,
          "Signed distances to the mesh (negative inside, as in Contains) at the points of a regular grid, as a "
          "float64 array of the given shape (nx, ny, nz): entry [i, j, k] belongs to the point bounds_min + "
          "(bounds_max - bounds_min) * (i / (nx - 1), j / (ny - 1), k / (nz - 1)), an axis of one point lying "
          "at bounds_min. Raises ValueError for a count below 1, NaN or infinite bounds, or bounds_max below "
          "bounds_min. threads=0 uses every core; the values do not depend on the thread count");
}

}  // namespace

// Module init. The order matters only in that interrupts are installed before any binding can run.
PYBIND11_MODULE(ombrix, m) {
  // Records the main thread's ident, chains the SIGINT handler, sets the library's interrupt hook
  // and registers the Interrupted translator. All of this happens at import, with the GIL held.
  ombrix_bindings::InstallInterrupts();
  RegisterTrimesh(m);
  RegisterIO(m);
  RegisterProcessing(m);
  RegisterDistance(m);
  // Taken from OMBRIX_VERSION, which falls back to "0+unknown" when the build does not define it.
  m.attr("__version__") = OMBRIX_VERSION;
}
