#include "Json.h"

#include <cstdlib>

namespace orbelin {

Json::Ptr Json::parse(std::string_view text) {
  json_error_t error;
  return Ptr(json_loadb(text.data(), text.size(), JSON_REJECT_DUPLICATES | JSON_DECODE_ANY, &error));
}

std::optional<std::string> Json::print(const json_t* value) {
  if (!value) return std::nullopt;
  std::unique_ptr<char, decltype(&free)> text(json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY),
                                               free);
  if (!text) return std::nullopt;
  return std::string(text.get());
}

}  // namespace orbelin
