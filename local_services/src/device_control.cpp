// The control calls on the services' records: reading a device record as
// the tests' oracle (fill key, ka, tag, usage), changing it (a new device
// id, capacity, a new fill, usage), exporting and importing all of them,
// reading a key by its id, and provisioning hardware tokens: a device record
// bound to an account, and the files and keys a fake token library is given
// to hold them.
#include <algorithm>
#include <mutex>
#include <optional>
#include <tuple>

#include "devices.h"
#include "endpoints.h"
#include "state.h"

namespace kelvo::local_services {

namespace {

// The device a call names: "spmId", or the filling service's "appId" and
// "account". Returns what is wrong, or "" with `spmId` set. The caller holds
// the mutex.
std::string _named(const State& state, const std::string& spmIdGiven, const std::string& appId,
                   const std::string& account, std::string& spmId) {
  if (!spmIdGiven.empty()) {
    spmId = spmIdGiven;
    return "";
  }
  if (appId.empty() || account.empty()) return "name the device by spmId, or by appId and account";
  spmId = state.devices.boundSpmId(appId, account);
  return spmId.empty() ? "no device for appId " + appId + " and account " + account : "";
}

std::string _text(const Json& body, const char* name) {
  auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

Reply _getAccount(Exchange& exchange) {
  const httplib::Request& q = exchange.request;
  std::lock_guard lock(exchange.state.mutex);
  std::string spmId;
  std::string error = _named(exchange.state, q.get_param_value("spmId"), q.get_param_value("appId"),
                             q.get_param_value("account"), spmId);
  if (!error.empty()) return Reply::controlError(400, error);
  const Device* device = exchange.state.devices.find(spmId);
  if (!device) return Reply::controlError(404, "no device " + spmId);
  return Reply::ofJson(device->toJson());
}

// The changes of POST account, checked before any is made.
struct AccountChange {
  std::optional<std::string> newSpmId;  // "" for one the service makes
  std::optional<std::uint64_t> capacity;
  bool rotate = false;
  std::optional<std::uint64_t> used;
};

std::string _readChange(const Json& body, AccountChange& out) {
  if (std::string error =
          Json_unknownMember(body, {"spmId", "appId", "account", "newSpmId", "capacity", "rotate", "used"});
      !error.empty())
    return error;
  if (auto it = body.find("newSpmId"); it != body.end()) {
    if (*it == true)
      out.newSpmId = "";
    else if (it->is_string() && !it->get_ref<const std::string&>().empty() &&
             it->get_ref<const std::string&>().size() <= 63)
      out.newSpmId = *it;
    else
      return "newSpmId must be true or a text of 1 to 63 bytes";
  }
  if (auto it = body.find("capacity"); it != body.end()) {
    if (!it->is_number_unsigned() || *it == 0 || it->get<std::uint64_t>() % kSlice != 0 ||
        it->get<std::uint64_t>() > kMaxFill)
      return "capacity must be a multiple of 16 from 16 to 10485760";
    out.capacity = *it;
  }
  if (auto it = body.find("rotate"); it != body.end()) {
    if (!it->is_boolean()) return "rotate must be true or false";
    out.rotate = *it;
  }
  if (auto it = body.find("used"); it != body.end()) {
    if (!it->is_number_unsigned()) return "used must be a whole number of at least 0";
    out.used = *it;
  }
  return "";
}

Reply _postAccount(Exchange& exchange) {
  if (!exchange.body || !exchange.body->is_object())
    return Reply::controlError(400, "the changes must be a JSON object");
  const Json& body = *exchange.body;
  AccountChange change;
  if (std::string error = _readChange(body, change); !error.empty()) return Reply::controlError(400, error);

  std::lock_guard lock(exchange.state.mutex);
  std::string spmId;
  std::string error = _named(exchange.state, _text(body, "spmId"), _text(body, "appId"), _text(body, "account"), spmId);
  if (!error.empty()) return Reply::controlError(400, error);
  Device* device = exchange.state.devices.find(spmId);
  if (!device) return Reply::controlError(404, "no device " + spmId);
  const std::uint64_t capacity = change.capacity.value_or(device->capacity());
  if (change.used && *change.used > capacity)
    return Reply::controlError(400, "used must not exceed the capacity " + std::to_string(capacity));
  if (change.newSpmId) {
    // The account moves to the new id with its device, tokens and logins,
    // as when the service assigns it another device.
    std::string to = change.newSpmId->empty() ? exchange.state.devices.newSpmId() : *change.newSpmId;
    if (exchange.state.devices.find(to)) return Reply::controlError(400, "spmId " + to + " is taken");
    if (device->hardware || !exchange.state.devices.rebind(spmId, to))
      return Reply::controlError(400, "only a soft-module device has an account to move");
    exchange.state.sessions.rebind(spmId, to);
    device = exchange.state.devices.find(to);
  }

  if (change.capacity) {
    // Cut, or grown by new random bytes: the slices below stay as they were.
    Bytes more = Crypto_random(capacity > device->capacity() ? capacity - device->capacity() : 0);
    device->fill.resize(std::min<std::uint64_t>(capacity, device->capacity()));
    device->fill.insert(device->fill.end(), more.begin(), more.end());
    device->used = std::min(device->used, capacity);
  }
  if (change.rotate) device->renew(capacity);
  if (change.used) device->used = *change.used;
  return Reply::ofJson(device->toJson());
}

Reply _exportDevices(Exchange& exchange) {
  std::lock_guard lock(exchange.state.mutex);
  return Reply::ofJson(exchange.state.devices.exportAll());
}

Reply _importDevices(Exchange& exchange) {
  if (!exchange.body) return Reply::controlError(400, "the records must be a JSON object");
  std::lock_guard lock(exchange.state.mutex);
  if (std::string error = exchange.state.devices.importAll(*exchange.body); !error.empty())
    return Reply::controlError(400, error);
  return Reply::ofJson(Json::object());
}

Reply _getKey(Exchange& exchange) {
  static constexpr std::string_view kPrefix = "/__ctl/key/";
  const std::string keyId = exchange.request.path.substr(kPrefix.size());
  std::lock_guard lock(exchange.state.mutex);
  const ServiceKey* key = exchange.state.sessions.key(keyId);
  if (!key) return Reply::controlError(404, "no key " + keyId);
  return Reply::ofJson(key->toJson(keyId));
}

// POST hwtoken, checked.
struct TokenOrder {
  std::string serial, name, account, appId, appName, pin, configText;
  std::uint64_t capacity = kMinFill;
  std::optional<std::uint32_t> tag;
  int retries = 10;
};

// A text member of 1..max bytes, or `fallback` when absent and one is given.
std::string _readText(const Json& body, const char* name, std::size_t max, std::string& out,
                      const std::string* fallback = nullptr) {
  auto it = body.find(name);
  if (it == body.end() && fallback) {
    out = *fallback;
    return "";
  }
  if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().empty() ||
      it->get_ref<const std::string&>().size() > max ||
      it->get_ref<const std::string&>().find('\0') != std::string::npos)
    return std::string(name) + " must be a text of 1 to " + std::to_string(max) + " bytes";
  out = *it;
  return "";
}

std::string _readOrder(const Json& body, const std::string& kmsUrl, TokenOrder& o) {
  if (std::string error = Json_unknownMember(
          body, {"serial", "name", "account", "appId", "appName", "pin", "capacity", "tag", "configText", "retries"});
      !error.empty())
    return error;
  // The lengths the SDK's device context holds: 31 for names and serials,
  // 16 for an application name, 15 for a PIN, 63 for accounts.
  std::string error = _readText(body, "serial", 31, o.serial);
  if (error.empty()) error = _readText(body, "name", 31, o.name, &o.serial);
  for (auto [member, max, field] : {std::tuple{"account", 63, &o.account}, std::tuple{"appId", 63, &o.appId},
                                    std::tuple{"appName", 16, &o.appName}, std::tuple{"pin", 15, &o.pin}})
    if (error.empty()) error = _readText(body, member, static_cast<std::size_t>(max), *field);
  if (error.empty()) error = _readText(body, "configText", 511, o.configText, &kmsUrl);
  if (!error.empty()) return error;
  if (auto it = body.find("capacity"); it != body.end()) {
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() % kSlice != 0 || *it < kMinFill || *it > kMaxFill)
      return "capacity must be a multiple of 16 from 2048 to 10485760";
    o.capacity = *it;
  }
  if (auto it = body.find("tag"); it != body.end()) {
    if (!it->is_number_unsigned() || *it == 0 || it->get<std::uint64_t>() > UINT32_MAX)
      return "tag must be a whole number from 1 to 4294967295";
    o.tag = it->get<std::uint32_t>();
  }
  if (auto it = body.find("retries"); it != body.end()) {
    if (!it->is_number_unsigned() || *it == 0 || *it > 255) return "retries must be a whole number from 1 to 255";
    o.retries = *it;
  }
  return "";
}

// "fillkey.bin" of a device: the 256-byte head (tag, format 2, capacity, the
// SM3 of the fill under ka and of the fill, ka SM2-encrypted to the
// container's key as X ‖ Y ‖ HASH ‖ length 16 ‖ cipher), then the fill
// under ka (SM4-ECB).
Bytes _fillKeyFile(const Device& d) {
  const Bytes cipherFill = Sm4_ecb(Sm4Direction::Encrypt, d.ka, d.fill);
  const ossl::Pkey containerKey = Sm2_publicKey(d.encryptionKey.x, d.encryptionKey.y);
  const Bytes blob = Sm2_encrypt(containerKey.get(), d.ka);  // X[64] ‖ Y[64] ‖ HASH[32] ‖ C[16]
  const ByteView b(blob);
  const Bytes cipherHash = Sm3_digest(cipherFill), plainHash = Sm3_digest(d.fill);
  Bytes file;
  file.reserve(256 + cipherFill.size());
  Bytes_appendLe32(file, d.tag);
  Bytes_appendLe32(file, 2);
  Bytes_appendLe32(file, static_cast<std::uint32_t>(d.capacity()));
  for (ByteView part : {ByteView(cipherHash), ByteView(plainHash), b.first(160)})
    file.insert(file.end(), part.begin(), part.end());
  Bytes_appendLe32(file, static_cast<std::uint32_t>(blob.size() - 160));
  file.insert(file.end(), b.begin() + 160, b.end());
  file.insert(file.end(), cipherFill.begin(), cipherFill.end());
  return file;
}

Reply _hwtoken(Exchange& exchange) {
  if (!exchange.body || !exchange.body->is_object()) return Reply::controlError(400, "the token must be a JSON object");
  TokenOrder order;
  if (std::string error = _readOrder(*exchange.body, exchange.state.listener("kms")->url, order); !error.empty())
    return Reply::controlError(400, error);

  Device d;
  d.spmId = order.serial;
  d.account = order.account;
  d.appId = order.appId;
  d.hardware = true;
  d.fill = Crypto_random(order.capacity);
  d.tag = order.tag ? *order.tag : Device_newTag(0);
  d.ka = Crypto_random(kSm4Block);
  d.encryptionKey = Sm2_generate();
  // What FakeTok_provision takes: the device, its application with the two
  // files, and the container with its encryption key pair.
  Json files = {{"config", Base64_encode(Bytes_of(order.configText))}, {"fillkey.bin", Base64_encode(_fillKeyFile(d))}};
  Json container = {{"name", "QuantumContainer"}, {"encryptionKey", Sm2KeyPair_toJson(d.encryptionKey)}};
  Json application = {{"name", order.appName},
                      {"pin", order.pin},
                      {"retries", order.retries},
                      {"files", std::move(files)},
                      {"containers", Json::array({std::move(container)})}};
  Json provision = {
      {"name", order.name}, {"serial", order.serial}, {"applications", Json::array({std::move(application)})}};
  std::lock_guard lock(exchange.state.mutex);
  exchange.state.devices.put(std::move(d));
  return Reply::ofJson(std::move(provision));
}

}  // namespace

void DeviceControl_register(Router& router) {
  router.add(Group::Control, "GET", "/__ctl/account", _getAccount);
  router.add(Group::Control, "POST", "/__ctl/account", _postAccount);
  router.add(Group::Control, "POST", "/__ctl/hwtoken", _hwtoken);
  router.add(Group::Control, "GET", "/__ctl/devices", _exportDevices);
  router.add(Group::Control, "POST", "/__ctl/devices", _importDevices);
  router.add(Group::Control, "GET", "/__ctl/key/*", _getKey);
}

}  // namespace kelvo::local_services
