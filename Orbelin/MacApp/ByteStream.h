// Byte streams of the desktop program: the small interface the container
// format reads from and writes to, and its implementation over POSIX file
// descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

namespace orbelin {

// A failed read, write, open or close of a stream; carries errno.
class StreamError : public std::runtime_error {
 public:
  StreamError(const std::string& what, int error);
  int error() const noexcept { return error_; }

 private:
  int error_;
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads up to into.size() bytes and returns how many arrived; 0 is the end
  // of the stream. A stream may return fewer bytes than asked for at any time.
  virtual size_t read(std::span<uint8_t> into) = 0;

  // Writes every byte or throws.
  virtual void write(std::span<const uint8_t> bytes) = 0;

  virtual void close() = 0;
};

// A stream over a file descriptor that it owns. The descriptor is closed by
// close() or, at the latest, by the destructor. Its errors name the file by
// the path it was opened with, or by the one given with the descriptor.
class FileStream final : public ByteStream {
 public:
  static FileStream openRead(const std::string& path);
  // Creates a new file with mode 0600; fails if the path exists.
  static FileStream createNew(const std::string& path);

  // Without a path (a file that has none, such as an unnamed temporary) the
  // errors name no file.
  explicit FileStream(int fd, std::string path = {}) noexcept : fd_(fd), path_(std::move(path)) {}
  FileStream(FileStream&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  FileStream& operator=(FileStream&&) = delete;
  ~FileStream() override;

  size_t read(std::span<uint8_t> into) override;
  void write(std::span<const uint8_t> bytes) override;
  void close() override;

  int fd() const noexcept { return fd_; }

 private:
  // "cannot <verb> <path>", or "<verb> failed" for a stream without a path.
  std::string failed(const char* verb) const;

  int fd_;
  std::string path_;
};

}  // namespace orbelin
