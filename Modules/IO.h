#pragma once
// Mesh files: OBJ, OFF, PLY (ASCII, binary little- and big-endian) and STL (ASCII and binary), read
// into a Trimesh and written back, the format chosen by the lower-cased file extension.
//
// Readers load the whole file into memory and parse it in place; writers assemble their output in a
// buffer and hand it to the file in large blocks. A reader either returns the complete mesh or throws:
// a malformed file never yields a partial mesh. Every reader hands its arrays to the indexed-triangle
// constructor of Trimesh: no per-corner point list is built.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Core/Execution.h"
#include "Core/Trimesh.h"
#include "Core/detail/HashedKeyTable.h"
#include "Core/detail/Order.h"

namespace OB {

class IO {
public:
  // Reads the mesh stored at filepath, choosing the reader by the extension (stl, obj, off, ply, in
  // any case). Throws std::runtime_error when the file cannot be opened, has no or an unsupported
  // extension, or is malformed (the message names the file and the fault); std::length_error for a
  // negative vertex or corner count.
  static Trimesh ReadMeshFile(const std::string& filepath);
  // The same, appending to warnings what the read noticed but did not refuse the file for: a
  // polygon that is not convex and could not be split in its plane, and was split as a fan from its
  // first corner (one message per file, with the count and the first place).
  static Trimesh ReadMeshFile(const std::string& filepath, std::vector<std::string>& warnings);
  // Writes mesh to filepath in the format of its extension; binary_mode picks binary STL and
  // little-endian PLY over their ASCII forms and changes nothing for OBJ and OFF. Throws
  // std::runtime_error for a missing or unsupported extension (before the file is touched), a file
  // that cannot be opened, or a failed write.
  static void WriteMeshFile(const Trimesh& mesh, const std::string& filepath, bool binary_mode);

  // How a file is written beyond its format.
  struct WriteOptions {
    // Binary STL and little-endian PLY over their ASCII forms (OBJ and OFF are text only).
    bool binary_mode = true;
    // Positions as float64 in binary PLY, and in the text forms with the digits that read back to the
    // same double (17 significant digits instead of 10). Binary STL stores float32 by definition.
    bool double_precision = false;
  };
  // The same with every option. Attributes go wherever the format holds them: PLY keeps every vertex,
  // face and corner attribute; OBJ the vertex colours and the "uv" and "normal" attributes; OFF the
  // vertex and face colours; binary STL the face colours. DroppedAttributes names what a format cannot hold.
  static void WriteMeshFile(const Trimesh& mesh, const std::string& filepath, const WriteOptions& options);
  // The attributes of mesh (as "vertex color", "corner uv", ...) that a file with the extension of
  // filepath cannot hold. Throws std::runtime_error for a missing or unsupported extension.
  static std::vector<std::string> DroppedAttributes(const Trimesh& mesh, const std::string& filepath);

  // The model part of a 3MF package (the XML of 3D/3dmodel.model; the zip package around it is the
  // caller's): every build item in one mesh, transforms applied, coordinates in the model's unit,
  // triangle materials and colours as the face attribute "color" (uchar RGBA). what names the file in
  // messages. Throws std::runtime_error for malformed XML, a triangle naming a missing vertex, an item
  // naming a missing object or a material entry the model does not define. (IO/ThreeMF.inl)
  static Trimesh Read3MFModel(std::string_view xml, const std::string& what);
  // The model part for mesh: one object, one build item, unit millimetre, face colours as base materials.
  static std::string Write3MFModel(const Trimesh& mesh);

private:
  // ---- Format table (IO/Dispatch.inl) -------------------------------------------------------------

  // One row per format: the lower-case extension, its reader (which tells ASCII from binary itself
  // where a format has both) and its writer (binary_mode picks the form where there are two).
  struct Format {
    const char* extension;
    Trimesh (*read)(const std::string& filepath);
    void (*write)(const std::string& filepath, const Trimesh& mesh, const WriteOptions& options);
    // Whether a file of the format holds the attribute (name, kind, width).
    bool (*holds)(const std::string& name, MeshComponent component, int width);
  };
  static std::span<const Format> Formats();
  // The row of the path's lower-cased extension; throws std::runtime_error "No file extension
  // found" or "Unsupported file format: " + extension.
  static const Format& FormatOf(const std::string& filepath);

  // ---- Welding and file helpers (IO/Weld.inl, IO/Files.inl) ----------------------------------------

  // Significant digits of every number an ASCII writer prints (%.10g).
  static constexpr int kAsciiDigitsPrecision_ = 10;

  // Hash of a position for welding; +0.0 and -0.0 hash alike, as they compare equal.
  struct Vector3Hash {
    std::size_t operator()(const Vector3d& key) const;
  };
  // Hash of a float triple as written to binary STL.
  struct Float3Hash {
    std::size_t operator()(const std::array<float, 3>& key) const;
  };

  // Turns a triangle soup (three positions per triangle) into a Trimesh point list, merging exactly
  // equal positions into one vertex; ids follow the first appearance of each position. A corner that
  // repeats an earlier corner of its own triangle becomes a vertex of its own. Expected O(corners).
  static std::vector<std::variant<V, Vector3d>> ConvertedToTrimeshPoints(const std::vector<Vector3d>& points);
  // The same for float corners as binary STL stores them: the same ids, half the memory.
  static std::vector<std::variant<V, Vector3d>> ConvertedToTrimeshPoints(
      const std::vector<std::array<float, 3>>& points);
  // The mesh of a triangle soup welded as ConvertedToTrimeshPoints does, built from arrays without
  // the point list in between: the same vertices, ids and faces. The soup is released on the way.
  static Trimesh WeldedMesh(std::vector<Vector3d>&& corners);
  static Trimesh WeldedMesh(std::vector<std::array<float, 3>>&& corners);
  // The whole content of a file. Throws std::runtime_error when it cannot be read completely.
  static std::vector<unsigned char> ReadBinaryFile(const std::string& filepath);

  // ---- OBJ and OFF (IO/Obj.inl, IO/Off.inl) --------------------------------------------------------

  static Trimesh ReadOBJ(const std::string& filepath);
  static Trimesh ReadOFF(const std::string& filepath);
  static void WriteOBJ(const std::string& filepath, const Trimesh& mesh, const WriteOptions& options);
  static void WriteOFF(const std::string& filepath, const Trimesh& mesh, const WriteOptions& options);

  // ---- PLY (IO/Ply.inl) ---------------------------------------------------------------------------

  // Chooses the ASCII or the binary reader from the header's format line.
  static Trimesh ReadPLY(const std::string& filepath);
  static Trimesh ReadAsciiPLY(const std::string& filepath);
  static Trimesh ReadBinaryPLY(const std::string& filepath);
  static void WritePLY(const std::string& filepath, const Trimesh& mesh, const WriteOptions& options);

  // ---- glTF 2.0 (IO/Gltf.inl) ----------------------------------------------------------------------

  // Reads .glb and .gltf alike (the first bytes tell them apart): the default scene flattened into one
  // mesh with its nodes' transforms applied, bit-identical positions welded.
  static Trimesh ReadGLTF(const std::string& filepath);
  static void WriteGLB(const std::string& filepath, const Trimesh& mesh, const WriteOptions& options);
  // The same document with its buffer embedded as base64.
  static void WriteGLTF(const std::string& filepath, const Trimesh& mesh, const WriteOptions& options);

  // ---- STL (IO/Stl.inl) ---------------------------------------------------------------------------

  // Binary unless the file starts with "solid" and its size does not fit its triangle count.
  static Trimesh ReadSTL(const std::string& filepath);
  static Trimesh ReadAsciiSTL(const std::string& filepath);
  static Trimesh ReadBinarySTL(const std::string& filepath);
  // Nudges written positions so that no two vertices share one: reading the file back rebuilds the
  // same vertices and faces.
  static void WriteSTL(const std::string& filepath, const Trimesh& mesh, const WriteOptions& options);
};

}  // namespace OB

#include "Modules/IO/Parse.inl"
#include "Modules/IO/Print.inl"
#include "Modules/IO/Files.inl"
#include "Modules/IO/Text.inl"
#include "Modules/IO/Warnings.inl"
#include "Modules/IO/Polygon.inl"
#include "Modules/IO/Attributes.inl"
#include "Modules/IO/Indexed.inl"
#include "Modules/IO/Weld.inl"
#include "Modules/IO/ObjAttributes.inl"
#include "Modules/IO/Obj.inl"
#include "Modules/IO/Off.inl"
#include "Modules/IO/PlyHeader.inl"
#include "Modules/IO/PlyAttributes.inl"
#include "Modules/IO/PlyAscii.inl"
#include "Modules/IO/PlyBinary.inl"
#include "Modules/IO/Ply.inl"
#include "Modules/IO/Stl.inl"
#include "Modules/IO/StlWrite.inl"
#include "Modules/IO/Json.inl"
#include "Modules/IO/Gltf.inl"
#include "Modules/IO/ThreeMF.inl"
#include "Modules/IO/Dispatch.inl"
