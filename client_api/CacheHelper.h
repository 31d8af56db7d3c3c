// A name -> item cache over ThreadSafe::map. Items are shared: a lookup hands
// out its own reference, so an item stays alive for whoever holds it even
// when the cache drops it (replaced, removed, cleared) on another thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ThreadSafeMap.h"

template <class T>
class CacheHelper {
 public:
  using Item = std::shared_ptr<T>;

  // A null item is never stored; an item under an existing name replaces it.
  void AddItem(const std::string &name, Item item) {
    if (item != nullptr) m_Map.exchange(name, std::move(item));
  }

  void Remove(const std::string &name) {
    if (!name.empty()) m_Map.erase(name);
  }

  void Clear() { m_Map.clear(); }

  // The item stored under name, or null (also for an empty name).
  Item Get(const std::string &name) const {
    if (name.empty()) return nullptr;
    return m_Map.find(name).value_or(nullptr);
  }

  // Every stored item, in name order.
  std::vector<Item> GetListItem() const { return m_Map.values(); }

  std::size_t Size() const { return m_Map.size(); }

 private:
  ThreadSafe::map<std::string, Item> m_Map;
};
