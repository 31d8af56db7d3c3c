// Byte strings of the stand-in services and their text forms (hex, base64).
// Fill keys, shared secrets and session keys pass through these buffers, so
// every buffer is cleansed when it is freed, also when a vector grows.
#ifndef KELVO_LOCAL_SERVICES_BYTES_H
#define KELVO_LOCAL_SERVICES_BYTES_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::local_services {

template <class T>
struct CleansingAllocator {
  using value_type = T;

  CleansingAllocator() = default;
  template <class U>
  CleansingAllocator(const CleansingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept;

  template <class U>
  bool operator==(const CleansingAllocator<U>&) const noexcept {
    return true;
  }
};

void Bytes_cleanse(void* p, std::size_t n) noexcept;

template <class T>
void CleansingAllocator<T>::deallocate(T* p, std::size_t n) noexcept {
  Bytes_cleanse(p, n * sizeof(T));
  std::allocator<T>().deallocate(p, n);
}

using Bytes = std::vector<std::uint8_t, CleansingAllocator<std::uint8_t>>;
using ByteView = std::span<const std::uint8_t>;

inline Bytes Bytes_of(ByteView view) { return Bytes(view.begin(), view.end()); }
inline Bytes Bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The concatenation of the pieces.
Bytes Bytes_join(std::initializer_list<ByteView> pieces);

// Appends `value` as 4 little-endian bytes.
void Bytes_appendLe32(Bytes& out, std::uint32_t value);

// Lowercase hex digits of the bytes.
std::string Hex_encode(ByteView bytes);
// The bytes of a text of hex digits (either case); nothing for an odd
// length or another character.
std::optional<Bytes> Hex_decode(std::string_view text);

// Base64 with the standard alphabet and '=' padding.
std::string Base64_encode(ByteView bytes);
// Nothing for a text that is not well-formed base64 (length a multiple of 4,
// the alphabet only, at most two '=' and only at the end).
std::optional<Bytes> Base64_decode(std::string_view text);

}  // namespace kelvo::local_services

#endif
