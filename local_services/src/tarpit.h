// The tarpit listener: accepts TCP connections, reads and drops what they
// send, and never sends a byte, so a client waits until its own time-out.
#ifndef KELVO_LOCAL_SERVICES_TARPIT_H
#define KELVO_LOCAL_SERVICES_TARPIT_H

#include <string>

#include "sockets.h"
#include "state.h"

namespace kelvo::local_services {

class Tarpit {
 public:
  explicit Tarpit(State& state) : state_(state) {}

  // Binds 127.0.0.1 at a port the system chooses; returns it, or -1 with `error`.
  int bind(std::string& error);
  // Holds connections until the stand-in stops.
  void serve();

 private:
  State& state_;
  Fd listening_;
};

}  // namespace kelvo::local_services

#endif
