// Which drops on the window are taken: exactly one file that is not a folder.
// A path where nothing exists is taken too; registering it then fails and the
// page is told so.
#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace orbelin {

struct DropRule {
  struct Rejected {
    std::string title;
    std::string message;
    bool operator==(const Rejected&) const = default;
  };

  // files are the dropped file locations (other kinds of URL left out).
  static std::variant<std::filesystem::path, Rejected> decide(const std::vector<std::filesystem::path>& files);
};

}  // namespace orbelin
