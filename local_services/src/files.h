// Files the stand-in writes into its state directory.
#ifndef KELVO_LOCAL_SERVICES_FILES_H
#define KELVO_LOCAL_SERVICES_FILES_H

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kelvo::local_services {

// Writes `text` to a temporary name beside `path`, flushes it to the disk and
// renames it over `path`: readers see the old file or the whole new one.
// Returns "" or what failed (nothing is left behind on failure).
std::string File_writeAtomically(const std::filesystem::path& path, std::string_view text, mode_t mode);

}  // namespace kelvo::local_services

#endif
