/*
 * Holds the one static listener table and turns the listeners bound from it into ports.json. Each
 * entry of ports.json is keyed by its row's name and holds that listener's port and base URL.
 */
#include "listeners.h"

#include "files.h"

namespace kelvo::local_services {

// The table is built on the first call and lives for the whole program, so pointers to its rows,
// such as Listener::row, stay valid.
const std::vector<ListenerRow>& Listener_table() {
  static const std::vector<ListenerRow> table = {
      {"qdns", "qdnsUrl", ListenerKind::Https, Certificate::Server, {Group::KeyAddress}, true},
      {"kms", "kmsUrl", ListenerKind::Https, Certificate::Server, {Group::KeyService, Group::Control}, true},
      {"proxy", "proxyUrl", ListenerKind::ConnectProxy, Certificate::Server, {}, false},
      {"tarpit", "tarpitUrl", ListenerKind::Tarpit, Certificate::Server, {}, false},
      {"otherca",
       "otherCaUrl",
       ListenerKind::Https,
       Certificate::OtherCa,
       {Group::KeyAddress, Group::KeyService, Group::Business},
       true},
      {"wronghost",
       "wrongHostUrl",
       ListenerKind::Https,
       Certificate::LocalhostOnly,
       {Group::KeyAddress, Group::KeyService, Group::Business},
       true},
      // The business back end checks its own headers, not the SDK's.
      {"biz", "bizUrl", ListenerKind::Https, Certificate::Server, {Group::Business}, false},
  };
  return table;
}

Json Listeners_ports(const std::vector<Listener>& listeners) {
  Json out = Json::object();
  // A row name that occurred twice would keep only the last listener's entry, since assigning to
  // an existing member overwrites it.
  for (const Listener& l : listeners) out[l.row->name] = {{"port", l.port}, {"url", l.url}};
  return out;
}

std::string Listeners_writePortsFile(const std::filesystem::path& dir, const std::vector<Listener>& listeners) {
  // The JSON is indented by two spaces and ends with a newline; the string from
  // File_writeAtomically is returned unchanged.
  return File_writeAtomically(dir / "ports.json", Listeners_ports(listeners).dump(2) + "\n", 0644);
}

}  // namespace kelvo::local_services
