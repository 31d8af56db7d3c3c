/*
 * Finds the resource folder and looks up regular files inside it.
 */
#include "ResourceDir.h"

#include <cstdlib>
#include <system_error>

namespace orbelin {

ResourceDir ResourceDir::locate() {
  const char* chosen = std::getenv("ORBELIN_RESOURCE_DIR");
  // An empty variable counts as unset.
  if (chosen && *chosen) return ResourceDir(chosen);
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  // For /usr/bin/orbelin this gives /usr/share/orbelin. If the link cannot be read, the path is
  // empty and the result is the relative path share/orbelin.
  return ResourceDir(program.parent_path().parent_path() / "share" / "orbelin");
}

std::optional<std::filesystem::path> ResourceDir::find(const std::string& name) const {
  std::filesystem::path file = folder_ / name;
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  return file;
}

}  // namespace orbelin
