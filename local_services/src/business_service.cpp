// The business back end: signs the desktop program's users in with a bearer
// token, hands out the crypto-service settings, looks recipients up,
// registers sealed containers and authorises their opening, and keeps the
// audit events. Every endpoint is a POST of a JSON object of strings under
// "/biz/production/", answered by a JSON object; a refusal is a 4xx
// {"error": code}.
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "business.h"
#include "endpoints.h"
#include "state.h"

namespace kelvo::local_services {

namespace {

constexpr const char* kBase = "/biz/production/";
constexpr const char* kContentType = "application/json; charset=utf-8";
constexpr const char* kAccept = "application/json";

Reply _refuse(int status, std::string_view code) {
  Reply reply;
  reply.status = status;
  reply.json = Json{{"error", code}};
  return reply;
}

// A request that breaks the protocol: flagged in the journal as `what`.
Reply _badRequest(std::string_view what) {
  Reply reply = _refuse(400, "bad_request");
  reply.violation = what;
  return reply;
}

Reply _ok(Json value = Json::object()) {
  Reply reply;
  reply.json = std::move(value);
  return reply;
}

// The header's one value; false when it is missing or sent more than once.
bool _single(const httplib::Request& request, const char* name, std::string& value) {
  if (request.get_header_value_count(name) != 1) return false;
  value = request.get_header_value(name);
  return true;
}

// One request that passed the protocol checks, with its body members.
struct Call {
  Exchange& exchange;
  const Json& body;                // an object whose members are all texts
  BusinessUser* caller = nullptr;  // the token's user, on bearer endpoints

  Business& business() { return exchange.state.business; }
  bool has(const char* name) const { return body.contains(name); }
  std::string text(const char* name) const { return body.value(name, std::string()); }
  // All of `names` are present.
  bool hasAll(std::initializer_list<const char*> names) const {
    return std::all_of(names.begin(), names.end(), [this](const char* n) { return has(n); });
  }
};

// The user of the request's "Authorization: Bearer <token>", or nullptr.
BusinessUser* _bearer(Exchange& exchange) {
  std::string value;
  if (!_single(exchange.request, "Authorization", value) || !value.starts_with("Bearer ")) return nullptr;
  return exchange.state.business.userOfToken(std::string_view(value).substr(7));
}

using BusinessHandler = Reply (*)(Call&);

// The checks every endpoint makes first, in this order: the headers, the
// body, then (for `bearer` endpoints) a live token. The handler runs under
// the state's mutex.
Handler _endpoint(bool bearer, BusinessHandler handler) {
  return [bearer, handler](Exchange& exchange) {
    std::string value;
    if (!_single(exchange.request, "Content-Type", value) || value != kContentType)
      return _badRequest(std::string("Content-Type must be \"") + kContentType + "\"");
    if (!_single(exchange.request, "Accept", value) || value != kAccept)
      return _badRequest(std::string("Accept must be \"") + kAccept + "\"");
    const Json* body = exchange.body;
    if (!body || !body->is_object()) return _badRequest("body is not a JSON object");
    for (const auto& [name, member] : body->items())
      if (!member.is_string()) return _badRequest("member " + name + " is not a text");

    std::lock_guard lock(exchange.state.mutex);
    Call call{exchange, *body};
    if (bearer && !(call.caller = _bearer(exchange))) return _refuse(401, "unauthorized");
    return handler(call);
  };
}

// The checks of a new password (sign-up, reset, change), in this order:
// the address when the form has one, then the two passwords.
const char* _newPasswordProblem(const Call& call, bool withEmail) {
  if (withEmail && !Business_isEmail(call.text("email"))) return "invalid_email";
  const std::string password = call.text("password");
  if (password != call.text("confirmPassword")) return "password_mismatch";
  if (!Business_isPassword(password)) return "password_length";
  return nullptr;
}

// The filling service's key as GET /__ctl/info gives it: the clients'
// authCode.
std::string _authCode(const State& state) { return Base64_encode(state.serviceKyber.publicKey); }

Reply _signedIn(Call& call, const BusinessUser& user) {
  State& state = call.exchange.state;
  return _ok({{"token", call.business().issueToken(user.userId)},
              {"userId", user.userId},
              {"account", user.account},
              {"appId", state.config.appId},
              {"qdnsUrl", state.listener("qdns")->url},
              {"authCode", _authCode(state)},
              {"pin", state.config.pin},
              {"activation", user.activation}});
}

// "login" with "purpose" "change": a signed-in user sets a new password.
Reply _changePassword(Call& call) {
  if (!(call.caller = _bearer(call.exchange))) return _refuse(401, "unauthorized");
  if (!call.hasAll({"oldPassword", "password", "confirmPassword"}))
    return _badRequest("oldPassword, password and confirmPassword are required");
  if (call.text("oldPassword") != call.caller->password) return _refuse(403, "wrong_password");
  if (const char* problem = _newPasswordProblem(call, false)) return _refuse(400, problem);
  call.caller->password = call.text("password");
  return _ok();
}

// "login" with "purpose" "reset": a new password under a mailed reset code.
Reply _resetPassword(Call& call) {
  if (!call.hasAll({"email", "password", "code", "confirmPassword"}))
    return _badRequest("email, password, code and confirmPassword are required");
  if (const char* problem = _newPasswordProblem(call, true)) return _refuse(400, problem);
  const std::string email = call.text("email");
  BusinessUser* user = call.business().userByEmail(email);
  if (!user || !call.business().takeCode(email, "reset", call.text("code")))
    return _refuse(400, "invalid_or_expired_code");
  if (user->disabled) return _refuse(403, "registration_disabled");
  user->password = call.text("password");
  return _ok();
}

// "login" with a code: sign-up, which sets the password of a new address
// (or of a user registered without one) and signs in.
Reply _signUp(Call& call) {
  if (const char* problem = _newPasswordProblem(call, true)) return _refuse(400, problem);
  const std::string email = call.text("email");
  BusinessUser* user = call.business().userByEmail(email);
  if (user && user->disabled) return _refuse(403, "registration_disabled");
  if (user && !user->password.empty()) return _refuse(409, "password_already_set");
  if (!call.business().takeCode(email, "signup", call.text("code"))) return _refuse(400, "invalid_or_expired_code");
  if (!user) user = &call.business().addUser(email);
  user->password = call.text("password");
  return _signedIn(call, *user);
}

Reply _login(Call& call) {
  if (call.has("purpose")) {
    const std::string purpose = call.text("purpose");
    if (purpose == "change") return _changePassword(call);
    if (purpose == "reset") return _resetPassword(call);
    return _badRequest("purpose must be \"change\" or \"reset\"");
  }
  if (!call.hasAll({"email", "password"})) return _badRequest("email and password are required");
  if (!call.text("code").empty()) return _signUp(call);
  BusinessUser* user = call.business().userByEmail(call.text("email"));
  if (!user || user->password.empty() || user->password != call.text("password"))
    return _refuse(401, "invalid_credentials");
  if (user->disabled) return _refuse(403, "registration_disabled");
  return _signedIn(call, *user);
}

// Mails a code for sign-up, or for a reset with "purpose" "reset". A reset
// code goes only to a registered address; the answer is the same either way.
Reply _code(Call& call) {
  if (!call.has("email")) return _badRequest("email is required");
  const std::string email = call.text("email");
  if (!Business_isEmail(email)) return _refuse(400, "invalid_email");
  const bool reset = call.text("purpose") == "reset";
  if (reset && !call.business().userByEmail(email)) return _ok();
  const BusinessCode& code = call.business().issueCode(email, reset ? "reset" : "signup");
  // The stand-in's mail: whoever runs it reads the code here (the address
  // holds no control character, which Business_isEmail refuses).
  if (call.exchange.state.printCodes) {
    std::printf("verification code for %s: %s\n", email.c_str(), code.code.c_str());
    std::fflush(stdout);
  }
  return _ok();
}

Reply _report(Call& call) {
  BusinessUser& user = *call.caller;
  if (call.hasAll({"fileId", "event"})) {
    const std::string event = call.text("event");
    if (event != "opened" && event != "failed") return _badRequest("event must be \"opened\" or \"failed\"");
    call.business().addEvent({user.userId, call.text("fileId"), event, "", ""});
    return _ok();
  }
  if (call.hasAll({"activation", "detail"})) {
    const std::string activation = call.text("activation");
    call.business().addEvent({user.userId, "", "", activation, call.text("detail")});
    if (activation == "joined") user.activation = "verified";
    return _ok({{"activation", user.activation}});
  }
  return _badRequest("a report holds fileId and event, or activation and detail");
}

Reply _logout(Call& call) {
  std::string value;
  _single(call.exchange.request, "Authorization", value);
  call.business().revokeToken(std::string_view(value).substr(7));
  return _ok();
}

bool _isLowerHex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Reply _publish(Call& call) {
  if (!call.hasAll({"fileId", "recipientId", "sha256"}) || call.text("fileId").empty())
    return _badRequest("fileId, recipientId and sha256 are required");
  if (!_isLowerHex(call.text("sha256"), 64)) return _badRequest("sha256 must be 64 lower-case hex digits");
  const BusinessUser* recipient = call.business().userById(call.text("recipientId"));
  if (!recipient || recipient->disabled) return _refuse(404, "unknown_recipient");
  const std::string source = call.text("sourceId");
  if (call.has("sourceId") && !call.business().mayCopy(source, call.caller->userId))
    return _refuse(403, "private_source_required");
  call.business().addPublish(
      {call.caller->userId, call.text("fileId"), recipient->userId, call.text("sha256"), source});
  return _ok();
}

Reply _recipient(Call& call) {
  if (!call.has("email")) return _badRequest("email is required");
  const BusinessUser* user = call.business().userByEmail(call.text("email"));
  if (!user || user->disabled) return _refuse(404, "unknown_recipient");
  return _ok({{"recipientId", user->userId}, {"account", user->account}});
}

Reply _authorize(Call& call) {
  if (!call.hasAll({"fileId", "sha256"})) return _badRequest("fileId and sha256 are required");
  if (!call.business().mayOpen(call.text("fileId"), call.text("sha256"), call.caller->userId))
    return _refuse(403, "access_denied");
  return _ok();
}

}  // namespace

void Business_register(Router& router) {
  struct Row {
    const char* name;
    bool bearer;
    BusinessHandler handler;
  };
  static constexpr Row kRows[] = {
      {"login", false, _login},        {"code", false, _code},      {"report", true, _report},
      {"logout", true, _logout},       {"publish", true, _publish}, {"recipient", true, _recipient},
      {"authorize", true, _authorize},
  };
  for (const Row& row : kRows) {
    const std::string path = std::string(kBase) + row.name;
    router.add(Group::Business, "POST", path, _endpoint(row.bearer, row.handler));
    // Every other method is a bad request too, not the router's 405.
    for (const char* method : {"GET", "PUT", "PATCH", "DELETE", "OPTIONS"})
      router.add(Group::Business, method, path,
                 [](Exchange&) { return _badRequest("the business endpoints take POST only"); });
  }
}

}  // namespace kelvo::local_services
