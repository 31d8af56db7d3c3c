// The control endpoints under /__ctl/, through which tests reset the
// stand-in, read its addresses, journal and counters, change its settings
// and add fault rules (the calls on device records and keys are in
// device_control.cpp). They are never journaled, checked or faulted
// themselves.
#include <charconv>
#include <mutex>
#include <unistd.h>

#include <saf_settings.h>

#include "endpoints.h"
#include "state.h"

namespace kelvo::local_services {

namespace {

// A query parameter that must be a whole number when present.
bool _numberParam(const httplib::Request& request, const char* name, std::uint64_t& out) {
  // An absent parameter counts as valid and leaves `out` as the caller set it, so each caller's
  // default (0 for id and for since) is what gets used.
  if (!request.has_param(name)) return true;
  std::string text = request.get_param_value(name);
  // from_chars reads only unsigned decimal digits: "12" gives 12, while "-1", "12a" (end stops
  // before the text's end), "" and any value above 2^64−1 (result_out_of_range) all make this
  // return false.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Used for both GET and POST config replies; calMacIv goes out as hex, the form that _applyConfig
// accepts back.
Json _configJson(const Config& config) {
  // clang-format off
  return Json{{"kmsUrl", config.kmsUrl},
              {"dataSource", config.dataSource},
              {"strict", config.strict},
              {"appId", config.appId},
              {"pin", config.pin},
              {"expire", config.expire},
              {"wrap", config.wrap},
              {"systemId", config.systemId},
              {"kmsInfo", config.kmsInfo},
              {"calMacIv", Hex_encode(config.calMacIv)}};
  // clang-format on
}

// Applies the members of `patch` to `config`; returns what is wrong, or "".
// Nothing is applied when one member is wrong.
std::string _applyConfig(const Json& patch, Config& config) {
  // Changes go into a copy that replaces `config` only after every member passed, so {"strict":
  // true, "expire": -1} leaves strict unchanged as well.
  if (!patch.is_object()) return "config must be a JSON object";
  Config next = config;
  for (const auto& [name, value] : patch.items()) {
    if (name == "kmsUrl") {
      next.kmsUrl = value;  // any JSON value: tests also send wrong types on purpose
    } else if (name == "dataSource") {
      next.dataSource = value;
    } else if (name == "strict") {
      if (!value.is_boolean()) return "strict must be true or false";
      next.strict = value;
    } else if (name == "appId" || name == "pin") {
      // appId and pin share this check and assignment; the message names whichever member failed.
      if (!value.is_string()) return name + " must be a text";
      (name == "appId" ? next.appId : next.pin) = value;
    } else if (name == "expire") {
      // is_number_unsigned already refuses negative and fractional numbers; 4294967296 passes that
      // test but fails the bound.
      if (!value.is_number_unsigned() || value.get<std::uint64_t>() > UINT32_MAX)
        return "expire must be a whole number of seconds from 0 to 4294967295";
      next.expire = value;
    } else if (name == "wrap") {
      // A JSON value equals a string literal only when it is that string, so a number or object
      // here is refused as well.
      if (value != "sm4-ecb" && value != "xor") return "wrap must be \"sm4-ecb\" or \"xor\"";
      next.wrap = value;
    } else if (name == "systemId") {
      next.systemId = value;
    } else if (name == "kmsInfo") {
      next.kmsInfo = value;
    } else if (name == "calMacIv") {
      // A non-string gives no bytes at all; whatever Hex_decode returns must then be exactly 16
      // bytes.
      std::optional<Bytes> iv = value.is_string() ? Hex_decode(value.get<std::string>()) : std::nullopt;
      if (!iv || iv->size() != 16) return "calMacIv must be 32 hex digits";
      next.calMacIv = std::move(*iv);
    } else {
      return "unknown config member " + name;
    }
  }
  config = std::move(next);
  return "";
}

Reply _reset(Exchange& exchange) {
  // The whole reset happens under the lock, so no other handler sees a half-cleared state.
  std::lock_guard lock(exchange.state.mutex);
  exchange.state.reset();
  return Reply::ofJson(Json::object());
}

Reply _info(Exchange& exchange) {
  Json info = Json::object();
  // One member per listener, named by its row's infoKey and holding its URL.
  for (const Listener& l : exchange.state.listeners) info[l.row->infoKey] = l.url;
  // This is the constant, not config.calMacIv, so a POST config does not change what info reports
  // here.
  info["calMacIv"] = KELVO_CALMAC_IV_HEX;
  info["authCode"] = Base64_encode(exchange.state.serviceKyber.publicKey);
  info["pid"] = getpid();
  return Reply::ofJson(std::move(info));
}

Reply _getConfig(Exchange& exchange) {
  std::lock_guard lock(exchange.state.mutex);
  return Reply::ofJson(_configJson(exchange.state.config));
}

Reply _postConfig(Exchange& exchange) {
  // A missing body gets the same message that _applyConfig gives for a body that is not an object.
  if (!exchange.body) return Reply::controlError(400, "config must be a JSON object");
  std::lock_guard lock(exchange.state.mutex);
  // The reply is the whole configuration after the patch, not only the members that changed.
  if (std::string error = _applyConfig(*exchange.body, exchange.state.config); !error.empty())
    return Reply::controlError(400, error);
  return Reply::ofJson(_configJson(exchange.state.config));
}

Reply _addFault(Exchange& exchange) {
  FaultRule rule;
  // Parsing runs before the lock is taken; without a body the fixed message stands in as the
  // error.
  std::string error = exchange.body ? FaultTable::parse(*exchange.body, exchange.state.listenerNames(), rule)
                                    : "a fault rule must be a JSON object";
  if (!error.empty()) return Reply::controlError(400, error);
  std::lock_guard lock(exchange.state.mutex);
  // The id the table assigned is what DELETE later takes as ?id=.
  return Reply::ofJson(Json{{"id", exchange.state.faults.add(std::move(rule))}});
}

Reply _listFaults(Exchange& exchange) {
  std::lock_guard lock(exchange.state.mutex);
  return Reply::ofJson(Json{{"rules", exchange.state.faults.list()}});
}

Reply _deleteFaults(Exchange& exchange) {
  std::uint64_t id = 0;
  // Checked before locking: a malformed id such as "x" is a 400, while a well-formed id with no
  // rule is a 404.
  if (!_numberParam(exchange.request, "id", id)) return Reply::controlError(400, "id must be a whole number");
  std::lock_guard lock(exchange.state.mutex);
  // Without an id every rule is removed; with one, only that rule goes.
  if (!exchange.request.has_param("id")) {
    exchange.state.faults.clear();
  } else if (!exchange.state.faults.remove(id)) {
    return Reply::controlError(404, "no fault rule " + std::to_string(id));
  }
  return Reply::ofJson(Json::object());
}

Reply _journal(Exchange& exchange) {
  std::uint64_t since = 0;
  // Without since, 0 is passed to the journal's since.
  if (!_numberParam(exchange.request, "since", since)) return Reply::controlError(400, "since must be a whole number");
  std::lock_guard lock(exchange.state.mutex);
  return Reply::ofJson(exchange.state.journal.since(since));
}

Reply _counters(Exchange& exchange) {
  std::lock_guard lock(exchange.state.mutex);
  return Reply::ofJson(exchange.state.journal.counts());
}

}  // namespace

// All nine routes are in Group::Control; GET, POST and DELETE on /__ctl/fault share one path and
// differ only by method.
void Control_register(Router& router) {
  router.add(Group::Control, "POST", "/__ctl/reset", _reset);
  router.add(Group::Control, "GET", "/__ctl/info", _info);
  router.add(Group::Control, "GET", "/__ctl/config", _getConfig);
  router.add(Group::Control, "POST", "/__ctl/config", _postConfig);
  router.add(Group::Control, "GET", "/__ctl/fault", _listFaults);
  router.add(Group::Control, "POST", "/__ctl/fault", _addFault);
  router.add(Group::Control, "DELETE", "/__ctl/fault", _deleteFaults);
  router.add(Group::Control, "GET", "/__ctl/journal", _journal);
  router.add(Group::Control, "GET", "/__ctl/counters", _counters);
}

}  // namespace kelvo::local_services
