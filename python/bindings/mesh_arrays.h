#pragma once
// Bulk exchange of vertex and face arrays with NumPy: one copy each way, no per-element Python calls.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "Core/Trimesh.h"
#include "Core/detail/MemoryHints.h"
#include "python/bindings/constructed.h"
#include "python/bindings/mesh_guard.h"

namespace ombrix_bindings {

namespace py = pybind11;
using OB::F;
using OB::Trimesh;
using OB::V;
using OB::Vector3d;

static_assert(sizeof(Vector3d) == 3 * sizeof(double), "positions are copied as packed xyz triples");

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Any object NumPy turns into a float64 array of shape (N, 3); NaN and infinities pass through.
inline DoubleArray PointArray(const py::handle& obj, const char* what) {
  DoubleArray array;
  try {
    array = DoubleArray::ensure(obj);
  } catch (const py::error_already_set&) {
    array = DoubleArray();
  }
  if (!array) {
    PyErr_Clear();
    throw py::value_error(std::string(what) + " must be convertible to a float64 array of shape (N, 3).");
  }
  if (array.ndim() == 1 && array.shape(0) == 0) return DoubleArray(std::vector<py::ssize_t>{0, 3});
  if (array.ndim() != 2 || array.shape(1) != 3) {
    std::string shape = "(";
    for (py::ssize_t d = 0; d < array.ndim(); ++d) shape += (d ? ", " : "") + std::to_string(array.shape(d));
    shape += array.ndim() == 1 ? ",)" : ")";
    throw py::value_error(std::string(what) + " must have shape (N, 3), not " + shape + ".");
  }
  return array;
}

template <class Int>
void TakeCorners(const py::array& faces, std::size_t num_positions, std::vector<V>& corners) {
  const auto typed = py::array_t<Int, py::array::c_style>::ensure(faces);  // no copy when already C order
  if (!typed) throw py::error_already_set();
  const Int* in = typed.data();
  const std::size_t n = static_cast<std::size_t>(typed.size());
  bool bad = false;
  {
    ReleasedCall release;
    OB::detail::ReserveLarge(corners, n);
    // One branch-light pass; the offending triangle is searched only when something is wrong.
    for (std::size_t i = 0; i < n; ++i) {
      const Int x = in[i];
      if constexpr (std::is_signed_v<Int>) bad |= x < 0;
      bad |= static_cast<std::uint64_t>(x) >= num_positions;
      corners.push_back(static_cast<V>(x));
    }
  }
  if (!bad) return;
  // Name the first offending triangle, whatever is wrong with it.
  for (std::size_t f = 0; f < n / 3; ++f) {
    for (std::size_t k = 0; k < 3; ++k) {
      const Int x = in[3 * f + k];
      if constexpr (std::is_signed_v<Int>) {
        if (x < 0)
          throw py::value_error("Triangle " + std::to_string(f) + " has the negative vertex index " +
                                std::to_string(x) + ".");
      }
      if (static_cast<std::uint64_t>(x) >= num_positions)
        throw py::value_error("Triangle " + std::to_string(f) + " names vertex " + std::to_string(x) +
                              ", but there are only " + std::to_string(num_positions) + " vertices.");
    }
    const Int a = in[3 * f], b = in[3 * f + 1], c = in[3 * f + 2];
    if (a == b || b == c || a == c)
      throw py::value_error("Triangle " + std::to_string(f) + " names vertex " +
                            std::to_string(a == b || a == c ? a : b) + " more than once.");
  }
}

// Any integer array of shape (M, 3) (a nested list works too) into flat 32-bit corner ids.
inline std::vector<V> CornerArray(const py::handle& obj, std::size_t num_positions) {
  py::array faces;
  try {
    faces = py::array::ensure(obj);
  } catch (const py::error_already_set&) {}
  if (!faces) {
    PyErr_Clear();
    throw py::value_error("faces must be convertible to an integer array of shape (M, 3).");
  }
  if (faces.ndim() != 2 || faces.shape(1) != 3) {
    // An empty list of faces arrives as shape (0,): that is just "no faces".
    if (!(faces.ndim() == 1 && faces.shape(0) == 0)) {
      std::string shape = "(";
      for (py::ssize_t d = 0; d < faces.ndim(); ++d) shape += (d ? ", " : "") + std::to_string(faces.shape(d));
      shape += faces.ndim() == 1 ? ",)" : ")";
      throw py::value_error("faces must have shape (M, 3), not " + shape + ".");
    }
  }
  std::vector<V> corners;
  const char kind = faces.dtype().kind();
  if (faces.size() == 0) return corners;
  if (kind != 'i' && kind != 'u')
    throw py::value_error("faces must hold integers, not " + std::string(py::str(faces.dtype())) + ".");
  const auto item = faces.itemsize();
  if (kind == 'i') {
    if (item == 1)
      TakeCorners<std::int8_t>(faces, num_positions, corners);
    else if (item == 2)
      TakeCorners<std::int16_t>(faces, num_positions, corners);
    else if (item == 4)
      TakeCorners<std::int32_t>(faces, num_positions, corners);
    else
      TakeCorners<std::int64_t>(faces, num_positions, corners);
  } else {
    if (item == 1)
      TakeCorners<std::uint8_t>(faces, num_positions, corners);
    else if (item == 2)
      TakeCorners<std::uint16_t>(faces, num_positions, corners);
    else if (item == 4)
      TakeCorners<std::uint32_t>(faces, num_positions, corners);
    else
      TakeCorners<std::uint64_t>(faces, num_positions, corners);
  }
  return corners;
}

inline std::unique_ptr<Trimesh> MeshFromArrays(const py::object& vertices, const py::object& faces) {
  const DoubleArray points = PointArray(vertices, "vertices");
  const std::size_t num_positions = static_cast<std::size_t>(points.shape(0));
  std::vector<V> corners = CornerArray(faces, num_positions);
  const double* src = points.data();
  ReleasedCall release;
  std::vector<Vector3d> positions;
  OB::detail::ReserveLarge(positions, num_positions);
  for (std::size_t v = 0; v < num_positions; ++v) positions.emplace_back(src[3 * v], src[3 * v + 1], src[3 * v + 2]);
  return std::make_unique<Trimesh>(std::move(positions), std::move(corners));
}

inline py::array_t<double> VertexArrayOf(const Trimesh& mesh) {
  const auto positions = mesh.Positions();
  py::array_t<double> out({static_cast<py::ssize_t>(positions.size()), py::ssize_t{3}});
  if (!positions.empty()) std::memcpy(out.mutable_data(), positions.data(), positions.size_bytes());
  return out;
}

inline py::array_t<V> FaceArrayOf(const Trimesh& mesh) {
  const auto starts = mesh.HalfedgeStarts();
  py::array_t<V> out({static_cast<py::ssize_t>(mesh.NumFaces()), py::ssize_t{3}});
  if (!starts.empty()) std::memcpy(out.mutable_data(), starts.data(), starts.size_bytes());
  return out;
}

// points comes converted already: converting may run Python code (an __array__ method), during which
// another thread could start a call on the mesh, so the caller checks the mesh only after converting.
inline void SetVertexArrayOf(Trimesh& mesh, const DoubleArray& points) {
  const auto positions = mesh.Positions();
  if (static_cast<std::size_t>(points.shape(0)) != positions.size())
    throw py::value_error("vertices has " + std::to_string(points.shape(0)) + " rows, but the mesh has " +
                          std::to_string(positions.size()) + " vertices.");
  const double* src = points.data();
  for (std::size_t v = 0; v < positions.size(); ++v)
    positions[v] = Vector3d(src[3 * v], src[3 * v + 1], src[3 * v + 2]);
}

// One row per element, filled by fill(out_row_pointer, element) without the GIL.
template <int Columns, class Fill>
py::array_t<double> PerElementArray(std::size_t count, Fill&& fill) {
  py::array_t<double> out = Columns == 1 ? py::array_t<double>(static_cast<py::ssize_t>(count))
                                         : py::array_t<double>({static_cast<py::ssize_t>(count), py::ssize_t{Columns}});
  double* dst = out.mutable_data();
  {
    ReleasedCall release;  // the caller holds the mesh for reading
    for (std::size_t i = 0; i < count; ++i) fill(dst + Columns * i, static_cast<std::uint32_t>(i));
  }
  return out;
}

// FNormal of face f straight from the arrays, with the same operations in the same order (so the
// same bits) but without the checked lookups.
inline Vector3d FaceNormalFast(std::span<const Vector3d> positions, std::span<const V> starts, F f) {
  return OB::detail::TriangleNormal(positions[starts[3 * std::size_t{f}]], positions[starts[3 * std::size_t{f} + 1]],
                                    positions[starts[3 * std::size_t{f} + 2]]);
}

inline py::array_t<double> FaceNormalsOf(const Trimesh& mesh) {
  const auto positions = mesh.Positions();
  const auto starts = mesh.HalfedgeStarts();
  return PerElementArray<3>(mesh.NumFaces(), [&](double* row, F f) {
    const Vector3d n = FaceNormalFast(positions, starts, f);
    row[0] = n.x(), row[1] = n.y(), row[2] = n.z();
  });
}

// FArea of every face, the same way.
inline py::array_t<double> FaceAreasOf(const Trimesh& mesh) {
  const auto positions = mesh.Positions();
  const auto starts = mesh.HalfedgeStarts();
  return PerElementArray<1>(mesh.NumFaces(), [&](double* row, F f) {
    row[0] = OB::detail::TriangleArea(positions[starts[3 * std::size_t{f}]], positions[starts[3 * std::size_t{f} + 1]],
                                      positions[starts[3 * std::size_t{f} + 2]]);
  });
}

// VNormal of every vertex: each face normal is computed once, then summed around each vertex in
// outgoing-list order, as VNormal sums them.
inline py::array_t<double> VertexNormalsOf(const Trimesh& mesh) {
  const auto positions = mesh.Positions();
  const auto starts = mesh.HalfedgeStarts();
  std::vector<Vector3d> face_normals;
  {
    ReleasedCall release;
    OB::detail::ReserveLarge(face_normals, mesh.NumFaces());
    for (F f = 0; f < mesh.NumFaces(); ++f) face_normals.push_back(FaceNormalFast(positions, starts, f));
  }
  return PerElementArray<3>(mesh.NumVertices(), [&](double* row, V v) {
    Vector3d sum = Vector3d::Zero();
    for (const OB::H h : mesh.VStartingsView(v)) sum += face_normals[h / 3];
    const Vector3d n = OB::detail::Normalised(sum);
    row[0] = n.x(), row[1] = n.y(), row[2] = n.z();
  });
}

}  // namespace ombrix_bindings
