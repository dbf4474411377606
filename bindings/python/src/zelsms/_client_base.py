"""What Client and AsyncClient share: the transport's options from keyword arguments, the
password kept out of every repr and traceback, and the handle's life."""

from __future__ import annotations

import ctypes
from typing import Optional

from . import _convert, _native


class _Secret:
    """The password between the caller and the library: its repr says nothing, so that a
    traceback with its frames' locals (pytest -l, traceback's capture_locals) cannot show it.
    The library keeps the password itself; Python keeps it no longer than the constructor."""

    __slots__ = ("_value",)

    def __init__(self, value: str) -> None:
        self._value = _convert.text(value, "password")

    def reveal(self) -> bytes:
        return self._value

    def __repr__(self) -> str:
        return "<password hidden>"

    __str__ = __repr__

    def __reduce__(self):
        raise TypeError("a password is not pickled")


def fitting(value: int, what: str, high: int) -> int:
    """`value` for a C field that holds at most `high`: ctypes would cut a larger one to fit,
    silently, so that 2**32 + 1 retries would be one and 2**64 bytes none."""
    if value > high:
        raise _convert.InvalidArgumentError(f"{what} is too large")
    return value


def _milliseconds(seconds: Optional[float], what: str) -> Optional[int]:
    if seconds is None:
        return None
    if not isinstance(seconds, (int, float)):
        raise _convert.InvalidArgumentError(f"{what} must be a number of seconds")
    if not seconds > 0:  # NaN too: the library refuses it as not positive
        return 0
    if seconds * 1000 >= 2**63:
        raise _convert.InvalidArgumentError(f"{what} is too large")
    return max(1, round(seconds * 1000))


def transport_options(
    library: ctypes.CDLL,
    *,
    keep_alive: bool = False,
    connect_timeout: Optional[float] = None,
    timeout: Optional[float] = None,
    retries: int = 0,
    ca_file: Optional[str] = None,
    max_response_bytes: Optional[int] = None,
) -> _native.TransportOptions:
    """The library's defaults, with what the caller gave; the library checks the ranges (a
    time-out that is not positive is refused, naming the field)."""
    options = _native.TransportOptions()
    code = library.zelsms_transport_options_init(ctypes.byref(options), _native.TRANSPORT_OPTIONS_VERSION)
    if code != _native.OK:
        raise _convert.error(library, code)
    connect = _milliseconds(connect_timeout, "connect_timeout")
    total = _milliseconds(timeout, "timeout")
    if connect is not None:
        options.connect_timeout_ms = connect
    if total is not None:
        options.total_timeout_ms = total
    if max_response_bytes is not None:
        options.max_response_bytes = fitting(max(0, int(max_response_bytes)), "max_response_bytes", 2**64 - 1)
    if ca_file is not None:
        options.ca_file = _convert.text(ca_file, "ca_file")
    options.reuse_connection = bool(keep_alive)
    options.retry_attempts = fitting(max(-1, int(retries)), "retries", 2**31 - 1)
    return options


def describe(kind: str, username: str, gateway: str, method: str, closed: bool) -> str:
    state = " closed" if closed else ""
    return f"<zelsms.{kind} username={username!r} gateway={gateway!r} method={method!r}{state}>"
