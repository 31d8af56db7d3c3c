/*
 * Keeps the services' device records: a Device holds its fill, how much of it is used, its tag, ka
 * and SM2 key pair, and a DeviceTable maps (appId, account) pairs to spmIds in accounts_ and
 * spmIds to Devices in devices_. spmIdFor, newSpmId and rebind keep the two maps in step, and a
 * new id is drawn until neither map holds it. Records leave through toJson and exportAll and come
 * back through fromJson and importAll, which check every record before anything is stored. Random
 * ids, tags and fills come from Crypto_random.
 */
#include "devices.h"

#include <algorithm>

namespace kelvo::local_services {

namespace {

std::uint32_t _random32() {
  Bytes b = Crypto_random(4);
  // Little-endian: the bytes 01 02 03 04 give 0x04030201.
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

std::string _randomSpmId() {
  std::string id = "KS";
  Bytes digits = Crypto_random(14);
  // Each byte is taken mod 10, so 0x2A (42) becomes '2'; an id is "KS" plus 14 digits, 16
  // characters in all.
  for (std::uint8_t d : digits) id += static_cast<char>('0' + d % 10);
  return id;
}

const Json* _text(const Json& record, const char* name) {
  auto it = record.find(name);
  // A missing, non-string or empty member all give null.
  return it != record.end() && it->is_string() && !it->get<std::string>().empty() ? &*it : nullptr;
}

// The bytes of a hex member of exactly `size` bytes (any size when 0).
bool _hexMember(const Json& record, const char* name, std::size_t size, Bytes& out) {
  const Json* text = _text(record, name);
  std::optional<Bytes> bytes = text ? Hex_decode(text->get<std::string>()) : std::nullopt;
  // With size 16, hex decoding to 15 or 17 bytes fails; `out` is written only on success.
  if (!bytes || (size != 0 && bytes->size() != size)) return false;
  out = std::move(*bytes);
  return true;
}

bool _unsigned(const Json& record, const char* name, std::uint64_t max, std::uint64_t& out) {
  auto it = record.find(name);
  // Negative or fractional numbers and values above max fail; `out` is written only on success.
  if (it == record.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > max) return false;
  out = *it;
  return true;
}

}  // namespace

bool Device::takeSlice(std::uint64_t& position) {
  // With capacity 2048 and used 2032, the slice at 2032 is handed out and used becomes 2048; the
  // next call returns false.
  if (used + kSlice > capacity()) return false;
  position = used;
  used += kSlice;
  return true;
}

// Starts a fresh fill of newCapacity random bytes with nothing used and a tag different from the
// old one.
void Device::renew(std::uint64_t newCapacity) {
  fill = Crypto_random(newCapacity);
  tag = Device_newTag(tag);
  used = 0;
}

Json Sm2KeyPair_toJson(const Sm2KeyPair& pair) {
  return Json{{"private", Hex_encode(pair.d)}, {"public", Hex_encode(Bytes_join({pair.x, pair.y}))}};
}

std::uint32_t Device_newTag(std::uint32_t last) {
  std::uint32_t tag;
  // The cleared top bit keeps tags within 1..2^31−1; zero and the previous tag are drawn again, so
  // renew always changes the tag.
  do tag = _random32() & 0x7fffffffu;
  while (tag == 0 || tag == last);
  return tag;
}

Json Device::toJson() const {
  return Json{
      {"spmId", spmId},
      {"account", account},
      {"appId", appId},
      {"medium", hardware ? "hardware" : "soft"},
      {"capacity", capacity()},
      {"used", used},
      {"tag", tag},
      {"fill", Hex_encode(fill)},
      {"ka", Hex_encode(ka)},
      {"encryptionKey", Sm2KeyPair_toJson(encryptionKey)},
  };
}

std::string Device::fromJson(const Json& record, Device& out) {
  if (!record.is_object()) return "a device record must be an object";
  // Built in a local and moved to `out` only at the end, so `out` is untouched when any member
  // fails.
  Device d;
  for (auto [name, field] :
       {std::pair{"spmId", &d.spmId}, std::pair{"account", &d.account}, std::pair{"appId", &d.appId}}) {
    const Json* text = _text(record, name);
    if (!text) return std::string(name) + " must be a non-empty text";
    *field = *text;
  }
  const Json* medium = _text(record, "medium");
  if (!medium || (*medium != "soft" && *medium != "hardware")) return "medium must be \"soft\" or \"hardware\"";
  d.hardware = *medium == "hardware";
  if (!_hexMember(record, "fill", 0, d.fill) || d.fill.size() % kSlice != 0 || d.fill.size() > kMaxFill)
    return "fill must be hex of a whole number of 16-byte slices, at most 10485760 bytes";
  std::uint64_t capacity = d.fill.size(), tag = 0;
  // capacity may be left out; when present it must equal the fill length, e.g. 2048 for 4096 hex
  // digits of fill.
  if (record.contains("capacity") && (!_unsigned(record, "capacity", kMaxFill, capacity) || capacity != d.fill.size()))
    return "capacity must be the length of fill";
  // used may equal the fill length, i.e. a fully used fill.
  if (!_unsigned(record, "used", d.fill.size(), d.used)) return "used must be a whole number from 0 to the capacity";
  if (!_unsigned(record, "tag", UINT32_MAX, tag)) return "tag must be a whole number that fits 32 bits";
  d.tag = static_cast<std::uint32_t>(tag);
  if (!_hexMember(record, "ka", kSm4Block, d.ka)) return "ka must be 32 hex digits";
  auto key = record.find("encryptionKey");
  Bytes point;
  if (key == record.end() || !key->is_object() || !_hexMember(*key, "private", 32, d.encryptionKey.d) ||
      !_hexMember(*key, "public", 64, point))
    return "encryptionKey must hold private (64 hex digits) and public (128 hex digits)";
  // public is x ‖ y, 32 bytes each.
  d.encryptionKey.x.assign(point.begin(), point.begin() + 32);
  d.encryptionKey.y.assign(point.begin() + 32, point.end());
  // A key pair whose public point is not d·G is refused here rather than failing later in
  // encryption.
  if (!Sm2_matches(d.encryptionKey)) return "encryptionKey's public is not d·G of its private";
  out = std::move(d);
  return "";
}

std::string DeviceTable::spmIdFor(const std::string& appId, const std::string& account) {
  // try_emplace leaves an existing binding as it is; a new pair starts with an empty id and then
  // gets a fresh one.
  auto [it, made] = accounts_.try_emplace({appId, account});
  if (made) it->second = newSpmId();
  return it->second;
}

std::string DeviceTable::boundSpmId(const std::string& appId, const std::string& account) const {
  auto it = accounts_.find({appId, account});
  return it == accounts_.end() ? "" : it->second;
}

std::string DeviceTable::newSpmId() const {
  while (true) {
    std::string id = _randomSpmId();
    // An id bound to an account whose device does not exist yet counts as taken too.
    bool taken = devices_.count(id) > 0 ||
                 std::any_of(accounts_.begin(), accounts_.end(), [&](const auto& a) { return a.second == id; });
    if (!taken) return id;
  }
}

Device* DeviceTable::find(const std::string& spmId) {
  auto it = devices_.find(spmId);
  return it == devices_.end() ? nullptr : &it->second;
}

Device& DeviceTable::put(Device device) {
  std::string id = device.spmId;
  // insert_or_assign replaces any device already stored under the same spmId.
  return devices_.insert_or_assign(std::move(id), std::move(device)).first->second;
}

bool DeviceTable::rebind(const std::string& from, const std::string& to) {
  // Linear search for the first account bound to `from`; false means no account holds that id.
  auto account = std::find_if(accounts_.begin(), accounts_.end(), [&](const auto& a) { return a.second == from; });
  if (account == accounts_.end()) return false;
  account->second = to;
  // The account moves even when `from` has no device; true is returned either way.
  if (auto it = devices_.find(from); it != devices_.end()) {
    Device moved = std::move(it->second);
    devices_.erase(it);
    moved.spmId = to;
    put(std::move(moved));
  }
  return true;
}

Json DeviceTable::exportAll() const {
  Json accounts = Json::array(), devices = Json::array();
  for (const auto& [key, spmId] : accounts_)
    accounts.push_back({{"appId", key.first}, {"account", key.second}, {"spmId", spmId}});
  for (const auto& [spmId, device] : devices_) devices.push_back(device.toJson());
  return Json{{"accounts", std::move(accounts)}, {"devices", std::move(devices)}};
}

std::string DeviceTable::importAll(const Json& records) {
  if (!records.is_object()) return "records must be an object {\"accounts\", \"devices\"}";
  auto accounts = records.find("accounts");
  auto devices = records.find("devices");
  if (accounts == records.end() || !accounts->is_array() || devices == records.end() || !devices->is_array())
    return "records must hold the arrays accounts and devices";
  // Accounts and devices are read into these buffers first, so the tables change only after both
  // arrays pass.
  std::vector<std::pair<std::pair<std::string, std::string>, std::string>> bound;
  for (const Json& a : *accounts) {
    const Json* appId = a.is_object() ? _text(a, "appId") : nullptr;
    const Json* account = a.is_object() ? _text(a, "account") : nullptr;
    const Json* spmId = a.is_object() ? _text(a, "spmId") : nullptr;
    if (!appId || !account || !spmId) return "each account must hold the texts appId, account and spmId";
    bound.push_back({{*appId, *account}, *spmId});
  }
  std::vector<Device> read;
  for (const Json& record : *devices) {
    Device d;
    if (std::string error = Device::fromJson(record, d); !error.empty())
      return "device " + std::to_string(read.size()) + ": " + error;
    read.push_back(std::move(d));
  }
  // Merges: bindings and devices not named in the records stay, and ones with the same key are
  // replaced.
  for (auto& [key, spmId] : bound) accounts_[key] = spmId;
  for (Device& d : read) put(std::move(d));
  return "";
}

// Empties both maps together, so no binding is left pointing at a removed device.
void DeviceTable::clear() {
  accounts_.clear();
  devices_.clear();
}

}  // namespace kelvo::local_services
