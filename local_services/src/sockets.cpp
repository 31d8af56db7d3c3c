/*
 * Wraps POSIX TCP calls for loopback use. Fd owns one descriptor and closes it on reset, on move
 * assignment and on destruction. The listen and connect helpers build their socket inside an Fd,
 * so every early return closes it. Listening binds port 0 and then reads back the port the kernel
 * chose. Socket_shutdownConnection scans the process's open descriptors to find a connection that
 * it does not hold itself. Socket_sendAll loops until the whole buffer is written or the peer is
 * gone.
 */
#include "sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvo::local_services {

// The self check stops reset() from closing the descriptor that is about to be taken over. `other`
// is left at -1, so its destructor closes nothing.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset() {
  // Negative values mark an empty Fd, so resetting twice closes only once.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

namespace {

sockaddr_in _loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

int Socket_listenLoopback(Fd& out, std::string& error) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = _loopback(0);
  socklen_t length = sizeof address;
  // getsockname has to run after bind, because with port 0 only the kernel knows the chosen port.
  // The || chain stops at the first call that fails, so errno still describes that call when the
  // message is built.
  if (!fd || bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd.get(), 64) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error = std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno);
    return -1;
  }
  out = std::move(fd);
  return ntohs(address.sin_port);
}

Fd Socket_connectLoopback(int port) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = _loopback(port);
  if (!fd || connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Fd();
  return fd;
}

bool Socket_shutdownConnection(int localPort, int remotePort) {
  std::error_code ec;
  // Each entry of /proc/self/fd is named by a descriptor number. If the directory cannot be
  // opened, `ec` is set, the loop runs zero times and the result is false.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const std::string name = entry.path().filename();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    sockaddr_in local{}, remote{};
    socklen_t localLength = sizeof local, remoteLength = sizeof remote;
    // Descriptors that are not sockets fail getsockname, and listening sockets fail getpeername.
    // Only connected IPv4 sockets therefore reach the port comparison.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 || local.sin_family != AF_INET ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0)
      continue;
    // Only ports are compared. The first descriptor that matches both ports is shut down, and the
    // result reports whether shutdown itself succeeded.
    if (ntohs(local.sin_port) == localPort && ntohs(remote.sin_port) == remotePort) return shutdown(fd, SHUT_RDWR) == 0;
  }
  return false;
}

bool Socket_sendAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE.
    // EINTR retries the send; any other error, or a count of zero, returns false. A partial send
    // moves `data` forward and shrinks `n`: with 10 bytes and 4 sent, 6 remain for the next call.
    ssize_t sent = send(fd, data, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace kelvo::local_services
