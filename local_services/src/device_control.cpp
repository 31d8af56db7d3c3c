// The control calls on the services' device records: reading a record as
// the tests' oracle (fill key, ka, tag, usage) and changing it (usage,
// capacity, a new fill).
#include <algorithm>
#include <array>
#include <mutex>

#include "devices.h"
#include "endpoints.h"
#include "state.h"

namespace kelvo::local_services {

namespace {

// The device a call names: "spmId", or the filling service's "appId" and
// "account". Returns what is wrong, or "" with `spmId` set. The caller holds
// the mutex.
std::string _named(const State& state, const std::string& spmIdGiven, const std::string& appId,
                   const std::string& account, std::string& spmId)
{
  if (!spmIdGiven.empty()) {
    spmId = spmIdGiven;
    return "";
  }
  if (appId.empty() || account.empty())
    return "name the device by spmId, or by appId and account";
  spmId = state.devices.boundSpmId(appId, account);
  return spmId.empty() ? "no device for appId " + appId + " and account " + account : "";
}

std::string _text(const Json& body, const char* name)
{
  auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

Reply _getAccount(Exchange& exchange)
{
  const httplib::Request& q = exchange.request;
  std::lock_guard lock(exchange.state.mutex);
  std::string spmId;
  std::string error =
      _named(exchange.state, q.get_param_value("spmId"), q.get_param_value("appId"), q.get_param_value("account"), spmId);
  if (!error.empty())
    return Reply::controlError(400, error);
  const Device* device = exchange.state.devices.find(spmId);
  if (!device)
    return Reply::controlError(404, "no device " + spmId);
  return Reply::ofJson(device->toJson());
}

// The changes of POST account, checked before any is made.
struct AccountChange {
  std::optional<std::uint64_t> capacity;
  bool rotate = false;
  std::optional<std::uint64_t> used;
};

std::string _readChange(const Json& body, AccountChange& out)
{
  static constexpr std::array kKnown = {"spmId", "appId", "account", "capacity", "rotate", "used"};
  for (const auto& [name, value] : body.items())
    if (std::find(kKnown.begin(), kKnown.end(), name) == kKnown.end())
      return "unknown member " + name;
  if (auto it = body.find("capacity"); it != body.end()) {
    if (!it->is_number_unsigned() || *it == 0 || it->get<std::uint64_t>() % kSlice != 0 ||
        it->get<std::uint64_t>() > kMaxFill)
      return "capacity must be a multiple of 16 from 16 to 10485760";
    out.capacity = *it;
  }
  if (auto it = body.find("rotate"); it != body.end()) {
    if (!it->is_boolean())
      return "rotate must be true or false";
    out.rotate = *it;
  }
  if (auto it = body.find("used"); it != body.end()) {
    if (!it->is_number_unsigned())
      return "used must be a whole number of at least 0";
    out.used = *it;
  }
  return "";
}

Reply _postAccount(Exchange& exchange)
{
  if (!exchange.body || !exchange.body->is_object())
    return Reply::controlError(400, "the changes must be a JSON object");
  const Json& body = *exchange.body;
  AccountChange change;
  if (std::string error = _readChange(body, change); !error.empty())
    return Reply::controlError(400, error);

  std::lock_guard lock(exchange.state.mutex);
  std::string spmId;
  std::string error = _named(exchange.state, _text(body, "spmId"), _text(body, "appId"), _text(body, "account"), spmId);
  if (!error.empty())
    return Reply::controlError(400, error);
  Device* device = exchange.state.devices.find(spmId);
  if (!device)
    return Reply::controlError(404, "no device " + spmId);
  const std::uint64_t capacity = change.capacity.value_or(device->capacity());
  if (change.used && *change.used > capacity)
    return Reply::controlError(400, "used must not exceed the capacity " + std::to_string(capacity));

  if (change.capacity) {
    // Cut, or grown by new random bytes: the slices below stay as they were.
    Bytes more = Crypto_random(capacity > device->capacity() ? capacity - device->capacity() : 0);
    device->fill.resize(std::min<std::uint64_t>(capacity, device->capacity()));
    device->fill.insert(device->fill.end(), more.begin(), more.end());
    device->used = std::min(device->used, capacity);
  }
  if (change.rotate)
    device->renew(capacity);
  if (change.used)
    device->used = *change.used;
  return Reply::ofJson(device->toJson());
}

}  // namespace

void DeviceControl_register(Router& router)
{
  router.add(Group::Control, "GET", "/__ctl/account", _getAccount);
  router.add(Group::Control, "POST", "/__ctl/account", _postAccount);
}

}  // namespace kelvo::local_services
