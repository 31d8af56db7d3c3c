// UTF-8 for texts that reach the page. Linux file names are bytes, and the
// page's JSON takes only well-formed UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace orbelin {

struct Utf8 {
  static bool valid(std::string_view bytes) noexcept;

  // bytes with every ill-formed sequence replaced by U+FFFD, one for each
  // maximal subpart (the practice Unicode recommends), so that a name keeps
  // its length in characters as far as it can.
  static std::string lossy(std::string_view bytes);

  // text without white space and line breaks at either end: the ASCII ones
  // and the other White_Space characters of Unicode (no-break and
  // ideographic spaces, line and paragraph separators). An ill-formed
  // sequence is not white space.
  static std::string_view trim(std::string_view text) noexcept;
};

}  // namespace orbelin
