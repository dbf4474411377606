/* The C interface as a C program uses it, against the sandbox that sandbox_runner started
 * (ZELSMS_SANDBOX_URL, with two received messages), a port that refuses connections
 * (ZELSMS_REFUSING_URL) and one that never answers (ZELSMS_SILENT_URL). Every failed check is
 * named on standard error; the exit status is 1 when any failed. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zelsms.h>

/* Raised by report and turned into the exit status by main. A failed check does not end its test,
   so the code after it must cope with results that were not filled in. */
static int failures = 0;

/* Adds the library's last error to the failed expression. That error belongs to the latest library
   call, so for a check on a plain value it may be code 0 with an empty text. */
static void report(const char *file, int line, const char *what) {
  const zelsms_error *last = zelsms_error_last();
  fprintf(stderr, "%s:%d: failed: %s (last error %d: %s)\n", file, line, what, last->code, last->message);
  ++failures;
}

/* A macro, so that the file and line printed are those of the check and the condition appears as
   written. The do/while makes it one statement, and the condition is evaluated once, which matters
   because many conditions contain the call under test. */
#define CHECK(condition)                                   \
  do {                                                     \
    if (!(condition)) report(__FILE__, __LINE__, #condition); \
  } while (0)
#define CHECK_OK(call) CHECK((call) == ZELSMS_OK)
/* Both arguments must be non-NULL for strcmp. A failure prints the two expressions, not the texts
   that differed. */
#define CHECK_TEXT(actual, expected) CHECK(strcmp((actual), (expected)) == 0)
#define CHECK_CONTAINS(actual, part) CHECK(strstr((actual), (part)) != NULL)

/* Treats an empty variable like an unset one. Exit status 2 keeps a wrong setup apart from status
   1, which main returns for failed checks. */
static const char *environment(const char *name) {
  const char *value = getenv(name);
  if (value == NULL || value[0] == '\0') {
    fprintf(stderr, "%s is not set: run this test through sandbox_runner\n", name);
    exit(2);
  }
  return value;
}

/* Dates are counted in days, so parts of a day are fractions: -10.0 / 1440 is ten minutes ago, a
   day having 1440 minutes. If the clock cannot be read the result is 0.0, and no check fails here. */
static double days_from_now(double days) {
  zelsms_date now;
  if (zelsms_date_now(&now) != ZELSMS_OK) return 0.0;
  return now.tdatetime + days;
}

/* ---- Values that need no gateway -------------------------------------------------------- */

static void test_values(void) {
  zelsms_message_length length;
  zelsms_date date;
  zelsms_transport_options transport;
  zelsms_async_options async_options;
  zelsms_string empty = ZELSMS_STRING_INIT;
  /* Room for 161 letters and the terminator, one letter more than fits in a single GSM-7 message. */
  char letters[162];

  CHECK(strncmp(zelsms_version(), "1.", 2) == 0);
  CHECK_TEXT(zelsms_sms_return_name(ZELSMS_TS_SUCCESSFUL), "tsSuccessful");
  /* A code without a name gives an empty text and not NULL, so the result can go straight to
     strcmp. The same is checked for status 5 below. */
  CHECK_TEXT(zelsms_sms_return_name(0), "");
  CHECK(zelsms_sms_return_description(ZELSMS_RETURN_INSUFFICIENT_CREDIT)[0] != '\0');
  CHECK_TEXT(zelsms_sms_status_name(ZELSMS_STATUS_NOT_DELIVERD_CANCELED), "NotDeliverdCanceled");
  CHECK_TEXT(zelsms_sms_status_name(5), "");
  CHECK(zelsms_sms_status_description(ZELSMS_STATUS_SENT)[0] != '\0');
  CHECK_TEXT(zelsms_send_outcome_name(ZELSMS_OUTCOME_DEFERRED), "deferred");
  CHECK_TEXT(zelsms_failure_kind_name(ZELSMS_FAILURE_COULD_NOT_CONNECT), "CouldNotConnect");
  CHECK_TEXT(zelsms_message_encoding_name(ZELSMS_ENCODING_UCS2), "UCS-2");

  CHECK_OK(zelsms_measure_message(&length, "hello", 5));
  CHECK(length.encoding == ZELSMS_ENCODING_GSM7 && length.units == 5 && length.segments == 1);
  /* Five of the 160 units are used, which leaves 155. */
  CHECK(length.units_per_segment == 160 && length.units_left == 155);
  memset(letters, 'a', 161);
  letters[161] = '\0';
  CHECK_OK(zelsms_measure_message(&length, letters, 161));
  /* Once a message is split, each part holds 153 units instead of 160: 161 letters make one full
     part and a second with 8. */
  CHECK(length.segments == 2 && length.units_per_segment == 153);
  /* The length passed is in bytes, the units counted are not: eight bytes of UTF-8, two for each
     letter, give four UCS-2 units. */
  CHECK_OK(zelsms_measure_message(&length, "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85", 8)); /* Persian "salam" */
  CHECK(length.encoding == ZELSMS_ENCODING_UCS2 && length.units == 4 && length.segments == 1);
  /* NULL is accepted as a message of length 0, which takes no segment at all. With length 1 it is
     refused, and the error names the argument. */
  CHECK_OK(zelsms_measure_message(&length, NULL, 0));
  CHECK(length.segments == 0);
  CHECK(zelsms_measure_message(&length, NULL, 1) == ZELSMS_EINVALID);
  CHECK_CONTAINS(zelsms_error_last()->message, "utf8");

  CHECK_OK(zelsms_date_from_fields(&date, 2016, 2, 3, 8, 3, 5, 7));
  CHECK_TEXT(date.iso, "2016-02-03T08:03:05.007");
  /* The whole part counts days and the fraction is the time of day: 08:03:05 is 28985 of 86400
     seconds, about 0.3355. */
  CHECK(date.tdatetime > 42403.33 && date.tdatetime < 42403.34);
  /* A call that succeeds clears the last error, here the one about utf8 left by the refused
     measurement above. */
  CHECK(zelsms_error_last()->code == ZELSMS_OK && zelsms_error_last()->message[0] == '\0');
  CHECK_OK(zelsms_date_from_iso(&date, "2016-02-03T08:03:05.007Z"));
  CHECK_TEXT(date.iso, "2016-02-03T08:03:05.007");
  CHECK_OK(zelsms_date_from_tdatetime(&date, 42403.0));
  CHECK_TEXT(date.iso, "2016-02-03T00:00:00.000");
  CHECK(zelsms_date_from_iso(&date, "yesterday") == ZELSMS_ECONVERT);
  CHECK_CONTAINS(zelsms_error_last()->message, "'yesterday'");
  /* A billion days lies outside the dates the library can express. Later tests pass the same 1e9
     as a send date to provoke a conversion error. */
  CHECK(zelsms_date_from_tdatetime(&date, 1e9) == ZELSMS_ECONVERT);
  CHECK(zelsms_error_last()->message[0] != '\0');
  /* 2015 is not a leap year, so 29 February must be refused and not rolled over to 1 March. */
  CHECK(zelsms_date_from_fields(&date, 2015, 2, 29, 0, 0, 0, 0) == ZELSMS_ECONVERT);
  CHECK_OK(zelsms_date_now(&date));
  /* 23 is the length of the full form with milliseconds, such as 2016-02-03T08:03:05.007. */
  CHECK(date.tdatetime > 42403.0 && strlen(date.iso) == 23);

  CHECK_OK(zelsms_transport_options_init(&transport, ZELSMS_TRANSPORT_OPTIONS_VERSION));
  CHECK(transport.connect_timeout_ms == 10000 && transport.total_timeout_ms == 30000);
  CHECK(transport.max_response_bytes == 16u * 1024u * 1024u && transport.ca_file == NULL);
  /* The caller states which version of the structure it was built with, and an unknown one is
     refused. */
  CHECK(zelsms_transport_options_init(&transport, 99) == ZELSMS_EINVALID);
  CHECK_CONTAINS(zelsms_error_last()->message, "version");
  CHECK_OK(zelsms_async_options_init(&async_options, ZELSMS_ASYNC_OPTIONS_VERSION));
  CHECK(async_options.max_in_flight == 64 && async_options.max_queued == 10000);
  CHECK(async_options.transport.version == ZELSMS_TRANSPORT_OPTIONS_VERSION);

  zelsms_string_dispose(&empty);
  zelsms_string_dispose(NULL);

  /* An output left empty by a call that failed, so that disposing of it is safe. */
  {
    /* The outputs start with values the failing calls must overwrite: pointers to this char, and
       true in `done`. It lies on the stack, so a pointer to it left in place would later be handed
       to a dispose function as if the library had allocated it. */
    char stale = 'x';
    zelsms_string text;
    zelsms_transport_failure failure;
    bool done = true;
    text.ptr = &stale;
    text.size = 1;
    CHECK(zelsms_client_gateway_address(&text, NULL) == ZELSMS_EINVALID);
    CHECK(text.ptr == NULL && text.size == 0);
    text.ptr = &stale;
    CHECK(zelsms_async_gateway_address(&text, NULL) == ZELSMS_EINVALID);
    CHECK(text.ptr == NULL && text.size == 0);
    failure.reason = &stale;
    CHECK(zelsms_client_last_failure(&failure, NULL) == ZELSMS_EINVALID);
    CHECK(failure.reason == NULL);
    failure.reason = &stale;
    CHECK(zelsms_request_failure(&failure, NULL) == ZELSMS_EINVALID);
    CHECK(failure.reason == NULL);
    zelsms_transport_failure_dispose(&failure);
    CHECK(zelsms_request_done(&done, NULL) == ZELSMS_EINVALID && !done);
  }
  zelsms_transport_failure_dispose(NULL);
  /* Every free function takes NULL. test_async_failures relies on this when one of its two clients
     could not be made. */
  zelsms_send_result_free(NULL);
  zelsms_received_list_free(NULL);
  zelsms_delivery_list_free(NULL);
  zelsms_client_free(NULL);
  zelsms_async_free(NULL);
  zelsms_request_free(NULL);
}

/* ---- The blocking client ---------------------------------------------------------------- */

static zelsms_client *new_client(const char *url, const char *password) {
  /* Starts as NULL so that callers can tell a failed creation, which is already reported here, and
     return early. These clients send by POST, while new_async makes its clients with GET. */
  zelsms_client *client = NULL;
  CHECK_OK(zelsms_client_new(&client, "demo", password, ZELSMS_POST, url));
  return client;
}

/* Runs the whole blocking interface against one account, whose credit ties the steps together. It
   starts at 1000, one message to one recipient leaves 999, and one to two recipients leaves 997;
   the message with an impossible date and the refused one cost nothing. Adding, removing or moving
   a send changes the figures checked afterwards. */
static void test_blocking(const char *url) {
  zelsms_client *client = new_client(url, "demo");
  zelsms_transport_options options = ZELSMS_TRANSPORT_OPTIONS_INIT;
  zelsms_transport_failure failure;
  zelsms_string text = ZELSMS_STRING_INIT;
  zelsms_send_result *sent = NULL;
  zelsms_received_list *received = NULL;
  zelsms_delivery_list *delivery = NULL;
  zelsms_date date;
  int32_t credit = -1;
  bool reset = false;
  char ids[64];
  char path[256];

  if (client == NULL) return;
  CHECK_OK(zelsms_client_gateway_address(&text, client));
  CHECK_TEXT(text.ptr, url);
  CHECK(text.size == strlen(url));
  zelsms_string_dispose(&text);
  CHECK(text.ptr == NULL && text.size == 0);

  /* A time-out of zero is refused, not taken to mean no limit. The message names the option, and
     the same structure is accepted once the value is corrected. */
  options.total_timeout_ms = 0;
  CHECK(zelsms_client_set_transport_options(client, &options) == ZELSMS_EINVALID);
  CHECK_CONTAINS(zelsms_error_last()->message, "totalTimeout");
  options.total_timeout_ms = 20000;
  options.reuse_connection = true;
  CHECK_OK(zelsms_client_set_transport_options(client, &options));

  CHECK_OK(zelsms_client_get_credit(&credit, client));
  CHECK(credit == 1000);
  CHECK_OK(zelsms_client_get_discount_credit(&credit, client));
  CHECK(credit == 250);
  CHECK_OK(zelsms_client_get_panel_expire_date(&date, client));
  CHECK(date.tdatetime > days_from_now(300) && strlen(date.iso) == 23);
  CHECK_OK(zelsms_client_get_servertime(&date, client));
  /* A day's tolerance on either side, so a difference in time zone between the server's clock and
     this one does not fail the check. */
  CHECK(date.tdatetime > days_from_now(-1) && date.tdatetime < days_from_now(1));

  CHECK_OK(zelsms_client_group_sms(&sent, client, "10001234", "09121111111", days_from_now(0), 1, NULL, "hello"));
  if (sent != NULL) {
    CHECK(sent->status == ZELSMS_TS_SUCCESSFUL);
    CHECK_TEXT(sent->status_name, "tsSuccessful");
    CHECK(sent->outcome == ZELSMS_OUTCOME_SENT);
    CHECK(sent->id[0] != '\0' && sent->warning_message != NULL);
    CHECK(sent->zel_id_count == 1 && sent->zel_ids[0] > 0);
    CHECK_CONTAINS(sent->answer, "\"Status\":1");
    zelsms_send_result_free(sent);
    /* Cleared so that the check after the next, failing call sees what that call left and not the
       pointer just freed. */
    sent = NULL;
  }
  /* One part to one recipient: charged once, so sent once. */
  CHECK_OK(zelsms_client_get_credit(&credit, client));
  CHECK(credit == 999);

  /* The date cannot be converted, so the call fails without a result. The credit of 997 read at
     the end confirms that nothing was charged for it. */
  CHECK(zelsms_client_group_sms(&sent, client, "10001234", "09121111111", 1e9, 1, NULL, "hello") == ZELSMS_ECONVERT);
  CHECK(sent == NULL);
  CHECK_OK(zelsms_client_ptp_sms(&sent, client, "10001234", "09121111111,09121111112", days_from_now(0), 1,
                                 "c-1,c-2", "hi"));
  if (sent != NULL) {
    CHECK(sent->status == ZELSMS_TS_SUCCESSFUL && sent->zel_id_count == 2);
    /* Builds the comma-separated list that the delivery query takes. Two 64-bit numbers need at
       most 20 characters each, so with the comma and the terminator 42 of the 64 bytes suffice. */
    snprintf(ids, sizeof ids, "%lld,%lld", (long long)sent->zel_ids[0], (long long)sent->zel_ids[1]);
    zelsms_send_result_free(sent);
    sent = NULL;
    CHECK_OK(zelsms_client_get_sms_delivery(&delivery, client, ids));
    if (delivery != NULL) {
      CHECK(delivery->count == 2);
      /* The count is tested again in each condition because a failed check does not stop the test;
         the && keeps states[1] from being read in a shorter list. */
      CHECK(delivery->count == 2 && delivery->states[1].value == ZELSMS_STATUS_IN_QUEUE);
      CHECK(delivery->count == 2 && delivery->states[1].known);
      CHECK(delivery->count == 2 && strcmp(delivery->states[1].name, "InQueue") == 0);
      zelsms_delivery_list_free(delivery);
    }
  }
  /* A message the gateway refuses is an answer, not an error. */
  CHECK_OK(zelsms_client_group_sms(&sent, client, "10009999", "09121111111", days_from_now(0), 1, "", "hello"));
  if (sent != NULL) {
    /* The call returns ZELSMS_OK although nothing was sent, so a caller must look at the status
       and the outcome as well as the result code. */
    CHECK(sent->status == ZELSMS_RETURN_PRIVATE_NUMBER_IS_INCORRECT);
    CHECK(sent->outcome == ZELSMS_OUTCOME_REFUSED && sent->zel_id_count == 0);
    zelsms_send_result_free(sent);
  }

  /* The window opens ten minutes ago, so the sandbox's two messages are found only if they are
     dated within that time. */
  CHECK_OK(zelsms_client_get_receive_sms(&received, client, days_from_now(-10.0 / 1440), days_from_now(1)));
  if (received != NULL) {
    CHECK(received->count == 2);
    if (received->count == 2) {
      /* The same eight bytes as the Persian text measured in test_values: the text must come back
         as unchanged UTF-8. */
      CHECK_TEXT(received->messages[0].message, "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85");
      CHECK(received->messages[0].sender_number == 989120000077LL);
      CHECK_TEXT(received->messages[1].message, "hello");
      CHECK(received->messages[1].id != received->messages[0].id);
      CHECK(received->messages[1].receive_number[0] != '\0');
      CHECK(strlen(received->messages[1].receive_date.iso) == 23);
      CHECK(!received->messages[1].is_relayed);
    }
    zelsms_received_list_free(received);
  }
  CHECK_OK(zelsms_client_reset_receive_sms_visited_status(&reset, client, days_from_now(-1), days_from_now(1)));
  CHECK(reset);

  snprintf(path, sizeof path, "%s/fa/publicapi/getCredit", url);
  /* A raw request hands back the body of the answer as text, without converting it. 997 is 1000
     less one and less two, and the size of 3 leaves out the terminator. */
  CHECK_OK(zelsms_client_execute_request(&text, client, path, "username=demo&password=demo", ZELSMS_POST));
  CHECK(text.ptr != NULL && strcmp(text.ptr, "997") == 0 && text.size == 3);
  zelsms_string_dispose(&text);

  CHECK_OK(zelsms_client_last_failure(&failure, client));
  /* After a successful exchange the reason is an empty text, not NULL, so its first character can
     be read. The structure still has to be disposed of. */
  CHECK(failure.kind == ZELSMS_FAILURE_NONE && failure.reason[0] == '\0' && !failure.may_have_reached_gateway);
  zelsms_transport_failure_dispose(&failure);

  CHECK(zelsms_client_get_sms_delivery(&delivery, client, NULL) == ZELSMS_EINVALID);
  CHECK_TEXT(zelsms_error_last()->message, "zel_ids is NULL");
  CHECK(zelsms_client_get_credit(NULL, client) == ZELSMS_EINVALID);
  /* Values outside the enumerations are forced in by casts: as a send method the value is refused,
     and the name functions answer with an empty text. */
  CHECK(zelsms_client_execute_request(&text, client, path, NULL, (zelsms_send_method)7) == ZELSMS_EINVALID);
  CHECK_TEXT(zelsms_failure_kind_name((zelsms_failure_kind)99), "");
  CHECK_TEXT(zelsms_send_outcome_name((zelsms_send_outcome)-1), "");
  zelsms_client_free(client);
}

/* Without an address, the clients go where ZELSMS_GATEWAY_URL says. */
static void test_address_from_environment(const char *url) {
  zelsms_client *client = NULL;
  zelsms_async *async = NULL;
  zelsms_string address = ZELSMS_STRING_INIT;
  int32_t credit = 0;

  CHECK(setenv("ZELSMS_GATEWAY_URL", url, 1) == 0);
  /* The variable has to be set before both clients are made, since a NULL address sends them to
     it. The two addresses are then read back and compared with the one set. */
  CHECK_OK(zelsms_client_new(&client, "demo", "demo", ZELSMS_GET, NULL));
  CHECK_OK(zelsms_async_new(&async, "demo", "demo", ZELSMS_GET, NULL, NULL));
  if (client != NULL) {
    CHECK_OK(zelsms_client_gateway_address(&address, client));
    CHECK(address.ptr != NULL && strcmp(address.ptr, url) == 0);
    zelsms_string_dispose(&address);
    CHECK_OK(zelsms_client_get_discount_credit(&credit, client));
    CHECK(credit == 250);
  }
  if (async != NULL) {
    CHECK_OK(zelsms_async_gateway_address(&address, async));
    CHECK(address.ptr != NULL && strcmp(address.ptr, url) == 0);
    zelsms_string_dispose(&address);
  }
  zelsms_client_free(client);
  zelsms_async_free(async);
  /* Only once no event thread runs, which may read the environment meanwhile. */
  unsetenv("ZELSMS_GATEWAY_URL");
  /* `client` still holds the pointer freed above, so finding NULL shows that a refused call resets
     its output. */
  CHECK(zelsms_client_new(&client, NULL, "demo", ZELSMS_GET, url) == ZELSMS_EINVALID && client == NULL);
  CHECK_TEXT(zelsms_error_last()->message, "username is NULL");
}

static void test_wrong_password(const char *url) {
  zelsms_client *client = new_client(url, "not the password");
  zelsms_send_result *sent = NULL;
  zelsms_transport_failure failure;
  int32_t credit = 0;

  if (client == NULL) return;
  /* The gateway answers with a sentence where a number is expected, so the query fails in the
     conversion and the sentence appears in the error. A send with the same password reports the
     answer itself, as ZELSMS_EANSWER. */
  CHECK(zelsms_client_get_credit(&credit, client) == ZELSMS_ECONVERT);
  CHECK_TEXT(zelsms_error_last()->message, "'Invalid username or password' is not a valid integer value");
  CHECK(zelsms_client_group_sms(&sent, client, "10001234", "09121111111", days_from_now(0), 1, NULL, "hello") ==
        ZELSMS_EANSWER);
  /* Compares the first 28 characters, the length of that sentence, so that more text may follow
     it. */
  CHECK(strncmp(zelsms_error_last()->message, "Invalid username or password", 28) == 0);
  /* The error text must not repeat the password that was used, since such texts tend to end up in
     logs. */
  CHECK(strstr(zelsms_error_last()->message, "not the password") == NULL);
  CHECK(sent == NULL);
  /* The exchange itself succeeded. */
  CHECK_OK(zelsms_client_last_failure(&failure, client));
  CHECK(failure.kind == ZELSMS_FAILURE_NONE);
  zelsms_transport_failure_dispose(&failure);
  zelsms_client_free(client);
}

static void test_dead_port(const char *url) {
  zelsms_client *client = new_client(url, "demo");
  zelsms_send_result *sent = NULL;
  zelsms_delivery_list *delivery = NULL;
  zelsms_transport_failure failure;
  /* Starts as true so that finding false at the end shows that the failed call wrote it. */
  bool reset = true;
  int32_t credit = 0;

  if (client == NULL) return;
  /* A NULL output is refused before anything is sent. */
  CHECK(zelsms_client_get_credit(NULL, client) == ZELSMS_EINVALID);
  CHECK_CONTAINS(zelsms_error_last()->message, "out");
  CHECK(zelsms_client_get_discount_credit(NULL, client) == ZELSMS_EINVALID);
  /* Still no failure recorded: a refused argument is an error of the call and not of an exchange
     with the gateway. */
  CHECK_OK(zelsms_client_last_failure(&failure, client));
  CHECK(failure.kind == ZELSMS_FAILURE_NONE);
  zelsms_transport_failure_dispose(&failure);

  CHECK(zelsms_client_get_credit(&credit, client) == ZELSMS_ECONVERT);
  /* With no connection the answer is empty, and that empty text is what the conversion complains
     about. The real cause has to be asked for through zelsms_client_last_failure. */
  CHECK_TEXT(zelsms_error_last()->message, "'' is not a valid integer value");
  CHECK_OK(zelsms_client_last_failure(&failure, client));
  CHECK(failure.kind == ZELSMS_FAILURE_COULD_NOT_CONNECT && failure.reason[0] != '\0');
  /* The connection was refused, so the request cannot have arrived and there is no HTTP status.
     This is what tells a caller that sending again would not duplicate a message. */
  CHECK(!failure.may_have_reached_gateway && !failure.has_retry_after && failure.http_status == 0);
  zelsms_transport_failure_dispose(&failure);

  CHECK(zelsms_client_group_sms(&sent, client, "10001234", "09121111111", days_from_now(0), 1, NULL, "hello") ==
        ZELSMS_ETRANSPORT);
  CHECK(sent == NULL);
  CHECK_OK(zelsms_client_last_failure(&failure, client));
  CHECK(failure.kind == ZELSMS_FAILURE_COULD_NOT_CONNECT);
  CHECK(zelsms_error_last()->code == ZELSMS_OK); /* the call above succeeded */
  zelsms_transport_failure_dispose(&failure);
  /* Unlike the credit query, which ends in a conversion error on the same dead port, these two
     report the transport error directly. Both must also leave their outputs empty or false. */
  CHECK(zelsms_client_get_sms_delivery(&delivery, client, "1") == ZELSMS_ETRANSPORT && delivery == NULL);
  CHECK(zelsms_client_reset_receive_sms_visited_status(&reset, client, 0.0, 1.0) == ZELSMS_ETRANSPORT && !reset);
  zelsms_client_free(client);
}

/* ---- The non-blocking client ------------------------------------------------------------ */

/* What a test keeps of one completion; written on the event thread under the lock. */
typedef struct slot slot;
/* Shared by all the slots of one test. The lock guards `completed` and what callbacks store in the
   slots; `changed` is signalled after each completion. */
typedef struct waiter {
  pthread_mutex_t lock;
  pthread_cond_t changed;
  int completed;
} waiter;

/* Set to zero by each test before use, then given its waiter. A callback stores its values here so
   that the test can check them later on its own thread, and `calls` reveals a callback that ran
   twice or not at all. */
struct slot {
  waiter *waiter;
  int calls;
  zelsms_operation operation;
  int result;
  char error[512];
  bool cancelled;
  zelsms_failure_kind failure_kind;
  int32_t credit;
  char iso[24];
  uint8_t send_status;
  size_t zel_id_count;
  size_t count;
  bool reset;
  char text[64];
  zelsms_async *client; /* when set, the callback starts one more request with `next` */
  slot *next;
};

static void waiter_init(waiter *w) {
  pthread_mutex_init(&w->lock, NULL);
  pthread_cond_init(&w->changed, NULL);
  w->completed = 0;
}

/* To be called after the clients are freed, as the tests do. waiter_wait can return while the last
   callback is still between its unlock and its end. */
static void waiter_destroy(waiter *w) {
  pthread_cond_destroy(&w->changed);
  pthread_mutex_destroy(&w->lock);
}

/* Waits (bounded by the requests' own time-outs) until `count` callbacks ran. */
static void waiter_wait(waiter *w, int count) {
  /* The count runs from waiter_init, so callbacks that finished before this call are included. The
     loop is needed because every completion wakes the waiting thread: with a count of 12, eleven
     of them are too early. */
  pthread_mutex_lock(&w->lock);
  while (w->completed < count) pthread_cond_wait(&w->changed, &w->lock);
  pthread_mutex_unlock(&w->lock);
}

/* The one callback of all the asynchronous tests; `payload` is the slot of the request. Plain
   values are copied whatever the operation was, while results behind a pointer are copied only
   when present, so the other fields of the slot stay zero. */
static void on_completion(const zelsms_completion *completion, void *payload) {
  slot *s = (slot *)payload;
  pthread_mutex_lock(&s->waiter->lock);
  ++s->calls;
  s->operation = completion->operation;
  s->result = completion->result;
  snprintf(s->error, sizeof s->error, "%s", completion->error);
  s->cancelled = completion->cancelled;
  s->failure_kind = completion->failure.kind;
  s->credit = completion->credit;
  /* Copies all 24 bytes: the 23 characters of a date and the terminator. */
  memcpy(s->iso, completion->date.iso, sizeof s->iso);
  if (completion->send_result != NULL) {
    s->send_status = completion->send_result->status;
    s->zel_id_count = completion->send_result->zel_id_count;
  }
  /* Received messages and delivery states share one field; `operation` tells which of them was
     counted. */
  if (completion->received != NULL) s->count = completion->received->count;
  if (completion->delivery != NULL) s->count = completion->delivery->count;
  s->reset = completion->reset;
  if (completion->text.ptr != NULL) snprintf(s->text, sizeof s->text, "%s", completion->text.ptr);
  /* Raised after the slot is filled and under the same lock, so a thread that sees the new count
     also sees the whole slot. */
  ++s->waiter->completed;
  pthread_cond_broadcast(&s->waiter->changed);
  /* Released before another request is started: that request may complete at once on this thread
     and call this function again, which would then block for good on a lock its own thread holds. */
  pthread_mutex_unlock(&s->waiter->lock);
  /* Starting a request from a callback, on the event thread. */
  if (s->client != NULL) {
    zelsms_async *client = s->client;
    /* Cleared first, so a slot starts at most one further request. The next slot has no client of
       its own, and the chain ends there. */
    s->client = NULL;
    if (zelsms_async_get_discount_credit(NULL, client, on_completion, s->next) != ZELSMS_OK)
      report(__FILE__, __LINE__, "a request started from a callback");
  }
}

/* The time-out matters to waiter_wait, which has no limit of its own: a request that gets no
   answer still ends in a callback. Tests on the silent server pass 60000 so that the request stays
   open until they end it. */
static zelsms_async *new_async(const char *url, const char *password, int64_t total_timeout_ms) {
  zelsms_async *client = NULL;
  zelsms_async_options options = ZELSMS_ASYNC_OPTIONS_INIT;
  options.transport.total_timeout_ms = total_timeout_ms;
  CHECK_OK(zelsms_async_new(&client, "demo", password, ZELSMS_GET, url, &options));
  return client;
}

/* The number of requests test_async keeps handles for, one of each operation. The slots have one
   more place, for the request started from a callback. */
enum { kOperations = 10 };

static void test_async(const char *url) {
  waiter w;
  slot slots[kOperations + 1];
  zelsms_request *requests[kOperations];
  zelsms_transport_failure failure;
  zelsms_async *client = new_async(url, "demo", 20000);
  zelsms_async_options bad = ZELSMS_ASYNC_OPTIONS_INIT;
  zelsms_async *refused = NULL;
  char path[256];
  bool done = false;
  int i;

  if (client == NULL) return;
  waiter_init(&w);
  memset(slots, 0, sizeof slots);
  for (i = 0; i <= kOperations; ++i) slots[i].waiter = &w;
  slots[0].client = client; /* its callback starts slots[kOperations] */
  slots[0].next = &slots[kOperations];
  snprintf(path, sizeof path, "%s/fa/publicapi/GetDiscountCredit", url);

  /* The ten requests are started without waiting in between, so they may overlap and finish in any
     order. The checks therefore avoid values that depend on the order. */
  CHECK_OK(zelsms_async_get_credit(&requests[0], client, on_completion, &slots[0]));
  CHECK_OK(zelsms_async_get_discount_credit(&requests[1], client, on_completion, &slots[1]));
  CHECK_OK(zelsms_async_get_panel_expire_date(&requests[2], client, on_completion, &slots[2]));
  CHECK_OK(zelsms_async_get_servertime(&requests[3], client, on_completion, &slots[3]));
  CHECK_OK(zelsms_async_group_sms(&requests[4], client, "10001234", "09121111111", days_from_now(0), 1, NULL, "a",
                                  on_completion, &slots[4]));
  CHECK_OK(zelsms_async_ptp_sms(&requests[5], client, "10001234", "09121111111,09121111112", days_from_now(0), 1,
                                NULL, "b", on_completion, &slots[5]));
  CHECK_OK(zelsms_async_get_receive_sms(&requests[6], client, days_from_now(-10.0 / 1440), days_from_now(1),
                                        on_completion, &slots[6]));
  CHECK_OK(zelsms_async_reset_receive_sms_visited_status(&requests[7], client, days_from_now(-1), days_from_now(1),
                                                         on_completion, &slots[7]));
  CHECK_OK(zelsms_async_get_sms_delivery(&requests[8], client, "1,2", on_completion, &slots[8]));
  CHECK_OK(zelsms_async_execute_request(&requests[9], client, path, "username=demo&password=demo", ZELSMS_GET,
                                        on_completion, &slots[9]));
  /* A date out of range completes at once, on this thread, before the call returns. */
  {
    /* Its storage ends with this block, which works only because the callback has run before the
       call returns. The call itself gives ZELSMS_OK, and the conversion error arrives through the
       callback. */
    slot early;
    memset(&early, 0, sizeof early);
    early.waiter = &w;
    CHECK_OK(zelsms_async_group_sms(NULL, client, "10001234", "09121111111", 1e9, 1, NULL, "a", on_completion, &early));
    CHECK(early.calls == 1 && early.result == ZELSMS_ECONVERT && early.error[0] != '\0');
  }
  /* Without a callback there is nobody to report to, so the call is refused outright and adds
     nothing to the completions. */
  CHECK(zelsms_async_get_credit(NULL, client, NULL, NULL) == ZELSMS_EINVALID);
  CHECK_TEXT(zelsms_error_last()->message, "callback is NULL");
  /* Twelve callbacks: the ten requests, the one started by the callback of slots[0], and the early
     one above. */
  waiter_wait(&w, kOperations + 2);

  for (i = 0; i <= kOperations; ++i) {
    CHECK(slots[i].calls == 1);
    CHECK(slots[i].result == ZELSMS_OK);
    CHECK(slots[i].failure_kind == ZELSMS_FAILURE_NONE && !slots[i].cancelled);
    /* The check prints its expression but neither the request's index nor its error, so both are
       added here. */
    if (slots[i].result != ZELSMS_OK) fprintf(stderr, "  request %d: %s\n", i, slots[i].error);
  }
  /* The exact credit is unknown, because the two sends running beside this query lower it. The
     discount credit is not charged and can be compared with 250. */
  CHECK(slots[0].operation == ZELSMS_OP_GET_CREDIT && slots[0].credit > 0);
  CHECK(slots[1].operation == ZELSMS_OP_GET_DISCOUNT_CREDIT && slots[1].credit == 250);
  CHECK(slots[2].operation == ZELSMS_OP_GET_PANEL_EXPIRE_DATE && strlen(slots[2].iso) == 23);
  CHECK(slots[3].operation == ZELSMS_OP_GET_SERVERTIME && strlen(slots[3].iso) == 23);
  CHECK(slots[4].operation == ZELSMS_OP_GROUP_SMS && slots[4].send_status == 1 && slots[4].zel_id_count == 1);
  CHECK(slots[5].operation == ZELSMS_OP_PTP_SMS && slots[5].send_status == 1 && slots[5].zel_id_count == 2);
  CHECK(slots[6].operation == ZELSMS_OP_GET_RECEIVE_SMS && slots[6].count == 2);
  CHECK(slots[7].operation == ZELSMS_OP_RESET_RECEIVE_SMS_VISITED_STATUS && slots[7].reset);
  CHECK(slots[8].operation == ZELSMS_OP_GET_SMS_DELIVERY && slots[8].count == 2);
  CHECK(slots[9].operation == ZELSMS_OP_EXECUTE_REQUEST && strcmp(slots[9].text, "250") == 0);
  CHECK(slots[kOperations].operation == ZELSMS_OP_GET_DISCOUNT_CREDIT && slots[kOperations].credit == 250);

  for (i = 0; i < kOperations; ++i) {
    /* A handle can still be asked for its state and failure after the callback ran, until it is
       freed. */
    CHECK_OK(zelsms_request_done(&done, requests[i]));
    CHECK(done);
    CHECK_OK(zelsms_request_failure(&failure, requests[i]));
    CHECK(failure.kind == ZELSMS_FAILURE_NONE);
    zelsms_transport_failure_dispose(&failure);
    CHECK_OK(zelsms_request_cancel(requests[i])); /* nothing, once done */
  }
  zelsms_async_free(client);
  /* A request's handle may outlive its client. */
  for (i = 0; i < kOperations; ++i) zelsms_request_free(requests[i]);

  /* Room for no request at all is refused when the client is made. `refused` stays NULL, so there
     is nothing to free. */
  bad.max_in_flight = 0;
  CHECK(zelsms_async_new(&refused, "demo", "demo", ZELSMS_GET, url, &bad) == ZELSMS_EINVALID);
  CHECK(refused == NULL && zelsms_error_last()->message[0] != '\0');
  waiter_destroy(&w);
}

static void test_async_failures(const char *sandbox_url, const char *refusing_url) {
  waiter w;
  slot slots[3];
  /* Two clients with different faults report to one waiter, which counts callbacks whichever
     client they come from. */
  zelsms_async *wrong = new_async(sandbox_url, "not the password", 20000);
  zelsms_async *dead = new_async(refusing_url, "demo", 20000);

  waiter_init(&w);
  memset(slots, 0, sizeof slots);
  slots[0].waiter = slots[1].waiter = slots[2].waiter = &w;
  if (wrong != NULL && dead != NULL) {
    /* The handle is optional: NULL is passed where the test has no further use for the request. */
    CHECK_OK(zelsms_async_get_credit(NULL, wrong, on_completion, &slots[0]));
    CHECK_OK(zelsms_async_get_credit(NULL, dead, on_completion, &slots[1]));
    CHECK_OK(zelsms_async_group_sms(NULL, dead, "10001234", "09121111111", days_from_now(0), 1, NULL, "a",
                                    on_completion, &slots[2]));
    waiter_wait(&w, 3);
    CHECK(slots[0].result == ZELSMS_ECONVERT);
    CHECK_TEXT(slots[0].error, "'Invalid username or password' is not a valid integer value");
    /* The result codes match those of the blocking client on a dead port: a credit query ends as a
       conversion error and a send as a transport error. The failure kind gives the cause in both. */
    CHECK(slots[1].result == ZELSMS_ECONVERT && slots[1].failure_kind == ZELSMS_FAILURE_COULD_NOT_CONNECT);
    CHECK(slots[2].result == ZELSMS_ETRANSPORT && slots[2].failure_kind == ZELSMS_FAILURE_COULD_NOT_CONNECT);
    CHECK(slots[2].error[0] != '\0');
  }
  zelsms_async_free(wrong);
  zelsms_async_free(dead);
  waiter_destroy(&w);
}

static void test_cancellation(const char *silent_url) {
  waiter w;
  slot s;
  zelsms_request *request = NULL;
  zelsms_transport_failure failure;
  zelsms_async *client = new_async(silent_url, "demo", 60000);
  /* Starts as true, so that reading false below shows the call wrote it. */
  bool done = true;

  if (client == NULL) return;
  waiter_init(&w);
  memset(&s, 0, sizeof s);
  s.waiter = &w;
  CHECK_OK(zelsms_async_group_sms(&request, client, "10001234", "09121111111", days_from_now(0), 1, NULL, "a",
                                  on_completion, &s));
  /* Not done yet, because the server does not answer and the time-out is a minute away. */
  CHECK_OK(zelsms_request_done(&done, request));
  CHECK(!done);
  CHECK_OK(zelsms_request_cancel(request));
  /* Cancelling is reported through the callback like any other end, so the slot may be read only
     after this wait. */
  waiter_wait(&w, 1);
  CHECK(s.calls == 1 && s.result == ZELSMS_ECANCELLED && s.cancelled && s.error[0] != '\0');
  CHECK_OK(zelsms_request_done(&done, request));
  CHECK(done);
  CHECK_OK(zelsms_request_failure(&failure, request));
  /* A cancelled request also leaves a failure on its handle, of the general kind and with a
     reason. */
  CHECK(failure.kind == ZELSMS_FAILURE_OTHER && failure.reason[0] != '\0');
  zelsms_transport_failure_dispose(&failure);
  zelsms_request_free(request);
  zelsms_async_free(client);
  waiter_destroy(&w);
}

static void test_destruction_with_requests_open(const char *silent_url) {
  waiter w;
  slot slots[5];
  /* A handle is kept for the first request alone, to ask about its failure once the client is
     gone. */
  zelsms_request *request = NULL;
  zelsms_transport_failure failure;
  zelsms_async *client = new_async(silent_url, "demo", 60000);
  int i;

  if (client == NULL) return;
  waiter_init(&w);
  memset(slots, 0, sizeof slots);
  for (i = 0; i < 5; ++i) slots[i].waiter = &w;
  /* The first callback, run by the free, starts one more request, which the closing client
   * refuses at once. */
  slots[0].client = client;
  /* slots[4] gets no request of its own below; it is filled through the callback of slots[0]. */
  slots[0].next = &slots[4];
  CHECK_OK(zelsms_async_get_credit(&request, client, on_completion, &slots[0]));
  CHECK_OK(zelsms_async_group_sms(NULL, client, "10001234", "09121111111", days_from_now(0), 1, NULL, "a",
                                  on_completion, &slots[1]));
  CHECK_OK(zelsms_async_get_receive_sms(NULL, client, 0.0, 1.0, on_completion, &slots[2]));
  CHECK_OK(zelsms_async_execute_request(NULL, client, silent_url, NULL, ZELSMS_POST, on_completion, &slots[3]));
  /* No waiter_wait comes before this: the requests are still open, and the free itself has to end
     them and run their callbacks. */
  zelsms_async_free(client);
  /* Every callback ran before the free returned. */
  pthread_mutex_lock(&w.lock);
  /* Four requests started here and the one started by the first callback. */
  CHECK(w.completed == 5);
  pthread_mutex_unlock(&w.lock);
  for (i = 0; i < 5; ++i) {
    /* The late request ends like the others. Starting it gives ZELSMS_OK, as on_completion
       expects, and its refusal comes through the callback as a cancellation. */
    CHECK(slots[i].calls == 1 && slots[i].result == ZELSMS_ECANCELLED && slots[i].cancelled);
    CHECK_CONTAINS(slots[i].error, "client closed");
  }
  /* The handle still answers after the client was freed, and gives the same reason as the
     callback. */
  CHECK_OK(zelsms_request_failure(&failure, request));
  CHECK_CONTAINS(failure.reason, "client closed");
  zelsms_transport_failure_dispose(&failure);
  zelsms_request_free(request);
  waiter_destroy(&w);
}

int main(void) {
  /* All three addresses are read first, so a missing one ends the program before any test has run. */
  const char *sandbox_url = environment("ZELSMS_SANDBOX_URL");
  const char *refusing_url = environment("ZELSMS_REFUSING_URL");
  const char *silent_url = environment("ZELSMS_SILENT_URL");

  test_values();
  /* Comes before the other tests that send through the sandbox, because it expects an untouched
     credit of 1000. */
  test_blocking(sandbox_url);
  test_address_from_environment(sandbox_url);
  test_wrong_password(sandbox_url);
  test_dead_port(refusing_url);
  test_async(sandbox_url);
  test_async_failures(sandbox_url, refusing_url);
  test_cancellation(silent_url);
  test_destruction_with_requests_open(silent_url);
  /* Reached whatever failed before, so one run names the failures of all the tests. */
  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("every check passed\n");
  return 0;
}
