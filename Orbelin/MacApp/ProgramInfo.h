// The program's name, version and platform as the user and the page see them.
#pragma once

namespace orbelin {

struct ProgramInfo {
  static constexpr const char* name = "Orbelin";
  static constexpr const char* version = "0.1.0";
  static constexpr const char* platform = "Linux x86_64";  // "versionInfo"'s platform
};

}  // namespace orbelin
