/*
 * Forwards each operation on login, key and client items to its own CacheHelper, and keeps the
 * device record under m_UkeyMutex and the certificate records under m_CertMutex, so a reader gets
 * a whole copy while another thread writes. getAppItemWithToken joins two caches: a client item's
 * appName selects the login item.
 */
#include "CacheCenter.h"

#include <ctime>

CCacheCenter::CCacheCenter() { m_KeyMap.clear(); }

std::shared_ptr<JWAPP_ITEM> CCacheCenter::getAppItem(const std::string &name) const { return m_AppCache.Get(name); }

void CCacheCenter::addAppItem(const std::string &name, std::shared_ptr<JWAPP_ITEM> item) {
  m_AppCache.AddItem(name, std::move(item));
}

void CCacheCenter::removeAppItem(const std::string &name) { m_AppCache.Remove(name); }

void CCacheCenter::clearAppCache() { m_AppCache.Clear(); }

UKEY_DATA CCacheCenter::getUkeyData() const {
  std::lock_guard lock(m_UkeyMutex);
  return m_UkeyData;
}

void CCacheCenter::setUkeyData(const UKEY_DATA &data) {
  std::lock_guard lock(m_UkeyMutex);
  m_UkeyData = data;
}

// The change runs as one step under the lock, so a read-modify-write of several fields cannot
// interleave with setUkeyStatus or setUkeyData on another thread, as a separate get then set
// could.
void CCacheCenter::updateUkeyData(const std::function<void(UKEY_DATA &)> &change) {
  std::lock_guard lock(m_UkeyMutex);
  change(m_UkeyData);
}

void CCacheCenter::clearUkeyStatus() {
  std::lock_guard lock(m_UkeyMutex);
  m_UkeyData = UKEY_DATA{};
}

void CCacheCenter::setUkeyStatus(u32 status) {
  std::lock_guard lock(m_UkeyMutex);
  m_UkeyData.status = status;
}

u32 CCacheCenter::getUkeyStatus() const {
  std::lock_guard lock(m_UkeyMutex);
  return m_UkeyData.status;
}

std::shared_ptr<SESSION_KEY_ITEM> CCacheCenter::getIaspKeyItem(const std::string &name) const {
  return m_IaspKeyCache.Get(name);
}

void CCacheCenter::setIaspKeyItem(const std::string &name, std::shared_ptr<SESSION_KEY_ITEM> item) {
  m_IaspKeyCache.AddItem(name, std::move(item));
}

void CCacheCenter::removeIaspKeyItem(const std::string &name) { m_IaspKeyCache.Remove(name); }

void CCacheCenter::clearIaspKeyItem() { m_IaspKeyCache.Clear(); }

bool CCacheCenter::isExistIaspKeyItem(const std::string &name) const {
  auto item = m_IaspKeyCache.Get(name);
  // A past time gives a negative difference and passes too; a time 100 seconds ahead passes, one
  // 90000 seconds ahead fails.
  return item != nullptr && item->handle != nullptr && item->keyText[0] != '\0' &&
         item->time - static_cast<i64>(std::time(nullptr)) < 86401;
}

std::shared_ptr<CLIENT_ITEM> CCacheCenter::getClientItem(const std::string &name) const {
  return m_ClientCache.Get(name);
}

void CCacheCenter::addClientItem(const std::string &name, std::shared_ptr<CLIENT_ITEM> item) {
  m_ClientCache.AddItem(name, std::move(item));
}

void CCacheCenter::removeClientItem(const std::string &name) { m_ClientCache.Remove(name); }

std::shared_ptr<JWAPP_ITEM> CCacheCenter::getAppItemWithToken(const std::string &name) const {
  auto client = m_ClientCache.Get(name);
  // The two lookups are separate steps, so the result is whatever is cached under appName at the
  // second one, or null when either item is missing.
  return client == nullptr ? nullptr : m_AppCache.Get(client->appName);
}

CERT_DATA CCacheCenter::getCertData(int) const {
  std::lock_guard lock(m_CertMutex);
  return m_CertData[1];
}

void CCacheCenter::clearCertData() {
  std::lock_guard lock(m_CertMutex);
  // Unlike a plain memset, explicit_bzero is not dropped as a dead store, so both records are
  // wiped.
  explicit_bzero(m_CertData, sizeof(m_CertData));
}
