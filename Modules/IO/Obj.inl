#pragma once
// OBJ: v and f lines. The reader keeps the file's vertex list (no welding), splits polygons into
// fans, resolves relative indices and numbers vertices by first use; the writer prints every vertex
// and face.

namespace OB {

namespace detail::io {

// The keyword of the line at p (a token of one character: 'v', 'f' or another; 'T' for vt and 'N' for
// vn) and where it ends; 0 for any other line.
inline char ObjKeyword(const char*& p, const char* end) {
  while (p != end && IsBlank(*p)) ++p;
  const char* const token = p;
  while (p != end && !IsSpace(*p)) ++p;
  if (p - token == 2 && token[0] == 'v' && (token[1] == 't' || token[1] == 'n')) return token[1] == 't' ? 'T' : 'N';
  return p - token == 1 ? *token : '\0';
}

// The text is parsed in pieces that end at line ends, side by side: a first pass counts the vertex
// lines of each piece, which tells every piece where its vertices go and how many precede each of its
// faces (relative indices and the range check need that). The vertices are read first, then the
// faces, so that every polygon is split with all its corners' positions at hand; the faces of each
// piece are joined in order afterwards. A piece reports its first error (a vertex error waits for the
// face pass to reach its line); of the pieces, the first one with an error wins, so the message is
// that of the first error in the file, as a single pass would give it.
class ObjPieces {
public:
  ObjPieces(const char* begin, const char* end, const std::string& filepath)
      : begin_(begin),
        end_(end),
        filepath_(filepath),
        cuts_(TextChunks(begin, end, threads_)),
        pieces_(cuts_.size() - 1) {}

  [[noreturn]] void Fail(const char* at, const std::string& problem) const {
    ThrowMalformed("OBJ", filepath_, LineOf(begin_, at) + ": " + problem);
  }
  // vt or vn lines, or colours after the coordinates of a vertex (known after ReadVertices).
  bool Attributes() const { return attribute_lines_ || colours_; }
  bool Colours() const { return colours_; }

  // Counts the vertex and face lines of every piece; returns the number of vertices.
  std::size_t CountLines() {
    ForPieces([&](std::size_t c) {
      std::size_t v_lines = 0, f_lines = 0;
      for (const char* p = cuts_[c]; p < cuts_[c + 1]; p = NextLine(p, cuts_[c + 1])) {
        const char* q = p;
        const char key = ObjKeyword(q, end_);
        v_lines += key == 'v';
        f_lines += key == 'f';
        pieces_[c].attribute_lines = pieces_[c].attribute_lines || key == 'T' || key == 'N';
      }
      pieces_[c].first_vertex = v_lines;  // a count until the sum below
      pieces_[c].face_lines = f_lines;
    });
    std::size_t n_points = 0;
    for (Piece& piece : pieces_) {
      n_points += std::exchange(piece.first_vertex, n_points);
      attribute_lines_ = attribute_lines_ || piece.attribute_lines;
    }
    return n_points;
  }

  // Reads every v line into points (sized by CountLines); a line that cannot be read is noted for the
  // face pass to report in order.
  void ReadVertices(std::vector<Vector3d>& points) {
    ForPieces([&](std::size_t c) {
      Piece& piece = pieces_[c];
      std::size_t count = piece.first_vertex;
      for (const char* p = cuts_[c]; p < cuts_[c + 1]; p = NextLine(p, end_)) {
        if (ObjKeyword(p, end_) != 'v') continue;
        Vector3d& position = points[count++];
        for (int i = 0; i < 3 && !piece.bad_at; ++i) {
          while (p != end_ && IsBlank(*p)) ++p;
          const char* next = (p != end_ && *p != '\n') ? ParseDouble(p, end_, position[i]) : nullptr;
          if (!next) {
            piece.bad_vertex = count - 1 - piece.first_vertex;
            piece.bad_at = p;
          }
          p = next;
        }
        if (!piece.bad_at && !piece.colours && p != end_) {
          const char* q = p;
          while (q != end_ && IsBlank(*q)) ++q;
          piece.colours = q != end_ && *q != '\n' && *q != '#';
        }
        if (piece.bad_at) {
          // The read fails at that line; the positions after it only need to be defined meanwhile.
          const std::size_t piece_end = c + 1 < pieces_.size() ? pieces_[c + 1].first_vertex : points.size();
          for (std::size_t k = count - 1; k < piece_end; ++k) points[k].setZero();
          break;
        }
        if (p == end_) break;
      }
    });
    for (const Piece& piece : pieces_) colours_ = colours_ || piece.colours;
  }

  // Reads every f line: indices checked and made absolute, polygons split over points.
  void ReadFaces(const std::vector<Vector3d>& points) {
    const bool attributes = Attributes();
    ForPieces([&](std::size_t c) {
      Piece& piece = pieces_[c];
      ReserveLarge(piece.corners, 3 * piece.face_lines);
      if (attributes) piece.face_corner_ends.reserve(piece.face_lines);
      std::size_t count = piece.first_vertex;  // vertices read so far
      std::vector<unsigned> polygon;
      PolygonSplitter splitter;
      for (const char* p = cuts_[c]; p < cuts_[c + 1]; p = NextLine(p, end_)) {
        const char key = ObjKeyword(p, end_);
        if (key == 'v') {
          if (count++ - piece.first_vertex == piece.bad_vertex) Fail(piece.bad_at, "a vertex needs three numbers");
        } else if (key == 'f') {
          ReadPolygon(p, count, polygon);
          if (!splitter.Add(piece.corners, polygon.data(), polygon.size(), points))
            piece.fallbacks.Note([&] { return LineOf(begin_, p); });
          if (attributes) piece.face_corner_ends.push_back(piece.corners.size());
        }
        if (p == end_) break;
      }
    });
    FanFallbacks fallbacks;
    for (const Piece& piece : pieces_) fallbacks.Join(piece.fallbacks);
    fallbacks.Report("OBJ", filepath_);
  }

  // The corner ends of every face line, counted over the whole file.
  std::vector<std::size_t> FaceCornerEnds() {
    std::vector<std::size_t> ends;
    std::size_t offset = 0;
    for (Piece& piece : pieces_) {
      for (const std::size_t corner_end : piece.face_corner_ends) ends.push_back(offset + corner_end);
      offset += piece.corners.size();
      piece.face_corner_ends = std::vector<std::size_t>();
    }
    return ends;
  }

  // The corners of all pieces in file order; the pieces are emptied.
  std::vector<V> JoinCorners() {
    std::vector<V> corners;
    if (pieces_.size() == 1) {
      corners = std::move(pieces_[0].corners);
    } else {
      std::vector<std::size_t> offsets(pieces_.size() + 1, 0);
      for (std::size_t c = 0; c < pieces_.size(); ++c) offsets[c + 1] = offsets[c] + pieces_[c].corners.size();
      ReserveLarge(corners, offsets.back());
      corners.resize(offsets.back());
      ForPieces([&](std::size_t c) {
        std::copy(pieces_[c].corners.begin(), pieces_[c].corners.end(),
                  corners.begin() + static_cast<std::ptrdiff_t>(offsets[c]));
        pieces_[c].corners = std::vector<V>();
      });
    }
    pieces_ = std::vector<Piece>();
    return corners;
  }

private:
  struct Piece {
    std::size_t first_vertex = 0, face_lines = 0;
    bool attribute_lines = false, colours = false;  // vt or vn lines; colours after a vertex
    std::vector<V> corners;
    std::vector<std::size_t> face_corner_ends;  // kept when the file has attributes
    FanFallbacks fallbacks;
    std::size_t bad_vertex = SIZE_MAX;  // the vertex line that could not be read, counted in the piece
    const char* bad_at = nullptr;
  };

  template <class Body>
  void ForPieces(Body&& body) {
    detail::ParallelFor(pieces_.size(), 1, threads_, [&](std::size_t c_begin, std::size_t c_end) {
      for (std::size_t c = c_begin; c < c_end; ++c) body(c);
    });
  }

  // The vertex indices of the face line at p, after count vertices; of v/vt/vn only v counts, and
  // what follows the number in a token is ignored. Negative indices count back from the last vertex.
  void ReadPolygon(const char*& p, std::size_t count, std::vector<unsigned>& polygon) const {
    polygon.clear();
    for (;;) {
      while (p != end_ && IsBlank(*p)) ++p;
      if (p == end_ || *p == '\n') return;
      long long value = 0;
      const char* next = ParseInteger(p, end_, value);
      if (!next) Fail(p, "a face corner needs a vertex index");
      const auto read = static_cast<long long>(count);
      const long long j = value < 0 ? read + value : value - 1;
      if (value == 0 || j < 0 || j >= read)
        Fail(p, "face index " + std::to_string(value) + " lies outside the " + std::to_string(read) +
                    " vertices read so far");
      polygon.push_back(static_cast<unsigned>(j));
      p = next;
      while (p != end_ && !IsSpace(*p)) ++p;
    }
  }

  const char* begin_;
  const char* end_;
  const std::string& filepath_;
  int threads_ = 1;
  std::vector<const char*> cuts_;
  std::vector<Piece> pieces_;
  bool attribute_lines_ = false, colours_ = false;
};

}  // namespace detail::io

inline Trimesh IO::ReadOBJ(const std::string& filepath) {
  using namespace detail::io;
  std::vector<unsigned char> bytes = ReadBinaryFile(filepath);
  NormalizeText(bytes, "OBJ", filepath, true);
  const char* const begin = reinterpret_cast<const char*>(bytes.data());
  const char* const end = begin + bytes.size();
  ObjPieces pieces(begin, end, filepath);
  IndexedFaceBuilder builder;
  const std::size_t n_points = pieces.CountLines();
  ReserveLarge(builder.points, n_points);
  builder.points.resize(n_points);  // Eigen leaves the coordinates unset: the pieces write them
  pieces.ReadVertices(builder.points);
  pieces.ReadFaces(builder.points);
  const bool attributes = pieces.Attributes();
  const std::vector<std::size_t> face_corner_ends = attributes ? pieces.FaceCornerEnds() : std::vector<std::size_t>();
  if (!attributes) bytes = std::vector<unsigned char>();  // the file's bytes go before the faces are joined
  builder.corners = pieces.JoinCorners();
  if (attributes) {
    ReadObjAttributes(begin, end, builder.points.size(), pieces.Colours(), builder.corners, face_corner_ends,
                      builder.attributes,
                      [&pieces](const char* at, const std::string& problem) { pieces.Fail(at, problem); });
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
