#pragma once
// OBJ: v and f lines. The reader keeps the file's vertex list (no welding), splits polygons into
// fans, resolves relative indices and numbers vertices by first use; the writer prints every vertex
// and face.

namespace OB {

inline Trimesh IO::ReadOBJ(const std::string& filepath) {
  using namespace detail::io;
  std::vector<unsigned char> bytes = ReadBinaryFile(filepath);
  NormalizeText(bytes, "OBJ", filepath, true);
  const char* const begin = reinterpret_cast<const char*>(bytes.data());
  const char* const end = begin + bytes.size();
  auto fail = [&](const char* at, const std::string& problem) {
    ThrowMalformed("OBJ", filepath, LineOf(begin, at) + ": " + problem);
  };

  // The keyword of the line at p (a token of one character: 'v', 'f' or another) and where it ends;
  // 0 for any other line.
  auto keyword = [end](const char*& p) {
    while (p != end && IsBlank(*p)) ++p;
    const char* const token = p;
    while (p != end && !IsSpace(*p)) ++p;
    if (p - token == 2 && token[0] == 'v' && (token[1] == 't' || token[1] == 'n')) return token[1] == 't' ? 'T' : 'N';
    return p - token == 1 ? *token : '\0';
  };

  // The text is parsed in pieces that end at line ends, side by side: a first pass counts the vertex
  // lines of each piece, which tells every piece where its vertices go and how many precede each of
  // its faces (relative indices and the range check need that). The vertices are read first, then
  // the faces, so that every polygon is split with all its corners' positions at hand; the faces of
  // each piece are joined in order afterwards. A piece reports its first error (a vertex error waits
  // for the face pass to reach its line); of the pieces, the first one with an error wins, so the
  // message is that of the first error in the file, as a single pass would give it.
  int threads = 1;
  const std::vector<const char*> cuts = TextChunks(begin, end, threads);
  const std::size_t n_chunks = cuts.size() - 1;
  struct Chunk {
    std::size_t first_vertex = 0, face_lines = 0;
    bool attribute_lines = false, colours = false;  // vt or vn lines; colours after a vertex
    std::vector<V> corners;
    std::vector<std::size_t> face_corner_ends;  // kept when the file has attributes
    FanFallbacks fallbacks;
    std::size_t bad_vertex = SIZE_MAX;  // the vertex line that could not be read, counted in the piece
    const char* bad_at = nullptr;
  };
  std::vector<Chunk> chunks(n_chunks);
  detail::ParallelFor(n_chunks, 1, threads, [&](std::size_t c_begin, std::size_t c_end) {
    for (std::size_t c = c_begin; c < c_end; ++c) {
      std::size_t v_lines = 0, f_lines = 0;
      for (const char* p = cuts[c]; p < cuts[c + 1]; p = NextLine(p, cuts[c + 1])) {
        const char* q = p;
        const char key = keyword(q);
        v_lines += key == 'v';
        f_lines += key == 'f';
        chunks[c].attribute_lines = chunks[c].attribute_lines || key == 'T' || key == 'N';
      }
      chunks[c].first_vertex = v_lines;  // a count until the sum below
      chunks[c].face_lines = f_lines;
    }
  });
  std::size_t n_points = 0;
  for (Chunk& chunk : chunks) n_points += std::exchange(chunk.first_vertex, n_points);

  IndexedFaceBuilder builder;
  ReserveLarge(builder.points, n_points);
  builder.points.resize(n_points);  // Eigen leaves the coordinates unset: the pieces write them
  detail::ParallelFor(n_chunks, 1, threads, [&](std::size_t c_begin, std::size_t c_end) {
    for (std::size_t c = c_begin; c < c_end; ++c) {
      Chunk& chunk = chunks[c];
      std::size_t count = chunk.first_vertex;
      for (const char* p = cuts[c]; p < cuts[c + 1]; p = NextLine(p, end)) {
        if (keyword(p) != 'v') continue;
        Vector3d& position = builder.points[count++];
        for (int i = 0; i < 3 && !chunk.bad_at; ++i) {
          while (p != end && IsBlank(*p)) ++p;
          const char* next = (p != end && *p != '\n') ? ParseDouble(p, end, position[i]) : nullptr;
          if (!next) {
            chunk.bad_vertex = count - 1 - chunk.first_vertex;
            chunk.bad_at = p;
          }
          p = next;
        }
        if (!chunk.bad_at && !chunk.colours && p != end) {
          const char* q = p;
          while (q != end && IsBlank(*q)) ++q;
          chunk.colours = q != end && *q != '\n' && *q != '#';
        }
        if (chunk.bad_at) {
          // The read fails at that line; the positions after it only need to be defined meanwhile.
          const std::size_t chunk_end = c + 1 < n_chunks ? chunks[c + 1].first_vertex : n_points;
          for (std::size_t k = count - 1; k < chunk_end; ++k) builder.points[k].setZero();
          break;
        }
        if (p == end) break;
      }
    }
  });
  bool attribute_lines = false, colours = false;
  for (const Chunk& chunk : chunks) {
    attribute_lines = attribute_lines || chunk.attribute_lines;
    colours = colours || chunk.colours;
  }
  const bool attributes = attribute_lines || colours;
  detail::ParallelFor(n_chunks, 1, threads, [&](std::size_t c_begin, std::size_t c_end) {
    for (std::size_t c = c_begin; c < c_end; ++c) {
      Chunk& chunk = chunks[c];
      ReserveLarge(chunk.corners, 3 * chunk.face_lines);
      if (attributes) chunk.face_corner_ends.reserve(chunk.face_lines);
      std::size_t count = chunk.first_vertex;  // vertices read so far
      std::vector<unsigned> polygon;
      PolygonSplitter splitter;
      for (const char* p = cuts[c]; p < cuts[c + 1]; p = NextLine(p, end)) {
        const char key = keyword(p);
        if (key == 'v') {
          if (count++ - chunk.first_vertex == chunk.bad_vertex) fail(chunk.bad_at, "a vertex needs three numbers");
        } else if (key == 'f') {
          polygon.clear();
          for (;;) {
            while (p != end && IsBlank(*p)) ++p;
            if (p == end || *p == '\n') break;
            // Of v/vt/vn only v counts; what follows the number in the token is ignored.
            long long value = 0;
            const char* next = ParseInteger(p, end, value);
            if (!next) fail(p, "a face corner needs a vertex index");
            const auto read = static_cast<long long>(count);
            // Negative indices count back from the last vertex read so far.
            const long long j = value < 0 ? read + value : value - 1;
            if (value == 0 || j < 0 || j >= read)
              fail(p, "face index " + std::to_string(value) + " lies outside the " + std::to_string(read) +
                          " vertices read so far");
            polygon.push_back(static_cast<unsigned>(j));
            p = next;
            while (p != end && !IsSpace(*p)) ++p;
          }
          if (!splitter.Add(chunk.corners, polygon.data(), polygon.size(), builder.points))
            chunk.fallbacks.Note([&] { return LineOf(begin, p); });
          if (attributes) chunk.face_corner_ends.push_back(chunk.corners.size());
        }
        if (p == end) break;
      }
    }
  });
  FanFallbacks fallbacks;
  for (const Chunk& chunk : chunks) fallbacks.Join(chunk.fallbacks);
  fallbacks.Report("OBJ", filepath);
  // The corner ends of every face line, counted over the whole file.
  std::vector<std::size_t> face_corner_ends;
  if (attributes) {
    std::size_t offset = 0;
    for (Chunk& chunk : chunks) {
      for (const std::size_t corner_end : chunk.face_corner_ends) face_corner_ends.push_back(offset + corner_end);
      offset += chunk.corners.size();
      chunk.face_corner_ends = std::vector<std::size_t>();
    }
  } else {
    bytes = std::vector<unsigned char>();  // the file's bytes go before the faces are joined
  }

  if (n_chunks == 1) {
    builder.corners = std::move(chunks[0].corners);
  } else {
    std::vector<std::size_t> offsets(n_chunks + 1, 0);
    for (std::size_t c = 0; c < n_chunks; ++c) offsets[c + 1] = offsets[c] + chunks[c].corners.size();
    ReserveLarge(builder.corners, offsets[n_chunks]);
    builder.corners.resize(offsets[n_chunks]);
    detail::ParallelFor(n_chunks, 1, threads, [&](std::size_t c_begin, std::size_t c_end) {
      for (std::size_t c = c_begin; c < c_end; ++c) {
        std::copy(chunks[c].corners.begin(), chunks[c].corners.end(),
                  builder.corners.begin() + static_cast<std::ptrdiff_t>(offsets[c]));
        chunks[c].corners = std::vector<V>();
      }
    });
  }
  chunks = std::vector<Chunk>();
  if (attributes) {
    ReadObjAttributes(begin, end, builder.points.size(), colours, builder.corners, face_corner_ends, builder.attributes,
                      fail);
    bytes = std::vector<unsigned char>();
  }
  return builder.Build();
}

inline void IO::WriteOBJ(const std::string& filepath, const Trimesh& mesh, const WriteOptions& options) {
  using namespace detail::io;
  OutputFile file(filepath);
  const int precision = options.double_precision ? 17 : kAsciiDigitsPrecision_;
  if (!WriteObjAttributes(file, mesh, precision)) AppendAsciiRows(file, mesh, "v ", 'f', 1, precision);
  file.Close();
}

}  // namespace OB
