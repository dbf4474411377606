"""zelsms: a client of the Zel SMS gateway's HTTP API, on the zelsms C library.

    import zelsms
    with zelsms.Client("demo", "demo", "http://127.0.0.1:8080") as client:
        print(client.get_credit())

zelsms.Client blocks; zelsms.AsyncClient's methods are coroutines for asyncio. Both find
libzelsms.so.1 by its SONAME (the libzelsms1 package), or at the path ZELSMS_LIBRARY names.
Everything raised here is a zelsms.ZelsmsError.
"""

from ._types import (
    AnswerError,
    ClosedError,
    ConvertError,
    DeliveryState,
    InvalidArgumentError,
    LibraryError,
    LibraryNotFoundError,
    ReceivedMessage,
    SendMethod,
    SendResult,
    SmsReturn,
    SmsStatus,
    TransportError,
    TransportFailureKind,
    ZelsmsError,
)
from .aio import AsyncClient, Request
from .client import Client

__version__ = "1.2.0"

__all__ = [
    "AnswerError",
    "AsyncClient",
    "Client",
    "ClosedError",
    "ConvertError",
    "DeliveryState",
    "InvalidArgumentError",
    "LibraryError",
    "LibraryNotFoundError",
    "ReceivedMessage",
    "Request",
    "SendMethod",
    "SendResult",
    "SmsReturn",
    "SmsStatus",
    "TransportError",
    "TransportFailureKind",
    "ZelsmsError",
]
