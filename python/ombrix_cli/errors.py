"""The failures the command line reports as one line to the user, shared by every module of the package."""

from __future__ import annotations


class MeshError(Exception):
    """A failure that has a one-line explanation for the user (bad file, impossible request)."""


class NotRepaired(MeshError):
    """The repair could not make the mesh printable; the input was left unchanged."""

    def __init__(self, reason, report):
        super().__init__(reason)
        self.report = report


class NothingLeft(MeshError):
    """The operation would leave a mesh without faces; nothing is written."""
