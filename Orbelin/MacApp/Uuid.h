// New random (version 4) UUIDs as text, in the forms the program uses:
// the file ids the page knows, and the names of temporary and placed files.
#pragma once

#include <optional>
#include <string>

namespace orbelin {

struct UuidForm {
  bool dashes = true;  // 8-4-4-4-12 digits separated by "-", else 32 digits
  bool upper = false;  // upper-case digits
};

// Null when no random bytes could be had.
std::optional<std::string> newUuidText(UuidForm form);

}  // namespace orbelin
