"""Finding and loading libzelsms.so.1.

The library is loaded once, at the first client, not at import: the package's types and
exceptions import on a machine without it, and the error then names what to install.

It is loaded with ctypes.CDLL, which releases the interpreter lock around every call. That
matters: the non-blocking client's event thread calls back into Python, and so takes the
lock; a call such as closing a client, which waits for that thread, would deadlock against it
if it kept the lock, as ctypes.PyDLL does.
"""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Optional

from ._types import LibraryNotFoundError

# The SONAME: the dynamic loader finds it where the system keeps its libraries (the
# libzelsms1 package), or along LD_LIBRARY_PATH.
SONAME = "libzelsms.so.1"

_lock = threading.Lock()
_loaded: Optional[ctypes.CDLL] = None


def library_path() -> str:
    """What is loaded: ZELSMS_LIBRARY when set and not empty (a path), else the SONAME."""
    return os.environ.get("ZELSMS_LIBRARY") or SONAME


def load() -> ctypes.CDLL:
    """The loaded library, with its functions' types declared; raises
    LibraryNotFoundError when it cannot be loaded or lacks a function."""
    global _loaded
    with _lock:
        if _loaded is None:
            path = library_path()
            try:
                library = ctypes.CDLL(path)
            except OSError as error:
                raise LibraryNotFoundError(
                    f"cannot load {path}: {error}. Install the package libzelsms1, or set "
                    "ZELSMS_LIBRARY to the library's path"
                ) from None
            from . import _native

            try:
                _native.declare(library)
            except AttributeError as error:
                raise LibraryNotFoundError(
                    f"{path} lacks a function of the C interface ({error}): it is older than "
                    "this package"
                ) from None
            _loaded = library
        return _loaded
