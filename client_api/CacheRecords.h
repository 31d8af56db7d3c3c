// The records the client API caches: the security device's data, the login
// item with its token, and the key and client items of the caches that only
// the session end and device removal touch.
#pragma once

#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "ThreadSafeMap.h"
#include "Utils.h"

// UKEY_STATUS values.
enum : u32 { UKEY_STATUS_NONE = 0, UKEY_STATUS_INSERTED = 1, UKEY_STATUS_REMOVED = 2 };

// The cached data of the security device, copied whole.
struct UKEY_DATA {
  char vendor[128];
  char model[128];
  char devSN[128];  // NUL-terminated
  u32 bindingStatus;
  u32 status;  // UKEY_STATUS
  u64 keyTotal;
  u64 keyUsed;
  u64 filled;
  u8 reserved[384];  // always zero
};
static_assert(sizeof(UKEY_DATA) == 800);

// The login token of one cached login: the SAF library's token handle and
// its validity in seconds, always read and written together under the
// token's own mutex. (The access-token text stays in the SAF library.)
class Token {
 public:
  struct State {
    i32 validity;
    void *handle;
  };

  State get() const {
    std::lock_guard lock(m_Mutex);
    return {m_Validity, m_Handle};
  }
  void *handle() const { return get().handle; }

  void set(void *handle, i32 validity) {
    std::lock_guard lock(m_Mutex);
    m_Handle = handle;
    m_Validity = validity;
  }

  // Clears the token only when it still holds handle, so that of two
  // threads that saw the same handle only one goes on to log it out.
  bool clearIf(void *handle) {
    std::lock_guard lock(m_Mutex);
    if (m_Handle != handle) return false;
    m_Handle = nullptr;
    m_Validity = 0;
    return true;
  }

  void clear() { set(nullptr, 0); }

 private:
  mutable std::mutex m_Mutex;
  i32 m_Validity = 0;
  void *m_Handle = nullptr;
};

// One cached login, under the login application name. Shared by the cache
// and whoever looked it up; the PIN is wiped when the last holder lets go.
struct JWAPP_ITEM {
  char name[128] = {};
  char devSN[128] = {};
  char account[128] = {};
  u32 type = 0;
  char appId[64] = {};
  char pin[16] = {};
  Token token;

  JWAPP_ITEM() = default;
  JWAPP_ITEM(const JWAPP_ITEM &) = delete;
  JWAPP_ITEM &operator=(const JWAPP_ITEM &) = delete;
  ~JWAPP_ITEM() { explicit_bzero(pin, sizeof(pin)); }
};

// A key item; nothing in this system creates one.
struct SESSION_KEY_ITEM {
  i64 time = 0;  // seconds since the epoch
  i64 useCount = 0;
  void *handle = nullptr;
  char keyText[128] = {};
};

// A client item; nothing in this system creates one.
struct CLIENT_ITEM {
  std::string appName;  // key of its login item
  ThreadSafe::map<long long, SESSION_KEY_ITEM> keyMap;
};

// A certificate record; nothing fills or reads one.
struct CERT_DATA {
  u8 data[240];
};
