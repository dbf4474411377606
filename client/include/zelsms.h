/* zelsms.h: the C interface of the Zel SMS gateway client, for C programs and for every
 * language that calls C through a foreign-function interface (Python's ctypes, PHP's FFI, Go's
 * cgo, Rust, C#, Node).
 *
 * It is a skin over the C++ client (<zelsms/Zelsms.h>, <zelsms/AsyncClient.h>): every call
 * goes to the same code, so the requests on the wire, the error texts and the rule that a send
 * or a reset is never sent twice are the C++ client's own. C99; no C++ type and no exception
 * crosses it.
 *
 * Conventions (those of libgit2):
 *  - Handles are opaque; each has its own free function, which takes NULL and does nothing.
 *  - Functions that can fail return an int: ZELSMS_OK (0) for success, a negative
 *    zelsms_error_code otherwise. Output parameters come first.
 *  - On failure, zelsms_error_last() gives the code and the text (UTF-8) on the calling
 *    thread; a call that succeeds clears it. The text is the C++ client's what() or failure
 *    reason, never the password.
 *  - Option structs carry a version field: fill them with their _INIT macro or _init
 *    function, then change the fields you need.
 *  - Callbacks take a void *payload, given back as it was passed.
 *
 * Text: every string, in and out, is UTF-8 and NUL-terminated. A string argument may be
 * NULL only where the function says so.
 *
 * OWNERSHIP, the one rule: the library allocates everything it gives out, and the caller owns
 * what it receives through an output parameter until it hands it back to that type's own
 * function: zelsms_*_free for a pointer the library allocated (handles, results, lists),
 * zelsms_*_dispose for a struct of the caller's that the library filled (zelsms_string,
 * zelsms_transport_failure). Never free() any of it. What a callback receives is lent: it is
 * valid until the callback returns, and the library frees it. Names and descriptions of codes
 * (zelsms_*_name, zelsms_*_description) are static text, never freed.
 * Why library-allocated, not caller-provided buffers: an answer's size is known only once it
 * arrived, and the usual "buffer too small, call again" would make a second request, which a
 * send must never be; and freeing in the library keeps one allocator even when the program
 * and the library were built against different C runtimes.
 *
 * Threads: a zelsms_client is used by one thread at a time; different clients on different
 * threads are safe. A zelsms_async may be called from any thread at once. A zelsms_request
 * may be used from any thread. The error text is per thread.
 */
#ifndef ZELSMS_H
#define ZELSMS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "zelsms/Export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Results and errors ------------------------------------------------------------------ */

typedef enum zelsms_error_code {
  ZELSMS_OK = 0,
  ZELSMS_ERROR = -1,      /* anything else (the event thread could not start, ...) */
  ZELSMS_EINVALID = -2,   /* an argument out of range: NULL where none is allowed, an option
                             out of range (the text names the field), an unknown version */
  ZELSMS_ECONVERT = -3,   /* the answer did not convert, or a date is out of range: the C++
                             client's ConvertError, with its text */
  ZELSMS_EANSWER = -4,    /* a typed answer could not be read (AnswerError), e.g. the
                             gateway's "Invalid username or password"; the text begins with
                             the answer */
  ZELSMS_ETRANSPORT = -5, /* the exchange failed (no connection, time-out, HTTP status...);
                             the text is the failure's reason */
  ZELSMS_ENOMEM = -6,     /* out of memory */
  ZELSMS_ECANCELLED = -7  /* a non-blocking request was cancelled, or its client closed */
} zelsms_error_code;

typedef struct zelsms_error {
  int code;            /* a zelsms_error_code; ZELSMS_OK when the last call succeeded */
  const char *message; /* never NULL; "" when the last call succeeded */
} zelsms_error;

/* The error of the last call on this thread. Never NULL; valid until the next zelsms call on
 * this thread. */
ZELSMS_EXPORT const zelsms_error *zelsms_error_last(void);

/* The library's version, such as "1.2.0.0" (static text). */
ZELSMS_EXPORT const char *zelsms_version(void);

/* ---- Strings ----------------------------------------------------------------------------- */

/* A text the library filled: `ptr` is NUL-terminated and `size` bytes long (without the NUL;
 * an answer may hold a NUL of its own). Start it as ZELSMS_STRING_INIT; give it back with
 * zelsms_string_dispose, which frees the text and leaves it empty again. */
typedef struct zelsms_string {
  char *ptr;
  size_t size;
} zelsms_string;
#define ZELSMS_STRING_INIT {NULL, 0}
ZELSMS_EXPORT void zelsms_string_dispose(zelsms_string *text);

/* ---- Vocabulary -------------------------------------------------------------------------- */

typedef enum zelsms_send_method { ZELSMS_GET = 0, ZELSMS_POST = 1 } zelsms_send_method;

/* TSmsReturn: the result code of a send. 0 names no member ("no result code"). */
typedef enum zelsms_sms_return {
  ZELSMS_TS_SUCCESSFUL = 1,
  ZELSMS_RETURN_UNKNOWN_ERROR = 2,
  ZELSMS_RETURN_INSUFFICIENT_CREDIT = 3,
  ZELSMS_RETURN_FORBIDDEN_HOURS = 4,
  ZELSMS_RETURN_FILTERED = 5,
  ZELSMS_RETURN_NO_FILTERS = 6,
  ZELSMS_RETURN_PRIVATE_NUMBER_IS_DISABLE = 7,
  ZELSMS_RETURN_ARGUMENT_IS_NULL_OR_INCORRECT = 8,
  ZELSMS_RETURN_MESSAGE_BODY_IS_NULL_OR_EMPTY = 9,
  ZELSMS_RETURN_PRIVATE_NUMBER_IS_INCORRECT = 10,
  ZELSMS_RETURN_RECEPTION_NUMBER_IS_INCORRECT = 11,
  ZELSMS_RETURN_SENT_TYPE_IS_INCORRECT = 12,
  ZELSMS_RETURN_WARNING = 13,
  ZELSMS_RETURN_PANEL_IS_BLOCKED = 14,
  ZELSMS_RETURN_SITE_UPDATING = 15
} zelsms_sms_return;

/* TSmsStatus: the delivery state of a sent message. 5, 7, 12 and above 21 name none. */
typedef enum zelsms_sms_status {
  ZELSMS_STATUS_NOT_FOUND = 0,
  ZELSMS_STATUS_DO_NOT_SEND = 1,
  ZELSMS_STATUS_IN_QUEUE = 2,
  ZELSMS_STATUS_SENT = 3,
  ZELSMS_STATUS_INSUFFICIENT_CREDIT = 4,
  ZELSMS_STATUS_BLOCK = 6,
  ZELSMS_STATUS_NOT_DELIVERD_CANCELED = 8,
  ZELSMS_STATUS_NOT_DELIVERD_SMS_ADVERTISING_BLOCK = 9,
  ZELSMS_STATUS_NOT_DELIVERD_BLACK_LIST = 10,
  ZELSMS_STATUS_NOT_DELIVERD_DELAY = 11,
  ZELSMS_STATUS_NOT_DELIVERD_NO_VIBER = 13,
  ZELSMS_STATUS_NOT_DELIVERD_FILTERING = 14,
  ZELSMS_STATUS_WAITING_FOR_RECHECK_IN_OPRATOR = 15,
  ZELSMS_STATUS_OPRATOR_FAULT = 16,
  ZELSMS_STATUS_NOT_DELIVERED_BLOCKED = 17,
  ZELSMS_STATUS_SENDED_BUT_STATUS_NOT_UPDATED = 18,
  ZELSMS_STATUS_NOT_DELIVERED_DUPLICATE = 19,
  ZELSMS_STATUS_NOT_DELIVERED_BLOCK_PANEL = 20,
  ZELSMS_STATUS_NOT_DELIVERED_UNKNOWN_NUMBER = 21
} zelsms_sms_status;

/* What a send's result code means for a program that sends many (<zelsms/SendOutcome.h>). */
typedef enum zelsms_send_outcome {
  ZELSMS_OUTCOME_SENT = 0,     /* the gateway took the message */
  ZELSMS_OUTCOME_DEFERRED = 1, /* it took nothing and said "not now": send again later */
  ZELSMS_OUTCOME_REFUSED = 2   /* it did not take it, and waiting will not change that */
} zelsms_send_outcome;

/* The member's own spelling ("tsSuccessful", "NotDeliverdCanceled", "sent"), and one line of
 * English for people; "" for a value that names no member. Static text. */
ZELSMS_EXPORT const char *zelsms_sms_return_name(uint8_t value);
ZELSMS_EXPORT const char *zelsms_sms_return_description(uint8_t value);
ZELSMS_EXPORT const char *zelsms_sms_status_name(uint8_t value);
ZELSMS_EXPORT const char *zelsms_sms_status_description(uint8_t value);
ZELSMS_EXPORT const char *zelsms_send_outcome_name(zelsms_send_outcome outcome);

/* ---- Dates ------------------------------------------------------------------------------- */

/* A local date and time to the millisecond, in both of its forms: `tdatetime`, the count of
 * days since 30 December 1899 whose fraction is the time of day (TDateTime, what the
 * operations take), and `iso`, the same as ISO 8601 text "2016-02-03T08:03:05.007" (every
 * field zero-padded, no zone), NUL-terminated. Years 1 to 9999. */
typedef struct zelsms_date {
  double tdatetime;
  char iso[24];
} zelsms_date;

/* The current local date and time. */
ZELSMS_EXPORT int zelsms_date_now(zelsms_date *out);
/* From a TDateTime: ZELSMS_ECONVERT outside years 1 to 9999 (after rounding to the
 * millisecond), with the C++ client's text. */
ZELSMS_EXPORT int zelsms_date_from_tdatetime(zelsms_date *out, double tdatetime);
/* From ISO 8601 text: "2016-02-03", "2016-02-03T08:03", "2016-02-03T08:03:05",
 * "2016-02-03T08:03:05.007" (a space may stand for "T"), optionally with "Z" or an offset,
 * which is dropped: the value is the clock reading as written. ZELSMS_ECONVERT for other text. */
ZELSMS_EXPORT int zelsms_date_from_iso(zelsms_date *out, const char *text);
/* From its fields: ZELSMS_ECONVERT for a date or time that does not exist. */
ZELSMS_EXPORT int zelsms_date_from_fields(zelsms_date *out, int year, int month, int day, int hour,
                                          int minute, int second, int millisecond);

/* ---- Message length ---------------------------------------------------------------------- */

typedef enum zelsms_message_encoding {
  ZELSMS_ENCODING_GSM7 = 0, /* every character in the GSM 03.38 alphabet or its extension */
  ZELSMS_ENCODING_UCS2 = 1  /* anything else: Persian, emoji, ... */
} zelsms_message_encoding;

/* How many SMS parts a text costs (<zelsms/MessageLength.h> says how each is counted). */
typedef struct zelsms_message_length {
  zelsms_message_encoding encoding;
  int units;             /* septets (GSM-7) or UTF-16 code units (UCS-2) */
  int segments;          /* 0 for an empty text, 1 when it fits one part, else the parts */
  int units_per_segment; /* 160, 153, 70 or 67 */
  int units_left;        /* how many more units fit in the last part */
} zelsms_message_length;

/* Measures `size` bytes of UTF-8 at `utf8` (which may be NULL when size is 0); an invalid
 * sequence counts as U+FFFD. */
ZELSMS_EXPORT int zelsms_measure_message(zelsms_message_length *out, const char *utf8, size_t size);
/* "GSM-7" or "UCS-2". Static text. */
ZELSMS_EXPORT const char *zelsms_message_encoding_name(zelsms_message_encoding encoding);

/* ---- Transport options and failures ------------------------------------------------------ */

/* Bounds on one exchange (<zelsms/TransportOptions.h>). Times in milliseconds. */
typedef struct zelsms_transport_options {
  unsigned int version;         /* ZELSMS_TRANSPORT_OPTIONS_VERSION */
  int64_t connect_timeout_ms;   /* > 0; default 10000 */
  int64_t total_timeout_ms;     /* > 0; default 30000 */
  uint64_t max_response_bytes;  /* >= 1; default 16 MiB */
  const char *ca_file;          /* PEM authorities to trust alone, or NULL: the system's */
  bool reuse_connection;        /* keep the connection between operations; default false */
  int retry_attempts;           /* retries of the queries (never of a send), 0 to 10 */
  int64_t retry_base_delay_ms;  /* default 200 */
  int64_t retry_max_delay_ms;   /* at least the base delay; default 5000 */
} zelsms_transport_options;

#define ZELSMS_TRANSPORT_OPTIONS_VERSION 1
#define ZELSMS_TRANSPORT_OPTIONS_INIT \
  {ZELSMS_TRANSPORT_OPTIONS_VERSION, 10000, 30000, 16777216u, NULL, false, 0, 200, 5000}
/* Fills `options` with the defaults of `version`; ZELSMS_EINVALID for a version unknown. */
ZELSMS_EXPORT int zelsms_transport_options_init(zelsms_transport_options *options, unsigned int version);

typedef enum zelsms_failure_kind {
  ZELSMS_FAILURE_NONE = 0,           /* the exchange succeeded */
  ZELSMS_FAILURE_COULD_NOT_RESOLVE = 1,
  ZELSMS_FAILURE_COULD_NOT_CONNECT = 2,
  ZELSMS_FAILURE_TIMED_OUT = 3,
  ZELSMS_FAILURE_TLS = 4,
  ZELSMS_FAILURE_HTTP_STATUS = 5,    /* a status outside 2xx and 3xx */
  ZELSMS_FAILURE_REDIRECT = 6,       /* a 3xx, never followed */
  ZELSMS_FAILURE_TOO_LARGE = 7,      /* a body over max_response_bytes */
  ZELSMS_FAILURE_REQUEST_TOO_LONG = 8, /* a GET over the URL limit, not sent */
  ZELSMS_FAILURE_PROTOCOL = 9,       /* the connection broke or the answer was not HTTP */
  ZELSMS_FAILURE_OTHER = 10          /* anything else, "cancelled", "client closed" */
} zelsms_failure_kind;

/* Why an exchange failed (<zelsms/TransportFailure.h>). Filled by the library: give it back
 * with zelsms_transport_failure_dispose (which frees `reason`), except inside a completion,
 * where it is lent. */
typedef struct zelsms_transport_failure {
  zelsms_failure_kind kind;
  int http_status;              /* the status, when one arrived; else 0 */
  bool has_retry_after;         /* the gateway sent Retry-After */
  int64_t retry_after_seconds;  /* its value, when it did */
  bool may_have_reached_gateway; /* a send that failed so may have been taken: look it up
                                    (by its your_message_ids) before sending it again */
  char *reason;                 /* never NULL once filled; "" for kind NONE; never the password */
} zelsms_transport_failure;

ZELSMS_EXPORT void zelsms_transport_failure_dispose(zelsms_transport_failure *failure);
/* "CouldNotConnect", ... (static text). */
ZELSMS_EXPORT const char *zelsms_failure_kind_name(zelsms_failure_kind kind);

/* ---- Typed answers ----------------------------------------------------------------------- */

/* A send's answer. Every pointer is owned by the result, freed by zelsms_send_result_free. */
typedef struct zelsms_send_result {
  uint8_t status;              /* the TSmsReturn value (zelsms_sms_return); 0: none */
  const char *status_name;     /* its spelling, "" for a value that names no member (static) */
  zelsms_send_outcome outcome; /* what the code means for sending again */
  const char *id;              /* the gateway's Id, "" when absent */
  const char *warning_message; /* "" when absent or null */
  const int64_t *zel_ids;      /* the gateway ids of the messages, `zel_id_count` of them */
  size_t zel_id_count;
  const char *answer;          /* the gateway's text as it came */
} zelsms_send_result;
ZELSMS_EXPORT void zelsms_send_result_free(zelsms_send_result *result);

/* One received message. */
typedef struct zelsms_received_message {
  const char *message;
  int64_t sender_number;
  const char *receive_number;
  int32_t id;
  zelsms_date receive_date;
  bool is_relayed;
} zelsms_received_message;

/* The received messages, in the gateway's order; freed by zelsms_received_list_free. */
typedef struct zelsms_received_list {
  const zelsms_received_message *messages;
  size_t count;
} zelsms_received_list;
ZELSMS_EXPORT void zelsms_received_list_free(zelsms_received_list *list);

/* One delivery state as the gateway sent it. */
typedef struct zelsms_delivery_state {
  uint8_t value;    /* the TSmsStatus value (zelsms_sms_status) */
  bool known;       /* whether it names a member */
  const char *name; /* its spelling, "" when it names none (static) */
} zelsms_delivery_state;

/* The delivery states, one per id asked for, in order; freed by zelsms_delivery_list_free. */
typedef struct zelsms_delivery_list {
  const zelsms_delivery_state *states;
  size_t count;
} zelsms_delivery_list;
ZELSMS_EXPORT void zelsms_delivery_list_free(zelsms_delivery_list *list);

/* ---- The blocking client ----------------------------------------------------------------- */

/* Every operation is one exchange on the caller's thread.
 *  - The credit and date queries return ZELSMS_ECONVERT when the answer does not convert,
 *    which is also how a failed exchange shows in them (as the C++ client raises
 *    ConvertError); zelsms_client_last_failure says why the exchange failed.
 *  - The operations whose C++ form gives the gateway's text or a Boolean (the sends, the
 *    received messages, the reset, the delivery states, zelsms_client_execute_request) return
 *    ZELSMS_ETRANSPORT when the exchange failed, where the C++ client gives empty text or
 *    false, with the failure's reason as the error text.
 *  - The typed answers return ZELSMS_EANSWER for an answer that cannot be read.
 *  - The sends and the date windows return ZELSMS_ECONVERT, before anything is sent, for a
 *    date outside years 1 to 9999.
 *  - On failure a pointer output is NULL, a Boolean false, and a zelsms_string or a
 *    zelsms_transport_failure empty (reason NULL), safe to dispose of. */
typedef struct zelsms_client zelsms_client;

/* `gateway_address` is scheme, host and optional port ("http://127.0.0.1:8080"), or NULL for
 * ZELSMS_GATEWAY_URL from the environment when set and not empty, else the built-in address.
 * The password is kept only to be sent in the requests' parameters. */
ZELSMS_EXPORT int zelsms_client_new(zelsms_client **out, const char *username, const char *password,
                                    zelsms_send_method method, const char *gateway_address);
ZELSMS_EXPORT void zelsms_client_free(zelsms_client *client);

/* ZELSMS_EINVALID, naming the field, for an option out of range; the client keeps its own. */
ZELSMS_EXPORT int zelsms_client_set_transport_options(zelsms_client *client,
                                                      const zelsms_transport_options *options);
/* Why the client's last exchange failed: kind NONE after one that succeeded. */
ZELSMS_EXPORT int zelsms_client_last_failure(zelsms_transport_failure *out, const zelsms_client *client);
/* The address that operation URLs start with, without a trailing slash. */
ZELSMS_EXPORT int zelsms_client_gateway_address(zelsms_string *out, const zelsms_client *client);

ZELSMS_EXPORT int zelsms_client_get_credit(int32_t *out, zelsms_client *client);
ZELSMS_EXPORT int zelsms_client_get_discount_credit(int32_t *out, zelsms_client *client);
ZELSMS_EXPORT int zelsms_client_get_panel_expire_date(zelsms_date *out, zelsms_client *client);
ZELSMS_EXPORT int zelsms_client_get_servertime(zelsms_date *out, zelsms_client *client);

/* `numbers`: the recipients, comma separated; `send_on`: a TDateTime, sent as its local clock
 * reading; `your_message_ids`: comma separated, one per recipient, or "" (NULL counts as "").
 * Sent at most once. */
ZELSMS_EXPORT int zelsms_client_group_sms(zelsms_send_result **out, zelsms_client *client,
                                          const char *sender_number, const char *numbers, double send_on,
                                          int32_t send_type, const char *your_message_ids,
                                          const char *message);
ZELSMS_EXPORT int zelsms_client_ptp_sms(zelsms_send_result **out, zelsms_client *client,
                                        const char *sender_number, const char *numbers, double send_on,
                                        int32_t send_type, const char *your_message_ids, const char *message);

/* The messages received within [start_date, end_date] (TDateTime values). */
ZELSMS_EXPORT int zelsms_client_get_receive_sms(zelsms_received_list **out, zelsms_client *client,
                                                double start_date, double end_date);
/* *out is true exactly when the gateway answered "True". Sent at most once. */
ZELSMS_EXPORT int zelsms_client_reset_receive_sms_visited_status(bool *out, zelsms_client *client,
                                                                 double start_date, double end_date);
/* The delivery states of the comma-separated gateway ids `zel_ids`. */
ZELSMS_EXPORT int zelsms_client_get_sms_delivery(zelsms_delivery_list **out, zelsms_client *client,
                                                 const char *zel_ids);
/* One exchange: `path` an absolute URL without a query, `post_data` an encoded parameter
 * string (NULL counts as ""). The body as it came. Also makes `method` the client's send
 * method for its later operations. Sent at most once. */
ZELSMS_EXPORT int zelsms_client_execute_request(zelsms_string *out, zelsms_client *client, const char *path,
                                                const char *post_data, zelsms_send_method method);

/* ---- The non-blocking client ------------------------------------------------------------- */

/* One event thread runs every request of the client; the operations may be called from any
 * thread and return at once. Each request's callback runs exactly once, on the event thread,
 * when the operation returned ZELSMS_OK, and never when it returned an error. A request
 * refused at once (the queue bound, a date out of range) completes before the operation
 * returns: its callback then runs on the calling thread.
 *
 * A callback must not block (every other request of the client waits meanwhile), must not
 * free its client and must not unwind out of the library (a C++ exception, a longjmp); it may
 * start new requests. Its request's result and error text are in the completion, not in
 * zelsms_error_last(). zelsms_async_free completes every request still
 * open with ZELSMS_ECANCELLED ("client closed"), running their callbacks, and returns. */
typedef struct zelsms_async zelsms_async;
/* A request of a zelsms_async, to cancel it and to read how it ended. It may outlive its
 * client; free it with zelsms_request_free, before or after the request completed. */
typedef struct zelsms_request zelsms_request;

typedef struct zelsms_async_options {
  unsigned int version;               /* ZELSMS_ASYNC_OPTIONS_VERSION */
  zelsms_transport_options transport; /* reuse_connection is not read: connections are kept */
  uint64_t max_in_flight;             /* requests on the wire at once, >= 1; default 64 */
  uint64_t max_connections;           /* connections at once, >= 1; default 64 */
  uint64_t max_queued;                /* requests waiting, >= 1; default 10000; past it a
                                         request fails at once, unsent */
} zelsms_async_options;

#define ZELSMS_ASYNC_OPTIONS_VERSION 1
#define ZELSMS_ASYNC_OPTIONS_INIT {ZELSMS_ASYNC_OPTIONS_VERSION, ZELSMS_TRANSPORT_OPTIONS_INIT, 64u, 64u, 10000u}
ZELSMS_EXPORT int zelsms_async_options_init(zelsms_async_options *options, unsigned int version);

typedef enum zelsms_operation {
  ZELSMS_OP_GET_CREDIT = 1,
  ZELSMS_OP_GET_DISCOUNT_CREDIT = 2,
  ZELSMS_OP_GET_PANEL_EXPIRE_DATE = 3,
  ZELSMS_OP_GET_SERVERTIME = 4,
  ZELSMS_OP_GROUP_SMS = 5,
  ZELSMS_OP_PTP_SMS = 6,
  ZELSMS_OP_GET_RECEIVE_SMS = 7,
  ZELSMS_OP_RESET_RECEIVE_SMS_VISITED_STATUS = 8,
  ZELSMS_OP_GET_SMS_DELIVERY = 9,
  ZELSMS_OP_EXECUTE_REQUEST = 10
} zelsms_operation;

/* How one request ended, lent to its callback. `result` and `error` are what the blocking
 * operation would return and leave in zelsms_error_last(), except that a request cancelled or
 * closed gives ZELSMS_ECANCELLED first. The answer is in the member for `operation`, when
 * `result` is ZELSMS_OK; the others are zero or NULL. */
typedef struct zelsms_completion {
  zelsms_operation operation;
  int result;                        /* ZELSMS_OK or a zelsms_error_code */
  const char *error;                 /* never NULL; "" when result is ZELSMS_OK */
  zelsms_transport_failure failure;  /* kind NONE for a request that was answered */
  bool cancelled;                    /* it ended by zelsms_request_cancel or by its client's free */
  int32_t credit;                             /* GET_CREDIT, GET_DISCOUNT_CREDIT */
  zelsms_date date;                           /* GET_PANEL_EXPIRE_DATE, GET_SERVERTIME */
  const zelsms_send_result *send_result;      /* GROUP_SMS, PTP_SMS */
  const zelsms_received_list *received;       /* GET_RECEIVE_SMS */
  bool reset;                                 /* RESET_RECEIVE_SMS_VISITED_STATUS */
  const zelsms_delivery_list *delivery;       /* GET_SMS_DELIVERY */
  zelsms_string text;                         /* EXECUTE_REQUEST: the body as it came */
} zelsms_completion;

typedef void (*zelsms_completion_cb)(const zelsms_completion *completion, void *payload);

/* As zelsms_client_new, with `options` (NULL for the defaults). ZELSMS_EINVALID, naming the
 * field, for an option out of range; ZELSMS_ERROR when the event thread cannot start. */
ZELSMS_EXPORT int zelsms_async_new(zelsms_async **out, const char *username, const char *password,
                                   zelsms_send_method method, const char *gateway_address,
                                   const zelsms_async_options *options);
/* Completes every open request as "client closed", running its callback, and joins the event
 * thread. Not from a callback of this client. */
ZELSMS_EXPORT void zelsms_async_free(zelsms_async *client);
/* The address that operation URLs start with, without a trailing slash. */
ZELSMS_EXPORT int zelsms_async_gateway_address(zelsms_string *out, const zelsms_async *client);

/* The operations: `out_request` (may be NULL) receives a new handle of the request, the
 * caller's to free; `callback` (not NULL) is called with `payload` when it ends. The other
 * arguments are those of the blocking operation of the same name, copied before the call
 * returns. */
ZELSMS_EXPORT int zelsms_async_get_credit(zelsms_request **out_request, zelsms_async *client,
                                          zelsms_completion_cb callback, void *payload);
ZELSMS_EXPORT int zelsms_async_get_discount_credit(zelsms_request **out_request, zelsms_async *client,
                                                   zelsms_completion_cb callback, void *payload);
ZELSMS_EXPORT int zelsms_async_get_panel_expire_date(zelsms_request **out_request, zelsms_async *client,
                                                     zelsms_completion_cb callback, void *payload);
ZELSMS_EXPORT int zelsms_async_get_servertime(zelsms_request **out_request, zelsms_async *client,
                                              zelsms_completion_cb callback, void *payload);
ZELSMS_EXPORT int zelsms_async_group_sms(zelsms_request **out_request, zelsms_async *client,
                                         const char *sender_number, const char *numbers, double send_on,
                                         int32_t send_type, const char *your_message_ids, const char *message,
                                         zelsms_completion_cb callback, void *payload);
ZELSMS_EXPORT int zelsms_async_ptp_sms(zelsms_request **out_request, zelsms_async *client,
                                       const char *sender_number, const char *numbers, double send_on,
                                       int32_t send_type, const char *your_message_ids, const char *message,
                                       zelsms_completion_cb callback, void *payload);
ZELSMS_EXPORT int zelsms_async_get_receive_sms(zelsms_request **out_request, zelsms_async *client,
                                               double start_date, double end_date,
                                               zelsms_completion_cb callback, void *payload);
ZELSMS_EXPORT int zelsms_async_reset_receive_sms_visited_status(zelsms_request **out_request,
                                                                zelsms_async *client, double start_date,
                                                                double end_date,
                                                                zelsms_completion_cb callback, void *payload);
ZELSMS_EXPORT int zelsms_async_get_sms_delivery(zelsms_request **out_request, zelsms_async *client,
                                                const char *zel_ids, zelsms_completion_cb callback,
                                                void *payload);
/* Unlike the blocking one, it does not change the client's send method. */
ZELSMS_EXPORT int zelsms_async_execute_request(zelsms_request **out_request, zelsms_async *client,
                                               const char *path, const char *post_data,
                                               zelsms_send_method method, zelsms_completion_cb callback,
                                               void *payload);

/* Asks the request to end: one not yet sent is not sent; one on the wire is stopped (a send
 * may then have reached the gateway). It completes with ZELSMS_ECANCELLED. Nothing once it
 * completed. */
ZELSMS_EXPORT int zelsms_request_cancel(const zelsms_request *request);
/* *out is true once the request completed (its callback is running or has run). */
ZELSMS_EXPORT int zelsms_request_done(bool *out, const zelsms_request *request);
/* The TransportFailure of the request, once done: kind NONE for one answered, and before it
 * completed. */
ZELSMS_EXPORT int zelsms_request_failure(zelsms_transport_failure *out, const zelsms_request *request);
ZELSMS_EXPORT void zelsms_request_free(zelsms_request *request);

#ifdef __cplusplus
}
#endif

#endif /* ZELSMS_H */
