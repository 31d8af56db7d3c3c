#include "https_listener.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "sockets.h"

namespace kelvo::local_services {

namespace {

// Each connection holds a worker while it is kept alive, and delay faults
// hold one for their whole time: more workers than httplib's default, so a
// few slow requests never stall the others.
constexpr std::size_t kWorkers = 16;
constexpr std::size_t kMaxBody = 64u * 1024 * 1024;

// httplib adds these to the request's headers itself; they were not sent.
bool _addedByServer(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

JournalEntry _entry(const httplib::Request& request, const char* listener) {
  JournalEntry entry;
  entry.listener = listener;
  entry.method = request.method;
  entry.path = request.path;
  std::size_t q = request.target.find('?');
  entry.query = q == std::string::npos ? "" : request.target.substr(q + 1);
  for (const auto& [name, value] : request.headers)
    if (!_addedByServer(name)) entry.headers.emplace_back(name, value);
  entry.body = request.body.substr(0, Journal::kBodyKept);
  entry.bodyLength = request.body.size();
  return entry;
}

}  // namespace

HttpsListener::HttpsListener(State& state, const Router& router, const Identity& identity)
    : state_(state), router_(router), server_(identity.certificate.get(), identity.key.get()) {
  server_.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  server_.set_payload_max_length(kMaxBody);
  server_.set_keep_alive_timeout(1);
  // A reply leaves in more than one TLS record (headers, then body). With
  // Nagle's algorithm the second waits for the client's delayed ACK of the
  // first, about 40 ms on every request. Accepted sockets inherit the option
  // from the listening socket.
  server_.set_tcp_nodelay(true);
  auto handler = [this](const httplib::Request& request, httplib::Response& response) { handle(request, response); };
  server_.Get(".*", handler);
  server_.Post(".*", handler);
  server_.Put(".*", handler);
  server_.Patch(".*", handler);
  server_.Delete(".*", handler);
  server_.Options(".*", handler);
  server_.set_exception_handler(
      [](const httplib::Request& request, httplib::Response& response, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        std::fprintf(stderr, "kelvo-local-services: %s %s: %s\n", request.method.c_str(), request.path.c_str(),
                     what.c_str());
        response.status = 500;
        response.set_content(Json_print(Json{{"error", what}}), "application/json");
      });
}

int HttpsListener::bind() {
  if (!server_.is_valid()) return -1;
  return server_.bind_to_any_port("127.0.0.1");
}

void HttpsListener::serve() { server_.listen_after_bind(); }

void HttpsListener::stop() { server_.stop(); }

Reply HttpsListener::route(Exchange& exchange) const {
  const httplib::Request& request = exchange.request;
  Router::Match match = router_.find(listener_->row->groups, request.method, request.path);
  if (match.endpoint) return match.endpoint->handler(exchange);
  if (match.pathKnown) return Reply::controlError(405, request.method + " is not served on " + request.path);
  return Reply::notFound(request.path);
}

void HttpsListener::handle(const httplib::Request& request, httplib::Response& response) {
  const ListenerRow& row = *listener_->row;
  std::optional<Json> parsed;
  if (!request.body.empty()) {
    Json value = Json::parse(request.body, nullptr, false);
    if (!value.is_discarded()) parsed = std::move(value);
  }
  const Json* body = parsed ? &*parsed : nullptr;

  const bool control = request.path.starts_with("/__ctl/") &&
                       std::find(row.groups.begin(), row.groups.end(), Group::Control) != row.groups.end();
  if (control) {
    Exchange exchange{request, *listener_, state_, body, nullptr};
    Fault_writeReply(route(exchange), nullptr, state_.stopping, response);
    return;
  }

  std::uint64_t seq;
  std::string violation;
  std::optional<FaultRule> rule;
  {
    std::lock_guard lock(state_.mutex);
    seq = state_.journal.open(_entry(request, row.name));
    if (row.strict && state_.config.strict) violation = StrictHeaders_check(request, state_.seenIds);
    // A refused request takes no fault rule: it never reached an endpoint.
    if (violation.empty())
      if (const FaultRule* taken = state_.faults.take(row.name, request.path, body)) rule = *taken;
  }
  const FaultRule* fault = rule ? &*rule : nullptr;
  const FaultKind* kind = fault ? FaultKind_find(fault->kind) : nullptr;

  Reply reply;
  if (!violation.empty()) {
    reply = Reply::badRequest(violation);
  } else if (fault && fault->kind == "close_early") {
    // Ended before any byte of the reply: the status stays 0 in the journal.
    reply.status = 0;
  } else if (kind && kind->stage == FaultStage::Answer) {
    reply = Fault_answer(*fault);
  } else if (fault && fault->kind == "delay" && !state_.sleepUnlessStopping(fault->params["ms"])) {
    reply = Reply::controlError(503, "stopping");
  } else {
    Exchange exchange{request, *listener_, state_, body, fault};
    reply = route(exchange);
  }

  const int status = reply.status;
  const std::string replyViolation = reply.violation;
  std::size_t length = Fault_writeReply(std::move(reply), fault, state_.stopping, response);
  Json faultRecord = fault ? Json{{"id", fault->id}, {"kind", fault->kind}} : Json(nullptr);
  {
    std::lock_guard lock(state_.mutex);
    state_.journal.close(seq, status, length, replyViolation, faultRecord);
  }
  // The connection ends only once the entry is closed, so a client that
  // sees the end finds the entry in the journal.
  if (fault && fault->kind == "close_early") Socket_shutdownConnection(request.local_port, request.remote_port);
}

}  // namespace kelvo::local_services
