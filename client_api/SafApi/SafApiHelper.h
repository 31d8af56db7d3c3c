// The only road from the client API into the SAF library. One instance per
// process (Singleton). It keeps the application handle and the record the
// SAF library was started with, builds the records of SAF_Initialize and
// SAF_PullKey, and runs every SAF call that touches the library's shared
// state behind one mutex, the adapter lock; the data operations, the token
// check and the device handlers run without it. Every method hands the SAF
// result code back unchanged.
//
// Lock order: the session manager's token lock, then the adapter lock, then
// a Token's own mutex. The adapter never takes the token lock.
#pragma once

#include <saf_api.h>

#include <atomic>
#include <mutex>
#include <string>

#include "CacheRecords.h"
#include "Utils.h"
#include "WujApi.h"

class CSafApiHelper {
 public:
  CSafApiHelper() = default;
  CSafApiHelper(const CSafApiHelper &) = delete;
  CSafApiHelper &operator=(const CSafApiHelper &) = delete;

  // Starts the SAF library once per start/end cycle, with the log and data
  // folders HOME/Documents/kelvo-sdk/<appID>/logs/ and .../data/ and the
  // key-address URL. Already started: 0 and nothing else. No home, or a
  // folder or URL that does not fit its 256-byte field: 0x0A000006, not
  // started.
  SafResultCode initialize(const APP_INFO *info, int spmType, const char *url);
  // SAF_PullKey with the default fill length, info's account, application
  // id and authorisation code (no PIN).
  SafResultCode pullScmKey(const APP_INFO *info);
  // SAF_Finalize whether or not started; not started afterwards.
  SafResultCode finalize();

  bool isStarted() const { return m_Started; }
  bool getSetCall() const { return m_SetCall; }
  void SetCall(bool on) { m_SetCall = on; }

  // Logs in; on success token holds the new handle and validity. tokenLen
  // is the access-text capacity in and its length out (at most 1024); the
  // text itself is wiped here, nothing reads it.
  SafResultCode jwLogin(JwAppInfo *app, JwAuthInfo *auth, Token &token, u32 *tokenLen);
  SafResultCode jwLogout(void *tokenHandle);
  SafResultCode jwSPMKeyInfo(void *tokenHandle, JwKeyInfo *info);
  // True only when the SAF library answers and more than 600 seconds are
  // left. Without the adapter lock.
  bool jwTokenIsValid(void *tokenHandle);
  SafResultCode jwCreateSessionKey(void *tokenHandle, JwAppInfo *peer, char *keyId, u32 keyIdLen, void **keyHandle);
  SafResultCode jwQuerySessionKey(void *tokenHandle, const char *keyId, void **keyHandle);
  // authFlag is sent as 1 when non-zero.
  SafResultCode jwCreateGroupKey(void *tokenHandle, int authFlag, char *keyId, u32 keyIdLen, const char *groupId,
                                 void **keyHandle);
  SafResultCode jwQueryGroupKey(void *tokenHandle, const char *keyId, void **keyHandle);
  SafResultCode jwDestoryKey(void *keyHandle);
  // macLen: capacity in, length out.
  SafResultCode jwGenMacData(void *tokenHandle, JwAppInfo *peer, const u8 *data, u32 dataLen, u8 *macData, u32 *macLen);
  SafResultCode jwVerifyMacData(void *tokenHandle, const u8 *macData, u32 macLen, const u8 *data, u32 dataLen);
  SafResultCode getSPMSourceInfo(void *tokenHandle, SPM_SOURCE_INFO *info);

  // Data operations: plain forwards, without the adapter lock.
  SafResultCode jwEncrypt(void *keyHandle, u32 algId, u32 paddingMode, const u8 *iv, u32 ivLen, const u8 *in, u32 inLen,
                          u8 *out, u32 *outLen);
  SafResultCode jwDecrypt(void *keyHandle, u32 algId, u32 paddingMode, const u8 *iv, u32 ivLen, const u8 *in, u32 inLen,
                          u8 *out, u32 *outLen);
  SafResultCode jwDoEncrypt(void *keyHandle, const u8 *factor, u8 mode, const u8 *in, u32 inLen, u8 *out, u32 *outLen);
  SafResultCode jwDoDecrypt(void *keyHandle, const u8 *factor, u8 mode, const u8 *in, u32 inLen, u8 *out, u32 *outLen);

  // The device serial, or "" when it cannot be read.
  std::string getDevSN();
  SafResultCode checkDevState(int *devType);

  // Device events, on the SAF library's monitor thread; neither takes the
  // adapter lock. Insertion: status 1 and the serial read again. Removal:
  // the device data zeroed with status 2, the login items and key items
  // dropped (their tokens are not logged out); emptying the session
  // manager's names is the caller's part.
  SafResultCode devPlugDispose();
  SafResultCode devUnplugDispose();
  // Waking from sleep needs nothing on this platform.
  SafResultCode systemWillWake() { return 0; }

  // The SAF library's text for code.
  std::string getError(int code) const;

 private:
  // Reads the serial into a zeroed buffer; "" unless the call succeeds.
  SafResultCode readDevSN(std::string &serial) const;

  std::atomic<void *> m_AppHandle{nullptr};
  std::atomic<bool> m_Started{false};
  u32 m_SpmType = 1;
  SafInitConfig m_InitConfig{};
  std::mutex m_Mutex;
  std::atomic<bool> m_SetCall{false};
};
