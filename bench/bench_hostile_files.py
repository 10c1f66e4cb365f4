"""Every reader on hostile files of growing size: the read time must grow like the file.

Files that once made a reader slow down more than linearly, or that stress its worst case, each in
four sizes doubling from one to the next: binary and ASCII STL of all-NaN and of all-equal
coordinates (every corner probes the welding table; NaN never equals itself), one huge polygon that is
not convex (a comb: ear clipping with many reflex corners, bounded work per corner), many small
concave and many crossing polygons (split, or left as fans with a warning), vertices all at one
place, UTF-16 and bare-CR text. Printed per file family: the size, the least CPU time of --repeat
reads, the time per MB and the growth of the time from one size to the next (about 2 when linear).

Usage: .venv/bin/python bench/bench_hostile_files.py [--repeat N] [--scale K] [--only WORD]
"""

import argparse
import math
import os
import struct
import tempfile
import time
import warnings
from pathlib import Path

os.environ.setdefault("OMBRIX_THREADS", "1")

import ombrix  # noqa: E402

NAN = float("nan")


def binary_stl(facets, corner):
    return b"\0" * 80 + struct.pack("<i", facets) + struct.pack("<12fH", 0, 0, 0, *corner * 3, 0) * facets


def ascii_stl(facets, corner):
    text = " ".join("nan" if math.isnan(c) else repr(c) for c in corner)
    facet = "facet normal 0 0 0\n outer loop\n" + ("  vertex %s\n" % text) * 3 + " endloop\nendfacet\n"
    return ("solid hostile\n" + facet * facets + "endsolid hostile\n").encode()


def comb(teeth):
    """A comb outline of 4 * teeth + 4 corners, starting at a corner whose fan folds."""
    points = [(0, 0), (2 * teeth + 1, 0)]
    for t in range(teeth, 0, -1):
        points += [(2 * t + 1, 3), (2 * t, 3), (2 * t, 1), (2 * t - 1, 1)]
    return points + [(1, 3), (0, 3)]


def obj_polygons(polygons):
    """OBJ text of polygons given as lists of 2D points (z = 0), each with its own vertices."""
    out, base = [], 1
    for polygon in polygons:
        out += ["v %r %r 0\n" % p for p in polygon]
        out.append("f " + " ".join(str(base + k) for k in range(len(polygon))) + "\n")
        base += len(polygon)
    return "".join(out).encode()


def off_polygons(polygons):
    points = [p for polygon in polygons for p in polygon]
    out = ["OFF\n%d %d 0\n" % (len(points), len(polygons))] + ["%r %r 0\n" % p for p in points]
    base = 0
    for polygon in polygons:
        out.append("%d %s\n" % (len(polygon), " ".join(str(base + k) for k in range(len(polygon)))))
        base += len(polygon)
    return "".join(out).encode()


def ply_polygons(polygons, binary):
    points = [p for polygon in polygons for p in polygon]
    header = ("ply\nformat %s 1.0\nelement vertex %d\nproperty float x\nproperty float y\nproperty float z\n"
              "element face %d\nproperty list int int vertex_index\nend_header\n"
              % ("binary_little_endian" if binary else "ascii", len(points), len(polygons))).encode()
    faces, base = [], 0
    for polygon in polygons:
        faces.append(list(range(base, base + len(polygon))))
        base += len(polygon)
    if binary:
        body = b"".join(struct.pack("<3f", x, y, 0) for x, y in points)
        body += b"".join(struct.pack("<i%di" % len(f), len(f), *f) for f in faces)
    else:
        body = ("".join("%r %r 0\n" % p for p in points)
                + "".join("%d %s\n" % (len(f), " ".join(map(str, f))) for f in faces)).encode()
    return header + body


def one_place_obj(n):
    return ("v 1.5 -2 3\n" * (4 * n) + "".join("f %d %d %d %d\n" % (4 * k + 1, 4 * k + 2, 4 * k + 3, 4 * k + 4)
                                               for k in range(n))).encode()


# A small concave outline (an arrowhead) and a crossing one (a bow tie), shifted apart.
ARROW = [(0, 0), (4, 2), (0, 4), (1, 2)]
BOWTIE = [(0, 0), (1, 1), (1, 0), (0, 1)]


def shifted(polygon, k):
    return [(x + 5 * (k % 1000), y + 5 * (k // 1000)) for x, y in polygon]


# family -> (extension, size unit of the first step, bytes for n units)
FAMILIES = {
    "STL binary, all NaN": ("stl", 50000, lambda n: binary_stl(n, [NAN] * 3)),
    "STL binary, all equal": ("stl", 50000, lambda n: binary_stl(n, [1.5, -2.0, 3.25])),
    "STL ascii, all NaN": ("stl", 12500, lambda n: ascii_stl(n, [NAN] * 3)),
    "STL ascii, all equal": ("stl", 12500, lambda n: ascii_stl(n, [1.5, -2.0, 3.25])),
    "STL ascii UTF-16, bare CR": ("stl", 6000, lambda n: b"\xff\xfe" + ascii_stl(n, [1.0, 2.0, 3.0]).decode()
                                  .replace("\n", "\r").encode("utf-16-le")),
    "OBJ, one comb polygon": ("obj", 1000, lambda n: obj_polygons([comb(n)])),
    "OBJ, concave polygons": ("obj", 25000, lambda n: obj_polygons([shifted(ARROW, k) for k in range(n)])),
    "OBJ, crossing polygons": ("obj", 25000, lambda n: obj_polygons([shifted(BOWTIE, k) for k in range(n)])),
    "OBJ, quads at one place": ("obj", 25000, one_place_obj),
    "OFF, one comb polygon": ("off", 1000, lambda n: off_polygons([comb(n)])),
    "OFF, concave polygons": ("off", 25000, lambda n: off_polygons([shifted(ARROW, k) for k in range(n)])),
    "PLY ascii, one comb polygon": ("ply", 1000, lambda n: ply_polygons([comb(n)], False)),
    "PLY binary, one comb polygon": ("ply", 1000, lambda n: ply_polygons([comb(n)], True)),
    "PLY binary, crossing polygons": ("ply", 25000,
                                      lambda n: ply_polygons([shifted(BOWTIE, k) for k in range(n)], True)),
}


def least_cpu_time(path, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.process_time()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            ombrix.IO.ReadMeshFile(path)
        best = min(best, time.process_time() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies every size")
    parser.add_argument("--only", default="", help="run the families whose name contains this")
    args = parser.parse_args()
    print("%-32s %9s %9s %9s %7s" % ("file family", "MB", "seconds", "s per MB", "growth"))
    with tempfile.TemporaryDirectory() as folder:
        for name, (extension, first, make) in FAMILIES.items():
            if args.only and args.only.lower() not in name.lower():
                continue
            previous = None
            for step in range(4):
                n = int(first * args.scale) << step
                path = Path(folder) / ("hostile." + extension)
                data = make(n)
                path.write_bytes(data)
                seconds = least_cpu_time(str(path), args.repeat)
                megabytes = len(data) / 1e6
                growth = "" if previous is None else "%.2f" % (seconds / previous)
                print("%-32s %9.2f %9.4f %9.4f %7s" % (name, megabytes, seconds, seconds / megabytes, growth),
                      flush=True)
                previous = max(seconds, 1e-9)


if __name__ == "__main__":
    main()
