// The folder of the program's resources (the page, the sample file, the
// settings): ORBELIN_RESOURCE_DIR when set, else share/orbelin beside the
// program's bin folder, in an installed tree and in the build tree alike.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace orbelin {

class ResourceDir {
 public:
  static ResourceDir locate();
  explicit ResourceDir(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // The path of name when a regular file (or a link to one) is there.
  std::optional<std::filesystem::path> find(const std::string& name) const;

  const std::filesystem::path& folder() const noexcept { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace orbelin
