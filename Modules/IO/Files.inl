#pragma once
// Bytes in and out: the whole-file load of the readers, the buffered file of the writers (which
// replaces its target only once everything is written).

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Core/detail/MemoryHints.h"

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#endif

namespace OB {

namespace detail::io {

// Output file with a large buffer of its own, so that writers append small pieces cheaply and the
// file receives few big writes. A regular file (or a path that does not exist yet) is replaced as a
// whole: the bytes go to a temporary file beside the target, which is renamed over it only after a
// successful close, so a failed write leaves the old file as it was and no half-written file behind.
// A symbolic link is followed and the file it names is replaced; the old file's permission bits are
// kept. Other targets (devices, pipes) are written in place. Close() reports a failed write; the
// destructor only releases, removing the temporary file of a write that did not complete.
class OutputFile {
public:
  explicit OutputFile(const std::string& path) : path_(path), buffer_(new char[kCapacity]) {
#if defined(__unix__) || defined(__APPLE__)
    std::error_code error;
    // The file a link names is the one to replace; the link itself stays.
    std::filesystem::path target = std::filesystem::path(path);
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(target, error))) {
      const std::filesystem::path resolved = std::filesystem::weakly_canonical(target, error);
      if (!error) target = resolved;
    }
    struct stat info;
    const bool exists = ::stat(target.c_str(), &info) == 0;
    if (!exists || S_ISREG(info.st_mode)) {
      // An existing file that may not be written is not silently replaced.
      if (exists && ::access(target.c_str(), W_OK) != 0) ThrowOpenError();
      OpenTemporaryBeside(target, exists ? static_cast<int>(info.st_mode & 07777) : -1);
      target_ = target.string();
      return;
    }
#endif
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) ThrowOpenError();
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() {
    if (file_) std::fclose(file_);
    if (!temporary_.empty()) std::remove(temporary_.c_str());
  }

  // Room for n more bytes (n at most kCapacity) at the returned pointer; Advance() commits them.
  char* Room(std::size_t n) {
    if (used_ + n > kCapacity) Flush();
    return buffer_.get() + used_;
  }
  void Advance(char* new_end) { used_ = static_cast<std::size_t>(new_end - buffer_.get()); }
  void Append(std::string_view text) {
    for (std::size_t done = 0; done < text.size();) {
      const std::size_t n = std::min(text.size() - done, kCapacity);
      char* out = Room(n);
      std::memcpy(out, text.data() + done, n);
      Advance(out + n);
      done += n;
    }
  }

  void Close() {
    Flush();
    std::FILE* file = file_;
    file_ = nullptr;
    if (std::fclose(file) != 0) ThrowWriteError();
    if (!temporary_.empty()) {
      if (std::rename(temporary_.c_str(), target_.c_str()) != 0) ThrowWriteError();
      temporary_.clear();
    }
  }

  static constexpr std::size_t kCapacity = std::size_t{1} << 20;

private:
#if defined(__unix__) || defined(__APPLE__)
  // Creates a fresh file next to target. The mode 0666 lets the umask decide the permissions of a
  // new file, as a plain fopen would; a replaced file passes its own bits on (mode >= 0).
  void OpenTemporaryBeside(const std::filesystem::path& target, int mode) {
    static std::atomic<unsigned> counter{0};
    const std::string stem = (target.parent_path() / ("." + target.filename().string() + ".tmp")).string();
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string name = stem + std::to_string(::getpid()) + "_" + std::to_string(counter++);
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        ThrowOpenError();
      }
      temporary_ = name;
      if (mode >= 0) (void)::fchmod(fd, static_cast<mode_t>(mode));
      file_ = ::fdopen(fd, "wb");
      if (!file_) {
        ::close(fd);
        ThrowOpenError();
      }
      return;
    }
    ThrowOpenError();
  }
#endif
  void Flush() {
    if (used_ != 0 && std::fwrite(buffer_.get(), 1, used_, file_) != used_) ThrowWriteError();
    used_ = 0;
  }
  [[noreturn]] void ThrowOpenError() const { throw std::runtime_error("Could not open file for writing: " + path_); }
  [[noreturn]] void ThrowWriteError() const { throw std::runtime_error("Could not write file: " + path_); }

  std::string path_;
  std::string target_;     // the file the temporary replaces
  std::string temporary_;  // non-empty while a temporary file exists
  std::FILE* file_ = nullptr;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
};

// A reader fills hundreds of megabytes once; huge pages save faulting them in 4 KiB at a time.
using OB::detail::ReserveLarge;

// The rows of the text formats: one row a vertex (its prefix, then the three coordinates as PrintRow
// lays them out), then one row a triangle (its prefix, then the corners' vertex ids counted from
// index_base). OBJ writes "v " and "f" counting from 1; OFF and PLY write no prefix and "3" from 0.
inline void AppendAsciiRows(OutputFile& file, const Trimesh& mesh, std::string_view vertex_prefix, char face_prefix,
                            std::uint64_t index_base, int precision) {
  for (const Vector3d& position : mesh.Positions()) {
    char* out = file.Room(vertex_prefix.size() + kMaxRowChars + 1);
    out = std::copy(vertex_prefix.begin(), vertex_prefix.end(), out);
    out = PrintRow(out, position, precision);
    *out++ = '\n';
    file.Advance(out);
  }
  for (F f = 0; f < mesh.NumFaces(); ++f) {
    char* out = file.Room(40);
    *out++ = face_prefix;
    for (H h = 3 * f; h < 3 * f + 3; ++h) {
      *out++ = ' ';
      out = PrintUnsigned(out, std::uint64_t{mesh.HStart(h)} + index_base);
    }
    *out++ = '\n';
    file.Advance(out);
  }
}

}  // namespace detail::io

inline std::vector<unsigned char> IO::ReadBinaryFile(const std::string& filepath) {
  std::ifstream file(filepath, std::ios::binary | std::ios::ate);
  const std::streamoff size = file.tellg();
  // A size that cannot be determined (-1) fails as an allocation of that size would.
  if (size < 0) throw std::length_error("cannot create std::vector larger than max_size()");
  std::vector<unsigned char> buffer;
  detail::io::ReserveLarge(buffer, static_cast<std::size_t>(size));
  buffer.resize(static_cast<std::size_t>(size));
  file.seekg(0);
  if (!buffer.empty() &&
      !file.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size())))
    throw std::runtime_error("Could not read file: " + filepath);
  return buffer;
}

}  // namespace OB
