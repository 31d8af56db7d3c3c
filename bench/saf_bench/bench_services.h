// What the SAF benchmarks share: the stand-in services (one instance,
// started on first use with SSL_CERT_FILE pointed at its CA, stopped by
// main) and the peer of the library's requests, a bare libcurl POST.
#pragma once

#include <string>

#include "local_services_launcher.h"

kelvo::LocalServices &benchServices();
void stopBenchServices();

// One libcurl easy POST of `body` to `url` with the options and headers the
// library sends (fresh trace and span ids, verified TLS, no proxy), both
// time-outs `timeout` seconds. The reply text, or "" when the request
// failed. With `authorization`, also that header (the access text of a
// login token, as the key requests send it).
std::string barePost(const std::string &url, const char *body, long timeout, const char *authorization = nullptr);
