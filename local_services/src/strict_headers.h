// The header rules every key-address and key-service request must keep (the
// stand-in's strict mode): a trace id and a span id made anew for each
// request, and the client's fixed Content-Type, Cache-Control and User-Agent.
#ifndef KELVO_LOCAL_SERVICES_STRICT_HEADERS_H
#define KELVO_LOCAL_SERVICES_STRICT_HEADERS_H

#include <string>
#include <unordered_set>

#include <httplib.h>

namespace kelvo::local_services {

// Ids already sent since the last reset: a repeated one means the client did
// not make them anew.
struct SeenIds {
  std::unordered_set<std::string> traceIds;
  std::unordered_set<std::string> spanIds;
};

// Returns the first rule the request breaks, or "" when it keeps them all.
// Well-formed ids are remembered in `seen`.
std::string StrictHeaders_check(const httplib::Request& request, SeenIds& seen);

}  // namespace kelvo::local_services

#endif
