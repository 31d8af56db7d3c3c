/*
 * Reads the deployment settings from an optional JSON file. No path gives empty settings silently.
 * A file that cannot be read, or is not a JSON object, is reported on complaints and also gives
 * empty settings.
 */
#include "ProgramSettings.h"

#include <fstream>
#include <iterator>

#include "Json.h"

namespace orbelin {

ProgramSettings ProgramSettings::load(const std::optional<std::filesystem::path>& file, FILE* complaints) {
  ProgramSettings settings;
  if (!file) return settings;
  std::ifstream in(*file, std::ios::binary);
  if (!in) {
    std::fprintf(complaints, "Orbelin: %s cannot be read; no back end is set\n", file->c_str());
    return settings;
  }
  Json::Ptr object = Json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  if (!json_is_object(object.get())) {
    std::fprintf(complaints, "Orbelin: %s is not a JSON object; no back end is set\n", file->c_str());
    return settings;
  }
  // Each string is copied with its length, so embedded NUL bytes are kept. A member of another
  // type is reported and left empty; a missing one is left empty quietly.
  auto read = [&](const char* name, std::string& into) {
    const json_t* value = json_object_get(object.get(), name);
    if (json_is_string(value)) {
      into.assign(json_string_value(value), json_string_length(value));
    } else if (value) {
      std::fprintf(complaints, "Orbelin: %s: %s is not a string\n", file->c_str(), name);
    }
  };
  read("backendBaseUrl", settings.backendBaseUrl);
  read("expectedAppId", settings.expectedAppId);
  read("expectedQdnsUrl", settings.expectedQdnsUrl);
  return settings;
}

}  // namespace orbelin
