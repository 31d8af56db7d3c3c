// The session manager: the one crypto-service session of the process, its
// login at the key service and the token handle every key request needs,
// and the key, data and device operations the exports call. One instance per
// process (Singleton). Every method returns a SAF result code (the manager's
// own: 0x0A00000C no session, 0x0A000005 no token handle, 0x0A000006 no
// session name, 0x0A000002 an exception caught); only the exports translate.
// Every failure is logged here with the SAF code in decimal and its text.
//
// Locks, outermost first: the token lock m_TokenMutex, the SAF adapter's
// lock, a Token's own mutex, then the leaves (single cache-map calls, the
// device-data mutex, the log mutex). The token lock spans each whole
// token-using request: the token check, a re-login, the SAF call and the
// re-login a 0x0A000063 answer asks for, so no thread can log out a token
// that another is about to use. The device-event handlers and every change
// of the session names take it too; the data operations take no lock and
// read m_IsInit and m_NamesPresent, which are atomic.
#pragma once

#include <saf_api.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <string>

#include "CacheRecords.h"
#include "Log.h"
#include "SafApi/SafApiHelper.h"
#include "Singleton.h"
#include "WujApi.h"

// SAF codes the manager raises or acts on, beyond those saf_api.h names.
inline constexpr SafResultCode kSafException = 0x0A000002;   // an exception caught here
inline constexpr SafResultCode kSafLoginAgain = 0x0A000063;  // the key service asks for a new login

class CLocalServerMgr {
 public:
  CLocalServerMgr() = default;
  CLocalServerMgr(const CLocalServerMgr &) = delete;
  CLocalServerMgr &operator=(const CLocalServerMgr &) = delete;

  // Texts of one token-using request; notInit null: m_IsInit is not
  // checked.
  struct RequestTexts {
    const char *notInit;
    const char *noToken;
    const char *failure;
    const char *exception;
    bool reloginOnAsk;  // log in again after 0x0A000063
  };
  // Texts of one data operation.
  struct DataTexts {
    const char *notInit;
    const char *noName;
    const char *failure;
    const char *exception;
  };

  // Session start after the medium selection: starts the SAF library (a
  // start that finds no device goes on), pulls the fill keys for the soft
  // module (type 6), reads the device serial and logs in. The session is
  // open only when this gives 0; otherwise the caller undoes it all with
  // unInitAuth and the medium deselection.
  SafResultCode initAuth(const APP_INFO *appInfo, int type, const char *url);
  // Session end: logs the token out (renewing it first when it is about to
  // expire, as every token use does), empties the caches and the names and
  // closes the session. Always 0.
  int unInitAuth();
  // Empties the session names; m_IsInit stays as it is.
  void clearInit();
  bool isInit() const { return m_IsInit; }

  // Logs in as WUJ_LOGIN_APP_NAME with appInfo's account, application id
  // and PIN, and caches the login item (replacing an earlier one). 0 also
  // when the fill-key counters cannot be read.
  SafResultCode jwLogin(const APP_INFO *appInfo);
  // Logs in again with what the cached login item holds, logging its token
  // out first while it is still valid. True when the new login succeeded.
  bool reJwLogin();
  // The cached login's token handle, renewed first when it has 600 seconds
  // or less left (or is not valid at all); after a failed renewal the old
  // handle. Null when no login item is cached.
  void *getTokenHanle();
  // Fill-key total and the part not used yet.
  SafResultCode getKeyStoreInfo(u32 *total, u32 *remaining);

  // Key requests. keyId buffers of the creates hold keyIdLen bytes.
  SafResultCode createSessionKey(const char *peer, char *keyId, u32 keyIdLen, void **handle);
  SafResultCode querySessionKey(const char *keyId, void **handle);
  SafResultCode createGroupKey(bool authFlag, char *keyId, u32 keyIdLen, const char *groupId, void **handle);
  SafResultCode queryGroupKey(const char *keyId, void **handle);
  SafResultCode destoryQMKey(void *handle);

  // Data operations; mode is the checked mode byte of the exports.
  SafResultCode encrypt(void *handle, int mode, const u8 *in, u32 inLen, u8 *out, u32 *outLen);
  SafResultCode decrypt(void *handle, int mode, const u8 *in, u32 inLen, u8 *out, u32 *outLen);
  SafResultCode doEncrypt(void *handle, const u8 *factor, int mode, const u8 *in, u32 inLen, u8 *out, u32 *outLen);
  SafResultCode doDecrypt(void *handle, const u8 *factor, int mode, const u8 *in, u32 inLen, u8 *out, u32 *outLen);
  SafResultCode genMacData(const char *peer, const u8 *data, u32 dataLen, u8 *macData, u32 *macLen);
  SafResultCode verifyMacData(const u8 *macData, u32 macLen, const u8 *data, u32 dataLen);

  // Device events, on the SAF library's monitor thread. A removal drops the
  // device data, the login items and the names (no new login: key requests
  // find no token and data operations no name until the session is closed
  // and opened again); an insertion does the same, then marks the device
  // inserted and reads its serial again.
  SafResultCode deviceRemoved();
  SafResultCode deviceInserted();

  SafResultCode getSPMSourceInfo(LOCATION_INFO *info);
  SafResultCode checkDevState(int *type);
  // The cached serial's characters (no terminator) into buf; len is the
  // capacity in and the length out.
  SafResultCode getDevId(char *buf, int *len);
  SafResultCode resumeSystemWillWake();

 private:
  // The pattern every token-using request follows; call(token) makes the
  // SAF call.
  template <class Call>
  SafResultCode tokenRequest(const RequestTexts &texts, Call call);
  // A data operation's own check before its SAF call: 0, or the code it
  // refuses the call with (having logged why).
  struct NoCheck {
    SafResultCode operator()() const { return SAF_OK; }
  };
  template <class Call, class Check = NoCheck>
  SafResultCode dataRequest(const DataTexts &texts, Call call, Check check = {});

  // The same as their public forms, with the token lock held by the caller.
  SafResultCode jwLoginLocked(const APP_INFO *appInfo);
  bool reJwLoginLocked();
  void *tokenHandleLocked();
  void clearNamesLocked();
  SafResultCode deviceRemovedLocked();
  // The peer record of a key or MAC request: the peer's account (1 to 64
  // characters; 64 fill the field without terminator) and nothing else.
  static JwAppInfo peerRecord(const char *peer);
  // Logs in with app and auth; on success item's token holds the new login
  // and the fill-key counters are read. A failure is logged as failureText
  // and the SAF library's text.
  SafResultCode loginInto(JWAPP_ITEM &item, JwAppInfo &app, JwAuthInfo &auth, const char *failureText);
  // Copies the fill-key counters of the SAF library into the device data.
  void readKeyCounters(void *tokenHandle);

  static CSafApiHelper &saf() { return Singleton<CSafApiHelper>::Instance(); }

  std::atomic<bool> m_IsInit{false};
  // The name of the login item whose token the requests use, and the name
  // the login was cached under; both change only under m_TokenMutex.
  std::string m_AppName;
  std::string m_LoginAppName;
  // m_AppName is not empty (for the data operations, which take no lock).
  std::atomic<bool> m_NamesPresent{false};
  std::mutex m_TokenMutex;
};

// The failure record of a caught exception: text, then its message.
void logException(const char *text, std::exception_ptr error) noexcept;

template <class Call>
SafResultCode CLocalServerMgr::tokenRequest(const RequestTexts &texts, Call call) {
  try {
    if (texts.notInit != nullptr && !m_IsInit) {
      WUJ_LOG_ERROR << texts.notInit;
      return SAF_ERR_NOT_INITIALIZED;
    }
    std::lock_guard lock(m_TokenMutex);
    void *token = tokenHandleLocked();
    if (token == nullptr) {
      WUJ_LOG_ERROR << texts.noToken;
      return SAF_ERR_INVALID_HANDLE;
    }
    const SafResultCode r = call(token);
    if (r == SAF_OK) return SAF_OK;
    if (r == kSafLoginAgain && texts.reloginOnAsk) reJwLoginLocked();
    WUJ_LOG_ERROR << texts.failure << saf().getError(static_cast<int>(r)) << ",ret= " << r;
    return r;
  } catch (...) {
    logException(texts.exception, std::current_exception());
    return kSafException;
  }
}

template <class Call, class Check>
SafResultCode CLocalServerMgr::dataRequest(const DataTexts &texts, Call call, Check check) {
  try {
    if (!m_IsInit) {
      WUJ_LOG_ERROR << texts.notInit;
      return SAF_ERR_NOT_INITIALIZED;
    }
    if (!m_NamesPresent) {
      WUJ_LOG_ERROR << texts.noName;
      return SAF_ERR_INVALID_PARAM;
    }
    if (const SafResultCode refused = check()) return refused;
    const SafResultCode r = call();
    if (r == SAF_OK) return SAF_OK;
    WUJ_LOG_ERROR << texts.failure << saf().getError(static_cast<int>(r)) << ",ret= " << r;
    return r;
  } catch (...) {
    logException(texts.exception, std::current_exception());
    return kSafException;
  }
}
