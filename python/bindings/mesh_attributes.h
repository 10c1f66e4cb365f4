/*
 * Moves per-vertex, per-face and per-corner attributes between a Trimesh and NumPy, and binds the
 * Python methods that do it. KindName and KindOf translate between the Python kind words and
 * MeshComponent; CountOf gives the row count and DtypeOf the dtype of a stored type.
 * AttributeArrayOf copies the mesh's stored bytes into a new array. SetAttributeArrayOf checks
 * dtype, then the mesh guard, then shape and name, before the mesh hands out storage to copy into.
 * AttributeStateOf and RestoreAttributeState pair the two for pickling, and
 * RegisterTrimeshAttributes binds a getter and setter per kind plus listing and removal.
 */
#pragma once
// Per-vertex, per-face and per-corner attributes exchanged with NumPy as (n, k) arrays whose dtype is
// the attribute's value type, one copy each way.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <string>

#include "Core/Trimesh.h"
#include "python/bindings/constructed.h"
#include "python/bindings/mesh_guard.h"

namespace ombrix_bindings {

namespace py = pybind11;
using OB::AttributeType;
using OB::MeshComponent;
using OB::Trimesh;

// The Python word for each attribute kind: corners are the mesh's halfedges.
inline const char* KindName(MeshComponent component) {
  // Each of the three components has a case; the empty string after the switch is reached only for
  // a value outside them.
  switch (component) {
    case MeshComponent::kVertex: return "vertex";
    case MeshComponent::kFace: return "face";
    case MeshComponent::kHalfedge: return "corner";
  }
  return "";
}

// The inverse of KindName, matched exactly and case-sensitively: "Vertex" or "halfedge" raises
// ValueError.
inline MeshComponent KindOf(const std::string& kind) {
  if (kind == "vertex") return MeshComponent::kVertex;
  if (kind == "face") return MeshComponent::kFace;
  if (kind == "corner") return MeshComponent::kHalfedge;
  throw py::value_error("An attribute kind is 'vertex', 'face' or 'corner', not '" + kind + "'.");
}

// The number of rows an attribute of this kind must have; corners count as halfedges, three per
// face, so a mesh with 100 faces needs 300 corner rows.
inline std::size_t CountOf(const Trimesh& mesh, MeshComponent component) {
  switch (component) {
    case MeshComponent::kVertex: return mesh.NumVertices();
    case MeshComponent::kFace: return mesh.NumFaces();
    case MeshComponent::kHalfedge: return mesh.NumHalfedges();
  }
  return 0;
}

// Maps each of the four stored types to its NumPy dtype; float64 after the switch covers only a
// value outside them.
inline py::dtype DtypeOf(AttributeType type) {
  switch (type) {
    case AttributeType::kFloat64: return py::dtype::of<double>();
    case AttributeType::kFloat32: return py::dtype::of<float>();
    case AttributeType::kUInt8: return py::dtype::of<std::uint8_t>();
    case AttributeType::kInt32: return py::dtype::of<std::int32_t>();
  }
  return py::dtype::of<double>();
}

// A copy of the attribute as an (n, k) array; KeyError when the mesh has none of that name and kind.
inline py::array AttributeArrayOf(const Trimesh& mesh, MeshComponent component, const std::string& name) {
  // The guard runs before the layout or bytes are looked up.
  RequireReadable(mesh);
  const auto layout = mesh.AttributeLayoutOf(component, name);
  if (!layout)
    throw py::key_error("The mesh has no " + std::string(KindName(component)) + " attribute '" + name + "'.");
  // Rows come from the current element count and columns from the stored width, so a face
  // attribute of width 3 on a 100-face mesh gives a (100, 3) array of the stored dtype.
  py::array out(DtypeOf(layout->type),
                std::vector<py::ssize_t>{static_cast<py::ssize_t>(CountOf(mesh, component)), layout->width});
  const auto bytes = mesh.AttributeBytes(component, name);
  // The stored bytes are copied as they are, with no per-element conversion; with zero rows the
  // span is empty and no copy is made.
  if (!bytes.empty()) std::memcpy(out.mutable_data(), bytes.data(), bytes.size());
  return out;
}

// Sets (or replaces) the attribute from anything NumPy turns into an (n, k) array of a kept dtype.
inline void SetAttributeArrayOf(Trimesh& mesh, MeshComponent component, const std::string& name,
                                const py::object& values) {
  // c_style gives a contiguous row-major array, making one raw copy possible below; with no
  // forcecast the input dtype is kept, so int64 data stays int64 and is refused rather than
  // narrowed.
  py::array array = py::array::ensure(values, py::array::c_style);
  if (!array) {
    PyErr_Clear();
    throw py::value_error("Attribute values must be convertible to a NumPy array of shape (n, k).");
  }
  AttributeType type;
  const py::dtype dtype = array.dtype();
  // The dtype must match one of the four exactly; float16, int64 and bool raise TypeError before
  // the mesh is touched.
  if (dtype.equal(py::dtype::of<double>()))
    type = AttributeType::kFloat64;
  else if (dtype.equal(py::dtype::of<float>()))
    type = AttributeType::kFloat32;
  else if (dtype.equal(py::dtype::of<std::uint8_t>()))
    type = AttributeType::kUInt8;
  else if (dtype.equal(py::dtype::of<std::int32_t>()))
    type = AttributeType::kInt32;
  else
    throw py::type_error("Attribute values must be float64, float32, uint8 or int32, not " +
                         dtype.attr("name").cast<std::string>() + ".");
  // The mesh is checked only after conversion and the dtype test, and count is read after that
  // check.
  RequireWritable(mesh);
  const std::size_t count = CountOf(mesh, component);
  // Only (count, k) with 1 <= k <= 65536 passes: for 100 faces, (100, 3) is accepted while (100,),
  // (3, 100) and (100, 0) are refused.
  if (array.ndim() != 2 || static_cast<std::size_t>(array.shape(0)) != count || array.shape(1) < 1 ||
      array.shape(1) > 1 << 16) {
    std::string shape = "(";
    for (py::ssize_t d = 0; d < array.ndim(); ++d) shape += (d ? ", " : "") + std::to_string(array.shape(d));
    shape += array.ndim() == 1 ? ",)" : ")";
    throw py::value_error("A " + std::string(KindName(component)) + " attribute needs shape (" + std::to_string(count) +
                          ", k) with k >= 1, not " + shape + ".");
  }
  // Checked after the shape, so a bad shape with an empty name reports the shape.
  if (name.empty()) throw py::value_error("An attribute needs a non-empty name.");
  // The width fits in int because of the 65536 bound; AddAttribute returns the storage to fill,
  // which is empty for zero rows, skipping the copy.
  const auto bytes = mesh.AddAttribute(component, name, type, static_cast<int>(array.shape(1)));
  if (!bytes.empty()) std::memcpy(bytes.data(), array.data(), bytes.size());
}

// Every attribute as (kind, name, array), for pickling.
inline py::list AttributeStateOf(const Trimesh& mesh) {
  // Kinds are visited vertex, face, corner, and every array goes through AttributeArrayOf, so the
  // state holds copies, not views of the mesh.
  py::list state;
  for (const MeshComponent component : {MeshComponent::kVertex, MeshComponent::kFace, MeshComponent::kHalfedge})
    for (const std::string& name : mesh.AttributeNames(component))
      state.append(py::make_tuple(KindName(component), name, AttributeArrayOf(mesh, component, name)));
  return state;
}

// Each triple goes through SetAttributeArrayOf with all its checks; an error on one entry stops
// the loop, leaving earlier entries already set.
inline void RestoreAttributeState(Trimesh& mesh, const py::handle& state) {
  for (const py::handle item : state) {
    const py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
    if (entry.size() != 3) throw py::value_error("A pickled attribute is a (kind, name, array) triple.");
    SetAttributeArrayOf(mesh, KindOf(entry[0].cast<std::string>()), entry[1].cast<std::string>(),
                        py::reinterpret_borrow<py::object>(entry[2]));
  }
}

inline void RegisterTrimeshAttributes(py::class_<Trimesh>& cls) {
  // One row of this table yields one getter and one setter bound on the class.
  struct Kind {
    MeshComponent component;
    const char* getter;
    const char* setter;
    const char* what;
  };
  static constexpr Kind kKinds[] = {
      {MeshComponent::kVertex, "VertexAttribute", "SetVertexAttribute", "vertex (row v for vertex v)"},
      {MeshComponent::kFace, "FaceAttribute", "SetFaceAttribute", "face (row f for face f)"},
      {MeshComponent::kHalfedge, "CornerAttribute", "SetCornerAttribute",
       "corner (row h for the corner of face h // 3 at HStart(h), one per halfedge)"},
  };
  for (const Kind& kind : kKinds) {
    const MeshComponent component = kind.component;
    // component is captured by value, so every bound lambda keeps its own kind after the loop
    // moves on.
    cls.def(
        kind.getter,
        [component](const Trimesh& mesh, const std::string& name) { return AttributeArrayOf(mesh, component, name); },
        py::arg("name"),
        (std::string("A copy of the ") + kind.what +
         " attribute called name as an array of shape (n, k) in the dtype it was stored with\n"
         "(float64, float32, uint8 or int32). Raises KeyError when the mesh has no such attribute.")
            .c_str());
    cls.def(
        kind.setter,
        [component](Trimesh& mesh, const std::string& name, const py::object& values) {
          SetAttributeArrayOf(mesh, component, name, values);
        },
        py::arg("name"), py::arg("values"),
        (std::string("Set or replace the ") + kind.what +
         " attribute called name from an array of shape (n, k), k >= 1,\n"
         "kept in its dtype: float64, float32, uint8 or int32. Edits keep attributes in step: new\n"
         "elements get values interpolated from those they replace (int32 values are labels and are\n"
         "copied from the nearest source, never averaged). Raises ValueError for a wrong shape and\n"
         "TypeError for another dtype, changing nothing.")
            .c_str());
  }
  // Keys come from KindName, so they are the same words KindOf accepts.
  cls.def(
      "AttributeNames",
      [](const Trimesh& mesh) {
        RequireReadable(mesh);
        py::dict names;
        for (const MeshComponent component : {MeshComponent::kVertex, MeshComponent::kFace, MeshComponent::kHalfedge})
          names[KindName(component)] = mesh.AttributeNames(component);
        return names;
      },
      "The names of the mesh's attributes by kind: a dict with the keys 'vertex', 'face' and 'corner',\n"
      "each a sorted list of names.");
  cls.def(
      "RemoveAttribute",
      [](Trimesh& mesh, const std::string& name, const std::string& kind) {
        // The kind is parsed before the guard, so an unknown kind raises ValueError without the
        // mesh being checked; a false return from RemoveAttribute becomes KeyError.
        const MeshComponent component = KindOf(kind);
        RequireWritable(mesh);
        if (!mesh.RemoveAttribute(component, name))
          throw py::key_error("The mesh has no " + kind + " attribute '" + name + "'.");
      },
      py::arg("name"), py::arg("kind"),
      "Remove the attribute called name of the given kind ('vertex', 'face' or 'corner'). Raises\n"
      "KeyError when there is none and ValueError for another kind.");
}

}  // namespace ombrix_bindings
