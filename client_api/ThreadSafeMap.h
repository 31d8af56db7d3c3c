// A sorted map whose every member call holds the map's own mutex for that
// one call. Values go in and come out as copies, and no iterator leaves the
// lock, so nothing handed out can be changed or freed by another thread;
// values that are released (replaced, erased, cleared) are destroyed after
// the mutex is let go.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace ThreadSafe {

template <class K, class V>
class map {
 public:
  std::optional<V> find(const K &key) const {
    std::lock_guard lock(m_Mutex);
    auto it = m_Map.find(key);
    if (it == m_Map.end()) return std::nullopt;
    return it->second;
  }

  // Stores value under key and hands back the value it replaced, if any.
  std::optional<V> exchange(const K &key, V value) {
    std::lock_guard lock(m_Mutex);
    auto [it, inserted] = m_Map.try_emplace(key, std::move(value));
    if (inserted) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    it->second = std::move(value);
    return old;
  }

  // Removes the entry and hands back its value, if there was one.
  std::optional<V> erase(const K &key) {
    std::lock_guard lock(m_Mutex);
    auto node = m_Map.extract(key);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
  }

  std::size_t size() const {
    std::lock_guard lock(m_Mutex);
    return m_Map.size();
  }

  // The values in key order.
  std::vector<V> values() const {
    std::lock_guard lock(m_Mutex);
    std::vector<V> out;
    out.reserve(m_Map.size());
    for (const auto &entry : m_Map) out.push_back(entry.second);
    return out;
  }

  // Empties the map; the old entries are destroyed outside the mutex.
  void clear() {
    std::map<K, V> old;
    {
      std::lock_guard lock(m_Mutex);
      old.swap(m_Map);
    }
  }

 private:
  mutable std::mutex m_Mutex;
  std::map<K, V> m_Map;
};

}  // namespace ThreadSafe
