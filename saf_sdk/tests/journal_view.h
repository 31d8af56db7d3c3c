// The stand-in's journal as the SDK's tests read it: the entries since a
// point, those for one path, and a header of an entry.
#pragma once

#include <strings.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "local_services_launcher.h"

namespace saftest {

inline nlohmann::json entriesSince(const kelvo::LocalServices &services, uint64_t since) {
  return services.journal(since)["entries"];
}

inline std::vector<nlohmann::json> sentTo(const kelvo::LocalServices &services, uint64_t since,
                                          const std::string &path) {
  std::vector<nlohmann::json> out;
  nlohmann::json entries = entriesSince(services, since);
  for (const nlohmann::json &entry : entries) {
    if (entry["path"] == path) out.push_back(entry);
  }
  return out;
}

// A header of an entry, its name in any case; "" when absent.
inline std::string header(const nlohmann::json &entry, const std::string &name) {
  for (const auto &[key, value] : entry["headers"].items()) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0 && value.is_string()) return value.get<std::string>();
  }
  return "";
}

}  // namespace saftest
