"""A short tour of ombrix: build a small mesh, ask it questions, print the answers."""

import numpy as np

import ombrix


def main():
    # A square made of two triangles, plus a third triangle hanging off one edge.
    mesh = ombrix.Trimesh([[0, 0, 0], [1, 0, 0], [1, 1, 0], 0, 2, [0, 1, 0]])
    mesh.AddFace([1, 0, [0.5, -1, 0]])
    print(f"faces {mesh.NumFaces()}, vertices {mesh.NumVertices()}, halfedges {mesh.NumHalfedges()}")
    for f in mesh.Faces():
        print(f"  face {f}: corners {mesh.FVertices(f)}, area {mesh.FArea(f):.3f}, "
              f"normal {np.round(mesh.FNormal(f), 3).tolist()}, neighbours {mesh.FNeighbors(f)}")
    print(f"boundary halfedges {mesh.BoundaryHalfedges()}")
    print(f"the hole's loop {mesh.HHalfedgesAroundHole(mesh.BoundaryHalfedges()[0])}")
    for v in mesh.Vertices():
        print(f"  vertex {v}: valence {mesh.VValence(v)}, boundary {mesh.VIsBoundary(v)}, "
              f"manifold {mesh.VIsManifold(v)}, faces {mesh.VFaces(v)}")
    lo, hi = mesh.BoundingBox()
    print(f"box {lo.tolist()} .. {hi.tolist()}, centroid {np.round(mesh.Centroid(), 3).tolist()}, "
          f"median edge length {mesh.MedianEdgeLength():.3f}")


if __name__ == "__main__":
    main()
