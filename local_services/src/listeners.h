// The listener table: every port the stand-in opens, what it serves and
// under which certificate. ports.json and GET /__ctl/info are made from it,
// so a listener added here appears in both.
#ifndef KELVO_LOCAL_SERVICES_LISTENERS_H
#define KELVO_LOCAL_SERVICES_LISTENERS_H

#include <filesystem>
#include <string>
#include <vector>

#include "endpoints.h"
#include "json.h"

namespace kelvo::local_services {

enum class ListenerKind {
  Https,         // the services over TLS
  ConnectProxy,  // plain-HTTP CONNECT proxy to the stand-in's own ports
  Tarpit,        // accepts TCP connections and never sends a byte
};

enum class Certificate {
  Server,         // the server certificate under ca.pem (127.0.0.1 and localhost)
  OtherCa,        // the same names, under a CA that ca.pem does not hold
  LocalhostOnly,  // under ca.pem, but for "localhost" only
};

struct ListenerRow {
  const char* name;     // member of ports.json
  const char* infoKey;  // member of GET /__ctl/info holding its URL
  ListenerKind kind;
  Certificate certificate;    // Https only
  std::vector<Group> groups;  // Https only: the endpoint groups it serves
  bool strict;                // Https only: header rules apply (never on /__ctl/)
};

const std::vector<ListenerRow>& Listener_table();

struct Listener {
  const ListenerRow* row = nullptr;
  int port = 0;
  std::string url;  // base URL, no path and no trailing "/"
};

// {"<name>": {"port", "url"}, ...}
Json Listeners_ports(const std::vector<Listener>& listeners);

// Writes dir/ports.json through a temporary name and a rename, so that a
// reader sees no file or the whole file. Returns "" or what failed.
std::string Listeners_writePortsFile(const std::filesystem::path& dir, const std::vector<Listener>& listeners);

}  // namespace kelvo::local_services

#endif
