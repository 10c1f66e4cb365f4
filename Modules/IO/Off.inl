#pragma once
// OFF: counts, then vertices and faces as a stream of numbers. The reader keeps the file's vertex
// list, splits polygons into fans and numbers vertices by first use; the writer prints every vertex
// and face.

namespace OB {

inline Trimesh IO::ReadOFF(const std::string& filepath) {
  using namespace detail::io;
  std::vector<unsigned char> bytes = ReadBinaryFile(filepath);
  NormalizeText(bytes, "OFF", filepath, true);
  const char* const begin = reinterpret_cast<const char*>(bytes.data());
  const char* const end = begin + bytes.size();
  // Every refusal starts with the words of the oldest one and names and quotes the line at fault.
  auto fail = [&](const char* at, const std::string& problem) {
    throw std::runtime_error("Invalid OFF file format: " + filepath + ": " + LineOf(begin, at) + ": " + problem + ": " +
                             QuotedLineOf(begin, end, at));
  };

  // Geomview's header keyword, [ST][C][N][4][n]OFF, after any blank lines and comments, followed on
  // its line by nothing, a comment, or the counts (even glued to it: OFF8 6 12).
  const char* p = SkipSpaceAndComments(begin, end);
  const char* const header = p;
  auto take = [&](std::string_view prefix) {
    if (static_cast<std::size_t>(end - p) < prefix.size() || std::string_view(p, prefix.size()) != prefix) return false;
    p += prefix.size();
    return true;
  };
  const bool texture = take("ST"), colour = take("C"), normal = take("N"), four = take("4"), any_dimension = take("n");
  if (!take("OFF") || (p != end && !IsSpace(*p) && *p != '#' && !(*p >= '0' && *p <= '9')))
    fail(header,
         p == end && header == end ? "the file holds no OFF header" : "the header is not OFF or one of its variants");
  if (four || any_dimension)
    fail(header, std::string(four && any_dimension ? "4nOFF"
                             : four                ? "4OFF"
                                                   : "nOFF") +
                     " headers (vertices of four or more dimensions) are not supported");
  {
    const char* word = p;
    while (word != end && IsBlank(*word)) ++word;
    const char* word_end = word;
    while (word_end != end && !IsSpace(*word_end)) ++word_end;
    if (EqualsNoCase(std::string_view(word, static_cast<std::size_t>(word_end - word)), "binary"))
      fail(word, "binary OFF is not supported");
  }
  // Normals, colours and texture coordinates follow a vertex's x, y and z on its line; colours come as
  // three or four numbers, so the rest of the line is skipped whatever it holds.
  const bool vertex_extras = texture || colour || normal;

  // Each of the three counts and every number after them may be preceded by blanks and comments.
  auto read_integer = [&](const char* what, bool any_size = false) {
    p = SkipSpaceAndComments(p, end);
    long long value = 0;
    const char* next = ParseInteger(p, end, value);
    if (!next || (!any_size && (value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min())))
      fail(p, std::string("expected ") + what);
    p = next;
    return value;
  };
  // A count is read whatever its size, so that the message can name it.
  const long long num_vertices = read_integer("the vertex count", true);
  const long long num_faces = read_integer("the face count", true);
  (void)read_integer("the edge count", true);
  if (num_vertices < 0 || num_faces < 0) {
    if (num_vertices < 0) throw std::length_error("cannot create std::vector larger than max_size()");
    fail(p, "negative face count");
  }
  // A vertex takes at least six bytes ("0 0 0" and a separator), a face two: a count that the rest
  // of the file cannot hold is refused before anything is allocated for it.
  const long long remaining = end - p;
  if (num_vertices > (remaining + 1) / 6)
    fail(p, "vertex count " + std::to_string(num_vertices) + " is larger than the " + std::to_string(remaining) +
                " bytes after the header can hold");
  if (num_faces > (remaining + 1) / 2)
    fail(p, "face count " + std::to_string(num_faces) + " is larger than the " + std::to_string(remaining) +
                " bytes after the header can hold");

  IndexedFaceBuilder builder;
  ReserveLarge(builder.points, static_cast<std::size_t>(num_vertices));
  builder.points.resize(static_cast<std::size_t>(num_vertices));
  for (Vector3d& position : builder.points) {
    for (int i = 0; i < 3; ++i) {
      p = SkipSpaceAndComments(p, end);
      const char* next = ParseDouble(p, end, position[i]);
      if (!next) fail(p, "a vertex needs three numbers");
      p = next;
    }
    if (vertex_extras) p = NextLine(p, end);
  }

  // Triangles ("3 a b c" and a line end) take at least eight bytes each.
  ReserveLarge(builder.corners, 3 * static_cast<std::size_t>(std::min<long long>(num_faces, (end - p) / 8)));
  std::vector<unsigned> indices;
  FanFallbacks fallbacks;
  for (long long face = 0; face < num_faces; ++face) {
    ReadFaceIndices(read_integer, fail, p, end, num_vertices, false, indices);
    if (!builder.AddPolygon(indices.data(), indices.size())) fallbacks.Note([&] { return LineOf(begin, p); });
    // Whatever follows the indices on their line (a colour) belongs to the face.
    if (p != end && *p != '\n') p = NextLine(p, end);
  }
  fallbacks.Report("OFF", filepath);
  bytes = std::vector<unsigned char>();  // the file's bytes go before the mesh is linked
  return builder.Build();
}

inline void IO::WriteOFF(const std::string& filepath, const Trimesh& mesh) {
  using namespace detail::io;
  OutputFile file(filepath);
  file.Append("OFF\n");
  char* out = file.Room(64);
  out = PrintUnsigned(out, mesh.NumVertices());
  *out++ = ' ';
  out = PrintUnsigned(out, mesh.NumFaces());
  std::memcpy(out, " 0\n", 3);
  file.Advance(out + 3);
  AppendAsciiRows(file, mesh, "", '3', 0, kAsciiDigitsPrecision_);
  file.Close();
}

}  // namespace OB
