#include "WujApiExport.h"

#include <ios>

#include "ResultCode.h"

namespace wuj {

CLocalServerMgr &manager() { return Singleton<CLocalServerMgr>::Instance(); }

int refuse(const char *text, int code) noexcept {
  try {
    WUJ_LOG_ERROR << text;
  } catch (...) {
    // The record is lost; the caller still gets the code.
  }
  return code;
}

int translated(const char *text, SafResultCode r) noexcept {
  const int code = convertError(r);
  if (code == WUJ_OK) return code;
  try {
    WUJ_LOG_ERROR << text << std::hex << code;
  } catch (...) {
    // The record is lost; the caller still gets the code.
  }
  return code;
}

}  // namespace wuj
