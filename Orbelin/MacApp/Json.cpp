/*
 * Thin wrappers over Jansson: parsing from a length-bounded view, compact printing into a
 * std::string, and a recursive wipe that walks objects and arrays down to their strings.
 */
#include "Json.h"

#include <cstdlib>

#include "kelvo/secret.h"

namespace orbelin {

Json::Ptr Json::parse(std::string_view text) {
  json_error_t error;
  // JSON_DECODE_ANY also accepts a bare scalar such as 5 at the top level; the error detail is
  // dropped, and a failure shows only as null.
  return Ptr(json_loadb(text.data(), text.size(), JSON_REJECT_DUPLICATES | JSON_DECODE_ANY, &error));
}

std::optional<std::string> Json::print(const json_t* value) {
  if (!value) return std::nullopt;
  std::unique_ptr<char, decltype(&free)> text(json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY), free);
  if (!text) return std::nullopt;
  return std::string(text.get());
}

void Json::wipeStrings(json_t* value) noexcept {
  if (json_is_string(value)) {
    // The const_cast writes into Jansson's own buffer, so a shared value would be wiped for every
    // holder; the length also covers embedded NULs.
    kelvo::wipe(const_cast<char*>(json_string_value(value)), json_string_length(value));
  } else if (json_is_object(value)) {
    const char* key;
    json_t* member;
    json_object_foreach(value, key, member) wipeStrings(member);
  } else if (json_is_array(value)) {
    size_t index;
    json_t* item;
    json_array_foreach(value, index, item) wipeStrings(item);
  }
}

}  // namespace orbelin
