// The scripts the program evaluates in its page, and the quoting they share.
// Each script checks that the page function it calls exists, so a page that
// lacks one skips it.
#pragma once

#include <string>
#include <string_view>

namespace orbelin {

struct PageScripts {
  // text as a JavaScript string literal, double quotes included: the JSON
  // string of a one-element array without its brackets. "\"\"" when text
  // cannot be serialised (it is not UTF-8).
  static std::string jsString(std::string_view text);

  // replyJson and recordJson are serialised JSON objects.
  static std::string reply(std::string_view replyJson);
  static std::string incoming(std::string_view recordJson);
  static std::string incomingFailed(std::string_view errorText);
  static std::string dragState(bool hovering);
  static std::string note(std::string_view title, std::string_view message);
};

}  // namespace orbelin
