"""Between Python's values and the C interface's: arguments in (text as UTF-8, dates as
TDateTime), answers out (dataclasses, datetimes), and a result code with its text and the
exchange's failure into the one exception it means. Shared by Client and AsyncClient, so that
both raise the same errors for the same outcome."""

from __future__ import annotations

import ctypes
import datetime
from typing import Iterable, List, Optional, Union

from . import _native
from ._types import (
    AnswerError,
    ConvertError,
    DeliveryState,
    InvalidArgumentError,
    LibraryError,
    ReceivedMessage,
    SendResult,
    SmsReturn,
    SmsStatus,
    TransportError,
    _member,
)

DateLike = Union[datetime.datetime, datetime.date]


def text(value: str, what: str) -> bytes:
    """UTF-8 for the C interface, which ends a text at its first NUL: one inside would cut a
    number or a message short without a word, so it is refused."""
    if not isinstance(value, str):
        raise InvalidArgumentError(f"{what} must be str, not {type(value).__name__}")
    if "\0" in value:
        raise InvalidArgumentError(f"{what} holds a NUL character")
    try:
        return value.encode("utf-8")
    except UnicodeEncodeError as error:  # a lone surrogate
        raise InvalidArgumentError(f"{what} is not valid Unicode: {error.reason}") from None


def id_list(values: Union[str, Iterable[Union[int, str]]], what: str) -> bytes:
    """A comma-separated list, from a text as it is or from the items of an iterable."""
    if isinstance(values, str):
        return text(values, what)
    try:
        items = list(values)
    except TypeError:
        raise InvalidArgumentError(f"{what} must be a str or an iterable, not {type(values).__name__}") from None
    for item in items:
        # str() of anything else would be sent as an id: True, 1.5, None.
        if isinstance(item, bool) or not isinstance(item, (int, str)):
            raise InvalidArgumentError(f"{what} must hold ints or strs, not {type(item).__name__}")
    return text(",".join(str(v) for v in items), what)


def tdatetime(library: ctypes.CDLL, value: DateLike, what: str) -> float:
    """The day count the operations take, for a local clock reading. An aware datetime is
    first turned into this machine's local time; microseconds below the millisecond are
    dropped. The library encodes it, and refuses a year outside 1 to 9999."""
    if isinstance(value, datetime.datetime):
        if value.tzinfo is not None:
            value = value.astimezone().replace(tzinfo=None)
        fields = (value.year, value.month, value.day, value.hour, value.minute, value.second,
                  value.microsecond // 1000)
    elif isinstance(value, datetime.date):
        fields = (value.year, value.month, value.day, 0, 0, 0, 0)
    else:
        raise InvalidArgumentError(f"{what} must be a datetime or a date, not {type(value).__name__}")
    out = _native.Date()
    code = library.zelsms_date_from_fields(ctypes.byref(out), *fields)
    if code != _native.OK:
        raise error(library, code)
    return out.tdatetime


def now(library: ctypes.CDLL) -> float:
    out = _native.Date()
    code = library.zelsms_date_now(ctypes.byref(out))
    if code != _native.OK:
        raise error(library, code)
    return out.tdatetime


def from_date(date: _native.Date) -> datetime.datetime:
    # "2016-02-03T08:03:05.007": fromisoformat reads the three-digit fraction from 3.7 on.
    return datetime.datetime.fromisoformat(date.iso.decode("ascii"))


def _decoded(raw: Optional[bytes]) -> str:
    return raw.decode("utf-8", errors="replace") if raw else ""


def send_result(result: _native.SendResult) -> SendResult:
    return SendResult(
        status=_member(SmsReturn, result.status),
        id=_decoded(result.id),
        warning_message=_decoded(result.warning_message),
        zel_ids=[result.zel_ids[i] for i in range(result.zel_id_count)],
    )


def received_list(received: _native.ReceivedList) -> List[ReceivedMessage]:
    messages = []
    for i in range(received.count):
        m = received.messages[i]
        messages.append(ReceivedMessage(
            id=m.id,
            message=_decoded(m.message),
            sender_number=m.sender_number,
            receive_number=_decoded(m.receive_number),
            receive_date=from_date(m.receive_date),
            is_relayed=bool(m.is_relayed),
        ))
    return messages


def delivery_list(delivery: _native.DeliveryList) -> List[DeliveryState]:
    return [DeliveryState(status=_member(SmsStatus, delivery.states[i].value)) for i in range(delivery.count)]


def transport_error(failure: _native.TransportFailure) -> TransportError:
    return TransportError(
        kind=failure.kind,
        reason=_decoded(failure.reason),
        may_have_reached_gateway=bool(failure.may_have_reached_gateway),
        http_status=failure.http_status,
        retry_after=failure.retry_after_seconds if failure.has_retry_after else None,
    )


def error_for(code: int, message: str, failure: Optional[_native.TransportFailure]) -> Exception:
    """The exception for result `code` with the library's text `message`.

    A query whose exchange failed comes back from the library as a conversion error (of the
    empty answer), as the C++ client raises it; here it is the TransportError it really is,
    with the conversion's text kept as its cause."""
    if failure is not None and failure.kind != 0 and code in (_native.ECONVERT, _native.ETRANSPORT,
                                                              _native.EANSWER, _native.ECANCELLED):
        raised = transport_error(failure)
        if code == _native.ECONVERT:
            raised.__cause__ = ConvertError(message)
        return raised
    if code == _native.ECONVERT:
        return ConvertError(message)
    if code == _native.EANSWER:
        return AnswerError(message)
    if code == _native.EINVALID:
        return InvalidArgumentError(message)
    if code == _native.ETRANSPORT:
        return TransportError(kind=10, reason=message, may_have_reached_gateway=True)
    if code == _native.ENOMEM:
        return LibraryError(f"out of memory: {message}" if message else "out of memory")
    return LibraryError(message or f"the library failed with code {code}")


def error(library: ctypes.CDLL, code: int, failure: Optional[_native.TransportFailure] = None) -> Exception:
    """The exception for the last call on this thread, which returned `code`."""
    last = library.zelsms_error_last().contents
    return error_for(code, _decoded(last.message), failure)
