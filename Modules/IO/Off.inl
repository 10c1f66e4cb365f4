#pragma once
// OFF: counts, then vertices and faces as a stream of numbers. The reader keeps the file's vertex
// list, splits polygons into fans and numbers vertices by first use; the writer prints every vertex
// and face.

namespace OB {

namespace detail::io {

// The numbers left on a line (up to a comment), and whether any was written as a fraction.
struct OffNumbers {
  double values[16];
  int count = 0;
  bool fractional = false;
};
inline OffNumbers ReadOffNumbers(const char*& p, const char* end) {
  OffNumbers numbers;
  while (numbers.count < 16) {
    while (p != end && IsBlank(*p)) ++p;
    if (p == end || *p == '\n' || *p == '#') break;
    const char* next = ParseDouble(p, end, numbers.values[numbers.count]);
    if (!next) break;
    for (const char* c = p; c != next; ++c)
      numbers.fractional = numbers.fractional || *c == '.' || *c == 'e' || *c == 'E';
    p = next;
    ++numbers.count;
  }
  return numbers;
}

// Colours of vertices or faces as the file gives them: integers are bytes (0 to 255), fractions
// numbers (0 to 1); a missing alpha is opaque.
struct OffColours {
  std::vector<double> values;  // four per element
  std::vector<char> given;
  int width = 0;
  bool fractional = false;

  void Resize(std::size_t count) {
    if (values.empty()) {
      values.assign(4 * count, 0.0);
      given.assign(count, 0);
    }
  }
  void Take(std::size_t i, const OffNumbers& numbers, int first, int last) {
    const int n = last - first;
    if (n != 3 && n != 4) return;
    for (int k = 0; k < n; ++k) values[4 * i + static_cast<std::size_t>(k)] = numbers.values[first + k];
    if (n == 3) values[4 * i + 3] = -1;  // opaque, in the units decided at the end
    given[i] = 1;
    width = std::max(width, n);
    fractional = fractional || numbers.fractional;
  }
  void AddTo(FileAttributes& attributes, MeshComponent component) {
    if (width == 0) return;
    AttributeColumn column{"color", component, fractional ? AttributeType::kFloat64 : AttributeType::kUInt8, width, {}};
    column.Resize(given.size());
    for (std::size_t i = 0; i < given.size(); ++i)
      for (int k = 0; k < width && given[i]; ++k) {
        const double value = values[4 * i + static_cast<std::size_t>(k)];
        column.Store(i, k, value == -1 && k == 3 ? (fractional ? 1.0 : 255.0) : value);
      }
    attributes.columns.push_back(std::move(column));
  }
};

// A colour as OFF text: bytes as integers, fractions always with a point so that they read back as such.
inline void AppendOffColour(OutputFile& file, const Trimesh& mesh, MeshComponent component, std::size_t i) {
  const auto layout = mesh.AttributeLayoutOf(component, "color");
  if (!layout || (layout->width != 3 && layout->width != 4)) return;
  VisitAttribute(mesh, component, "color", [&](auto values) {
    for (int k = 0; k < layout->width; ++k) {
      char* out = file.Room(kMaxNumberChars + 4);
      *out++ = ' ';
      const auto value = values[i * static_cast<std::size_t>(layout->width) + static_cast<std::size_t>(k)];
      char* start = out;
      out = PrintExact(out, value);
      if constexpr (std::is_floating_point_v<decltype(value)>) {
        if (std::find_if(start, out, [](char c) { return c == '.' || c == 'e' || c == 'n' || c == 'i'; }) == out) {
          *out++ = '.';
          *out++ = '0';
        }
      }
      file.Advance(out);
    }
  });
}

}  // namespace detail::io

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
  OffColours vertex_colours, face_colours;
  if (colour) vertex_colours.Resize(builder.points.size());
  for (std::size_t v = 0; v < builder.points.size(); ++v) {
    Vector3d& position = builder.points[v];
    for (int i = 0; i < 3; ++i) {
      p = SkipSpaceAndComments(p, end);
      const char* next = ParseDouble(p, end, position[i]);
      if (!next) fail(p, "a vertex needs three numbers");
      p = next;
    }
    if (vertex_extras) {
      // [nx ny nz] [r g b [a]] [s t]: the colour is what the normal and the texture coordinates leave.
      const OffNumbers extras = ReadOffNumbers(p, end);
      const int first = normal ? 3 : 0, last = extras.count - (texture ? 2 : 0);
      if (colour) vertex_colours.Take(v, extras, first, last);
      p = NextLine(p, end);
    }
  }

  // Triangles ("3 a b c" and a line end) take at least eight bytes each.
  ReserveLarge(builder.corners, 3 * static_cast<std::size_t>(std::min<long long>(num_faces, (end - p) / 8)));
  std::vector<unsigned> indices;
  FanFallbacks fallbacks;
  builder.attributes.track_records = true;  // a face colour may come with any face
  for (long long face = 0; face < num_faces; ++face) {
    ReadFaceIndices(read_integer, fail, p, end, num_vertices, false, indices);
    if (!builder.AddPolygon(indices.data(), indices.size(), face)) fallbacks.Note([&] { return LineOf(begin, p); });
    // Whatever follows the indices on their line belongs to the face: three or four numbers are its
    // colour (one alone would name a colour map entry, which is not kept).
    if (p != end && *p != '\n') {
      const OffNumbers extras = ReadOffNumbers(p, end);
      if (extras.count == 3 || extras.count == 4) {
        face_colours.Resize(static_cast<std::size_t>(num_faces));
        face_colours.Take(static_cast<std::size_t>(face), extras, 0, extras.count);
      }
      p = NextLine(p, end);
    }
  }
  fallbacks.Report("OFF", filepath);
  vertex_colours.AddTo(builder.attributes, MeshComponent::kVertex);
  face_colours.AddTo(builder.attributes, MeshComponent::kFace);
  if (!builder.attributes.Has(MeshComponent::kFace)) builder.attributes.triangle_record = {};
  bytes = std::vector<unsigned char>();  // the file's bytes go before the mesh is linked
  return builder.Build();
}

inline void IO::WriteOFF(const std::string& filepath, const Trimesh& mesh, const WriteOptions& options) {
  using namespace detail::io;
  OutputFile file(filepath);
  const auto colours_of = [&mesh](MeshComponent component) {
    const auto layout = mesh.AttributeLayoutOf(component, "color");
    return layout && (layout->width == 3 || layout->width == 4);
  };
  const bool vertex_colours = colours_of(MeshComponent::kVertex), face_colours = colours_of(MeshComponent::kFace);
  file.Append(vertex_colours ? "COFF\n" : "OFF\n");
  char* out = file.Room(64);
  out = PrintUnsigned(out, mesh.NumVertices());
  *out++ = ' ';
  out = PrintUnsigned(out, mesh.NumFaces());
  std::memcpy(out, " 0\n", 3);
  file.Advance(out + 3);
  const int precision = options.double_precision ? 17 : kAsciiDigitsPrecision_;
  if (!vertex_colours && !face_colours) {
    AppendAsciiRows(file, mesh, "", '3', 0, precision);
    file.Close();
    return;
  }
  const auto positions = mesh.Positions();
  for (std::size_t v = 0; v < positions.size(); ++v) {
    out = file.Room(kMaxRowChars);
    file.Advance(PrintRow(out, positions[v], precision));
    AppendOffColour(file, mesh, MeshComponent::kVertex, v);
    file.Append("\n");
  }
  for (F f = 0; f < mesh.NumFaces(); ++f) {
    out = file.Room(40);
    *out++ = '3';
    for (H h = 3 * f; h < 3 * f + 3; ++h) {
      *out++ = ' ';
      out = PrintUnsigned(out, mesh.HStart(h));
    }
    file.Advance(out);
    AppendOffColour(file, mesh, MeshComponent::kFace, f);
    file.Append("\n");
  }
  file.Close();
}

}  // namespace OB
