// The proxy listener: a plain-HTTP proxy that serves only CONNECT, and only
// to the stand-in's own ports, so that a client's tunnelled requests reach
// the services unchanged. Each CONNECT is journaled with its headers
// (Proxy-Authorization included: tests check what the client sent).
#ifndef KELVO_LOCAL_SERVICES_CONNECT_PROXY_H
#define KELVO_LOCAL_SERVICES_CONNECT_PROXY_H

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "sockets.h"
#include "state.h"

namespace kelvo::local_services {

class ConnectProxy {
 public:
  explicit ConnectProxy(State& state) : state_(state) {}

  // Binds 127.0.0.1 at a port the system chooses; returns it, or -1 with `error`.
  int bind(std::string& error);
  // Accepts until the stand-in stops, then waits for its tunnels to end.
  void serve();

 private:
  struct Tunnel {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void run(Fd client);
  bool allowed(const std::string& target, int& port) const;

  State& state_;
  Fd listening_;
  std::list<std::unique_ptr<Tunnel>> tunnels_;  // touched by serve()'s thread only
};

}  // namespace kelvo::local_services

#endif
