// What every exported Wuj_ function shares: the log manager obtained first,
// the catch-all that keeps an exception from leaving the C interface, and
// the records of a refused argument and of a failed call.
#pragma once

#include <cstring>

#include "EasyLogMgr.h"
#include "Log.h"
#include "WujApi.h"
#include "WujManger/LocalServerMgr.h"

namespace wuj {

CLocalServerMgr &manager();

// The longest caller texts: a peer account or group id, and a key id.
inline constexpr size_t kNameLimit = 64;
inline constexpr size_t kKeyIdLimit = 128;
// What the SAF library needs of a create's key-id buffer.
inline constexpr u32 kKeyIdCapacity = 128;

// text (not null) has 1 to limit characters. It is read at most to
// limit + 1 bytes: a text not terminated there is too long.
inline bool hasLength(const char *text, size_t limit) {
  const size_t n = strnlen(text, limit + 1);
  return n > 0 && n <= limit;
}

// An argument the export refuses: ERROR text, then code.
int refuse(const char *text, int code) noexcept;

// The client code of a manager result; a failure is logged as ERROR text
// followed by the client code in lower-case hexadecimal.
int translated(const char *text, SafResultCode r) noexcept;

// Runs body, the whole of an export. An exception that leaves it is logged
// as failureText followed by a00002, and gives WUJ_ERR_EXCEPTION.
template <class Body>
int guarded(const char *failureText, Body body) noexcept {
  try {
    CEasyLogMgr::Instance();
    return body();
  } catch (...) {
    return translated(failureText, kSafException);
  }
}

}  // namespace wuj
