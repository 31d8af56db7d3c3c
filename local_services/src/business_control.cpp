// The business back end's control calls under /__ctl/: the code last mailed
// to an address, users made or changed directly (as the ordering process
// would), and the registered containers and audit events.
#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <type_traits>

#include "business.h"
#include "endpoints.h"
#include "state.h"

namespace kelvo::local_services {

namespace {

// GET codes?email=: {"email", "code", "purpose"} of the last code mailed there.
Reply _code(Exchange& exchange) {
  if (!exchange.request.has_param("email")) return Reply::controlError(400, "email is required");
  const std::string email = exchange.request.get_param_value("email");
  std::lock_guard lock(exchange.state.mutex);
  const BusinessCode* code = exchange.state.business.lastCode(email);
  if (!code) return Reply::controlError(404, "no code was mailed to " + email);
  return Reply::ofJson({{"email", email}, {"code", code->code}, {"purpose", code->purpose}});
}

// Reads the optional member `name` of `body` into `out` when it has the
// type of `out`; returns what is wrong, or "".
template <typename T>
std::string _optional(const Json& body, const char* name, T& out) {
  auto it = body.find(name);
  if (it == body.end()) return "";
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return std::string(name) + " must be true or false";
  } else if (!it->is_string()) {
    return std::string(name) + " must be a text";
  }
  out = it->get<T>();
  return "";
}

bool _isAccount(const std::string& account) {
  return !account.empty() && account.size() <= 50 &&
         std::all_of(account.begin(), account.end(), [](unsigned char c) { return std::isalnum(c); });
}

// POST users {email, password?, userId?, account?, activation?, disabled?,
// provisioning?}: makes the user of that address, or changes the given
// members of an existing one (its userId and account stay). Returns the
// user without its password.
Reply _user(Exchange& exchange) {
  const Json* body = exchange.body;
  if (!body || !body->is_object() || !body->contains("email") || !(*body)["email"].is_string())
    return Reply::controlError(400, "a user is a JSON object with an email");
  for (const auto& [name, value] : body->items()) {
    static constexpr std::array known = {"email",      "password", "userId",      "account",
                                         "activation", "disabled", "provisioning"};
    if (std::find(known.begin(), known.end(), name) == known.end())
      return Reply::controlError(400, "unknown member " + name);
  }
  BusinessUser wanted;
  wanted.email = (*body)["email"];
  for (std::string error :
       {_optional(*body, "password", wanted.password), _optional(*body, "userId", wanted.userId),
        _optional(*body, "account", wanted.account), _optional(*body, "activation", wanted.activation),
        _optional(*body, "disabled", wanted.disabled), _optional(*body, "provisioning", wanted.provisioning)})
    if (!error.empty()) return Reply::controlError(400, error);
  if (!Business_isEmail(wanted.email)) return Reply::controlError(400, "email is not an e-mail address");
  if (body->contains("account") && !_isAccount(wanted.account))
    return Reply::controlError(400, "account must be 1 to 50 letters and digits");
  if (wanted.provisioning != "active" && wanted.provisioning != "pending")
    return Reply::controlError(400, "provisioning must be \"active\" or \"pending\"");

  std::lock_guard lock(exchange.state.mutex);
  Business& business = exchange.state.business;
  BusinessUser* user = business.userByEmail(wanted.email);
  if (!user) {
    if (!wanted.userId.empty() && business.userById(wanted.userId))
      return Reply::controlError(409, "userId " + wanted.userId + " is taken");
    if (!wanted.account.empty() && business.userByAccount(wanted.account))
      return Reply::controlError(409, "account " + wanted.account + " is taken");
    user = &business.addUser(wanted.email, wanted.userId, wanted.account);
  } else if ((body->contains("userId") && wanted.userId != user->userId) ||
             (body->contains("account") && wanted.account != user->account)) {
    return Reply::controlError(409, "the userId and account of a user stay");
  }
  if (body->contains("password")) user->password = wanted.password;
  if (body->contains("activation")) user->activation = wanted.activation;
  if (body->contains("disabled")) user->disabled = wanted.disabled;
  if (body->contains("provisioning")) user->provisioning = wanted.provisioning;
  return Reply::ofJson(user->toJson());
}

Reply _files(Exchange& exchange) {
  std::lock_guard lock(exchange.state.mutex);
  return Reply::ofJson(exchange.state.business.filesJson());
}

// POST files {owner, fileId, recipient, sha256, source?}: registers a
// publish as if `owner` had sent it (user ids; nothing is checked but the
// types).
Reply _addFile(Exchange& exchange) {
  const Json* body = exchange.body;
  BusinessPublish publish;
  std::string error = body && body->is_object() ? "" : "a publish is a JSON object";
  for (auto [name, out] : {std::pair{"owner", &publish.owner}, std::pair{"fileId", &publish.fileId},
                           std::pair{"recipient", &publish.recipient}, std::pair{"sha256", &publish.sha256}})
    if (error.empty() && (!body->contains(name) || !(*body)[name].is_string()))
      error = std::string(name) + " must be a text";
    else if (error.empty())
      *out = (*body)[name];
  if (error.empty()) error = _optional(*body, "source", publish.source);
  if (!error.empty()) return Reply::controlError(400, error);
  std::lock_guard lock(exchange.state.mutex);
  exchange.state.business.addPublish(publish);
  return Reply::ofJson(publish.toJson());
}

}  // namespace

void BusinessControl_register(Router& router) {
  router.add(Group::Control, "GET", "/__ctl/codes", _code);
  router.add(Group::Control, "POST", "/__ctl/users", _user);
  router.add(Group::Control, "GET", "/__ctl/files", _files);
  router.add(Group::Control, "POST", "/__ctl/files", _addFile);
}

}  // namespace kelvo::local_services
