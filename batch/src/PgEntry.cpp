// The zelsms-pq module's one entry point (PgApi.h): libpq's functions, from the libpq this
// module links.
#include <type_traits>

#include "PgApi.h"

using zelsms::batch::pg::PgApi;

extern "C" __attribute__((visibility("default"))) const PgApi* zelsms_pq_api() {
  static const PgApi api{&PQconnectdbParams, &PQfinish,         &PQstatus,           &PQerrorMessage,
                         &PQsetNoticeProcessor, &PQexecParams, &PQresultStatus,     &PQresultErrorMessage,
                         &PQclear,         &PQntuples,        &PQgetisnull,        &PQgetvalue,
                         &PQcmdTuples,     &PQconninfoParse,  &PQconninfoFree,     &PQfreemem,
                         &PQsocket,        &PQconsumeInput,   &PQnotifies};
  return &api;
}

static_assert(std::is_same_v<decltype(&zelsms_pq_api), zelsms::batch::pg::PgApiEntry>);
