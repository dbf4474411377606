"""The package's vocabulary: the gateway's codes as IntEnums, its answers as dataclasses, and
the exceptions, all under one base, ZelsmsError.

The enumeration members keep the gateway's own spellings (``tsSuccessful``,
``NotDeliverdCanceled``), so that ``SmsReturn(code).name`` is the name the C and C++ libraries
and the gateway's documents give.
"""

from __future__ import annotations

import datetime
import enum
from dataclasses import dataclass, field
from typing import List, Optional, Union


class SendMethod(enum.IntEnum):
    """Whether a request carries its parameters in the URL (GET) or in a form body (POST)."""

    GET = 0
    POST = 1

    @classmethod
    def of(cls, method: Union["SendMethod", str, int]) -> "SendMethod":
        """``"get"``/``"post"`` in any case, a member, or its value."""
        try:
            return cls[method.upper()] if isinstance(method, str) else cls(method)
        except (KeyError, ValueError):
            raise InvalidArgumentError(f"method must be 'get' or 'post', not {method!r}") from None


class SmsReturn(enum.IntEnum):
    """The gateway's result codes for a send. No member has the value 0."""

    tsSuccessful = 1
    UnknownError = 2
    InsufficientCredit = 3
    ForbiddenHours = 4
    Filtered = 5
    NoFilters = 6
    PrivateNumberIsDisable = 7
    ArgumentIsNullOrIncorrect = 8
    MessageBodyIsNullOrEmpty = 9
    PrivateNumberIsIncorrect = 10
    ReceptionNumberIsIncorrect = 11
    SentTypeIsIncorrect = 12
    Warning = 13
    PanelIsBlocked = 14
    SiteUpdating = 15


class SmsStatus(enum.IntEnum):
    """The gateway's delivery states. 5, 7 and 12 name none."""

    NotFound = 0
    DoNotSend = 1
    InQueue = 2
    Sent = 3
    InsufficientCredit = 4
    Block = 6
    NotDeliverdCanceled = 8
    NotDeliverdSmsAdvertisingBlock = 9
    NotDeliverdBlackList = 10
    NotDeliverdDelay = 11
    NotDeliverdNoViber = 13
    NotDeliverdFiltering = 14
    WaitingForRecheckInOprator = 15
    OpratorFault = 16
    NotDeliveredBlocked = 17
    SendedButStatusNotUpdated = 18
    NotDeliveredDuplicate = 19
    NotDeliveredBlockPanel = 20
    NotDeliveredUnknownNumber = 21


class TransportFailureKind(enum.IntEnum):
    """Why an exchange failed, as a value a program can act on."""

    NONE = 0
    COULD_NOT_RESOLVE = 1
    COULD_NOT_CONNECT = 2
    TIMED_OUT = 3
    TLS = 4
    HTTP_STATUS = 5
    REDIRECT = 6
    TOO_LARGE = 7
    REQUEST_TOO_LONG = 8
    PROTOCOL = 9
    OTHER = 10


def _member(enum_type, value: int):
    """The member that `value` names, or the plain int when none does: a code this release
    does not know is kept for the caller to see, never turned into an error."""
    try:
        return enum_type(value)
    except ValueError:
        return value


@dataclass(frozen=True)
class SendResult:
    """A send's answer: its result code, the gateway's id for the send, its warning (if any)
    and one gateway id per message sent."""

    status: Union[SmsReturn, int]
    id: str
    warning_message: str
    zel_ids: List[int] = field(default_factory=list)

    @property
    def successful(self) -> bool:
        return self.status == SmsReturn.tsSuccessful


@dataclass(frozen=True)
class ReceivedMessage:
    """One message received by the account. `receive_date` is the gateway's local clock
    reading, as a naive datetime."""

    id: int
    message: str
    sender_number: int
    receive_number: str
    receive_date: datetime.datetime
    is_relayed: bool


@dataclass(frozen=True)
class DeliveryState:
    """One delivery state as the gateway sent it: `status` is the member it names, or the
    plain int for a value that names none."""

    status: Union[SmsStatus, int]

    @property
    def known(self) -> bool:
        return isinstance(self.status, SmsStatus)


class ZelsmsError(Exception):
    """The base of everything this package raises."""


class LibraryNotFoundError(ZelsmsError, OSError):
    """libzelsms.so.1 could not be loaded (neither by its SONAME nor from ZELSMS_LIBRARY), or
    it lacks a function this package needs."""


class LibraryError(ZelsmsError):
    """The library failed for a reason of its own (out of memory, no event thread)."""


class InvalidArgumentError(ZelsmsError, ValueError):
    """An argument the library cannot take: the wrong type, a NUL inside a text, an option
    out of range (the message names it)."""


class ConvertError(ZelsmsError, ValueError):
    """An answer or an argument that does not convert; the message is the library's own,
    word for word (``'abc' is not a valid integer value``)."""


class AnswerError(ZelsmsError, ValueError):
    """An answer that cannot be read as the operation's record (not JSON, wrong types)."""


class TransportError(ZelsmsError):
    """The exchange with the gateway failed.

    `kind` says how, `reason` in words (never the password), `http_status` is the status
    when one arrived, `retry_after` the seconds the gateway asked to be left alone, when it
    said so. `may_have_reached_gateway` is True when the request left and no whole answer
    came back: a send may then have been taken, and must be looked up (by its
    your_message_ids) before it is sent again.
    """

    def __init__(
        self,
        kind: Union[TransportFailureKind, int],
        reason: str,
        may_have_reached_gateway: bool,
        http_status: int = 0,
        retry_after: Optional[int] = None,
    ) -> None:
        super().__init__(reason)
        self.kind = _member(TransportFailureKind, kind)
        self.reason = reason
        self.may_have_reached_gateway = may_have_reached_gateway
        self.http_status = http_status
        self.retry_after = retry_after

    def __str__(self) -> str:
        kind = self.kind.name if isinstance(self.kind, TransportFailureKind) else str(self.kind)
        return f"{self.reason} ({kind})"

    def __reduce__(self):
        return (
            type(self),
            (self.kind, self.reason, self.may_have_reached_gateway, self.http_status, self.retry_after),
        )


class ClosedError(ZelsmsError, RuntimeError):
    """An operation on a client that was closed."""
