"""zelsms.Client: the blocking client, one exchange with the gateway per call.

Every call runs on the caller's thread and releases the interpreter lock while the library
waits on the network, so other Python threads run meanwhile. One client is used by one
thread at a time (a lock here makes a second thread wait rather than break it); clients on
different threads are independent.
"""

from __future__ import annotations

import ctypes
import datetime
import threading
from typing import Iterable, List, Optional, Union

from . import _convert, _library, _native
from ._client_base import _Secret, describe, transport_options
from ._convert import DateLike
from ._types import (
    ClosedError,
    DeliveryState,
    ReceivedMessage,
    SendMethod,
    SendResult,
    TransportError,
)


class Client:
    """A client of the Zel SMS gateway for one account.

    `gateway` is the address operation URLs start with (``"https://gateway.example"``), or
    None for ZELSMS_GATEWAY_URL from the environment, else the library's built-in address.
    `method` is ``"post"`` (parameters in a form body) or ``"get"`` (in the URL).
    `keep_alive` keeps the connection between calls; `retries` tries a failed query again
    (never a send or a reset); `connect_timeout` and `timeout` are seconds.

    Raises TransportError when the exchange failed, ConvertError when an answer does not
    convert (the library's message, word for word), AnswerError when a send's, the inbox's or
    the delivery answer cannot be read (the gateway's ``Invalid username or password`` among
    them); all are ZelsmsError.
    """

    def __init__(
        self,
        username: str,
        password: str,
        gateway: Optional[str] = None,
        method: Union[SendMethod, str] = "post",
        *,
        keep_alive: bool = False,
        connect_timeout: Optional[float] = None,
        timeout: Optional[float] = None,
        retries: int = 0,
        ca_file: Optional[str] = None,
        max_response_bytes: Optional[int] = None,
    ) -> None:
        secret = _Secret(password)
        del password  # from here on only the hidden form is in this frame
        self._handle: Optional[int] = None
        self._lock = threading.Lock()
        self._library = _library.load()
        self._method = SendMethod.of(method)
        self._username = username
        self._handle = _open(self._library, _convert.text(username, "username"), secret, self._method,
                             None if gateway is None else _convert.text(gateway, "gateway"))
        try:
            options = transport_options(
                self._library, keep_alive=keep_alive, connect_timeout=connect_timeout, timeout=timeout,
                retries=retries, ca_file=ca_file, max_response_bytes=max_response_bytes)
            self._check(self._library.zelsms_client_set_transport_options(self._handle, ctypes.byref(options)))
            self._gateway = _gateway_address(self._library, self._handle)
        except BaseException:
            self.close()
            raise

    # -- the handle's life ---------------------------------------------------------------

    def close(self) -> None:
        """Frees the client (and its kept connection). Calling it again does nothing."""
        with self._lock:
            handle, self._handle = self._handle, None
            if handle is not None:
                self._library.zelsms_client_free(handle)

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None) is not None:
            self._library.zelsms_client_free(self._handle)
            self._handle = None

    def __repr__(self) -> str:
        # Safe on a half-made client too: a traceback through __init__ may show it.
        method = getattr(self, "_method", None)
        return describe("Client", getattr(self, "_username", "?"), getattr(self, "_gateway", ""),
                        method.name.lower() if method is not None else "?", getattr(self, "_handle", None) is None)

    def __reduce__(self):
        raise TypeError("a zelsms.Client is not pickled: it holds a connection and a password")

    @property
    def gateway(self) -> str:
        return self._gateway

    @property
    def username(self) -> str:
        return self._username

    @property
    def last_failure(self) -> Optional[TransportError]:
        """Why the last exchange failed, or None after one that succeeded."""
        with self._lock:
            failure = _native.TransportFailure()
            self._check(self._library.zelsms_client_last_failure(ctypes.byref(failure), self._live()))
            try:
                return None if failure.kind == 0 else _convert.transport_error(failure)
            finally:
                self._library.zelsms_transport_failure_dispose(ctypes.byref(failure))

    # -- account queries -----------------------------------------------------------------

    def get_credit(self) -> int:
        return self._integer(self._library.zelsms_client_get_credit)

    def get_discount_credit(self) -> int:
        return self._integer(self._library.zelsms_client_get_discount_credit)

    def get_panel_expire_date(self) -> datetime.datetime:
        """The panel's expiry, a naive datetime (the gateway's local clock reading)."""
        return self._date(self._library.zelsms_client_get_panel_expire_date)

    def get_server_time(self) -> datetime.datetime:
        """The gateway's clock, a naive datetime."""
        return self._date(self._library.zelsms_client_get_servertime)

    # -- sending -------------------------------------------------------------------------

    def group_sms(
        self,
        sender_number: str,
        numbers: Union[str, Iterable[str]],
        message: str,
        *,
        send_on: Optional[DateLike] = None,
        send_type: int = 1,
        your_message_ids: Union[str, Iterable[Union[int, str]]] = "",
    ) -> SendResult:
        """Sends `message` to `numbers` (a list, or one comma-separated text), at `send_on`
        (None: now). Never sent twice: on a TransportError whose may_have_reached_gateway is
        True, look the send up (by your_message_ids) before sending it again."""
        return self._send(self._library.zelsms_client_group_sms, sender_number, numbers, message,
                          send_on, send_type, your_message_ids)

    def ptp_sms(
        self,
        sender_number: str,
        numbers: Union[str, Iterable[str]],
        message: str,
        *,
        send_on: Optional[DateLike] = None,
        send_type: int = 1,
        your_message_ids: Union[str, Iterable[Union[int, str]]] = "",
    ) -> SendResult:
        """As group_sms, point to point."""
        return self._send(self._library.zelsms_client_ptp_sms, sender_number, numbers, message,
                          send_on, send_type, your_message_ids)

    # -- received messages and deliveries ------------------------------------------------

    def get_receive_sms(self, start_date: DateLike, end_date: DateLike) -> List[ReceivedMessage]:
        """The messages received within [start_date, end_date]."""
        start = _convert.tdatetime(self._library, start_date, "start_date")
        end = _convert.tdatetime(self._library, end_date, "end_date")
        out = ctypes.POINTER(_native.ReceivedList)()
        with self._lock:
            self._call(self._library.zelsms_client_get_receive_sms, ctypes.byref(out), start, end)
        try:
            return _convert.received_list(out.contents)
        finally:
            self._library.zelsms_received_list_free(out)

    def reset_receive_sms_visited_status(self, start_date: DateLike, end_date: DateLike) -> bool:
        """Marks the messages in the window seen; True exactly when the gateway said so.
        Never sent twice."""
        start = _convert.tdatetime(self._library, start_date, "start_date")
        end = _convert.tdatetime(self._library, end_date, "end_date")
        out = ctypes.c_bool()
        with self._lock:
            self._call(self._library.zelsms_client_reset_receive_sms_visited_status, ctypes.byref(out),
                       start, end)
        return out.value

    def get_sms_delivery(self, zel_ids: Union[str, Iterable[int]]) -> List[DeliveryState]:
        """The delivery states of the gateway ids `zel_ids`, one per id, in order."""
        ids = _convert.id_list(zel_ids, "zel_ids")
        out = ctypes.POINTER(_native.DeliveryList)()
        with self._lock:
            self._call(self._library.zelsms_client_get_sms_delivery, ctypes.byref(out), ids)
        try:
            return _convert.delivery_list(out.contents)
        finally:
            self._library.zelsms_delivery_list_free(out)

    # -- implementation ------------------------------------------------------------------

    def _live(self) -> int:
        if self._handle is None:
            raise ClosedError("the client is closed")
        return self._handle

    def _check(self, code: int) -> None:
        if code != _native.OK:
            raise _convert.error(self._library, code)

    def _call(self, function, out, *arguments) -> None:
        """One operation under the lock; its error, with the exchange's failure beside it."""
        handle = self._live()
        code = function(out, handle, *arguments)
        if code != _native.OK:
            message = self._library.zelsms_error_last().contents.message
            failure = _native.TransportFailure()
            self._library.zelsms_client_last_failure(ctypes.byref(failure), handle)
            try:
                raise _convert.error_for(code, (message or b"").decode("utf-8", "replace"), failure)
            finally:
                self._library.zelsms_transport_failure_dispose(ctypes.byref(failure))

    def _integer(self, function) -> int:
        out = ctypes.c_int32()
        with self._lock:
            self._call(function, ctypes.byref(out))
        return out.value

    def _date(self, function) -> datetime.datetime:
        out = _native.Date()
        with self._lock:
            self._call(function, ctypes.byref(out))
        return _convert.from_date(out)

    def _send(self, function, sender_number, numbers, message, send_on, send_type, your_message_ids) -> SendResult:
        arguments = _send_arguments(self._library, sender_number, numbers, message, send_on, send_type,
                                    your_message_ids)
        out = ctypes.POINTER(_native.SendResult)()
        with self._lock:
            self._call(function, ctypes.byref(out), *arguments)
        try:
            return _convert.send_result(out.contents)
        finally:
            self._library.zelsms_send_result_free(out)


def _send_arguments(library, sender_number, numbers, message, send_on, send_type, your_message_ids):
    """The C arguments of a send after its handle, in the header's order."""
    if isinstance(send_type, bool) or not isinstance(send_type, int) or not -2**31 <= send_type < 2**31:
        raise _convert.InvalidArgumentError("send_type must be a 32-bit int")
    when = _convert.now(library) if send_on is None else _convert.tdatetime(library, send_on, "send_on")
    return (_convert.text(sender_number, "sender_number"), _convert.id_list(numbers, "numbers"), when,
            send_type, _convert.id_list(your_message_ids, "your_message_ids"), _convert.text(message, "message"))


def _open(library: ctypes.CDLL, username: bytes, secret: _Secret, method: SendMethod,
          gateway: Optional[bytes]) -> int:
    handle = _native.client_p()
    # The password is passed as it is revealed, so that no local of this frame holds it.
    code = library.zelsms_client_new(ctypes.byref(handle), username, secret.reveal(), int(method), gateway)
    if code != _native.OK:
        raise _convert.error(library, code)
    return handle.value


def _gateway_address(library: ctypes.CDLL, handle: int, function=None) -> str:
    out = _native.String()
    code = (function or library.zelsms_client_gateway_address)(ctypes.byref(out), handle)
    if code != _native.OK:
        raise _convert.error(library, code)
    try:
        return ctypes.string_at(out.ptr, out.size).decode("utf-8", "replace")
    finally:
        library.zelsms_string_dispose(ctypes.byref(out))
