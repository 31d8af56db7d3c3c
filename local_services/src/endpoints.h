// The endpoint table: which handler answers a method and path, on which
// listeners, and the two records every handler works with (the exchange it is
// given and the reply it returns).
#ifndef KELVO_LOCAL_SERVICES_ENDPOINTS_H
#define KELVO_LOCAL_SERVICES_ENDPOINTS_H

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "json.h"

namespace kelvo::local_services {

struct Listener;
struct State;
struct FaultRule;

// Endpoint groups. A listener serves the groups its table row names, so one
// handler can be reached on several listeners (the TLS-fault listeners serve
// the same services as the real ones).
enum class Group {
  KeyAddress,  // the key-address service
  KeyService,  // the key management and filling services
  Control,     // /__ctl/, on the key-service listener only
  Business,    // the business back end of the desktop program
};

// One request, as a handler sees it.
struct Exchange {
  const httplib::Request& request;
  const Listener& listener;
  State& state;
  const Json* body;        // the body parsed as JSON; nullptr when it is not JSON
  const FaultRule* fault;  // the fault rule this request took; nullptr for none
};

// A handler's answer. Reply faults (code, pad_to, ...) edit it before it is
// written, which is why a JSON reply is kept as a value until then.
struct Reply {
  int status = 200;
  std::optional<Json> json;  // a JSON reply, printed compactly
  std::string text;          // otherwise this text, with contentType
  std::string contentType = "application/json";
  std::string violation;  // what the request broke, for the journal; empty if nothing

  // The services' envelope {"code", "msg", "data"}.
  static Reply envelope(int code, std::string_view msg, Json data = nullptr);
  // A refused request: HTTP 400 with code 9400, flagged in the journal.
  static Reply badRequest(std::string_view what);
  // A request the service refuses with its own code (HTTP 200, "data"
  // null), flagged in the journal as `what`.
  static Reply refused(int code, std::string_view what);
  // A JSON reply with HTTP 200 (the control calls' answer).
  static Reply ofJson(Json value);
  // A control error: {"error": message}.
  static Reply controlError(int status, std::string_view message);
  // What a web server answers for a path it does not know.
  static Reply notFound(std::string_view path);

  std::string body() const;
};

// Service codes of refused requests that several services share.
inline constexpr int kCodeMissingMember = 3024;  // a member missing or of the wrong type
inline constexpr int kCodeBadSize = 3025;        // a member of the wrong size or form

// The members a request body must hold.
enum class MemberType { Text, Number, Boolean, Array };
struct Member {
  const char* name;
  MemberType type;
};

// Checks that a service request's body is a JSON object holding `members`
// (numbers whole, texts possibly empty). Returns the refusal: HTTP 400 for a
// body that is not an object, 3024 naming the first member missing or of
// the wrong type; nothing when the body holds them all.
std::optional<Reply> Body_require(const Exchange& exchange, std::initializer_list<Member> members);

using Handler = std::function<Reply(Exchange&)>;

struct Endpoint {
  Group group;
  std::string method;
  std::string path;  // exact, or a prefix when it ends in '*'
  Handler handler;

  bool matchesPath(std::string_view requestPath) const;
};

class Router {
 public:
  void add(Group group, std::string method, std::string path, Handler handler);

  struct Match {
    const Endpoint* endpoint = nullptr;  // method and path matched
    bool pathKnown = false;              // the path exists under another method
  };
  Match find(const std::vector<Group>& groups, std::string_view method, std::string_view path) const;

 private:
  std::vector<Endpoint> endpoints_;
};

// Each service file adds its endpoints.
void KeyAddress_register(Router& router);
void Filling_register(Router& router);
void Login_register(Router& router);
void KeyService_register(Router& router);
void Control_register(Router& router);
void Business_register(Router& router);
void BusinessControl_register(Router& router);
void DeviceControl_register(Router& router);

}  // namespace kelvo::local_services

#endif
