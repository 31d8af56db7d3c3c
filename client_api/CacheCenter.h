// The client API's in-memory store: the cached login items, the security
// device's data, and the caches that the session end and device removal
// empty. One instance per process (Singleton); nothing is persisted.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "CacheHelper.h"
#include "CacheRecords.h"
#include "Singleton.h"

class CCacheCenter {
 public:
  CCacheCenter();
  CCacheCenter(const CCacheCenter &) = delete;
  CCacheCenter &operator=(const CCacheCenter &) = delete;

  // Login items, keyed by the login application name.
  std::shared_ptr<JWAPP_ITEM> getAppItem(const std::string &name) const;
  void addAppItem(const std::string &name, std::shared_ptr<JWAPP_ITEM> item);
  void removeAppItem(const std::string &name);
  void clearAppCache();

  // The device data. Every read is a copy and every write holds
  // m_UkeyMutex, since the device-monitor thread writes it too.
  UKEY_DATA getUkeyData() const;
  void setUkeyData(const UKEY_DATA &data);
  // Runs change on the cached record under m_UkeyMutex (change must not
  // call back into the cache centre).
  void updateUkeyData(const std::function<void(UKEY_DATA &)> &change);
  // Zeroes the whole record, not only the status.
  void clearUkeyStatus();
  void setUkeyStatus(u32 status);
  u32 getUkeyStatus() const;

  // Key items; only cleared on the live roads.
  std::shared_ptr<SESSION_KEY_ITEM> getIaspKeyItem(const std::string &name) const;
  void setIaspKeyItem(const std::string &name, std::shared_ptr<SESSION_KEY_ITEM> item);
  void removeIaspKeyItem(const std::string &name);
  void clearIaspKeyItem();
  // The item exists, has a handle and a key text, and its time lies less
  // than 86401 seconds ahead of now.
  bool isExistIaspKeyItem(const std::string &name) const;

  // Client items; nothing adds one in this system.
  std::shared_ptr<CLIENT_ITEM> getClientItem(const std::string &name) const;
  void addClientItem(const std::string &name, std::shared_ptr<CLIENT_ITEM> item);
  void removeClientItem(const std::string &name);
  // The login item named by the client item's application name.
  std::shared_ptr<JWAPP_ITEM> getAppItemWithToken(const std::string &name) const;

  ThreadSafe::map<long long, SESSION_KEY_ITEM> &getKeyMap() { return m_KeyMap; }
  void clearKeyMap() { m_KeyMap.clear(); }

  // The last of the two certificate records (the index is not used).
  CERT_DATA getCertData(int index) const;
  void clearCertData();

 private:
  CacheHelper<CLIENT_ITEM> m_ClientCache;
  CacheHelper<JWAPP_ITEM> m_AppCache;
  CacheHelper<SESSION_KEY_ITEM> m_IaspKeyCache;
  UKEY_DATA m_UkeyData{};
  ThreadSafe::map<long long, SESSION_KEY_ITEM> m_KeyMap;
  CERT_DATA m_CertData[2]{};
  mutable std::mutex m_UkeyMutex;
  mutable std::mutex m_CertMutex;
};
