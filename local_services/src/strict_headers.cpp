/*
 * Checks a request against the strict header rules in a fixed order: traceId, then spanId, then
 * the three fixed headers. It returns the first broken rule as a readable message. Each header
 * must appear exactly once, which _single checks through httplib's per-name header count. Ids are
 * inserted into the caller's SeenIds as each one passes, so a request refused later for a fixed
 * header has still used up its ids.
 */
#include "strict_headers.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace kelvo::local_services {

namespace {

bool _isLowerHex(std::string_view text, std::size_t length) {
  // Both the length and the character set must match, so uppercase hex digits are refused.
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "16-" and 16 lowercase hex digits: the client's trace prefix, then 8 random bytes.
bool _isTraceId(std::string_view text) { return text.starts_with("16-") && _isLowerHex(text.substr(3), 16); }

bool _isSpanId(std::string_view text) { return _isLowerHex(text, 16); }

struct FixedHeader {
  const char* name;
  const char* value;
};

constexpr std::array kFixedHeaders = {
    FixedHeader{"Content-Type", "application/json;charset=UTF-8"},
    FixedHeader{"Cache-Control", "no-cache"},
    FixedHeader{"User-Agent", "libcurl-agent/1.0"},
};

// The header's single value, or why there is none.
std::string _single(const httplib::Request& request, const char* name, std::string& value) {
  // Counting first tells a missing header apart from a repeated one. An empty return means `value`
  // was filled in.
  std::size_t count = request.get_header_value_count(name);
  if (count == 0) return std::string(name) + " missing";
  if (count > 1) return std::string(name) + " sent " + std::to_string(count) + " times";
  value = request.get_header_value(name);
  return "";
}

}  // namespace

std::string StrictHeaders_check(const httplib::Request& request, SeenIds& seen) {
  struct IdHeader {
    const char* name;
    bool (*wellFormed)(std::string_view);
    const char* form;
    std::unordered_set<std::string>& seen;
  };
  // Each entry refers to its own set inside `seen`, so trace ids and span ids are deduplicated
  // separately. The same 16 digits may be used once as a span id even after appearing inside a
  // trace id.
  const IdHeader ids[] = {
      {"traceId", _isTraceId, "16- and 16 lowercase hex digits", seen.traceIds},
      {"spanId", _isSpanId, "16 lowercase hex digits", seen.spanIds},
  };
  for (const IdHeader& id : ids) {
    std::string value;
    if (std::string error = _single(request, id.name, value); !error.empty()) return error;
    if (!id.wellFormed(value)) return std::string(id.name) + " \"" + value + "\" is not " + id.form;
    // insert's second member is false when the value was already present, for example a traceId
    // repeated since the last reset.
    if (!id.seen.insert(value).second) return std::string(id.name) + " " + value + " was sent before";
  }

  for (const FixedHeader& fixed : kFixedHeaders) {
    std::string value;
    if (std::string error = _single(request, fixed.name, value); !error.empty()) return error;
    // Values are compared exactly, so a different letter case or an extra space in Content-Type is
    // refused.
    if (value != fixed.value) return std::string(fixed.name) + " \"" + value + "\" is not \"" + fixed.value + "\"";
  }
  return "";
}

}  // namespace kelvo::local_services
