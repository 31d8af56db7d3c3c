/*
 * Builds the replies that handlers return and finds the endpoint that answers a request. The Reply
 * factories fill in a status, either a JSON value or a text, and, for refused requests, a
 * violation note. Body_require checks a service body's members in the order given and returns the
 * first refusal. Router keeps endpoints in the order they were added, and find takes the first
 * endpoint of an allowed group whose path and method both match.
 */
#include "endpoints.h"

#include <algorithm>
#include <utility>

namespace kelvo::local_services {

Reply Reply::envelope(int code, std::string_view msg, Json data) {
  Reply reply;
  reply.json = Json{{"code", code}, {"msg", msg}, {"data", std::move(data)}};
  return reply;
}

Reply Reply::badRequest(std::string_view what) {
  Reply reply = envelope(9400, std::string("bad request: ").append(what));
  reply.status = 400;
  reply.violation = what;
  return reply;
}

Reply Reply::refused(int code, std::string_view what) {
  Reply reply = envelope(code, what);
  reply.violation = what;
  return reply;
}

Reply Reply::ofJson(Json value) {
  Reply reply;
  reply.json = std::move(value);
  return reply;
}

Reply Reply::controlError(int status, std::string_view message) {
  Reply reply;
  reply.status = status;
  reply.json = Json{{"error", message}};
  return reply;
}

Reply Reply::notFound(std::string_view path) {
  Reply reply;
  reply.status = 404;
  reply.json = Json{{"status", 404}, {"error", "Not Found"}, {"path", path}};
  return reply;
}

std::string Reply::body() const { return json ? Json_print(*json) : text; }

std::optional<Reply> Body_require(const Exchange& exchange, std::initializer_list<Member> members) {
  // A missing or non-JSON body is treated like a non-object: HTTP 400 rather than a service code.
  if (!exchange.body || !exchange.body->is_object()) return Reply::badRequest("body is not a JSON object");
  const Json& body = *exchange.body;
  // Members are checked in the order listed, and the first failure is the one reported. For
  // example, the body {"a":1} with members a:Text, b:Number reports "a is not a text", not that b
  // is missing.
  for (const Member& m : members) {
    auto it = body.find(m.name);
    if (it == body.end()) return Reply::refused(kCodeMissingMember, std::string(m.name) + " missing");
    const char* wanted = nullptr;
    switch (m.type) {
      case MemberType::Text: wanted = it->is_string() ? nullptr : "text"; break;
      case MemberType::Number: wanted = it->is_number_integer() ? nullptr : "whole number"; break;
      case MemberType::Boolean: wanted = it->is_boolean() ? nullptr : "boolean"; break;
      case MemberType::Array: wanted = it->is_array() ? nullptr : "array"; break;
    }
    if (wanted) return Reply::refused(kCodeMissingMember, std::string(m.name) + " is not a " + wanted);
  }
  return std::nullopt;
}

bool Endpoint::matchesPath(std::string_view requestPath) const {
  if (!path.empty() && path.back() == '*')
    return requestPath.starts_with(std::string_view(path).substr(0, path.size() - 1));
  return requestPath == path;
}

void Router::add(Group group, std::string method, std::string path, Handler handler) {
  endpoints_.push_back({group, std::move(method), std::move(path), std::move(handler)});
}

Router::Match Router::find(const std::vector<Group>& groups, std::string_view method, std::string_view path) const {
  Match match;
  for (const Endpoint& e : endpoints_) {
    // Endpoints are tried in the order added, so the earlier of two matching endpoints wins.
    if (std::find(groups.begin(), groups.end(), e.group) == groups.end() || !e.matchesPath(path)) continue;
    // This is set on any path match, even when the method differs. It lets the caller tell a path
    // served under another method from an unknown path.
    match.pathKnown = true;
    if (e.method == method) {
      match.endpoint = &e;
      break;
    }
  }
  return match;
}

}  // namespace kelvo::local_services
