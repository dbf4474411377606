"""The C interface (<zelsms.h>) as ctypes sees it: its structs, and the argument and result
types of every function this package calls. Nothing here is public; the layouts must match
the header field for field (C enums are ints, bool is C99's _Bool)."""

from __future__ import annotations

import ctypes
from ctypes import (
    CFUNCTYPE,
    POINTER,
    Structure,
    c_bool,
    c_char,
    c_char_p,
    c_double,
    c_int,
    c_int32,
    c_int64,
    c_size_t,
    c_uint,
    c_uint8,
    c_uint64,
    c_void_p,
)

OK = 0
ERROR = -1
EINVALID = -2
ECONVERT = -3
EANSWER = -4
ETRANSPORT = -5
ENOMEM = -6
ECANCELLED = -7

TRANSPORT_OPTIONS_VERSION = 1
ASYNC_OPTIONS_VERSION = 1


class Error(Structure):
    _fields_ = [("code", c_int), ("message", c_char_p)]


class String(Structure):
    # `ptr` as a plain address: an answer may hold a NUL of its own, so it is read by `size`.
    _fields_ = [("ptr", c_void_p), ("size", c_size_t)]


class Date(Structure):
    _fields_ = [("tdatetime", c_double), ("iso", c_char * 24)]


class TransportOptions(Structure):
    _fields_ = [
        ("version", c_uint),
        ("connect_timeout_ms", c_int64),
        ("total_timeout_ms", c_int64),
        ("max_response_bytes", c_uint64),
        ("ca_file", c_char_p),
        ("reuse_connection", c_bool),
        ("retry_attempts", c_int),
        ("retry_base_delay_ms", c_int64),
        ("retry_max_delay_ms", c_int64),
    ]


class TransportFailure(Structure):
    _fields_ = [
        ("kind", c_int),
        ("http_status", c_int),
        ("has_retry_after", c_bool),
        ("retry_after_seconds", c_int64),
        ("may_have_reached_gateway", c_bool),
        ("reason", c_char_p),
    ]


class SendResult(Structure):
    _fields_ = [
        ("status", c_uint8),
        ("status_name", c_char_p),
        ("outcome", c_int),
        ("id", c_char_p),
        ("warning_message", c_char_p),
        ("zel_ids", POINTER(c_int64)),
        ("zel_id_count", c_size_t),
        ("answer", c_char_p),
    ]


class ReceivedMessage(Structure):
    _fields_ = [
        ("message", c_char_p),
        ("sender_number", c_int64),
        ("receive_number", c_char_p),
        ("id", c_int32),
        ("receive_date", Date),
        ("is_relayed", c_bool),
    ]


class ReceivedList(Structure):
    _fields_ = [("messages", POINTER(ReceivedMessage)), ("count", c_size_t)]


class DeliveryState(Structure):
    _fields_ = [("value", c_uint8), ("known", c_bool), ("name", c_char_p)]


class DeliveryList(Structure):
    _fields_ = [("states", POINTER(DeliveryState)), ("count", c_size_t)]


class AsyncOptions(Structure):
    _fields_ = [
        ("version", c_uint),
        ("transport", TransportOptions),
        ("max_in_flight", c_uint64),
        ("max_connections", c_uint64),
        ("max_queued", c_uint64),
    ]


class Completion(Structure):
    _fields_ = [
        ("operation", c_int),
        ("result", c_int),
        ("error", c_char_p),
        ("failure", TransportFailure),
        ("cancelled", c_bool),
        ("credit", c_int32),
        ("date", Date),
        ("send_result", POINTER(SendResult)),
        ("received", POINTER(ReceivedList)),
        ("reset", c_bool),
        ("delivery", POINTER(DeliveryList)),
        ("text", String),
    ]


COMPLETION_CB = CFUNCTYPE(None, POINTER(Completion), c_void_p)

# The opaque handles: pointers to structs of no known layout.
client_p = c_void_p
async_p = c_void_p
request_p = c_void_p

_i32 = POINTER(c_int32)
_date = POINTER(Date)
_cb = [COMPLETION_CB, c_void_p]
_request_out = POINTER(request_p)

# name: (result type, argument types)
_FUNCTIONS = {
    "zelsms_error_last": (POINTER(Error), []),
    "zelsms_version": (c_char_p, []),
    "zelsms_string_dispose": (None, [POINTER(String)]),
    "zelsms_date_now": (c_int, [_date]),
    "zelsms_date_from_fields": (c_int, [_date, c_int, c_int, c_int, c_int, c_int, c_int, c_int]),
    "zelsms_transport_options_init": (c_int, [POINTER(TransportOptions), c_uint]),
    "zelsms_transport_failure_dispose": (None, [POINTER(TransportFailure)]),
    "zelsms_send_result_free": (None, [POINTER(SendResult)]),
    "zelsms_received_list_free": (None, [POINTER(ReceivedList)]),
    "zelsms_delivery_list_free": (None, [POINTER(DeliveryList)]),
    "zelsms_client_new": (c_int, [POINTER(client_p), c_char_p, c_char_p, c_int, c_char_p]),
    "zelsms_client_free": (None, [client_p]),
    "zelsms_client_set_transport_options": (c_int, [client_p, POINTER(TransportOptions)]),
    "zelsms_client_last_failure": (c_int, [POINTER(TransportFailure), client_p]),
    "zelsms_client_gateway_address": (c_int, [POINTER(String), client_p]),
    "zelsms_client_get_credit": (c_int, [_i32, client_p]),
    "zelsms_client_get_discount_credit": (c_int, [_i32, client_p]),
    "zelsms_client_get_panel_expire_date": (c_int, [_date, client_p]),
    "zelsms_client_get_servertime": (c_int, [_date, client_p]),
    "zelsms_client_group_sms": (
        c_int,
        [POINTER(POINTER(SendResult)), client_p, c_char_p, c_char_p, c_double, c_int32, c_char_p, c_char_p],
    ),
    "zelsms_client_ptp_sms": (
        c_int,
        [POINTER(POINTER(SendResult)), client_p, c_char_p, c_char_p, c_double, c_int32, c_char_p, c_char_p],
    ),
    "zelsms_client_get_receive_sms": (c_int, [POINTER(POINTER(ReceivedList)), client_p, c_double, c_double]),
    "zelsms_client_reset_receive_sms_visited_status": (c_int, [POINTER(c_bool), client_p, c_double, c_double]),
    "zelsms_client_get_sms_delivery": (c_int, [POINTER(POINTER(DeliveryList)), client_p, c_char_p]),
    "zelsms_async_options_init": (c_int, [POINTER(AsyncOptions), c_uint]),
    "zelsms_async_new": (c_int, [POINTER(async_p), c_char_p, c_char_p, c_int, c_char_p, POINTER(AsyncOptions)]),
    "zelsms_async_free": (None, [async_p]),
    "zelsms_async_gateway_address": (c_int, [POINTER(String), async_p]),
    "zelsms_async_get_credit": (c_int, [_request_out, async_p, *_cb]),
    "zelsms_async_get_discount_credit": (c_int, [_request_out, async_p, *_cb]),
    "zelsms_async_get_panel_expire_date": (c_int, [_request_out, async_p, *_cb]),
    "zelsms_async_get_servertime": (c_int, [_request_out, async_p, *_cb]),
    "zelsms_async_group_sms": (
        c_int,
        [_request_out, async_p, c_char_p, c_char_p, c_double, c_int32, c_char_p, c_char_p, *_cb],
    ),
    "zelsms_async_ptp_sms": (
        c_int,
        [_request_out, async_p, c_char_p, c_char_p, c_double, c_int32, c_char_p, c_char_p, *_cb],
    ),
    "zelsms_async_get_receive_sms": (c_int, [_request_out, async_p, c_double, c_double, *_cb]),
    "zelsms_async_reset_receive_sms_visited_status": (c_int, [_request_out, async_p, c_double, c_double, *_cb]),
    "zelsms_async_get_sms_delivery": (c_int, [_request_out, async_p, c_char_p, *_cb]),
    "zelsms_request_cancel": (c_int, [request_p]),
    "zelsms_request_free": (None, [request_p]),
}


def declare(library: ctypes.CDLL) -> None:
    """Sets the types of every function; AttributeError names one the library lacks."""
    for name, (restype, argtypes) in _FUNCTIONS.items():
        function = getattr(library, name)
        function.restype = restype
        function.argtypes = argtypes
