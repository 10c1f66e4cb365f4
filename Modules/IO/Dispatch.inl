#pragma once
// The two ways into the formats: the lower-cased extension picks the reader or writer.

#include <cctype>
#include <filesystem>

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
  if (path.find('\0') != std::string::npos)
    throw std::invalid_argument("The file path contains a NUL character");
}

}  // namespace detail::io

inline Trimesh IO::ReadMeshFile(const std::string& filepath) {
  detail::io::RequireNoNul(filepath);
  {
    std::error_code error;
    const std::ifstream probe(filepath);
    // A directory opens as a stream on some systems but holds no bytes to read.
    if (!probe.is_open() || std::filesystem::is_directory(filepath, error))
      throw std::runtime_error("Could not open file for reading: " + filepath);
  }
  std::string extension;
  if (!detail::io::ExtensionOf(filepath, extension)) throw std::runtime_error("No file extension found");
  if (extension == "stl") return ReadSTL(filepath);
  if (extension == "obj") return ReadOBJ(filepath);
  if (extension == "off") return ReadOFF(filepath);
  if (extension == "ply") return ReadPLY(filepath);
  throw std::runtime_error("Unsupported file format: " + extension);
}

inline void IO::WriteMeshFile(const Trimesh& mesh, const std::string& filepath, bool binary_mode) {
  // Every check comes before the file is opened: a refused call leaves the disk untouched.
  detail::io::RequireNoNul(filepath);
  std::string extension;
  if (!detail::io::ExtensionOf(filepath, extension)) throw std::runtime_error("No file extension found");
  if (extension == "stl") return WriteSTL(filepath, mesh, binary_mode);
  if (extension == "obj") return WriteOBJ(filepath, mesh);
  if (extension == "off") return WriteOFF(filepath, mesh);
  if (extension == "ply") return WritePLY(filepath, mesh, binary_mode);
  throw std::runtime_error("Unsupported file format: " + extension);
}

}  // namespace OB
