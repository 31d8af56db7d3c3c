/*
 * Builds the JavaScript snippets the program evaluates in its page. jsString quotes any text by
 * having jansson serialise it inside a one-element array and cutting the brackets off. note and
 * incomingFailed pass their text through jsString, while reply and incoming splice in JSON their
 * callers have already serialised.
 */
#include "PageScripts.h"

#include "Json.h"

namespace orbelin {

std::string PageScripts::jsString(std::string_view text) {
  const std::string empty = "\"\"";
  Json::Ptr item(json_stringn(text.data(), text.size()));  // null unless UTF-8
  Json::Ptr array(json_array());
  if (!item || !array || json_array_append(array.get(), item.get()) != 0) return empty;
  std::optional<std::string> printed = Json::print(array.get());
  // Example: the text a"b prints as ["a\"b"]; dropping the first and last character leaves "a\"b".
  // Anything shorter than four characters cannot hold such an array.
  if (!printed || printed->size() < 4) return empty;  // the shortest is [""]
  return printed->substr(1, printed->size() - 2);
}

std::string PageScripts::reply(std::string_view replyJson) {
  return "window.__orbelReply && window.__orbelReply(" + std::string(replyJson) + ")";
}

std::string PageScripts::incoming(std::string_view recordJson) {
  return "window.__orbelIncoming && window.__orbelIncoming(" + std::string(recordJson) + ")";
}

std::string PageScripts::incomingFailed(std::string_view errorText) {
  return "typeof note==='function' && note('无法打开文件', " + jsString(errorText) + ")";
}

std::string PageScripts::dragState(bool hovering) {
  return std::string("window.__orbelDragState && window.__orbelDragState(") + (hovering ? "true" : "false") + ")";
}

std::string PageScripts::note(std::string_view title, std::string_view message) {
  return "typeof note==='function' && note(" + jsString(title) + ", " + jsString(message) + ")";
}

}  // namespace orbelin
