// Raw TCP for the listeners that do not speak HTTPS.
#ifndef KELVO_LOCAL_SERVICES_TESTS_TCP_CLIENT_H
#define KELVO_LOCAL_SERVICES_TESTS_TCP_CLIENT_H

#include <string>

namespace kelvo_test {

// A connected socket to 127.0.0.1:port, closed with its holder.
class TcpConnection {
 public:
  explicit TcpConnection(int port);
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;
  ~TcpConnection();

  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& text);
  // What arrives within `ms` milliseconds: stops at the first bytes read,
  // at the peer's close (closed set) or at the time limit.
  std::string receive(int ms, bool& closed);

 private:
  int fd_ = -1;
};

}  // namespace kelvo_test

#endif
