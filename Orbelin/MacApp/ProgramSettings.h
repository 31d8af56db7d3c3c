// The deployment's settings, read at start-up from the program's resource
// "orbelin-settings.json": one JSON object of strings,
//
//   {"backendBaseUrl": "https://<host>/<path>/production/",
//    "expectedAppId": "...", "expectedQdnsUrl": "https://..."}
//
// Without the file, or with one that is not such an object, every setting
// is empty: no back-end address is known, and every back-end request
// answers "invalid_url".
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace orbelin {

struct ProgramSettings {
  std::string backendBaseUrl;
  std::string expectedAppId;
  std::string expectedQdnsUrl;

  // A member that is missing or not a string reads as "". What is wrong
  // with a file that is there is said on complaints.
  static ProgramSettings load(const std::optional<std::filesystem::path>& file, FILE* complaints = stderr);
};

}  // namespace orbelin
