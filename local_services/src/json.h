// The JSON type of the stand-in services and the one way they print it.
#ifndef KELVO_LOCAL_SERVICES_JSON_H
#define KELVO_LOCAL_SERVICES_JSON_H

#include <nlohmann/json.hpp>
#include <string>

namespace kelvo::local_services {

// Objects keep their members in the order they were added: replies read as
// the services send them, and the journal keeps headers in arrival order.
using Json = nlohmann::ordered_json;

// Compact text of a value. Request bodies are outside input and may hold
// bytes that are not UTF-8; they are replaced rather than thrown on.
inline std::string Json_print(const Json& value)
{
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kelvo::local_services

#endif
