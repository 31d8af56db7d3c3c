// In-memory byte streams for the container tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "ByteStream.h"

namespace orbelin::testing {

// Reads from a byte vector, at most `chunk` bytes per call. Reading at or
// past `tripwire` throws TripwireError, which shows that a reader looked at
// bytes it should have refused to read.
struct TripwireError : std::logic_error {
  TripwireError() : std::logic_error("read past the tripwire") {}
};

class MemoryStream final : public ByteStream {
 public:
  MemoryStream() = default;
  explicit MemoryStream(std::vector<uint8_t> bytes, size_t chunk = SIZE_MAX)
      : bytes_(std::move(bytes)), chunk_(chunk) {}

  size_t read(std::span<uint8_t> into) override {
    size_t n = std::min({into.size(), bytes_.size() - pos_, chunk_});
    if (n > 0 && pos_ + n > tripwire) throw TripwireError();
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, into.begin());
    pos_ += n;
    return n;
  }
  void write(std::span<const uint8_t> bytes) override { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  void close() override {}

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  size_t position() const { return pos_; }

  size_t tripwire = SIZE_MAX;

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
  size_t chunk_ = SIZE_MAX;
};

}  // namespace orbelin::testing
