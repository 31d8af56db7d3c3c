// The key-address service: tells a client the base address of its key
// management service.
#include <array>
#include <mutex>

#include "endpoints.h"
#include "state.h"

namespace kelvo::local_services {

namespace {

bool _isName(const Json& body, const char* member) {
  auto it = body.find(member);
  return it != body.end() && it->is_string() && !it->get<std::string>().empty();
}

bool _isSoftModuleType(const Json& body) {
  auto it = body.find("type");
  return it != body.end() && it->is_number_integer() && *it == 2;
}

// The three bodies a client sends: a soft module by its device serial
// {"spmId", "type"}, a soft module without a serial yet {"account", "appId",
// "type"}, and a hardware medium {"spmId"}. Nothing else is accepted.
bool _isKnownForm(const Json& body) {
  switch (body.size()) {
    case 1: return _isName(body, "spmId");
    case 2: return _isName(body, "spmId") && _isSoftModuleType(body);
    case 3: return _isName(body, "account") && _isName(body, "appId") && _isSoftModuleType(body);
    default: return false;
  }
}

Reply _applyKeyAddress(Exchange& exchange) {
  if (!exchange.body || !exchange.body->is_object()) return Reply::badRequest("body is not a JSON object");
  if (!_isKnownForm(*exchange.body)) {
    Reply reply = Reply::envelope(3024, "request members missing or of the wrong type");
    reply.violation = "body is none of {spmId, type}, {account, appId, type}, {spmId}";
    return reply;
  }
  std::lock_guard lock(exchange.state.mutex);
  const Config& config = exchange.state.config;
  return Reply::envelope(200, "success", Json{{"kmsUrl", config.kmsUrl}, {"dataSource", config.dataSource}});
}

}  // namespace

void KeyAddress_register(Router& router) {
  router.add(Group::KeyAddress, "POST", "/kms/api/v1/dolv/qdns/applyKeyAddressV2", _applyKeyAddress);
}

}  // namespace kelvo::local_services
