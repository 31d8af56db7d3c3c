// Jansson values held by RAII, and the parse and print forms the program
// uses for the page's messages and replies.
#pragma once

#include <jansson.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orbelin {

struct Json {
  struct Release {
    void operator()(json_t* value) const noexcept { json_decref(value); }
  };
  using Ptr = std::unique_ptr<json_t, Release>;

  // Null when text is not one JSON value or repeats a member name.
  static Ptr parse(std::string_view text);

  // Compact text; nullopt when value cannot be printed (a string that is not
  // UTF-8 is refused earlier, when it is made).
  static std::optional<std::string> print(const json_t* value);

  // Overwrites every string inside value, which must not be shared: the
  // page's requests hold passwords, the back end's replies a token, and
  // Jansson frees its buffers unwiped. Member names stay.
  static void wipeStrings(json_t* value) noexcept;

  // Releases a value that may hold secrets, wiping its strings first.
  struct WipeRelease {
    void operator()(json_t* value) const noexcept {
      wipeStrings(value);
      json_decref(value);
    }
  };
  using WipedPtr = std::unique_ptr<json_t, WipeRelease>;
};

}  // namespace orbelin
