#pragma once
// 3MF packages: the zip directory through Python's zipfile, the model part inflated and deflated by
// python-isal when it is installed (else by the standard library's zlib), the model XML through the
// library (IO::Read3MFModel, IO::Write3MFModel) without the GIL.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The deflate codec: python-isal's zlib work-alike inflates twice and deflates three times as fast as
// zlib, and checksums six times as fast; zlib from the standard library when it is not installed.
inline py::module_ DeflateCodec() {
  try {
    return py::module_::import("isal.isal_zlib");
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ImportError)) throw;
    return py::module_::import("zlib");
  }
}

// Zip records store their fields little-endian.
inline std::uint32_t ZipField(const char* at, int bytes) {
  std::uint32_t value = 0;
  for (int k = bytes - 1; k >= 0; --k) value = value << 8 | static_cast<unsigned char>(at[k]);
  return value;
}
inline void PutZipField(std::string& out, std::uint64_t value, int bytes) {
  for (int k = 0; k < bytes; ++k) out.push_back(static_cast<char>(value >> (8 * k) & 0xFF));
}

// The packed bytes of an entry, read straight from the file where its local header says they start.
template <class Fail>
std::string ReadPackedEntry(const std::string& path, std::uint64_t header_offset, std::uint64_t packed_size,
                            const Fail& fail) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  const auto file_size = static_cast<std::uint64_t>(std::max<std::streamoff>(file.tellg(), 0));
  char header[30];
  if (!file.seekg(static_cast<std::streamoff>(header_offset)) || !file.read(header, sizeof header) ||
      ZipField(header, 4) != 0x04034b50)
    fail("the model part's local header is missing");
  const std::uint64_t start = header_offset + sizeof header + ZipField(header + 26, 2) + ZipField(header + 28, 2);
  // A directory that announces more packed bytes than the file holds is not believed.
  if (start > file_size || packed_size > file_size - start) fail("the model part is cut short");
  std::string packed(packed_size, '\0');
  if (!file.seekg(static_cast<std::streamoff>(start)) ||
      !file.read(packed.data(), static_cast<std::streamsize>(packed.size())))
    fail("the model part is cut short");
  return packed;
}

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
  py::bytes data;  // the model XML, read below without the GIL (bytes never change)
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
    // The sizes in the directory may lie: never unpack more than they announce.
    constexpr int kDeflated = 8;
    if (info.attr("compress_type").cast<int>() == kDeflated && !(info.attr("flag_bits").cast<int>() & 1)) {
      const std::string packed_bytes =
          ReadPackedEntry(path, info.attr("header_offset").cast<std::uint64_t>(), packed, fail);
      const py::module_ codec = DeflateCodec();
      const py::object inflater = codec.attr("decompressobj")(-15);
      try {
        data = inflater.attr("decompress")(
            py::memoryview::from_memory(packed_bytes.data(), static_cast<py::ssize_t>(packed_bytes.size())), size + 1);
      } catch (py::error_already_set& error) {
        if (!error.matches(codec.attr("error"))) throw;
        fail("the model part is damaged (" + py::str(error.value()).cast<std::string>() + ")");
      }
      if (py::len(data) > size) fail("the model part unpacks to more bytes than the package announces");
      if (py::len(data) < size || !inflater.attr("eof").cast<bool>()) fail("the model part is cut short");
      if (codec.attr("crc32")(data).cast<std::uint32_t>() != info.attr("CRC").cast<std::uint32_t>())
        fail("the model part is damaged (its checksum does not match)");
    } else {
      const py::object stream = archive.attr("open")(part);
      data = stream.attr("read")(size + 1);
      stream.attr("close")();
      if (py::len(data) > size) fail("the model part unpacks to more bytes than the package announces");
    }
  } catch (...) {
    archive.attr("close")();
    throw;
  }
  archive.attr("close")();
  const std::string_view xml(PyBytes_AS_STRING(data.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())));
  ReleasedCall release;
  return std::make_unique<OB::Trimesh>(OB::IO::Read3MFModel(xml, path));
}

// A zip package of deflated parts. Every field is fixed by the parts alone (a zero timestamp, 1980-01-01), so
// one mesh always gives the same bytes. Parts must stay below 4 GiB: larger ones need zip64 records.
inline std::string ZipPackage(const std::vector<std::pair<std::string_view, std::string_view>>& parts) {
  const py::module_ codec = DeflateCodec();
  std::string package, directory;
  for (const auto& [name, content] : parts) {
    const auto view = py::memoryview::from_memory(content.data(), static_cast<py::ssize_t>(content.size()));
    const py::bytes packed = codec.attr("compress")(view, 1, -15);  // the fastest level packs XML about as well
    const auto crc = codec.attr("crc32")(view).cast<std::uint32_t>();
    const std::string_view packed_view(PyBytes_AS_STRING(packed.ptr()),
                                       static_cast<std::size_t>(PyBytes_GET_SIZE(packed.ptr())));
    // From "version needed" to "extra length": the same in the local header and the directory entry.
    const auto common = [&, &name = name, &content = content](std::string& record) {
      PutZipField(record, 20, 2);          // version needed: 2.0
      PutZipField(record, 0, 2);           // flags
      PutZipField(record, 8, 2);           // deflated
      PutZipField(record, 0, 2);           // time 00:00
      PutZipField(record, 1 << 5 | 1, 2);  // date 1980-01-01
      PutZipField(record, crc, 4);
      PutZipField(record, packed_view.size(), 4);
      PutZipField(record, content.size(), 4);
      PutZipField(record, name.size(), 2);
      PutZipField(record, 0, 2);  // extra field length
    };
    const std::uint64_t offset = package.size();
    PutZipField(package, 0x04034b50, 4);
    common(package);
    package.append(name).append(packed_view);
    PutZipField(directory, 0x02014b50, 4);
    PutZipField(directory, 0x0314, 2);  // made on Unix, by zip 2.0
    common(directory);
    PutZipField(directory, 0, 2 + 2 + 2);                  // comment length, first disk, internal attributes
    PutZipField(directory, std::uint64_t{0644} << 16, 4);  // external attributes: rw-r--r--
    PutZipField(directory, offset, 4);
    directory.append(name);
  }
  const std::uint64_t directory_offset = package.size();
  package += directory;
  PutZipField(package, 0x06054b50, 4);
  PutZipField(package, 0, 2 + 2);  // this disk, the directory's disk
  PutZipField(package, parts.size(), 2);
  PutZipField(package, parts.size(), 2);
  PutZipField(package, directory.size(), 4);
  PutZipField(package, directory_offset, 4);
  PutZipField(package, 0, 2);  // comment length
  return package;
}

inline void WriteThreeMfPackage(const OB::Trimesh& mesh, const std::string& path) {
  std::string xml;
  {
    SharedUse use(mesh);
    ReleasedCall release;
    xml = OB::IO::Write3MFModel(mesh);
  }
  static constexpr std::string_view kContentTypes =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Types "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
      "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"model\" "
      "ContentType=\"application/vnd.ms-package.3dmanufacturing-3dmodel+xml\"/></Types>\n";
  static constexpr std::string_view kRelationships =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
      "Target=\"/3D/3dmodel.model\" "
      "Id=\"rel0\" Type=\"http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel\"/></Relationships>\n";
  // Written beside the target and moved over it, so that a failed write leaves no half package.
  const std::string temporary = path + ".partial";
  const auto fail = [&]() {
    std::remove(temporary.c_str());
    throw std::runtime_error("Could not open file for writing: " + path);
  };
  try {
    // A model part past 3.75 GiB (about 25 million triangles) needs zip64 records: zipfile writes those.
    constexpr std::size_t kLargestPlainPart = std::size_t{15} << 28;
    if (xml.size() < kLargestPlainPart) {
      const std::string package = ZipPackage(
          {{"[Content_Types].xml", kContentTypes}, {"_rels/.rels", kRelationships}, {"3D/3dmodel.model", xml}});
      std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
      if (!file || !file.write(package.data(), static_cast<std::streamsize>(package.size())) || (file.close(), !file))
        fail();
    } else {
      const py::module_ zipfile = py::module_::import("zipfile");
      const py::object archive = zipfile.attr("ZipFile")(temporary, "w", zipfile.attr("ZIP_DEFLATED"), true, 1);
      archive.attr("writestr")("[Content_Types].xml", py::bytes(kContentTypes.data(), kContentTypes.size()));
      archive.attr("writestr")("_rels/.rels", py::bytes(kRelationships.data(), kRelationships.size()));
      archive.attr("writestr")("3D/3dmodel.model", py::bytes(xml));
      archive.attr("close")();
    }
    py::module_::import("os").attr("replace")(temporary, path);
  } catch (py::error_already_set& error) {
    if (error.matches(PyExc_OSError)) fail();
    std::remove(temporary.c_str());
    throw;
  }
}

}  // namespace ombrix_bindings
