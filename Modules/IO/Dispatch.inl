#pragma once
// The two ways into the formats: the lower-cased extension picks the row of the format table.

#include <cctype>
#include <filesystem>
#include <span>

namespace OB {

namespace detail::io {

// The text after the last period of the path, lower-cased; false when the path has no period. The
// period may lie in a directory name, in which case the rest of the path is the extension.
inline bool ExtensionOf(const std::string& path, std::string& extension) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos) return false;
  extension = path.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return true;
}

// The system cuts a path at its first NUL while the extension is taken from its end: such a path
// would open one file and pick the format of another.
inline void RequireNoNul(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw std::invalid_argument("The file path contains a NUL character");
}

}  // namespace detail::io

namespace detail::io {

// glTF keeps normals, colours and one set of texture coordinates, per vertex or per corner.
inline bool GltfHolds(const std::string& name, MeshComponent component, int width) {
  if (component == MeshComponent::kFace) return false;
  return (name == "normal" && width == 3) || (name == "color" && (width == 3 || width == 4)) ||
         (name == "uv" && width == 2);
}

}  // namespace detail::io

inline std::span<const IO::Format> IO::Formats() {
  // Adding a format is one row here and the file with its reader and writer.
  static constexpr Format kFormats[] = {
      {"stl", &IO::ReadSTL, &IO::WriteSTL,
       [](const std::string& name, MeshComponent component, int width) {
         return component == MeshComponent::kFace && name == "color" && (width == 3 || width == 4);
       }},
      {"obj", &IO::ReadOBJ, &IO::WriteOBJ,
       [](const std::string& name, MeshComponent component, int width) {
         if (component == MeshComponent::kFace) return false;
         return (name == "uv" && width == 2) || (name == "normal" && width == 3) ||
                (component == MeshComponent::kVertex && name == "color" && width == 3);
       }},
      {"off", &IO::ReadOFF, &IO::WriteOFF,
       [](const std::string& name, MeshComponent component, int width) {
         return component != MeshComponent::kHalfedge && name == "color" && (width == 3 || width == 4);
       }},
      {"ply", &IO::ReadPLY, &IO::WritePLY, [](const std::string&, MeshComponent, int) { return true; }},
      {"glb", &IO::ReadGLTF, &IO::WriteGLB, &detail::io::GltfHolds},
      {"gltf", &IO::ReadGLTF, &IO::WriteGLTF, &detail::io::GltfHolds},
      // The zip package needs the Python layer: there, ReadMeshFile and WriteMeshFile handle 3MF.
      {"3mf",
       [](const std::string& path) -> Trimesh {
         throw std::runtime_error(
             "3MF packages are read through the Python module (Read3MFModel reads their model "
             "part): " +
             path);
       },
       [](const std::string& path, const Trimesh&, const WriteOptions&) {
         throw std::runtime_error(
             "3MF packages are written through the Python module (Write3MFModel writes their "
             "model part): " +
             path);
       },
       [](const std::string& name, MeshComponent component, int width) {
         return component == MeshComponent::kFace && name == "color" && (width == 3 || width == 4);
       }},
  };
  return kFormats;
}

inline const IO::Format& IO::FormatOf(const std::string& filepath) {
  std::string extension;
  if (!detail::io::ExtensionOf(filepath, extension)) throw std::runtime_error("No file extension found");
  for (const Format& format : Formats())
    if (extension == format.extension) return format;
  throw std::runtime_error("Unsupported file format: " + extension);
}

inline Trimesh IO::ReadMeshFile(const std::string& filepath) {
  detail::io::RequireNoNul(filepath);
  {
    std::error_code error;
    const std::ifstream probe(filepath);
    // A directory opens as a stream on some systems but holds no bytes to read.
    if (!probe.is_open() || std::filesystem::is_directory(filepath, error))
      throw std::runtime_error("Could not open file for reading: " + filepath);
  }
  return FormatOf(filepath).read(filepath);
}

inline Trimesh IO::ReadMeshFile(const std::string& filepath, std::vector<std::string>& warnings) {
  const detail::io::WarningScope scope(warnings);
  return ReadMeshFile(filepath);
}

inline void IO::WriteMeshFile(const Trimesh& mesh, const std::string& filepath, bool binary_mode) {
  // A mesh read from doubles keeps them in binary PLY; every other form writes as it always has.
  std::string extension;
  const bool ply = detail::io::ExtensionOf(filepath, extension) && extension == "ply";
  WriteMeshFile(mesh, filepath, WriteOptions{binary_mode, binary_mode && ply && mesh.ReadAsDoubles()});
}

inline void IO::WriteMeshFile(const Trimesh& mesh, const std::string& filepath, const WriteOptions& options) {
  // Every check comes before the file is opened: a refused call leaves the disk untouched.
  detail::io::RequireNoNul(filepath);
  FormatOf(filepath).write(filepath, mesh, options);
}

inline std::vector<std::string> IO::DroppedAttributes(const Trimesh& mesh, const std::string& filepath) {
  const Format& format = FormatOf(filepath);
  std::vector<std::string> dropped;
  for (const auto& [component, kind] :
       {std::pair{MeshComponent::kVertex, "vertex"}, std::pair{MeshComponent::kFace, "face"},
        std::pair{MeshComponent::kHalfedge, "corner"}})
    for (const std::string& name : mesh.AttributeNames(component))
      if (!format.holds(name, component, mesh.AttributeLayoutOf(component, name)->width))
        dropped.push_back(std::string(kind) + " " + name);
  return dropped;
}

}  // namespace OB
