// The Vesk container: one sealed file holding one plaintext file, its name,
// the id of the session key it was sealed under and a random file id.
//
// Layout (integers big-endian):
//   "VESK" 0x01 | file id (16) | L (1) | key id (L) | key frame
//   name record | data record* | end record
// A frame is a 4-byte length N (multiple of 16, 16..limit) and N bytes. The
// key frame holds encrypt(16 random bytes ‖ K), K the 32-byte file key. A
// name or data record is its tag byte and one frame holding
// encrypt(16 random bytes ‖ payload), followed by its MAC; the end record is
// the tag byte alone and its MAC. The MACs chain HMAC-SHA256 under K:
// M0 = HMAC(K, header), Mi = HMAC(K, Mi-1 ‖ record bytes); M0 is not written.
//
// The cipher is handed in by the caller; Vesk only assumes that cipher texts
// are multiples of 16 bytes and that decryption undoes encryption. Because
// the caller's cipher may run with a fixed IV, every encrypted payload starts
// with 16 fresh random bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ByteStream.h"

namespace orbelin {

class Vesk {
 public:
  // Every layout, length, order, name and integrity failure of a container.
  class FormatError : public std::runtime_error {
   public:
    enum class Kind { invalid };
    static constexpr const char* description = "文件格式或完整性校验失败。";
    FormatError() : std::runtime_error(description) {}
    Kind kind() const noexcept { return Kind::invalid; }
  };

  // bytes → bytes; may throw an error of its own, which passes through.
  using Cipher = std::function<std::vector<uint8_t>(std::span<const uint8_t>)>;

  static constexpr size_t blockSize = 32768;
  static constexpr std::array<uint8_t, 5> magic = {0x56, 0x45, 0x53, 0x4B, 0x01};

  // Seals the whole of source into destination (written from its current
  // position). On failure what was written stays; the caller discards it.
  static void seal(ByteStream& source, ByteStream& destination, std::string_view fileName, std::string_view keyId,
                   std::string_view fileId, const Cipher& encrypt);

  // Verifies and opens a container, writing each data record to destination
  // as soon as its MAC has been checked. Returns the stored file name.
  static std::string unseal(ByteStream& source, ByteStream& destination, const Cipher& decrypt);

  // Reads the header alone: the file id as lower-case UUID text and the key id.
  static std::pair<std::string, std::string> header(ByteStream& source);

  // Returns name unchanged when it is a valid file name, else FormatError.
  static std::string checkName(std::string_view name);

  // True for a path ending in ".vesk" (any case) or a file starting with magic.
  static bool isPackage(const std::string& path) noexcept;

  // SHA-256 of the whole file as 64 lower-case hex digits.
  static std::string sha256Hex(const std::string& path);

 private:
  static constexpr size_t keyFrameLimit = 64;
  static constexpr size_t nameFrameLimit = 288;
  static constexpr size_t dataFrameLimit = 32800;
  static constexpr size_t prefixSize = 16;
  static constexpr size_t fileKeySize = 32;
  static constexpr size_t macSize = 32;

  struct Header {
    std::array<uint8_t, 16> fileId;
    std::string keyId;
  };

  static void take(ByteStream& source, std::span<uint8_t> into);
  static void readFrame(ByteStream& source, size_t maximum, std::vector<uint8_t>& record);
  static std::vector<uint8_t> frame(std::span<const uint8_t> body);
  static std::vector<uint8_t> head(std::string_view fileId, std::string_view keyId);
  static std::vector<uint8_t> head(const Header& header);
  static Header readHeader(ByteStream& source);
  static std::vector<uint8_t> protect(const Cipher& encrypt, std::span<uint8_t> plain, size_t payloadSize);
  static void randomBytes(std::span<uint8_t> into);
  static std::array<uint8_t, macSize> hmacSHA256(std::span<const uint8_t> key,
                                                 std::initializer_list<std::span<const uint8_t>> data);
  static bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept;
  static void checkKeyId(std::string_view keyId);
  static void checkUtf8(std::string_view text);
};

}  // namespace orbelin
