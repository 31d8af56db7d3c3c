/*
 * Bytes that held a secret (a key, a PIN, a token, a plaintext) are
 * overwritten before their memory goes back. explicit_bzero is a store the
 * compiler may not drop, and needs no OpenSSL: the client API, which must
 * not link libcrypto, uses these too.
 *
 *   kelvo::SecretBytes<32> key;            // fixed size, zero at first
 *   kelvo::SecretBuffer plain;             // heap, size chosen at run time
 *   if (!plain.allocate(n)) ...            // no exception: false when short
 *   kelvo::WipeOnExit guard(password);     // wipes an object it does not own
 *
 * wipe() overwrites the bytes of a plain record, a string's characters, a
 * vector's elements, or each value of a map (its keys are names, and
 * const). Sizes stay: only the contents become zero.
 */
#ifndef KELVO_SECRET_H
#define KELVO_SECRET_H

#include <string.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace kelvo {

inline void wipe(void *data, size_t size) noexcept {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

template <class T>
inline constexpr bool kIsSpan = false;
template <class T, size_t E>
inline constexpr bool kIsSpan<std::span<T, E>> = true;

/* A plain record (a C API's struct, an array) as a whole. A span is no
 * record: what it views is wiped, below. */
template <class T>
requires(std::is_trivially_copyable_v<T> && !kIsSpan<T>) void wipe(T &record) noexcept {
  wipe(static_cast<void *>(std::addressof(record)), sizeof record);
}

inline void wipe(std::string &text) noexcept { wipe(text.data(), text.size()); }

template <class T, size_t E>
requires std::is_trivially_copyable_v<T>
void wipe(std::span<T, E> bytes) noexcept { wipe(static_cast<void *>(bytes.data()), bytes.size_bytes()); }

template <class T>
requires std::is_trivially_copyable_v<T>
void wipe(std::vector<T> &items) noexcept { wipe(static_cast<void *>(items.data()), items.size() * sizeof(T)); }

template <class K, class V, class C, class A>
void wipe(std::map<K, V, C, A> &map) noexcept {
  for (auto &entry : map) wipe(entry.second);
}

/* Wipes an object it holds a reference to when the scope ends, however it
 * ends. The object itself stays (its owner frees it). */
template <class T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T &held) noexcept : held_(held) {}
  WipeOnExit(const WipeOnExit &) = delete;
  WipeOnExit &operator=(const WipeOnExit &) = delete;
  ~WipeOnExit() { wipe(held_); }

 private:
  T &held_;
};

/* N bytes, zero at first, wiped when they go. Not copyable: a copy would
 * be one more place the secret lives. */
template <size_t N>
struct SecretBytes {
  uint8_t bytes[N] = {};

  SecretBytes() = default;
  SecretBytes(const SecretBytes &) = delete;
  SecretBytes &operator=(const SecretBytes &) = delete;
  ~SecretBytes() { wipe(bytes, N); }

  static constexpr size_t size() noexcept { return N; }
};

/* Heap bytes, zero at first, wiped when they go or are reset. allocate()
 * reports a failed allocation instead of throwing, for code behind a C
 * interface. Movable, not copyable. */
class SecretBuffer {
 public:
  SecretBuffer() = default;
  SecretBuffer(const SecretBuffer &) = delete;
  SecretBuffer &operator=(const SecretBuffer &) = delete;
  SecretBuffer(SecretBuffer &&other) noexcept : data_(std::move(other.data_)), size_(other.size_) { other.size_ = 0; }
  SecretBuffer &operator=(SecretBuffer &&other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::move(other.data_);
      size_ = other.size_;
      other.size_ = 0;
    }
    return *this;
  }
  ~SecretBuffer() { reset(); }

  /* Replaces what it held (wiped) by n zero bytes; false, and empty, when
   * they cannot be had. */
  bool allocate(size_t n) noexcept {
    reset();
    data_.reset(new (std::nothrow) uint8_t[n]());
    size_ = data_ ? n : 0;
    return data_ != nullptr;
  }

  void reset() noexcept {
    wipe(data_.get(), size_);
    data_.reset();
    size_ = 0;
  }

  uint8_t *data() const noexcept { return data_.get(); }
  char *chars() const noexcept { return reinterpret_cast<char *>(data_.get()); }
  size_t size() const noexcept { return size_; }
  std::span<uint8_t> span() const noexcept { return {data_.get(), size_}; }
  explicit operator bool() const noexcept { return data_ != nullptr; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

}  // namespace kelvo

#endif
