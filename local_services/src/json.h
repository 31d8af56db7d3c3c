// The JSON type of the stand-in services and the one way they print it.
#ifndef KELVO_LOCAL_SERVICES_JSON_H
#define KELVO_LOCAL_SERVICES_JSON_H

#include <algorithm>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kelvo::local_services {

// Objects keep their members in the order they were added: replies read as
// the services send them, and the journal keeps headers in arrival order.
using Json = nlohmann::ordered_json;

// Compact text of a value. Request bodies are outside input and may hold
// bytes that are not UTF-8; they are replaced rather than thrown on.
inline std::string Json_print(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// "unknown member <name>" for the first member of `object` not in `known`,
// or "" when there is none: control calls refuse members they would ignore.
inline std::string Json_unknownMember(const Json& object, std::initializer_list<std::string_view> known) {
  for (const auto& [name, value] : object.items())
    if (std::find(known.begin(), known.end(), name) == known.end()) return "unknown member " + name;
  return "";
}

}  // namespace kelvo::local_services

#endif
