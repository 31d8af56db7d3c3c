// What the services know of each device: the filling service's accounts
// (application id and account → the device id it assigned) and the device
// records (device id → fill key, usage, tag, the key the fill was sent under
// and the device's SM2 encryption key pair). Soft-module devices are made by
// the filling service; hardware devices by /__ctl/hwtoken. Not locked
// itself: part of the shared state.
#ifndef KELVO_LOCAL_SERVICES_DEVICES_H
#define KELVO_LOCAL_SERVICES_DEVICES_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "bytes.h"
#include "crypto.h"
#include "json.h"

namespace kelvo::local_services {

// Fill lengths the filling service issues.
inline constexpr std::uint64_t kMinFill = 2048;
inline constexpr std::uint64_t kMaxFill = 10485760;
// Every login and every key takes one 16-byte slice of the fill.
inline constexpr std::uint64_t kSlice = 16;

struct Device {
  std::string spmId;
  std::string account;
  std::string appId;
  bool hardware = false;
  Bytes fill;                // F; its length is the capacity
  std::uint64_t used = 0;    // bytes of F handed out: the next free position
  std::uint32_t tag = 0;     // the fill's key tag; 0 while there is no fill
  Bytes ka;                  // the key F was last sent under (SM4-ECB)
  Sm2KeyPair encryptionKey;  // the device's key that ka is encrypted to

  std::uint64_t capacity() const { return fill.size(); }
  // The next slice of F, counted as used; false when none is left.
  bool takeSlice(std::uint64_t& position);
  // True when F[position, position + 16) lies inside the fill.
  bool holdsSlice(std::uint64_t position) const { return position <= capacity() && capacity() - position >= kSlice; }
  // F[position, position + 16); the slice must lie inside the fill.
  ByteView slice(std::uint64_t position) const { return ByteView(fill).subspan(position, kSlice); }

  // Replaces F with `capacity` new random bytes under a new tag (never the
  // last one), nothing used.
  void renew(std::uint64_t capacity);

  // Everything, secrets in hex: the oracle of the tests and the record that
  // export and import carry.
  Json toJson() const;
  // Reads a record made by toJson(); returns what is wrong, or "".
  static std::string fromJson(const Json& record, Device& out);
};

// {"private": 64 hex digits (d), "public": 128 hex digits (x ‖ y)}
Json Sm2KeyPair_toJson(const Sm2KeyPair& pair);

// A key tag for new material: random in 1..2^31-1 and other than `last`.
std::uint32_t Device_newTag(std::uint32_t last);

class DeviceTable {
 public:
  // The device id the filling service gives (appId, account), made at its
  // first use: "KS" and 14 digits, stable until a reset.
  std::string spmIdFor(const std::string& appId, const std::string& account);
  // The id bound to (appId, account), or "".
  std::string boundSpmId(const std::string& appId, const std::string& account) const;

  Device* find(const std::string& spmId);
  // Stores `device` under its id, replacing a record of that id.
  Device& put(Device device);
  // Moves the soft-module record of `from` and its account to the id `to`
  // (a record under `to` is replaced). False when `from` has no account.
  bool rebind(const std::string& from, const std::string& to);
  // A device id no record or account holds: "KS" and 14 digits.
  std::string newSpmId() const;

  // {"accounts": [{"appId", "account", "spmId"}], "devices": [record...]}
  Json exportAll() const;
  // Adds what exportAll() gave, replacing records and accounts of the same
  // ids; nothing changes when one record is wrong. Returns what is wrong, or "".
  std::string importAll(const Json& records);
  void clear();

 private:
  std::map<std::pair<std::string, std::string>, std::string> accounts_;  // (appId, account) → spmId
  std::map<std::string, Device> devices_;
};

}  // namespace kelvo::local_services

#endif
