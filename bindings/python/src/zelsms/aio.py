"""zelsms.AsyncClient: the non-blocking client for asyncio.

Each method is a coroutine over one request of the library's non-blocking client, whose one
event thread carries every request of the client. When a request ends, the library calls back
on that thread; the callback reads the answer there (it is lent only for the callback's
length) and hands the outcome to the coroutine's loop with loop.call_soon_threadsafe. No
thread is started per request, and one loop may await thousands at once.

Cancelling. Cancelling the task that awaits a request cancels the request: one still queued
is never sent; one on the wire is stopped, and for a send it may then have reached the
gateway, which may have taken the message. CancelledError cannot say which, so the request's
failure is kept on the client: pass a zelsms.Request as `request=` to the call, await its
finished() after the cancel, and read its failure.may_have_reached_gateway (or read the
client's last_failure). A send that may have arrived is looked up (by its your_message_ids)
before it is sent again.
"""

from __future__ import annotations

import asyncio
import ctypes
import datetime
import itertools
import threading
from typing import Any, Callable, Dict, Iterable, List, Optional, Tuple, Union

from . import _convert, _library, _native
from ._client_base import _Secret, describe, fitting, transport_options
from ._convert import DateLike
from ._types import (
    ClosedError,
    DeliveryState,
    ReceivedMessage,
    SendMethod,
    SendResult,
    TransportError,
)
from .client import _gateway_address, _send_arguments


class Request:
    """What is kept of one request of an AsyncClient, filled when the library completes it,
    which is also after its task was cancelled: `done`, `cancelled`, `failure` (a
    TransportError, None for a request answered) and `may_have_reached_gateway`."""

    def __init__(self) -> None:
        self.done = False
        self.cancelled = False
        self.failure: Optional[TransportError] = None
        self._finished: Optional[asyncio.Future] = None

    @property
    def may_have_reached_gateway(self) -> bool:
        return self.failure is not None and self.failure.may_have_reached_gateway

    async def finished(self) -> None:
        """Returns once the library completed the request (at once when it did)."""
        if self._finished is not None:
            await asyncio.shield(self._finished)

    def __repr__(self) -> str:
        return f"<zelsms.Request done={self.done} cancelled={self.cancelled} failure={self.failure!r}>"


# Requests in flight, by the key passed to the library as the callback's payload. One C
# callback serves them all, so no ctypes callback object has to outlive its request.
_pending: Dict[int, Tuple["_Kept", asyncio.AbstractEventLoop, asyncio.Future, Callable, Optional[Request]]] = {}
_keys = itertools.count(1)


class _Kept:
    """What a completion writes on its client. The requests in flight hold this, not the
    client: were the event thread to drop a client's last reference, the client's closing
    would run on that thread, which the library forbids (it joins the thread)."""

    __slots__ = ("last_failure",)

    def __init__(self) -> None:
        self.last_failure: Optional[TransportError] = None


def _outcome(completion: _native.Completion, read: Callable) -> Tuple[bool, Any, Optional[TransportError]]:
    """(succeeded, value or exception, failure), read on the event thread while lent."""
    failure = completion.failure
    kept = _convert.transport_error(failure) if failure.kind != 0 else None
    if completion.result == _native.OK:
        return True, read(completion), kept
    message = (completion.error or b"").decode("utf-8", "replace")
    return False, _convert.error_for(completion.result, message, failure), kept


def _complete(completion_p, payload) -> None:
    # On the event thread (or on the caller's, for a request refused at once). Whatever goes
    # wrong in reading the answer is handed to the coroutine: raised here, ctypes would only
    # print it, and the coroutine would wait for ever.
    entry = _pending.pop(payload or 0, None)
    if entry is None:
        return
    kept, loop, future, read, request = entry
    completion = completion_p.contents
    try:
        outcome = _outcome(completion, read)
    except BaseException as error:  # noqa: BLE001 - handed to the coroutine
        outcome = (False, error, None)
    try:
        loop.call_soon_threadsafe(_settle, kept, future, request, bool(completion.cancelled), outcome)
    except RuntimeError:
        pass  # the loop is closed: nothing awaits the answer any more


_CALLBACK = _native.COMPLETION_CB(_complete)


def _settle(kept: _Kept, future: asyncio.Future, request: Optional[Request], cancelled: bool,
            outcome: Tuple[bool, Any, Optional[TransportError]]) -> None:
    succeeded, value, failure = outcome
    if failure is not None:
        kept.last_failure = failure
    if request is not None:
        request.done, request.cancelled, request.failure = True, cancelled, failure
        if request._finished is not None and not request._finished.done():
            request._finished.set_result(None)
    if future.done():  # its task was cancelled
        return
    if succeeded:
        future.set_result(value)
    else:
        future.set_exception(value)


class AsyncClient:
    """A non-blocking client of the Zel SMS gateway for one account, for asyncio.

    The arguments are those of zelsms.Client, and `max_in_flight`, `max_connections` and
    `max_queued`, the library's bounds: past max_in_flight requests wait in the library's
    queue, and past max_queued more a request fails at once without being sent. Connections
    are always kept between requests.

    The methods are coroutines that return and raise what Client's do. They may be awaited
    from any number of tasks on one loop at once, or from several loops. Closing (close(),
    ``async with``) completes every request still open with a TransportError, reason
    "client closed".
    """

    def __init__(
        self,
        username: str,
        password: str,
        gateway: Optional[str] = None,
        method: Union[SendMethod, str] = "post",
        *,
        connect_timeout: Optional[float] = None,
        timeout: Optional[float] = None,
        retries: int = 0,
        ca_file: Optional[str] = None,
        max_response_bytes: Optional[int] = None,
        max_in_flight: Optional[int] = None,
        max_connections: Optional[int] = None,
        max_queued: Optional[int] = None,
    ) -> None:
        secret = _Secret(password)
        del password  # from here on only the hidden form is in this frame
        self._handle: Optional[int] = None
        self._closing = threading.Lock()
        self._kept = _Kept()
        self._library = _library.load()
        self._method = SendMethod.of(method)
        self._username = username
        self._gateway = gateway
        options = _native.AsyncOptions()
        code = self._library.zelsms_async_options_init(ctypes.byref(options), _native.ASYNC_OPTIONS_VERSION)
        if code != _native.OK:
            raise _convert.error(self._library, code)
        options.transport = transport_options(
            self._library, keep_alive=True, connect_timeout=connect_timeout, timeout=timeout, retries=retries,
            ca_file=ca_file, max_response_bytes=max_response_bytes)
        for name, value in (("max_in_flight", max_in_flight), ("max_connections", max_connections),
                            ("max_queued", max_queued)):
            if value is not None:
                setattr(options, name, fitting(max(0, int(value)), name, 2**64 - 1))
        self._handle = _open(self._library, _convert.text(username, "username"), secret, self._method,
                             None if gateway is None else _convert.text(gateway, "gateway"), options)
        try:
            self._gateway = _gateway_address(self._library, self._handle, self._library.zelsms_async_gateway_address)
        except BaseException:
            self.close()
            raise

    # -- the handle's life ---------------------------------------------------------------

    def close(self) -> None:
        """Completes every open request as "client closed" and stops the event thread; within
        about 100 ms. Calling it again does nothing."""
        with self._closing:
            handle, self._handle = self._handle, None
        if handle is not None:
            # The library waits for its event thread, which may be calling back into Python:
            # ctypes.CDLL lets go of the interpreter lock for the call, so it can.
            self._library.zelsms_async_free(handle)

    async def aclose(self) -> None:
        self.close()

    async def __aenter__(self) -> "AsyncClient":
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        self.close()

    def __enter__(self) -> "AsyncClient":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None) is not None:
            self.close()

    def __repr__(self) -> str:
        # Safe on a half-made client too: a traceback through __init__ may show it.
        method = getattr(self, "_method", None)
        return describe("AsyncClient", getattr(self, "_username", "?"), getattr(self, "_gateway", None) or "",
                        method.name.lower() if method is not None else "?", getattr(self, "_handle", None) is None)

    def __reduce__(self):
        raise TypeError("a zelsms.AsyncClient is not pickled: it holds connections and a password")

    @property
    def gateway(self) -> str:
        return self._gateway or ""

    @property
    def username(self) -> str:
        return self._username

    @property
    def last_failure(self) -> Optional[TransportError]:
        """The failure of the last request that completed with one, cancelled ones included."""
        return self._kept.last_failure

    # -- account queries -----------------------------------------------------------------

    async def get_credit(self, *, request: Optional[Request] = None) -> int:
        return await self._start(self._library.zelsms_async_get_credit, (), _credit, request)

    async def get_discount_credit(self, *, request: Optional[Request] = None) -> int:
        return await self._start(self._library.zelsms_async_get_discount_credit, (), _credit, request)

    async def get_panel_expire_date(self, *, request: Optional[Request] = None) -> datetime.datetime:
        return await self._start(self._library.zelsms_async_get_panel_expire_date, (), _date, request)

    async def get_server_time(self, *, request: Optional[Request] = None) -> datetime.datetime:
        return await self._start(self._library.zelsms_async_get_servertime, (), _date, request)

    # -- sending -------------------------------------------------------------------------

    async def group_sms(
        self,
        sender_number: str,
        numbers: Union[str, Iterable[str]],
        message: str,
        *,
        send_on: Optional[DateLike] = None,
        send_type: int = 1,
        your_message_ids: Union[str, Iterable[Union[int, str]]] = "",
        request: Optional[Request] = None,
    ) -> SendResult:
        arguments = _send_arguments(self._library, sender_number, numbers, message, send_on, send_type,
                                    your_message_ids)
        return await self._start(self._library.zelsms_async_group_sms, arguments, _send_result, request)

    async def ptp_sms(
        self,
        sender_number: str,
        numbers: Union[str, Iterable[str]],
        message: str,
        *,
        send_on: Optional[DateLike] = None,
        send_type: int = 1,
        your_message_ids: Union[str, Iterable[Union[int, str]]] = "",
        request: Optional[Request] = None,
    ) -> SendResult:
        arguments = _send_arguments(self._library, sender_number, numbers, message, send_on, send_type,
                                    your_message_ids)
        return await self._start(self._library.zelsms_async_ptp_sms, arguments, _send_result, request)

    # -- received messages and deliveries ------------------------------------------------

    async def get_receive_sms(self, start_date: DateLike, end_date: DateLike, *,
                              request: Optional[Request] = None) -> List[ReceivedMessage]:
        arguments = (_convert.tdatetime(self._library, start_date, "start_date"),
                     _convert.tdatetime(self._library, end_date, "end_date"))
        return await self._start(self._library.zelsms_async_get_receive_sms, arguments, _received, request)

    async def reset_receive_sms_visited_status(self, start_date: DateLike, end_date: DateLike, *,
                                               request: Optional[Request] = None) -> bool:
        arguments = (_convert.tdatetime(self._library, start_date, "start_date"),
                     _convert.tdatetime(self._library, end_date, "end_date"))
        return await self._start(self._library.zelsms_async_reset_receive_sms_visited_status, arguments,
                                 _reset, request)

    async def get_sms_delivery(self, zel_ids: Union[str, Iterable[int]], *,
                               request: Optional[Request] = None) -> List[DeliveryState]:
        arguments = (_convert.id_list(zel_ids, "zel_ids"),)
        return await self._start(self._library.zelsms_async_get_sms_delivery, arguments, _delivery, request)

    # -- implementation ------------------------------------------------------------------

    async def _start(self, function, arguments: tuple, read: Callable, request: Optional[Request]):
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        if request is not None:
            request.done, request.cancelled, request.failure = False, False, None
            request._finished = loop.create_future()
        key = next(_keys)
        _pending[key] = (self._kept, loop, future, read, request)
        handle = _native.request_p()
        try:
            with self._closing:
                if self._handle is None:
                    raise ClosedError("the client is closed")
                code = function(ctypes.byref(handle), self._handle, *arguments, _CALLBACK, key)
        except BaseException:
            _pending.pop(key, None)
            raise
        if code != _native.OK:
            # Refused before it started: no callback comes.
            _pending.pop(key, None)
            error = _convert.error(self._library, code)
            if request is not None:
                request._finished.set_result(None)
                request.done = True
            raise error
        try:
            return await future
        except asyncio.CancelledError:
            # The request's callback still comes, with its failure, into `request` and
            # last_failure.
            self._library.zelsms_request_cancel(handle)
            raise
        finally:
            self._library.zelsms_request_free(handle)


def _credit(completion: _native.Completion) -> int:
    return completion.credit


def _date(completion: _native.Completion) -> datetime.datetime:
    return _convert.from_date(completion.date)


def _send_result(completion: _native.Completion) -> SendResult:
    return _convert.send_result(completion.send_result.contents)


def _received(completion: _native.Completion) -> List[ReceivedMessage]:
    return _convert.received_list(completion.received.contents)


def _reset(completion: _native.Completion) -> bool:
    return bool(completion.reset)


def _delivery(completion: _native.Completion) -> List[DeliveryState]:
    return _convert.delivery_list(completion.delivery.contents)


def _open(library: ctypes.CDLL, username: bytes, secret: _Secret, method: SendMethod, gateway: Optional[bytes],
          options: _native.AsyncOptions) -> int:
    handle = _native.async_p()
    # The password is passed as it is revealed, so that no local of this frame holds it.
    code = library.zelsms_async_new(ctypes.byref(handle), username, secret.reveal(), int(method), gateway,
                                    ctypes.byref(options))
    if code != _native.OK:
        raise _convert.error(library, code)
    return handle.value
