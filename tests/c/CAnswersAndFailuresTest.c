/* The table of answers and failures that every binding must give alike (the TSV file named by
 * the first argument), run through the blocking C client against the servers sandbox_runner
 * started: the sandbox asked with a password it refuses (ZELSMS_SANDBOX_URL), a port that
 * refuses connections (ZELSMS_REFUSING_URL) and one that never answers (ZELSMS_SILENT_URL).
 * Every case that fails is named by its line in the table on standard error; the exit status
 * is 1 when any failed, 2 when the table cannot be read. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zelsms.h>

enum { kLineSize = 1024 };

typedef struct table_case {
  const char *table; /* the file, to name the row */
  int line;
  const char *operation;
  const char *gateway;
  const char *outcome;
  const char *expected;
} table_case;

/* What one call gave: its result code, the library's text, and (for a reset) its answer. */
typedef struct call_result {
  int code;
  char message[512];
  bool reset;
} call_result;

static int failures = 0;

static void fail(const table_case *c, const char *what, const char *detail) {
  fprintf(stderr, "%s:%d: %s on %s: failed: %s%s%s\n", c->table, c->line, c->operation, c->gateway, what,
          detail[0] != '\0' ? ": " : "", detail);
  ++failures;
}

#define EXPECT(c, condition, detail)                        \
  do {                                                      \
    if (!(condition)) fail((c), #condition, (detail));       \
  } while (0)

static const char *environment(const char *name) {
  const char *value = getenv(name);
  if (value == NULL || value[0] == '\0') {
    fprintf(stderr, "%s is not set: run this test through sandbox_runner\n", name);
    exit(2);
  }
  return value;
}

static double date_of(int year, int month, int day) {
  zelsms_date date;
  if (zelsms_date_from_fields(&date, year, month, day, 0, 0, 0, 0) != ZELSMS_OK) return 0.0;
  return date.tdatetime;
}

static double now(void) {
  zelsms_date date;
  if (zelsms_date_now(&date) != ZELSMS_OK) return 0.0;
  return date.tdatetime;
}

/* Calls `operation` with the same arguments as the other bindings' tests give it; false when
 * the table names an operation this program does not know. */
static bool call(call_result *out, zelsms_client *client, const char *operation) {
  const double start = date_of(2015, 1, 1);
  const double end = date_of(2016, 3, 2);
  int32_t number = 0;
  zelsms_date date;
  zelsms_send_result *sent = NULL;
  zelsms_received_list *received = NULL;
  zelsms_delivery_list *delivery = NULL;

  out->reset = false;
  if (strcmp(operation, "get_credit") == 0) {
    out->code = zelsms_client_get_credit(&number, client);
  } else if (strcmp(operation, "get_discount_credit") == 0) {
    out->code = zelsms_client_get_discount_credit(&number, client);
  } else if (strcmp(operation, "get_panel_expire_date") == 0) {
    out->code = zelsms_client_get_panel_expire_date(&date, client);
  } else if (strcmp(operation, "get_servertime") == 0) {
    out->code = zelsms_client_get_servertime(&date, client);
  } else if (strcmp(operation, "group_sms") == 0) {
    out->code = zelsms_client_group_sms(&sent, client, "10001234", "09120000001", now(), 1, NULL, "hello");
  } else if (strcmp(operation, "ptp_sms") == 0) {
    out->code = zelsms_client_ptp_sms(&sent, client, "10001234", "09120000001", now(), 1, NULL, "hello");
  } else if (strcmp(operation, "get_receive_sms") == 0) {
    out->code = zelsms_client_get_receive_sms(&received, client, start, end);
  } else if (strcmp(operation, "reset_receive_sms_visited_status") == 0) {
    out->code = zelsms_client_reset_receive_sms_visited_status(&out->reset, client, start, end);
  } else if (strcmp(operation, "get_sms_delivery") == 0) {
    out->code = zelsms_client_get_sms_delivery(&delivery, client, "700000001");
  } else {
    return false;
  }
  snprintf(out->message, sizeof out->message, "%s", zelsms_error_last()->message);
  zelsms_send_result_free(sent);
  zelsms_received_list_free(received);
  zelsms_delivery_list_free(delivery);
  return true;
}

/* "CouldNotConnect,not-reached": the failure kind's name and whether a request may have
 * reached the gateway. */
static bool expected_transport(const char *expected, char *kind, size_t kind_size, bool *may_have_reached) {
  const char *comma = strchr(expected, ',');
  size_t length;
  if (comma == NULL) return false;
  length = (size_t)(comma - expected);
  if (length + 1 > kind_size) return false;
  memcpy(kind, expected, length);
  kind[length] = '\0';
  if (strcmp(comma + 1, "may-have-reached") == 0) {
    *may_have_reached = true;
  } else if (strcmp(comma + 1, "not-reached") == 0) {
    *may_have_reached = false;
  } else {
    return false;
  }
  return true;
}

static void check_outcome(const table_case *c, const call_result *result, const zelsms_transport_failure *failure) {
  char kind[64];
  bool may_have_reached = false;

  if (strcmp(c->outcome, "false") == 0) {
    EXPECT(c, result->code == ZELSMS_OK, result->message);
    EXPECT(c, !result->reset, "");
    EXPECT(c, failure->kind == ZELSMS_FAILURE_NONE, failure->reason);
  } else if (strcmp(c->outcome, "convert") == 0 || strcmp(c->outcome, "answer") == 0) {
    const int code = c->outcome[0] == 'c' ? ZELSMS_ECONVERT : ZELSMS_EANSWER;
    EXPECT(c, result->code == code, result->message);
    EXPECT(c, strcmp(result->message, c->expected) == 0, result->message);
    EXPECT(c, failure->kind == ZELSMS_FAILURE_NONE, failure->reason);
  } else if (strcmp(c->outcome, "transport") == 0) {
    if (!expected_transport(c->expected, kind, sizeof kind, &may_have_reached)) {
      fail(c, "the expected failure is not KIND,not-reached or KIND,may-have-reached", c->expected);
      return;
    }
    /* A query whose exchange failed comes back as the conversion of its empty answer, a send
     * as a transport error: either way the call failed, and the client keeps why. */
    EXPECT(c, result->code != ZELSMS_OK, "");
    EXPECT(c, strcmp(zelsms_failure_kind_name(failure->kind), kind) == 0, zelsms_failure_kind_name(failure->kind));
    EXPECT(c, failure->may_have_reached_gateway == may_have_reached, failure->reason);
    EXPECT(c, failure->reason[0] != '\0', "");
  } else {
    fail(c, "the outcome is not convert, answer, false or transport", c->outcome);
  }
}

static void run_case(const table_case *c, const char *sandbox_url, const char *refusing_url, const char *silent_url) {
  zelsms_client *client = NULL;
  zelsms_transport_options options = ZELSMS_TRANSPORT_OPTIONS_INIT;
  zelsms_transport_failure failure;
  call_result result;
  const char *url = NULL;
  const char *password = "demo";

  if (strcmp(c->gateway, "wrong-password") == 0) {
    url = sandbox_url;
    password = "wrong";
  } else if (strcmp(c->gateway, "refusing") == 0) {
    url = refusing_url;
  } else if (strcmp(c->gateway, "silent") == 0) {
    url = silent_url;
  } else {
    fail(c, "the gateway is not wrong-password, refusing or silent", c->gateway);
    return;
  }
  if (zelsms_client_new(&client, "demo", password, ZELSMS_POST, url) != ZELSMS_OK) {
    fail(c, "zelsms_client_new", zelsms_error_last()->message);
    return;
  }
  options.total_timeout_ms = 500;
  if (zelsms_client_set_transport_options(client, &options) != ZELSMS_OK) {
    fail(c, "zelsms_client_set_transport_options", zelsms_error_last()->message);
  } else if (!call(&result, client, c->operation)) {
    fail(c, "no such operation", c->operation);
  } else if (zelsms_client_last_failure(&failure, client) != ZELSMS_OK) {
    fail(c, "zelsms_client_last_failure", zelsms_error_last()->message);
  } else {
    check_outcome(c, &result, &failure);
    zelsms_transport_failure_dispose(&failure);
  }
  zelsms_client_free(client);
}

/* Splits `line` in place at its tabs into at most `count` fields; the missing ones are "". */
static int split_tabs(char *line, char **fields, int count) {
  int found = 0;
  char *cursor = line;
  int i;
  line[strcspn(line, "\r\n")] = '\0';
  while (found < count) {
    char *tab = strchr(cursor, '\t');
    fields[found++] = cursor;
    if (tab == NULL) break;
    *tab = '\0';
    cursor = tab + 1;
  }
  for (i = found; i < count; ++i) fields[i] = line + strlen(line);
  return found;
}

int main(int argc, char **argv) {
  const char *sandbox_url = environment("ZELSMS_SANDBOX_URL");
  const char *refusing_url = environment("ZELSMS_REFUSING_URL");
  const char *silent_url = environment("ZELSMS_SILENT_URL");
  char line[kLineSize];
  char *fields[4];
  bool header_read = false;
  int line_number = 0;
  int cases = 0;
  FILE *table;

  if (argc != 2) {
    fprintf(stderr, "usage: %s TABLE.tsv\n", argv[0]);
    return 2;
  }
  table = fopen(argv[1], "r");
  if (table == NULL) {
    perror(argv[1]);
    return 2;
  }
  while (fgets(line, sizeof line, table) != NULL) {
    ++line_number;
    if (strchr(line, '\n') == NULL && !feof(table)) {
      fprintf(stderr, "%s:%d: the line is longer than %d bytes\n", argv[1], line_number, kLineSize - 1);
      fclose(table);
      return 2;
    }
    if (line[0] == '#' || line[strspn(line, "\r\n")] == '\0') continue;
    split_tabs(line, fields, 4);
    if (!header_read) {
      if (strcmp(fields[0], "operation") != 0 || strcmp(fields[1], "gateway") != 0 ||
          strcmp(fields[2], "outcome") != 0 || strcmp(fields[3], "expected") != 0) {
        fprintf(stderr, "%s:%d: the header is not operation, gateway, outcome, expected\n", argv[1], line_number);
        fclose(table);
        return 2;
      }
      header_read = true;
      continue;
    }
    {
      const table_case c = {argv[1], line_number, fields[0], fields[1], fields[2], fields[3]};
      run_case(&c, sandbox_url, refusing_url, silent_url);
      ++cases;
    }
  }
  fclose(table);
  if (cases == 0) {
    fprintf(stderr, "%s holds no case\n", argv[1]);
    return 2;
  }
  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("every case of %s passed\n", argv[1]);
  return 0;
}
