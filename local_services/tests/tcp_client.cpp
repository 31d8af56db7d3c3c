/*
 * Wraps one blocking loopback TCP socket. The constructor connects at once and leaves fd_ at -1 on
 * any failure. send writes the whole text in a single call, and receive polls for at most the
 * given time before making a single read.
 */
#include "tcp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvo_test {

TcpConnection::TcpConnection(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

TcpConnection::~TcpConnection() {
  if (fd_ >= 0) close(fd_);
}

bool TcpConnection::send(const std::string& text) {
  // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE; a
  // partial write counts as failure.
  return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

std::string TcpConnection::receive(int ms, bool& closed) {
  closed = false;
  pollfd p{fd_, POLLIN, 0};
  // A timeout and a poll error both give empty text with closed false.
  if (poll(&p, 1, ms) <= 0) return "";
  char buffer[4096];
  ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
  // A read of 0 is the peer's close, and a read error is reported the same way.
  if (n <= 0) {
    closed = true;
    return "";
  }
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace kelvo_test
