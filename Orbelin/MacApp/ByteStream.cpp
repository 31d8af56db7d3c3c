/*
 * Implements FileStream over a raw POSIX descriptor. The factories open with O_CLOEXEC and throw
 * StreamError carrying errno. read, write and close retry or report failures, naming the file
 * through failed().
 */
#include "ByteStream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace orbelin {

StreamError::StreamError(const std::string& what, int error)
    : std::runtime_error(what + ": " + std::strerror(error)), error_(error) {}

FileStream FileStream::openRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw StreamError("cannot open " + path, errno);
  return FileStream(fd, path);
}

FileStream FileStream::createNew(const std::string& path) {
  // O_EXCL makes the open fail with EEXIST when anything is already at the path, so an existing
  // file is never truncated; the umask may narrow 0600 further.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw StreamError("cannot create " + path, errno);
  return FileStream(fd, path);
}

std::string FileStream::failed(const char* verb) const {
  return path_.empty() ? std::string(verb) + " failed" : std::string("cannot ") + verb + " " + path_;
}

FileStream::~FileStream() {
  if (fd_ >= 0) ::close(fd_);
}

size_t FileStream::read(std::span<uint8_t> into) {
  if (fd_ < 0) throw StreamError("read from a closed stream", EBADF);
  for (;;) {
    // A read interrupted by a signal is retried; a short count is returned as it is, which the
    // ByteStream contract allows.
    ssize_t n = ::read(fd_, into.data(), into.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) throw StreamError(failed("read"), errno);
  }
}

void FileStream::write(std::span<const uint8_t> bytes) {
  if (fd_ < 0) throw StreamError("write to a closed stream", EBADF);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw StreamError(failed("write"), errno);
    }
    // A short write moves past the bytes taken and loops: of 10 bytes with 4 accepted, the next
    // call writes the remaining 6.
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
}

void FileStream::close() {
  if (fd_ < 0) return;
  int fd = fd_;
  // fd_ is cleared before ::close, so even a throwing close leaves nothing for the destructor to
  // close a second time.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) throw StreamError(failed("close"), errno);
}

}  // namespace orbelin
