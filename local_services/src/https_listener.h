// One HTTPS listener: every request goes through the same steps, in this
// order: journal, header rules, fault rule, endpoint, reply faults.
// Requests under /__ctl/ skip all but the endpoint.
#ifndef KELVO_LOCAL_SERVICES_HTTPS_LISTENER_H
#define KELVO_LOCAL_SERVICES_HTTPS_LISTENER_H

#include <httplib.h>

#include "certificates.h"
#include "endpoints.h"
#include "state.h"

namespace kelvo::local_services {

class HttpsListener {
 public:
  HttpsListener(State& state, const Router& router, const Identity& identity);

  // Binds 127.0.0.1 at a port the system chooses; returns it, or -1.
  int bind();
  // The listener's row, once every listener is bound (before serve()).
  void attach(const Listener& listener) { listener_ = &listener; }
  // Serves until stop().
  void serve();
  bool running() const { return server_.is_running(); }
  void stop();

 private:
  void handle(const httplib::Request& request, httplib::Response& response);
  Reply route(Exchange& exchange) const;

  State& state_;
  const Router& router_;
  const Listener* listener_ = nullptr;
  httplib::SSLServer server_;
};

}  // namespace kelvo::local_services

#endif
