/*
 * A hardware token's SKF library as the SDK meets one, for the tests: the
 * device, application, container, file, session-key, dynamic-information
 * and event functions the SDK resolves by name, over devices described in
 * JSON (FakeTok_provision), with presence, injected faults, call counters
 * and the ways a real library's event wait misbehaves, all under the test's
 * control (fake_token.h). Built once per load name, each library with its
 * own state. FAKE_OMIT_CANCEL and FAKE_OMIT_IMPORT build a library without
 * SKF_CancelWaitForDevEvent or without SKF_ImportSessionKey.
 *
 * One mutex guards the whole state; the event wait and the enumeration
 * delay sleep on one condition under it. Handles carry their device's
 * generation, raised by every unplug, so that an old handle gives
 * 0x0A000023 once its device went away.
 */
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_token.h"
#include "kelvo/ossl.h"
#include "kelvo_test/oracle.h"
#include "kelvo_test/sm2_oracle.h"
#include "skf/skf.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using Lock = std::unique_lock<std::mutex>;

/* Codes of the standard that the shared header does not name. */
constexpr ULONG kInDataLenErr = 0x0A000010;
// Returned by SKF_ImportSessionKey when the container's parent application handle has not passed
// SKF_VerifyPIN.
constexpr ULONG kUserNotLoggedIn = 0x0A00002D;
// Returned by SKF_ReadFile for a name the application's `files` map lacks.
constexpr ULONG kFileNotExist = 0x0A000031;

// SKF_VerifyPIN accepts only this PIN type; any other is a parameter error.
constexpr ULONG kUserPinType = 1;
// Used when the JSON omits "retries"; `maxRetries` and `retries` both start at it.
constexpr uint32_t kDefaultRetries = 10;
// The limit SKF_SaveDynamicInfo sets on a value's size. FakeTok_setDynamicInfo does not check it,
// so a test can store a longer value.
constexpr size_t kMaxDynamicInfo = 256;
/* A dynamic-information slot is named by the bytes of its key. */
using SlotKey = std::string;
// Each of the keyLen bytes counts, NULs included, so "ab" and "ab\0" name two different slots.
SlotKey slotKey(const BYTE *key, ULONG keyLen) { return SlotKey(reinterpret_cast<const char *>(key), keyLen); }
// Both the blob's CipherLen and the unwrapped key must be exactly this size.
constexpr size_t kSessionKeyLen = 16;
/* The ECCCIPHERBLOB of a 16-byte key as the SDK counts it: 165 + 16. */
constexpr ULONG kKeyBlobLen = 165 + kSessionKeyLen;
// SKF_Decrypt accepts only lengths that are a multiple of this: 32 passes, 20 gives kInDataLenErr.
constexpr size_t kSm4Block = 16;
// Handle values rise by this step from 0: the first is 16, the next 32. None is 0, so a null
// handle never finds a record.
constexpr uintptr_t kHandleStep = 16;

// A container by name, with an optional SM2 key pair that unwraps imported session keys.
struct Container {
  std::string name;
  kelvo::ossl::Pkey encryptionKey;  // null: nothing can be imported to it
};

// PIN, retry counter and files live here, so every handle opened on the application shares them;
// only `verified` is per handle.
struct Application {
  std::string name;
  std::string pin;
  uint32_t maxRetries = kDefaultRetries;
  // Lowered by each wrong PIN and set back to `maxRetries` by a right one. At 0 the application
  // answers SAR_PIN_LOCKED.
  uint32_t retries = kDefaultRetries;
  // File contents by name, decoded from the base64 given in the JSON.
  std::map<std::string, Bytes> files;
  std::vector<Container> containers;
};

struct Device {
  std::string name;
  std::string serial;
  bool present = false;
  // Raised by each unplug and by re-provisioning the same name. Handles copy it when created, and
  // lookup compares the two.
  uint64_t generation = 0;
  std::vector<Application> applications;
};

// Each SKF function accepts one kind; a handle of another kind gives SAR_INVALIDHANDLEERR.
enum class Kind { kDevice, kApplication, kContainer, kSessionKey };

// Holds names rather than pointers, so each lookup finds the current Device, Application and
// Container again. This still works after FakeTok_provision has replaced a device.
struct HandleRecord {
  Kind kind = Kind::kDevice;
  std::string device{};
  uint64_t generation = 0;
  std::string application{};
  std::string container{};
  uintptr_t parent = 0;   // a container's application handle
  bool verified = false;  // an application's user PIN
  Bytes key{};            // a session key
  // Set by SKF_DecryptInit and cleared by the one SKF_Decrypt that uses it.
  bool decryptReady = false;
};

// An injected failure for one SKF function, looked up by its `__func__` name.
struct Fault {
  ULONG code;
  int32_t times;  // -1: every call
};

struct Token {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Device> devices;
  std::map<uintptr_t, HandleRecord> handles;
  uintptr_t lastHandle = 0;
  // Pairs of device name and event code (1 inserted, 2 removed) queued by presence. A wait removes
  // the front pair only when it answers successfully.
  std::deque<std::pair<std::string, ULONG>> events;
  // One map for the whole library, not one per device, so every device handle sees the same slots.
  std::map<SlotKey, Bytes> dynamicInfo;
  std::map<std::string, Fault> faults;
  std::map<std::string, int32_t> calls;
  // Threads now inside SKF_WaitForDevEvent, asleep ones included.
  int32_t waiters = 0;
  int32_t delivered = 0;
  // The one-shot modes (EVENT3, EMPTY_NAME, NO_NUL) set this back to NORMAL when they answer.
  int32_t waitMode = FAKE_WAIT_NORMAL;
  // Read only by SKF_CancelWaitForDevEvent in FAKE_WAIT_IGNORE_CANCEL mode.
  uint32_t waitMs = 0;
  // A wait notes this value when it starts, so a cancel made before the wait began does not end
  // it.
  uint64_t cancels = 0;                          // cancels that end a wait
  std::optional<Clock::time_point> ignoreUntil;  // FAKE_WAIT_IGNORE_CANCEL after a cancel
  // Once set it stays set until the reset, ending every wait and enumeration delay.
  bool released = false;
  uint32_t enumDelayMs = 0;

  // Wipes every session key before the maps are dropped. It keeps `lastHandle`, so handle values
  // go on rising after a reset and a handle from before it never matches a later record.
  void clear() {
    for (auto &[id, record] : handles) OPENSSL_cleanse(record.key.data(), record.key.size());
    devices.clear();
    handles.clear();
    events.clear();
    dynamicInfo.clear();
    faults.clear();
    calls.clear();
    delivered = 0;
    waitMode = FAKE_WAIT_NORMAL;
    waitMs = 0;
    ignoreUntil.reset();
    released = false;
    enumDelayMs = 0;
    /* `waiters` and `cancels` describe threads that may still wait. */
    changed.notify_all();
  }
};

/* Never destroyed: a thread the SDK gave up on may still sleep on its
 * condition while the process exits. */
Token &token() {
  // A function-local static, so it is built once even when several threads make their first call
  // at the same time.
  static Token &t = *new Token;
  return t;
}

/* Counts the call and takes one injected fault: its code, or SAR_OK. */
ULONG enter(Token &t, const char *function) {
  // The count comes before the fault check, so FakeTok_calls includes faulted calls and calls that
  // later fail on their parameters.
  ++t.calls[function];
  auto it = t.faults.find(function);
  // A fault whose count reached 0 stays in the map but no longer has any effect.
  if (it == t.faults.end() || it->second.times == 0) return SAR_OK;
  // A count of -1 is never decremented, so the fault answers every call.
  if (it->second.times > 0) --it->second.times;
  return it->second.code;
}

/* Every SKF function starts so: `t` and its held `lock`, and an injected
 * fault answered at once. */
#define FAKE_ENTER()  \
  Token &t = token(); \
  Lock lock(t.mutex); \
  if (ULONG fault_ = enter(t, __func__); fault_ != SAR_OK) return fault_

/* After FAKE_ENTER: `record` and `d` of a live handle of `kind`, or its
 * code returned. */
#define FAKE_HANDLE(h, kind)      \
  HandleRecord *record = nullptr; \
  Device *d = nullptr;            \
  if (ULONG lookup_ = lookup(t, (h), (kind), &record, &d); lookup_ != SAR_OK) return lookup_

// Linear search, first match. Devices cannot repeat a name, because FakeTok_provision replaces by
// name.
Device *findDevice(Token &t, std::string_view name) {
  for (Device &d : t.devices)
    if (d.name == name) return &d;
  return nullptr;
}

// First match by name, so of two applications with one name in the JSON, only the first is ever
// opened.
Application *findApplication(Device &d, std::string_view name) {
  for (Application &a : d.applications)
    if (a.name == name) return &a;
  return nullptr;
}

Container *findContainer(Application &a, std::string_view name) {
  for (Container &c : a.containers)
    if (c.name == name) return &c;
  return nullptr;
}

/* The record of a live handle of `kind`, and its device. */
ULONG lookup(Token &t, HANDLE h, Kind kind, HandleRecord **record, Device **device = nullptr) {
  // The handle's pointer value is the map key, as newHandle stored it.
  auto it = t.handles.find(reinterpret_cast<uintptr_t>(h));
  // A missing handle and a handle of the wrong kind give the same code; a device handle passed to
  // SKF_OpenContainer is one example.
  if (it == t.handles.end() || it->second.kind != kind) return SAR_INVALIDHANDLEERR;
  Device *d = findDevice(t, it->second.device);
  // Stale when the device was replaced, is absent, or was unplugged and plugged again. The raised
  // generation keeps the handle stale even after the device returns.
  if (d == nullptr || !d->present || d->generation != it->second.generation) return SAR_DEVICE_REMOVED;
  *record = &it->second;
  if (device != nullptr) *device = d;
  return SAR_OK;
}

// Makes no check against the device; callers pass the generation they just read from a live
// device.
HANDLE newHandle(Token &t, HandleRecord record) {
  t.lastHandle += kHandleStep;
  t.handles.emplace(t.lastHandle, std::move(record));
  return reinterpret_cast<HANDLE>(t.lastHandle);
}

/* Forgets a handle of `kind`, stale or not: SAR_OK, or 0x0A000023 for one
 * whose device went away. */
ULONG closeHandle(Token &t, HANDLE h, Kind kind) {
  // Closing a stale handle still removes it, and the caller gets SAR_DEVICE_REMOVED. Only an
  // unknown or wrong-kind handle is left as it is.
  HandleRecord *record = nullptr;
  ULONG rc = lookup(t, h, kind, &record);
  if (rc == SAR_INVALIDHANDLEERR) return rc;
  // Looked up again because lookup sets no record when the device check fails. The entry surely
  // exists, since lookup got past the kind check.
  auto it = t.handles.find(reinterpret_cast<uintptr_t>(h));
  OPENSSL_cleanse(it->second.key.data(), it->second.key.size());
  t.handles.erase(it);
  return rc;
}

/* A GM/T 0016 name list: every name with its NUL, then an empty name. A
 * null list asks for the size. */
ULONG writeList(const std::vector<std::string> &names, LPSTR list, ULONG *size) {
  if (size == nullptr) return SAR_INVALIDPARAMERR;
  // The final empty name's NUL plus each name and its NUL: {"A","BC"} needs 2 + 3 + 1 = 6, and an
  // empty list needs 1.
  size_t need = 1;
  for (const std::string &n : names) need += n.size() + 1;
  // The needed size is reported even when the buffer is too small, so the caller can retry with
  // more room.
  if (list != nullptr && *size < need) {
    *size = static_cast<ULONG>(need);
    return SAR_BUFFER_TOO_SMALL;
  }
  *size = static_cast<ULONG>(need);
  // A null list is a size query: the size is written and nothing else.
  if (list == nullptr) return SAR_OK;
  char *p = list;
  for (const std::string &n : names) {
    std::memcpy(p, n.c_str(), n.size() + 1);
    p += n.size() + 1;
  }
  *p = '\0';
  return SAR_OK;
}

/* One event into the caller's name buffer (its room in *len), the length
 * without NUL back in *len. */
ULONG answer(const std::string &name, ULONG event, LPSTR out, ULONG *len, ULONG *eventOut) {
  // Room for the NUL is required: a 5-character name needs *len of at least 6. When it is too
  // small, *len is left unchanged.
  if (name.size() + 1 > *len) return SAR_BUFFER_TOO_SMALL;
  std::memcpy(out, name.c_str(), name.size() + 1);
  *len = static_cast<ULONG>(name.size());
  *eventOut = event;
  return SAR_OK;
}

/* The wait of SKF_WaitForDevEvent in the present mode; `lock` is held and
 * released while it sleeps. */
ULONG awaitEvent(Token &t, Lock &lock, LPSTR name, ULONG *len, ULONG *event) {
  switch (t.waitMode) {
    // This mode is not reset, so every wait fails until the mode changes.
    case FAKE_WAIT_ERROR: return SAR_FAIL;
    case FAKE_WAIT_EVENT3:
      // The mode is reset before answering, so even an answer of SAR_BUFFER_TOO_SMALL uses up the
      // one-shot event 3.
      t.waitMode = FAKE_WAIT_NORMAL;
      // Event 3 names the first provisioned device, or "none" when no device is provisioned.
      return answer(t.devices.empty() ? std::string("none") : t.devices.front().name, 3, name, len, event);
    case FAKE_WAIT_EMPTY_NAME:
      t.waitMode = FAKE_WAIT_NORMAL;
      // The name is an empty string, the length 0 and the event 1 (inserted).
      name[0] = '\0';
      *len = 0;
      *event = 1;
      return SAR_OK;
    case FAKE_WAIT_NO_NUL: {
      t.waitMode = FAKE_WAIT_NORMAL;
      // sizeof counts the literal's NUL, so n is 32. A buffer of exactly 32 bytes is accepted and
      // gets no terminator.
      constexpr size_t n = sizeof FAKE_LONG_NAME - 1;
      if (*len < n) return SAR_BUFFER_TOO_SMALL;
      std::memcpy(name, FAKE_LONG_NAME, n);
      *len = static_cast<ULONG>(n);
      *event = 1;
      return SAR_OK;
    }
    // Cancels are ignored here; only FakeTok_release, now or earlier, ends this wait.
    case FAKE_WAIT_STUCK: t.changed.wait(lock, [&] { return t.released; }); return FAKE_WAIT_CANCELLED;
    default: break;
  }
  // The cancel count at the start of this wait. Any cancel made later ends the wait.
  const uint64_t cancels = t.cancels;
  for (;;) {
    // Checked before the queue on every pass, so a release or cancel wins even over a queued
    // event.
    if (t.released || t.cancels != cancels) return FAKE_WAIT_CANCELLED;
    if (!t.events.empty()) {
      // A copy of the front pair. On SAR_BUFFER_TOO_SMALL it stays queued for a retry with a
      // larger buffer.
      auto [device, kind] = t.events.front();
      ULONG rc = answer(device, kind, name, len, event);
      if (rc == SAR_OK) t.events.pop_front();
      return rc;
    }
    // Set only in FAKE_WAIT_IGNORE_CANCEL mode after a cancel. The wait sleeps until that deadline
    // and then ends as cancelled, unless an event or release comes first.
    if (t.ignoreUntil) {
      if (Clock::now() >= *t.ignoreUntil) {
        t.ignoreUntil.reset();
        return FAKE_WAIT_CANCELLED;
      }
      t.changed.wait_until(lock, *t.ignoreUntil);
    } else {
      // Spurious wakeups are harmless, because the loop checks every condition again.
      t.changed.wait(lock);
    }
  }
}

// Shared by plug and unplug. A null or unknown name gives -1 and changes nothing.
int presence(const char *name, bool present) {
  Token &t = token();
  Lock lock(t.mutex);
  Device *d = name != nullptr ? findDevice(t, name) : nullptr;
  if (d == nullptr) return -1;
  d->present = present;
  // Raised even for a device that was already absent, so each unplug makes every older handle
  // stale.
  if (!present) ++d->generation;
  // Queued even when presence does not change, so plugging twice queues two events with code 1.
  t.events.emplace_back(d->name, present ? 1 : 2);
  t.changed.notify_all();
  return 0;
}

using ParamBld = kelvo::ossl::Holder<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = kelvo::ossl::Holder<OSSL_PARAM, OSSL_PARAM_free>;

/* An SM2 key pair from d (and the public point x || y, computed when not
 * given). */
kelvo::ossl::Pkey sm2Key(const Bytes &d, Bytes pub) {
  // d is the big-endian private scalar; when pub is empty, the public point d·G is computed.
  if (d.size() != 32) throw std::invalid_argument("private key of 32 bytes");
  if (pub.empty()) pub = sm2oracle::mul(d, sm2oracle::generator());
  if (pub.size() != 64) throw std::invalid_argument("public key of 64 bytes");
  // Uncompressed point form, 0x04 then x then y, as OpenSSL expects for the SM2 public key.
  unsigned char point[65] = {0x04};
  std::memcpy(point + 1, pub.data(), 64);
  kelvo::ossl::Bn priv(BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr));
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!priv || !bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) != 1)
    throw std::runtime_error("SM2 key parameters");
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  kelvo::ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY *key = nullptr;
  // fromdata with EVP_PKEY_KEYPAIR takes the private scalar and the public point together.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
    throw std::runtime_error("SM2 key pair");
  return kelvo::ossl::Pkey(key);
}

// A missing "serial", application "name" or "pin", or container "name" throws from at().
// FakeTok_provision catches it.
Device parseDevice(const nlohmann::json &j) {
  Device d;
  d.serial = j.at("serial").get<std::string>();
  // The name defaults to the serial.
  d.name = j.value("name", d.serial);
  d.present = j.value("present", false);
  for (const auto &ja : j.value("applications", nlohmann::json::array())) {
    Application a;
    a.name = ja.at("name").get<std::string>();
    a.pin = ja.at("pin").get<std::string>();
    a.maxRetries = a.retries = ja.value("retries", kDefaultRetries);
    const nlohmann::json files = ja.value("files", nlohmann::json::object());
    for (const auto &[file, content] : files.items()) a.files[file] = oracle::fromBase64(content.get<std::string>());
    for (const auto &jc : ja.value("containers", nlohmann::json::array())) {
      Container c;
      c.name = jc.at("name").get<std::string>();
      // "public" is optional; without it, sm2Key computes the point from "private".
      if (jc.contains("encryptionKey")) {
        const auto &k = jc.at("encryptionKey");
        Bytes d32 = oracle::fromHex(k.at("private").get<std::string>());
        c.encryptionKey = sm2Key(d32, oracle::fromHex(k.value("public", std::string())));
        // The decoded private scalar is wiped as soon as the key pair holds it.
        OPENSSL_cleanse(d32.data(), d32.size());
      }
      a.containers.push_back(std::move(c));
    }
    d.applications.push_back(std::move(a));
  }
  return d;
}

// With padding off, ECB output is exactly the input length. Success needs the whole length out of
// DecryptUpdate. SKF_Decrypt has already checked that the length is a multiple of the block, so no
// Final step is needed.
bool sm4EcbDecrypt(const Bytes &key, const BYTE *in, size_t len, BYTE *out) {
  kelvo::ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  return ctx && EVP_DecryptInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, key.data(), nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         EVP_DecryptUpdate(ctx.get(), out, &n, in, static_cast<int>(len)) == 1 && static_cast<size_t>(n) == len;
}

}  // namespace

extern "C" {

/* ---- control ---- */

SKF_EXPORT void FakeTok_reset(void) {
  Token &t = token();
  Lock lock(t.mutex);
  t.clear();
}

SKF_EXPORT int FakeTok_provision(const char *json) {
  try {
    // A null json is parsed as an empty string, which throws and ends in -1.
    Device d = parseDevice(nlohmann::json::parse(json != nullptr ? json : ""));
    Token &t = token();
    Lock lock(t.mutex);
    if (Device *old = findDevice(t, d.name)) {
      // One past the old generation, so every handle to the replaced device turns stale. No event
      // is queued for the replacement.
      d.generation = old->generation + 1;
      *old = std::move(d);
    } else {
      t.devices.push_back(std::move(d));
    }
    return 0;
  } catch (const std::exception &e) {
    // The exception's message goes to standard error, as fake_token.h promises.
    std::fprintf(stderr, "FakeTok_provision: %s\n", e.what());
    return -1;
  }
}

SKF_EXPORT int FakeTok_plug(const char *name) { return presence(name, true); }

SKF_EXPORT int FakeTok_unplug(const char *name) { return presence(name, false); }

SKF_EXPORT void FakeTok_setFault(const char *func, uint32_t code, int32_t times) {
  Token &t = token();
  Lock lock(t.mutex);
  // Replaces any earlier fault for the same function; a count of 0 disables it.
  t.faults[func] = Fault{code, times};
}

SKF_EXPORT int32_t FakeTok_calls(const char *func) {
  Token &t = token();
  Lock lock(t.mutex);
  auto it = t.calls.find(func);
  // A function never called since the reset counts 0.
  return it == t.calls.end() ? 0 : it->second;
}

SKF_EXPORT int32_t FakeTok_waiters(void) {
  Token &t = token();
  Lock lock(t.mutex);
  return t.waiters;
}

SKF_EXPORT int32_t FakeTok_delivered(void) {
  Token &t = token();
  Lock lock(t.mutex);
  return t.delivered;
}

SKF_EXPORT void FakeTok_setWaitMode(int32_t mode, uint32_t ms) {
  Token &t = token();
  Lock lock(t.mutex);
  t.waitMode = mode;
  t.waitMs = ms;
  // A thread already past the mode switch keeps looping on events and cancels, and the new mode
  // applies from the next call. Clearing ignoreUntil sends such a thread back to an untimed sleep.
  t.ignoreUntil.reset();
  t.changed.notify_all();
}

SKF_EXPORT void FakeTok_release(void) {
  Token &t = token();
  Lock lock(t.mutex);
  t.released = true;
  // Wakes waits and enumeration delays so they see `released` now.
  t.changed.notify_all();
}

SKF_EXPORT void FakeTok_setEnumDelay(uint32_t ms) {
  Token &t = token();
  Lock lock(t.mutex);
  // No notify: an enumeration already sleeping keeps its old delay.
  t.enumDelayMs = ms;
}

SKF_EXPORT void FakeTok_setDynamicInfo(const uint8_t *key, uint32_t keyLen, const uint8_t *data, uint32_t dataLen) {
  Token &t = token();
  Lock lock(t.mutex);
  // Needs no device handle and checks no size limit, unlike SKF_SaveDynamicInfo.
  t.dynamicInfo[slotKey(key, keyLen)] = Bytes(data, data + dataLen);
}

/* ---- devices ---- */

ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG *pulSize) {
  FAKE_ENTER();
  // The sleep releases the mutex, so other calls proceed meanwhile. Because of the predicate, only
  // the timeout or a release ends it; other notifications do not.
  if (t.enumDelayMs > 0) t.changed.wait_for(lock, std::chrono::milliseconds(t.enumDelayMs), [&] { return t.released; });
  std::vector<std::string> names;
  // With bPresent false, absent devices are listed too.
  for (const Device &d : t.devices)
    if (!bPresent || d.present) names.push_back(d.name);
  return writeList(names, szNameList, pulSize);
}

ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE *phDev) {
  FAKE_ENTER();
  if (szName == nullptr || phDev == nullptr) return SAR_INVALIDPARAMERR;
  Device *d = findDevice(t, szName);
  // An unknown name and an absent device give the same code.
  if (d == nullptr || !d->present) return SAR_DEVICE_REMOVED;
  *phDev = newHandle(t, {.kind = Kind::kDevice, .device = d->name, .generation = d->generation});
  return SAR_OK;
}

ULONG SKF_DisConnectDev(DEVHANDLE hDev) {
  FAKE_ENTER();
  return closeHandle(t, hDev, Kind::kDevice);
}

ULONG SKF_GetDevState(LPSTR szDevName, ULONG *pulDevState) {
  FAKE_ENTER();
  if (szDevName == nullptr || pulDevState == nullptr) return SAR_INVALIDPARAMERR;
  Device *d = findDevice(t, szDevName);
  *pulDevState = d != nullptr && d->present ? 1 : 0;
  return SAR_OK;
}

ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO *pDevInfo) {
  FAKE_ENTER();
  FAKE_HANDLE(hDev, Kind::kDevice);
  if (pDevInfo == nullptr) return SAR_INVALIDPARAMERR;
  // Zeroed first, so each string field ends in NUL unless it is filled completely.
  std::memset(pDevInfo, 0, sizeof *pDevInfo);
  pDevInfo->Version = {1, 0};
  std::snprintf(reinterpret_cast<char *>(pDevInfo->Manufacturer), sizeof pDevInfo->Manufacturer, "Kelvo test");
  std::snprintf(reinterpret_cast<char *>(pDevInfo->Issuer), sizeof pDevInfo->Issuer, "Kelvo test");
  // snprintf cuts a long name to fit the field, NUL included.
  std::snprintf(reinterpret_cast<char *>(pDevInfo->Label), sizeof pDevInfo->Label, "%s", d->name.c_str());
  /* A serial of 32 characters fills the field without a NUL, as a token may. */
  std::memcpy(pDevInfo->SerialNumber, d->serial.data(), std::min(d->serial.size(), sizeof pDevInfo->SerialNumber));
  pDevInfo->AlgSymCap = SGD_SM4_ECB | SGD_SM4_CBC;
  pDevInfo->AlgAsymCap = SGD_SM2_1;
  pDevInfo->AlgHashCap = SGD_SM3;
  pDevInfo->MaxBufferSize = 4096;
  return SAR_OK;
}

ULONG SKF_WaitForDevEvent(LPSTR szDevName, ULONG *pulDevNameLen, ULONG *pulEvent) {
  FAKE_ENTER();
  if (szDevName == nullptr || pulDevNameLen == nullptr || pulEvent == nullptr) return SAR_INVALIDPARAMERR;
  // Counted for the whole sleep, which FakeTok_waiters lets a test watch. `delivered` counts only
  // successful answers.
  ++t.waiters;
  ULONG rc = awaitEvent(t, lock, szDevName, pulDevNameLen, pulEvent);
  --t.waiters;
  if (rc == SAR_OK) ++t.delivered;
  return rc;
}

#ifndef FAKE_OMIT_CANCEL
ULONG SKF_CancelWaitForDevEvent(void) {
  FAKE_ENTER();
  // The first cancel starts the `waitMs` deadline; later cancels do not move it.
  if (t.waitMode == FAKE_WAIT_IGNORE_CANCEL) {
    if (!t.ignoreUntil) t.ignoreUntil = Clock::now() + std::chrono::milliseconds(t.waitMs);
  } else if (t.waitMode != FAKE_WAIT_STUCK) {
    // Ends every wait that started before this cancel. A cancel with no waiter changes only the
    // count, which later waits take as their starting point.
    ++t.cancels;
  }
  // Wakes waits in FAKE_WAIT_IGNORE_CANCEL mode too, so they switch to a sleep timed to the
  // deadline.
  t.changed.notify_all();
  return SAR_OK;
}
#endif

ULONG SKF_GetDynamicInfo(DEVHANDLE hDev, BYTE *pbKey, ULONG ulKeyLen, BYTE *pbData) {
  FAKE_ENTER();
  FAKE_HANDLE(hDev, Kind::kDevice);
  if (pbKey == nullptr || pbData == nullptr) return SAR_INVALIDPARAMERR;
  auto it = t.dynamicInfo.find(slotKey(pbKey, ulKeyLen));
  if (it == t.dynamicInfo.end()) return SAR_FAIL; /* an empty slot, as the soft module answers */
  /* No capacity is passed: the whole value is written, as a device does. */
  std::memcpy(pbData, it->second.data(), it->second.size());
  return SAR_OK;
}

ULONG SKF_SaveDynamicInfo(DEVHANDLE hDev, BYTE *pbKey, ULONG ulKeyLen, BYTE *pbData, ULONG ulDataLen) {
  FAKE_ENTER();
  FAKE_HANDLE(hDev, Kind::kDevice);
  // An empty value is accepted; one of more than 256 bytes is a parameter error.
  if (pbKey == nullptr || pbData == nullptr || ulDataLen > kMaxDynamicInfo) return SAR_INVALIDPARAMERR;
  t.dynamicInfo[slotKey(pbKey, ulKeyLen)] = Bytes(pbData, pbData + ulDataLen);
  return SAR_OK;
}

/* ---- applications and PINs ---- */

ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG *pulSize) {
  FAKE_ENTER();
  FAKE_HANDLE(hDev, Kind::kDevice);
  std::vector<std::string> names;
  // In provisioning order.
  for (const Application &a : d->applications) names.push_back(a.name);
  return writeList(names, szAppName, pulSize);
}

ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION *phApplication) {
  FAKE_ENTER();
  FAKE_HANDLE(hDev, Kind::kDevice);
  if (szAppName == nullptr || phApplication == nullptr) return SAR_INVALIDPARAMERR;
  if (findApplication(*d, szAppName) == nullptr) return SAR_APPLICATION_NOT_EXISTS;
  *phApplication = newHandle(
      t, {.kind = Kind::kApplication, .device = d->name, .generation = d->generation, .application = szAppName});
  return SAR_OK;
}

ULONG SKF_CloseApplication(HAPPLICATION hApplication) {
  FAKE_ENTER();
  return closeHandle(t, hApplication, Kind::kApplication);
}

ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG *pulRetryCount) {
  FAKE_ENTER();
  FAKE_HANDLE(hApplication, Kind::kApplication);
  if (ulPINType != kUserPinType || szPIN == nullptr) return SAR_INVALIDPARAMERR;
  // The handle was opened on a name that existed, and names stay while the device's generation
  // matches.
  Application *a = findApplication(*d, record->application);
  // Checked before the comparison, so even the right PIN fails at 0 retries.
  if (a->retries == 0) return SAR_PIN_LOCKED;
  if (a->pin != szPIN) {
    // For example, 10 retries and a wrong PIN report 9; the tenth wrong PIN reports 0, and the
    // next call is locked.
    --a->retries;
    if (pulRetryCount != nullptr) *pulRetryCount = a->retries;
    return SAR_PIN_INCORRECT;
  }
  // A right PIN restores the full count.
  a->retries = a->maxRetries;
  if (pulRetryCount != nullptr) *pulRetryCount = a->retries;
  // Only this handle is marked; another handle on the same application still counts as not logged
  // in.
  record->verified = true;
  return SAR_OK;
}

/* ---- containers ---- */

ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer) {
  FAKE_ENTER();
  FAKE_HANDLE(hApplication, Kind::kApplication);
  if (szContainerName == nullptr || phContainer == nullptr) return SAR_INVALIDPARAMERR;
  /* The standard has no code for an unknown container: the general failure. */
  if (findContainer(*findApplication(*d, record->application), szContainerName) == nullptr) return SAR_FAIL;
  *phContainer = newHandle(t, {.kind = Kind::kContainer,
                               .device = d->name,
                               .generation = d->generation,
                               .application = record->application,
                               .container = szContainerName,
                               .parent = reinterpret_cast<uintptr_t>(hApplication)});
  return SAR_OK;
}

ULONG SKF_CloseContainer(HCONTAINER hContainer) {
  FAKE_ENTER();
  return closeHandle(t, hContainer, Kind::kContainer);
}

/* ---- files ---- */

ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE *pbOutData,
                   ULONG *pulOutLen) {
  FAKE_ENTER();
  FAKE_HANDLE(hApplication, Kind::kApplication);
  if (szFileName == nullptr || pbOutData == nullptr || pulOutLen == nullptr) return SAR_INVALIDPARAMERR;
  Application *a = findApplication(*d, record->application);
  auto it = a->files.find(szFileName);
  if (it == a->files.end()) return kFileNotExist;
  const Bytes &file = it->second;
  // An offset equal to the file size is allowed and reads 0 bytes.
  if (ulOffset > file.size()) return SAR_INVALIDPARAMERR;
  // A 100-byte file read at offset 90 with size 20 yields 10 bytes.
  size_t n = std::min<size_t>(ulSize, file.size() - ulOffset);
  std::memcpy(pbOutData, file.data() + ulOffset, n);
  *pulOutLen = static_cast<ULONG>(n);
  return SAR_OK;
}

/* ---- session keys ---- */

#ifndef FAKE_OMIT_IMPORT
ULONG SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE *pbWrapedData, ULONG ulWrapedLen, HANDLE *phKey) {
  FAKE_ENTER();
  FAKE_HANDLE(hContainer, Kind::kContainer);
  if (pbWrapedData == nullptr || phKey == nullptr) return SAR_INVALIDPARAMERR;
  // All three SM4 modes are accepted here, though SKF_DecryptInit accepts only ECB parameters.
  if (ulAlgId != SGD_SM4_ECB && ulAlgId != SGD_SM4_CBC && ulAlgId != SGD_SM4_CTR) return SAR_NOTSUPPORTYETERR;
  // The blob must be exactly 181 bytes.
  if (ulWrapedLen != kKeyBlobLen) return SAR_INVALIDPARAMERR;
  auto app = t.handles.find(record->parent);
  // A closed parent application handle also counts as not logged in.
  if (app == t.handles.end() || !app->second.verified) return kUserNotLoggedIn;
  Container *c = findContainer(*findApplication(*d, record->application), record->container);
  if (!c->encryptionKey) return SAR_FAIL;

  ECCCIPHERBLOB blob;
  // Only the header fields up to Cipher are copied; the 16 cipher bytes are read from the caller's
  // buffer at the same offset.
  std::memcpy(&blob, pbWrapedData, offsetof(ECCCIPHERBLOB, Cipher));
  if (blob.CipherLen != kSessionKeyLen) return SAR_INVALIDPARAMERR;
  /* 0x04 || x || y || C3 || C2, the 32-byte values right-aligned in their fields. */
  Bytes raw = {0x04};
  // Each coordinate field is 64 bytes with the 32-byte value in its second half.
  raw.insert(raw.end(), blob.XCoordinate + 32, blob.XCoordinate + 64);
  raw.insert(raw.end(), blob.YCoordinate + 32, blob.YCoordinate + 64);
  raw.insert(raw.end(), blob.HASH, blob.HASH + 32);
  const BYTE *cipher = pbWrapedData + offsetof(ECCCIPHERBLOB, Cipher);
  raw.insert(raw.end(), cipher, cipher + kSessionKeyLen);
  Bytes key;
  // The raw ciphertext is converted to DER for the oracle's decrypt. A result of the wrong length
  // counts as failure too.
  if (!sm2oracle::decrypt(c->encryptionKey.get(), sm2oracle::toDer(raw), &key) || key.size() != kSessionKeyLen) {
    OPENSSL_cleanse(key.data(), key.size());
    return SAR_FAIL;
  }
  *phKey = newHandle(t, {.kind = Kind::kSessionKey, .device = d->name, .generation = d->generation, .key = key});
  OPENSSL_cleanse(key.data(), key.size());
  return SAR_OK;
}
#endif

ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
  FAKE_ENTER();
  FAKE_HANDLE(hKey, Kind::kSessionKey);
  // IV, padding and feedback settings other than 0 are refused.
  if (DecryptParam.IVLen != 0 || DecryptParam.PaddingType != 0 || DecryptParam.FeedBitLen != 0)
    return SAR_NOTSUPPORTYETERR; /* SM4-ECB without padding only */
  record->decryptReady = true;
  return SAR_OK;
}

ULONG SKF_Decrypt(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData, ULONG *pulDataLen) {
  FAKE_ENTER();
  FAKE_HANDLE(hKey, Kind::kSessionKey);
  if (pbEncryptedData == nullptr || pulDataLen == nullptr) return SAR_INVALIDPARAMERR;
  if (!record->decryptReady) return SAR_FAIL;
  // The length is checked before the size query, so a bad length fails even when pbData is null.
  if (ulEncryptedLen % kSm4Block != 0) return kInDataLenErr;
  // A size query keeps the initialisation for the real call.
  if (pbData == nullptr) {
    *pulDataLen = ulEncryptedLen;
    return SAR_OK;
  }
  // Too small a buffer also keeps `decryptReady`, so the caller can retry.
  if (*pulDataLen < ulEncryptedLen) {
    *pulDataLen = ulEncryptedLen;
    return SAR_BUFFER_TOO_SMALL;
  }
  // Cleared before decrypting, so even a failed decryption uses up the initialisation.
  record->decryptReady = false; /* one operation per initialisation */
  if (!sm4EcbDecrypt(record->key, pbEncryptedData, ulEncryptedLen, pbData)) return SAR_FAIL;
  *pulDataLen = ulEncryptedLen;
  return SAR_OK;
}

ULONG SKF_CloseHandle(HANDLE hHandle) {
  FAKE_ENTER();
  // Closes only session-key handles; device, application and container handles have their own
  // close functions.
  return closeHandle(t, hHandle, Kind::kSessionKey);
}

}  // extern "C"
