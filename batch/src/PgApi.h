// libpq's functions as the engine calls them: from the module zelsms-pq.so, which links
// libpq and is loaded (Module.h) the first time a journal in PostgreSQL is opened, so that a
// program that never opens one (`zelsms credit`, a batch on a file) never loads libpq and
// what it brings (Kerberos, LDAP, OpenSSL's TLS).
#pragma once

#include <libpq-fe.h>

namespace zelsms::batch::pg {

struct PgApi {
  decltype(&PQconnectdbParams) connectdbParams;
  decltype(&PQfinish) finish;
  decltype(&PQstatus) status;
  decltype(&PQerrorMessage) errorMessage;
  decltype(&PQsetNoticeProcessor) setNoticeProcessor;
  decltype(&PQexecParams) execParams;
  decltype(&PQresultStatus) resultStatus;
  decltype(&PQresultErrorMessage) resultErrorMessage;
  decltype(&PQclear) clear;
  decltype(&PQntuples) ntuples;
  decltype(&PQgetisnull) getisnull;
  decltype(&PQgetvalue) getvalue;
  decltype(&PQcmdTuples) cmdTuples;
  decltype(&PQconninfoParse) conninfoParse;
  decltype(&PQconninfoFree) conninfoFree;
  decltype(&PQfreemem) freemem;
  // LISTEN: the connection's socket, reading what came on it, and the notifications read.
  decltype(&PQsocket) socket;
  decltype(&PQconsumeInput) consumeInput;
  decltype(&PQnotifies) notifies;
};

// The functions, loading the module on the first call. Raises StorageError (When::Opening)
// when it cannot be loaded, on that call and every later one.
[[nodiscard]] const PgApi& Pq();

// ---- between the engine and the module

inline constexpr const char* kPgApiSymbol = "zelsms_pq_api";
using PgApiEntry = const PgApi* (*)();

}  // namespace zelsms::batch::pg
