// Bounds of a non-blocking client (AsyncClient.h): what each request may take, and how many
// requests and connections it holds at once, so that its memory and descriptors stay bounded
// however fast a program hands it work.
#pragma once

#include <cstddef>

#include "zelsms/RequestHooks.h"
#include "zelsms/TransportOptions.h"

namespace zelsms {

struct AsyncOptions {
  // Time-outs, caFile, the body cap and retries of the queries, for each request as for the
  // blocking client. `reuseConnection` is not read: the client always keeps its connections,
  // up to maxConnections, and reuses them.
  TransportOptions transport;
  // Requests on the wire at once; more wait in the queue. At least 1.
  std::size_t maxInFlight = 64;
  // Connections to the gateway, open or kept idle, at once. At least 1. Each takes a
  // descriptor: see the note on descriptors in AsyncClient.h.
  std::size_t maxConnections = 64;
  // Requests accepted but not yet started. Past it, a new request fails at once (kind Other,
  // reason "the request queue is full (maxQueued requests waiting)") and is never sent. At
  // least 1.
  std::size_t maxQueued = 10'000;
  // Called on the client's event thread around every exchange (RequestHooks.h): beforeSend
  // when a request leaves the queue, afterAnswer when its exchange ended. They must not throw
  // or block; one that throws fails its request with the reason "a request hook failed".
  RequestHooks hooks;
};

}  // namespace zelsms
