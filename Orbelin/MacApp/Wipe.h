// Overwriting buffers that held secrets (passwords, tokens, parameters of
// the crypto service, plaintext) before they are freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include <openssl/crypto.h>

namespace orbelin {

inline void wipe(void* data, size_t size) noexcept { OPENSSL_cleanse(data, size); }
// A plain record (such as the library's APP_INFO) as a whole.
template <typename T>
  requires std::is_trivially_copyable_v<T>
void wipe(T& record) noexcept {
  OPENSSL_cleanse(&record, sizeof record);
}
inline void wipe(std::string& text) noexcept { OPENSSL_cleanse(text.data(), text.size()); }
template <typename T>
void wipe(std::vector<T>& bytes) noexcept {
  OPENSSL_cleanse(bytes.data(), bytes.size() * sizeof(T));
}
inline void wipe(std::map<std::string, std::string>& map) noexcept {
  for (auto& [key, value] : map) OPENSSL_cleanse(value.data(), value.size());
}

// Wipes what it holds a reference to when the scope ends, however it ends.
template <typename T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& held) noexcept : held_(held) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe(held_); }

 private:
  T& held_;
};

}  // namespace orbelin
