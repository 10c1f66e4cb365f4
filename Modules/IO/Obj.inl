#pragma once
// OBJ: v and f lines. The reader keeps the file's vertex list (no welding), splits polygons into
// fans, resolves relative indices and numbers vertices by first use; the writer prints every vertex
// and face.

namespace OB {

inline Trimesh IO::ReadOBJ(const std::string& filepath) {
  using namespace detail::io;
  std::vector<unsigned char> bytes = ReadBinaryFile(filepath);
  const char* const begin = reinterpret_cast<const char*>(bytes.data());
  const char* const end = begin + bytes.size();
  auto fail = [&](const char* at, const std::string& problem) {
    ThrowMalformed("OBJ", filepath, LineOf(begin, at) + ": " + problem);
  };

  IndexedFaceBuilder builder;
  std::vector<unsigned> polygon;
  {
    // A quick count of the lines that start with "v " or "f " sizes the arrays once.
    std::size_t v_lines = 0, f_lines = 0;
    for (const char* p = begin; p < end; p = NextLine(p, end)) {
      if (end - p < 2 || p[1] != ' ') continue;
      v_lines += *p == 'v';
      f_lines += *p == 'f';
    }
    ReserveLarge(builder.points, v_lines);
    ReserveLarge(builder.corners, 3 * f_lines);
  }
  for (const char* p = begin; p < end; p = NextLine(p, end)) {
    while (p != end && IsBlank(*p)) ++p;
    const char* const token = p;
    while (p != end && !IsSpace(*p)) ++p;
    if (p - token != 1) continue;

    if (*token == 'v') {
      Vector3d position;
      for (int i = 0; i < 3; ++i) {
        while (p != end && IsBlank(*p)) ++p;
        const char* next = (p != end && *p != '\n') ? ParseDouble(p, end, position[i]) : nullptr;
        if (!next) fail(p, "a vertex needs three numbers");
        p = next;
      }
      builder.points.push_back(position);
    } else if (*token == 'f') {
      polygon.clear();
      for (;;) {
        while (p != end && IsBlank(*p)) ++p;
        if (p == end || *p == '\n') break;
        // Of v/vt/vn only v counts; what follows the number in the token is ignored.
        long long value = 0;
        const char* next = ParseInteger(p, end, value);
        if (!next) fail(p, "a face corner needs a vertex index");
        const long long count = static_cast<long long>(builder.points.size());
        // Negative indices count back from the last vertex read so far.
        const long long j = value < 0 ? count + value : value - 1;
        if (value == 0 || j < 0 || j >= count)
          fail(p, "face index " + std::to_string(value) + " lies outside the " + std::to_string(count) +
                      " vertices read so far");
        polygon.push_back(static_cast<unsigned>(j));
        p = next;
        while (p != end && !IsSpace(*p)) ++p;
      }
      builder.AddPolygon(polygon.data(), polygon.size());
    }
    if (p == end) break;
  }
  bytes = std::vector<unsigned char>();  // the file's bytes go before the mesh is linked
  return builder.Build();
}

inline void IO::WriteOBJ(const std::string& filepath, const Trimesh& mesh) {
  using namespace detail::io;
  OutputFile file(filepath);
  AppendAsciiRows(file, mesh, "v ", 'f', 1, kAsciiDigitsPrecision_);
  file.Close();
}

}  // namespace OB
