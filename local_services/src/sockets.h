// Plain TCP sockets for the listeners that are not HTTPS servers.
#ifndef KELVO_LOCAL_SERVICES_SOCKETS_H
#define KELVO_LOCAL_SERVICES_SOCKETS_H

#include <string>
#include <utility>

namespace kelvo::local_services {

// An owned file descriptor, closed with its holder.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// Puts into `out` a socket listening on 127.0.0.1 at a port the system
// chooses, and returns that port; -1 with `error` set on failure.
int Socket_listenLoopback(Fd& out, std::string& error);

// Connects to 127.0.0.1:port; an empty Fd on failure.
Fd Socket_connectLoopback(int port);

// Sends all of `n` bytes; false when the peer is gone.
bool Socket_sendAll(int fd, const char* data, std::size_t n);

// Shuts down, in both directions, this process's TCP connection between the
// local and the remote port on 127.0.0.1 (an HTTPS server's connection,
// which its library does not hand out): the peer sees the connection end
// and nothing more is sent on it. False when there is no such connection.
bool Socket_shutdownConnection(int localPort, int remotePort);

}  // namespace kelvo::local_services

#endif
