// Points the client API's log at the application's folder:
// HOME/Documents/kelvo-sdk/<appId>/logs/kelvo_xj_sdk.log, records only to
// that file, emptied once it reaches 5242880 bytes after its last record
// has been copied to kelvo_xj_sdk.log.1 (one older copy is kept).
#pragma once

#include <string>

class CEasyLogMgr {
 public:
  // The process's manager, built on the first call and never freed.
  static CEasyLogMgr *Instance();

  // NULL or "": nothing. Else remembers appId and reconfigures the log.
  void setAppId(const char *appId);
  void setEasyLogConfig();

  std::string appId() const;

  static constexpr const char *kFileName = "kelvo_xj_sdk.log";
  static constexpr unsigned long kMaxFileSize = 5242880;

 private:
  CEasyLogMgr() = default;
  std::string m_AppId;
  std::string m_Path;  // the file the log is configured for, empty before
};
