#pragma once
// 3MF packages: the zip container through Python's zipfile (C zlib), the model XML through the
// library (IO::Read3MFModel, IO::Write3MFModel) without the GIL.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "Modules/IO.h"
#include "python/bindings/mesh_guard.h"

namespace ombrix_bindings {

namespace py = pybind11;

inline bool IsThreeMfPath(const std::string& path) {
  std::string extension;
  if (!OB::detail::io::ExtensionOf(path, extension)) return false;
  return extension == "3mf";
}

// Limits against zip bombs: the model part may unpack to at most this many bytes, and at most this
// many times its packed size once it is larger than a few megabytes (XML packs about ten to one).
inline constexpr std::uint64_t kMaxModelBytes = std::uint64_t{4} << 30;
inline constexpr std::uint64_t kMaxPackingRatio = 1000;

inline std::unique_ptr<OB::Trimesh> ReadThreeMfPackage(const std::string& path) {
  const py::module_ zipfile = py::module_::import("zipfile");
  const auto fail = [&path](const std::string& problem) -> void {
    throw std::runtime_error("Invalid 3MF file " + path + ": " + problem);
  };
  py::object archive;
  try {
    archive = zipfile.attr("ZipFile")(path);
  } catch (py::error_already_set& error) {
    if (!error.matches(zipfile.attr("BadZipFile"))) throw;
    fail("it is not a zip package");
  }
  std::string data;
  try {
    const py::list names = archive.attr("namelist")();
    const auto has = [&](const std::string& name) {
      for (const py::handle n : names)
        if (n.cast<std::string>() == name) return true;
      return false;
    };
    // The package's relationships name the model part; 3D/3dmodel.model is where every writer puts it.
    std::string part;
    if (has("_rels/.rels")) {
      const std::string rels = archive.attr("read")("_rels/.rels").cast<py::bytes>().cast<std::string>();
      OB::detail::io::ScanXml(
          rels,
          [&](const OB::detail::io::XmlTag& tag) {
            if (tag.name == "Relationship" && tag.Get("Type").ends_with("/3dmodel") && part.empty()) {
              std::string_view target = tag.Get("Target");
              while (target.starts_with("/")) target.remove_prefix(1);
              part = std::string(target);
            }
          },
          fail);
    }
    if (part.empty() || !has(part)) part = has("3D/3dmodel.model") ? "3D/3dmodel.model" : part;
    if (part.empty() || !has(part)) fail("the package holds no model part (3D/3dmodel.model)");
    const py::object info = archive.attr("getinfo")(part);
    const auto size = info.attr("file_size").cast<std::uint64_t>();
    const auto packed = info.attr("compress_size").cast<std::uint64_t>();
    if (size > kMaxModelBytes ||
        (size > (std::uint64_t{16} << 20) && size / std::max<std::uint64_t>(packed, 1) > kMaxPackingRatio))
      fail("the model part would unpack to " + std::to_string(size) + " bytes from " + std::to_string(packed) +
           " (a zip bomb?)");
    // The sizes in the directory may lie: never read more than they announce.
    const py::object stream = archive.attr("open")(part);
    data = stream.attr("read")(size + 1).cast<py::bytes>().cast<std::string>();
    stream.attr("close")();
    if (data.size() > size) fail("the model part unpacks to more bytes than the package announces");
  } catch (...) {
    archive.attr("close")();
    throw;
  }
  archive.attr("close")();
  ReleasedCall release;
  return std::make_unique<OB::Trimesh>(OB::IO::Read3MFModel(data, path));
}

inline void WriteThreeMfPackage(const OB::Trimesh& mesh, const std::string& path) {
  std::string xml;
  {
    SharedUse use(mesh);
    ReleasedCall release;
    xml = OB::IO::Write3MFModel(mesh);
  }
  static constexpr const char* kContentTypes =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Types "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
      "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"model\" "
      "ContentType=\"application/vnd.ms-package.3dmanufacturing-3dmodel+xml\"/></Types>\n";
  static constexpr const char* kRelationships =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
      "Target=\"/3D/3dmodel.model\" "
      "Id=\"rel0\" Type=\"http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel\"/></Relationships>\n";
  const py::module_ zipfile = py::module_::import("zipfile");
  // Written beside the target and moved over it, so that a failed write leaves no half package.
  const std::string temporary = path + ".partial";
  try {
    // The fastest deflate level: a model part packs about as well, several times sooner.
    const py::object archive = zipfile.attr("ZipFile")(temporary, "w", zipfile.attr("ZIP_DEFLATED"), true, 1);
    archive.attr("writestr")("[Content_Types].xml", kContentTypes);
    archive.attr("writestr")("_rels/.rels", kRelationships);
    archive.attr("writestr")("3D/3dmodel.model", py::bytes(xml));
    archive.attr("close")();
    py::module_::import("os").attr("replace")(temporary, path);
  } catch (py::error_already_set& error) {
    std::remove(temporary.c_str());
    if (error.matches(PyExc_OSError)) throw std::runtime_error("Could not open file for writing: " + path);
    throw;
  }
}

}  // namespace ombrix_bindings
