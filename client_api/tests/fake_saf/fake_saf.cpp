/*
 * Implements the SAF library's C entry points for the tests, over one process-wide State guarded
 * by its mutex. Each entry records its arguments in a Call and hands it to answer. answer logs the
 * call and then replies from a test's hook, else from a scripted result, else from the fake's own
 * behaviour. Tokens and key handles are tracked, so using an unknown or logged-out token, using an
 * unknown key, or two overlapping adapter-locked calls are recorded as misuses for the tests to
 * read. reset restores the defaults, fireEvent runs the registered device callback on its own
 * thread, and Gate lets a hook hold a call until the test opens it.
 */
#include "fake_saf.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>

namespace fake_saf {

namespace {

// tokens maps each issued login token to true once it has been logged out. keys holds the key
// handles issued and not yet destroyed. The remaining fields are the answers the setters below
// change.
struct State {
  std::mutex mutex;
  std::vector<Call> log;
  std::map<std::string, SafResultCode> scripted;
  std::map<std::string, Hook> hooks;
  std::vector<std::string> misuses;
  std::map<void *, bool> tokens;  // issued token -> logged out
  std::set<void *> keys;
  uintptr_t nextHandle = 1;
  int32_t secondsLeft = 86400;
  int32_t validity = 86400;
  int32_t devType = 2;
  uint32_t keyTotal = 1048576;
  uint32_t keyUsed = 4096;
  std::string serial = "FAKE-SN-0001";
  regEvcb callback = nullptr;
};

// Allocated once and never freed, so the state stays usable during static destruction at process
// exit.
State &state() {
  static State *const s = new State();
  return *s;
}

// Calls running now and the most seen at once, per kind.
struct Counter {
  std::atomic<int> now{0};
  std::atomic<int> max{0};
};
// g_Locked counts the calls made under the adapter's lock, where a second one in flight is a
// misuse. g_Data only records the peak of the data operations, which may overlap.
Counter g_Locked, g_Data;

void misuse(State &s, const std::string &what);

class InFlight {
 public:
  explicit InFlight(Counter &c) : m_Counter(c) {
    const int n = ++c.now;
    int seen = c.max.load();
    // The loop raises max to n unless another thread has already stored more. On failure
    // compare_exchange_weak reloads seen, so with two calls running, max ends at 2 whichever
    // thread finishes first.
    while (n > seen && !c.max.compare_exchange_weak(seen, n)) {
    }
    // misuses is shared state, so it is appended to under the state mutex.
    if (&c == &g_Locked && n > 1) {
      std::lock_guard lock(state().mutex);
      misuse(state(), "two adapter-locked calls at once");
    }
  }
  // Only the running count drops, and the peak stays until reset.
  ~InFlight() { --m_Counter.now; }

 private:
  Counter &m_Counter;
};

// The object's raw bytes, sizeof(T) of them; a null pointer gives an empty record.
template <class T>
Bytes bytesOf(const T *p) {
  if (p == nullptr) return {};
  const auto *b = reinterpret_cast<const uint8_t *>(p);
  return Bytes(b, b + sizeof(T));
}

Bytes bytesOf(const uint8_t *p, uint64_t n) {
  if (p == nullptr) return {};
  return Bytes(p, p + n);
}

// The characters without their terminator; null gives an empty record.
Bytes textOf(const char *p) {
  if (p == nullptr) return {};
  return Bytes(p, p + std::strlen(p));
}

// A new handle value; never dereferenced, 16-byte steps like real pointers.
void *newHandle(State &s) { return reinterpret_cast<void *>(0x100000 + 16 * s.nextHandle++); }

void misuse(State &s, const std::string &what) { s.misuses.push_back(what); }

// Records a misuse when token is not a live token of the fake.
bool liveToken(State &s, const std::string &fn, void *token) {
  auto it = s.tokens.find(token);
  if (it == s.tokens.end()) {
    misuse(s, fn + ": unknown token");
    return false;
  }
  // A true value marks a token that SAF_JwLogout has already taken.
  if (it->second) {
    misuse(s, fn + ": logged-out token");
    return false;
  }
  return true;
}

bool knownKey(State &s, const std::string &fn, void *key) {
  if (s.keys.count(key)) return true;
  misuse(s, fn + ": unknown key");
  return false;
}

// Logs the call, then answers with the hook, else the scripted result, else
// the fake's own answer (run under the state mutex).
template <class Default>
SafResultCode answer(Call call, Default ownAnswer) {
  // The call is logged before any answer is chosen, so hooked and scripted calls appear in calls()
  // too.
  State &s = state();
  Hook h;
  {
    std::lock_guard lock(s.mutex);
    s.log.push_back(call);
    auto hit = s.hooks.find(call.fn);
    if (hit != s.hooks.end()) h = hit->second;
  }
  // A hook that returns no value falls through to the scripted result or the fake's own answer.
  if (h) {
    // Outside the state mutex: a hook may wait at a gate or call the fake.
    if (const auto r = h(call)) return *r;
  }
  std::lock_guard lock(s.mutex);
  auto sit = s.scripted.find(call.fn);
  // A scripted result replaces the own answer entirely, so its side effects (issuing a token or a
  // key) do not happen.
  if (sit != s.scripted.end()) return sit->second;
  // The own answer runs with the state mutex held, which is why liveToken and misuse take no lock
  // of their own.
  return ownAnswer(s);
}

Call makeCall(const char *fn) {
  Call c;
  c.fn = fn;
  return c;
}

// A key handle for the create and query calls.
SafResultCode issueKey(State &s, const char *fn, void *token, KEYHANDLE *keyOut, char *keyIdOut, uint32_t keyIdSize) {
  // Checks come in order: token first, then the output pointer. A handle is added to keys only on
  // success. The id is "key-" and the handle's decimal value: handle 0x100010 gives "key-1048592",
  // 11 characters, so keyIdSize must be at least 12 for the terminator.
  if (!liveToken(s, fn, token)) return SAF_ERR_EMPTY_TOKEN;
  if (keyOut == nullptr) return SAF_ERR_INVALID_PARAM;
  void *key = newHandle(s);
  if (keyIdOut != nullptr) {
    const std::string id = "key-" + std::to_string(reinterpret_cast<uintptr_t>(key));
    if (id.size() >= keyIdSize) return SAF_ERR_BUFFER_TOO_SMALL;
    std::memcpy(keyIdOut, id.c_str(), id.size() + 1);
  }
  s.keys.insert(key);
  *keyOut = key;
  return SAF_OK;
}

// The data operations copy in to out.
SafResultCode copyThrough(State &s, const char *fn, void *key, const uint8_t *in, uint32_t inLen, uint8_t *out,
                          uint32_t *outLen) {
  // *outLen is the capacity in and the length out. memmove lets in and out be the same buffer.
  if (!knownKey(s, fn, key)) return SAF_ERR_INVALID_HANDLE;
  if (in == nullptr || out == nullptr || outLen == nullptr) return SAF_ERR_INVALID_PARAM;
  if (*outLen < inLen) return SAF_ERR_BUFFER_TOO_SMALL;
  std::memmove(out, in, inLen);
  *outLen = inLen;
  return SAF_OK;
}

}  // namespace

// nextHandle is left as it is, so handle values keep growing across resets, and tokens and keys
// from earlier tests become unknown.
void reset() {
  State &s = state();
  std::lock_guard lock(s.mutex);
  s.log.clear();
  s.scripted.clear();
  s.hooks.clear();
  s.misuses.clear();
  s.tokens.clear();
  s.keys.clear();
  s.secondsLeft = 86400;
  s.validity = 86400;
  s.devType = 2;
  s.keyTotal = 1048576;
  s.keyUsed = 4096;
  s.serial = "FAKE-SN-0001";
  s.callback = nullptr;
  g_Locked.max = 0;
  g_Data.max = 0;
}

// The result stands for every later call of fn until reset.
void script(const std::string &fn, SafResultCode result) {
  std::lock_guard lock(state().mutex);
  state().scripted[fn] = result;
}

void hook(const std::string &fn, Hook h) {
  std::lock_guard lock(state().mutex);
  state().hooks[fn] = std::move(h);
}

// An empty fn selects every logged call.
std::vector<Call> calls(const std::string &fn) {
  std::lock_guard lock(state().mutex);
  std::vector<Call> out;
  for (const Call &c : state().log)
    if (fn.empty() || c.fn == fn) out.push_back(c);
  return out;
}

size_t count(const std::string &fn) { return calls(fn).size(); }

void clearCalls() {
  std::lock_guard lock(state().mutex);
  state().log.clear();
}

std::vector<std::string> misuses() {
  std::lock_guard lock(state().mutex);
  return state().misuses;
}

int maxLockedInFlight() { return g_Locked.max; }
int maxDataInFlight() { return g_Data.max; }

// Only SAF_JwTokenExpire reads this, and it is independent of the validity that a login reports.
void setSecondsLeft(int32_t seconds) {
  std::lock_guard lock(state().mutex);
  state().secondsLeft = seconds;
}

void setValidity(int32_t seconds) {
  std::lock_guard lock(state().mutex);
  state().validity = seconds;
}

void setSerial(const std::string &serial) {
  std::lock_guard lock(state().mutex);
  state().serial = serial;
}

void setKeyCounts(uint32_t total, uint32_t used) {
  std::lock_guard lock(state().mutex);
  state().keyTotal = total;
  state().keyUsed = used;
}

void setDevType(int32_t type) {
  std::lock_guard lock(state().mutex);
  state().devType = type;
}

// Logged-out tokens are included, in the map's address order.
std::vector<void *> issuedTokens() {
  std::lock_guard lock(state().mutex);
  std::vector<void *> out;
  for (const auto &t : state().tokens) out.push_back(t.first);
  return out;
}

// An unknown token gives false.
bool isLoggedOut(void *token) {
  std::lock_guard lock(state().mutex);
  auto it = state().tokens.find(token);
  return it != state().tokens.end() && it->second;
}

// The callback is read under the mutex but called on a new thread without it, so it may call back
// into the fake. The name is copied into a writable buffer for the char* parameter. With no
// callback registered, the thread ends at once, and the caller must join it.
std::thread fireEvent(const std::string &name, uint32_t event) {
  regEvcb callback;
  {
    std::lock_guard lock(state().mutex);
    callback = state().callback;
  }
  return std::thread([callback, name, event] {
    if (callback == nullptr) return;
    std::vector<char> text(name.begin(), name.end());
    text.push_back('\0');
    callback(text.data(), event);
  });
}

// Counts the arrival, wakes any waitArrivals, then blocks until open. Once open, the gate stays
// open for every later pass.
void Gate::pass() {
  std::unique_lock lock(m_Mutex);
  m_Arrived++;
  m_Changed.notify_all();
  m_Changed.wait(lock, [this] { return m_Open; });
}

// True when n calls have arrived before the timeout.
bool Gate::waitArrivals(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_Mutex);
  return m_Changed.wait_for(lock, timeout, [this, n] { return m_Arrived >= n; });
}

void Gate::open() {
  std::lock_guard lock(m_Mutex);
  m_Open = true;
  m_Changed.notify_all();
}

}  // namespace fake_saf

using fake_saf::Call;
using fake_saf::State;
using fake_saf::answer;
using fake_saf::bytesOf;
using fake_saf::g_Data;
using fake_saf::g_Locked;
using fake_saf::InFlight;
using fake_saf::makeCall;
using fake_saf::textOf;

namespace {

// SAF_JwEncrypt and SAF_JwDecrypt: the call as logged, then a copy.
SafResultCode keyCipher(const char *fn, KEYHANDLE key, uint32_t alg, uint32_t padding, const uint8_t *iv,
                        uint32_t ivLen, const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) {
  // Counted as a data call. ivLen bytes of the IV are logged, then the input is copied through.
  InFlight f(g_Data);
  Call c = makeCall(fn);
  c.key = key;
  c.values["alg"] = alg;
  c.values["padding"] = padding;
  c.values["ivLen"] = ivLen;
  c.values["inLen"] = inLen;
  c.bytes["iv"] = bytesOf(iv, ivLen);
  return answer(c, [&](State &s) { return fake_saf::copyThrough(s, fn, key, in, inLen, out, outLen); });
}

// SAF_DoEncrypt and SAF_DoDecrypt.
SafResultCode factorCipher(const char *fn, KEYHANDLE key, const uint8_t factor[16], uint8_t mode, const uint8_t *in,
                           uint32_t inLen, uint8_t *out, uint32_t *outLen) {
  InFlight f(g_Data);
  Call c = makeCall(fn);
  c.key = key;
  c.values["mode"] = mode;
  c.values["inLen"] = inLen;
  // The factor is logged as exactly 16 bytes.
  c.bytes["factor"] = bytesOf(factor, 16);
  return answer(c, [&](State &s) { return fake_saf::copyThrough(s, fn, key, in, inLen, out, outLen); });
}

}  // namespace

extern "C" {

SafResultCode SAF_Initialize(void **appHandle, uint32_t spmType, SafInitConfig *config) {
  InFlight f(g_Locked);
  Call c = makeCall("SAF_Initialize");
  c.values["spmType"] = spmType;
  c.bytes["config"] = bytesOf(config);
  return answer(c, [&](State &s) {
    // The handle given back is the State's address, which the caller only holds and passes on.
    if (appHandle != nullptr) *appHandle = &s;
    return SAF_OK;
  });
}

SafResultCode SAF_Finalize(void *) {
  InFlight f(g_Locked);
  return answer(makeCall("SAF_Finalize"), [](State &s) {
    // Finalizing drops the registered device callback, so a later fireEvent does nothing.
    s.callback = nullptr;  // the registration lives in the SAF configuration
    return SAF_OK;
  });
}

SafResultCode SAF_PullKey(const PullKeyInfo *info) {
  InFlight f(g_Locked);
  Call c = makeCall("SAF_PullKey");
  c.bytes["info"] = bytesOf(info);
  return answer(c, [](State &) { return SAF_OK; });
}

SafResultCode SAF_JwLogin(void *, JwAppInfo *app, JwAuthInfo *auth, LoginToken **token, int32_t *validity,
                          char *accessText, uint32_t *accessTextLen) {
  InFlight f(g_Locked);
  Call c = makeCall("SAF_JwLogin");
  c.bytes["app"] = bytesOf(app);
  c.bytes["auth"] = bytesOf(auth);
  c.values["accessTextLen"] = accessTextLen != nullptr ? *accessTextLen : 0;
  return answer(c, [&](State &s) {
    // The token is recorded as live before the access-text check, so a too-small buffer returns
    // SAF_ERR_BUFFER_TOO_SMALL with *token already set.
    void *t = fake_saf::newHandle(s);
    s.tokens[t] = false;
    *token = static_cast<LoginToken *>(t);
    *validity = s.validity;
    const std::string text = "fake-access-token-" + std::to_string(reinterpret_cast<uintptr_t>(t));
    // The capacity has to leave room for the terminator, and *accessTextLen comes back as the
    // length without it.
    if (text.size() >= *accessTextLen) return SAF_ERR_BUFFER_TOO_SMALL;
    std::memcpy(accessText, text.c_str(), text.size() + 1);
    *accessTextLen = static_cast<uint32_t>(text.size());
    return SAF_OK;
  });
}

SafResultCode SAF_JwLogout(LoginToken *token) {
  InFlight f(g_Locked);
  Call c = makeCall("SAF_JwLogout");
  c.token = token;
  return answer(c, [token](State &s) {
    // A second logout of the same token is recorded as a misuse.
    if (!fake_saf::liveToken(s, "SAF_JwLogout", token)) return SAF_ERR_INVALID_HANDLE;
    s.tokens[token] = true;
    return SAF_OK;
  });
}

SafResultCode SAF_JwTokenExpire(LoginToken *token, int32_t *secondsLeft) {
  // No InFlight here: the expiry check is not counted among the adapter-locked calls.
  Call c = makeCall("SAF_JwTokenExpire");
  c.token = token;
  return answer(c, [&](State &s) {
    if (!fake_saf::liveToken(s, "SAF_JwTokenExpire", token)) return SAF_ERR_EMPTY_TOKEN;
    *secondsLeft = s.secondsLeft;
    return SAF_OK;
  });
}

SafResultCode SAF_JwSPMKeyInfo(LoginToken *token, JwKeyInfo *out) {
  InFlight f(g_Locked);
  Call c = makeCall("SAF_JwSPMKeyInfo");
  c.token = token;
  return answer(c, [&](State &s) {
    if (!fake_saf::liveToken(s, "SAF_JwSPMKeyInfo", token)) return SAF_ERR_EMPTY_TOKEN;
    out->total = s.keyTotal;
    out->used = s.keyUsed;
    return SAF_OK;
  });
}

SafResultCode SAF_JwCreateSessionKey(LoginToken *token, JwAppInfo *peer, uint32_t ignored, char *keyIdOut,
                                     uint32_t keyIdSize, KEYHANDLE *keyOut) {
  InFlight f(g_Locked);
  Call c = makeCall("SAF_JwCreateSessionKey");
  c.token = token;
  c.bytes["peer"] = bytesOf(peer);
  c.values["ignored"] = ignored;
  c.values["keyIdSize"] = keyIdSize;
  // The ignored argument is only logged, and the key id is written into keyIdOut.
  return answer(
      c, [&](State &s) { return fake_saf::issueKey(s, "SAF_JwCreateSessionKey", token, keyOut, keyIdOut, keyIdSize); });
}

SafResultCode SAF_JwQuerySessionKey(LoginToken *token, const char *keyId, KEYHANDLE *keyOut) {
  InFlight f(g_Locked);
  Call c = makeCall("SAF_JwQuerySessionKey");
  c.token = token;
  c.bytes["keyId"] = textOf(keyId);
  // No key id is checked: any id gives a new handle.
  return answer(c, [&](State &s) { return fake_saf::issueKey(s, "SAF_JwQuerySessionKey", token, keyOut, nullptr, 0); });
}

SafResultCode SAF_JwCreateGroupKey(LoginToken *token, int32_t auth, uint32_t ignored, char *keyIdOut,
                                   uint32_t keyIdSize, const char *groupId, KEYHANDLE *keyOut) {
  InFlight f(g_Locked);
  Call c = makeCall("SAF_JwCreateGroupKey");
  c.token = token;
  c.values["auth"] = static_cast<uint32_t>(auth);
  c.values["ignored"] = ignored;
  c.values["keyIdSize"] = keyIdSize;
  c.bytes["groupId"] = textOf(groupId);
  return answer(
      c, [&](State &s) { return fake_saf::issueKey(s, "SAF_JwCreateGroupKey", token, keyOut, keyIdOut, keyIdSize); });
}

SafResultCode SAF_JwQueryGroupKey(LoginToken *token, const char *keyId, KEYHANDLE *keyOut) {
  InFlight f(g_Locked);
  Call c = makeCall("SAF_JwQueryGroupKey");
  c.token = token;
  c.bytes["keyId"] = textOf(keyId);
  return answer(c, [&](State &s) { return fake_saf::issueKey(s, "SAF_JwQueryGroupKey", token, keyOut, nullptr, 0); });
}

SafResultCode SAF_JwDestoryKey(KEYHANDLE key) {
  InFlight f(g_Locked);
  Call c = makeCall("SAF_JwDestoryKey");
  c.key = key;
  return answer(c, [key](State &s) {
    // Destroying a handle twice is recorded as a misuse.
    if (!fake_saf::knownKey(s, "SAF_JwDestoryKey", key)) return SAF_ERR_INVALID_HANDLE;
    s.keys.erase(key);
    return SAF_OK;
  });
}

SafResultCode SAF_JwEncrypt(KEYHANDLE key, uint32_t alg, uint32_t padding, const uint8_t *iv, uint32_t ivLen,
                            const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) {
  return keyCipher("SAF_JwEncrypt", key, alg, padding, iv, ivLen, in, inLen, out, outLen);
}

SafResultCode SAF_JwDecrypt(KEYHANDLE key, uint32_t alg, uint32_t padding, const uint8_t *iv, uint32_t ivLen,
                            const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) {
  return keyCipher("SAF_JwDecrypt", key, alg, padding, iv, ivLen, in, inLen, out, outLen);
}

SafResultCode SAF_DoEncrypt(KEYHANDLE key, const uint8_t factor[16], uint8_t mode, const uint8_t *in, uint32_t inLen,
                            uint8_t *out, uint32_t *outLen) {
  return factorCipher("SAF_DoEncrypt", key, factor, mode, in, inLen, out, outLen);
}

SafResultCode SAF_DoDecrypt(KEYHANDLE key, const uint8_t factor[16], uint8_t mode, const uint8_t *in, uint32_t inLen,
                            uint8_t *out, uint32_t *outLen) {
  return factorCipher("SAF_DoDecrypt", key, factor, mode, in, inLen, out, outLen);
}

SafResultCode SAF_GenMacData(LoginToken *token, JwAppInfo *peer, const uint8_t *data, uint32_t len,
                             uint8_t macData[144], int32_t *macDataLen) {
  InFlight f(g_Locked);
  Call c = makeCall("SAF_GenMacData");
  c.token = token;
  c.bytes["peer"] = bytesOf(peer);
  c.values["len"] = len;
  // The capacity is read before answering, so it is logged as the caller passed it.
  c.values["macDataLen"] = static_cast<uint32_t>(*macDataLen);
  return answer(c, [&](State &s) {
    if (!fake_saf::liveToken(s, "SAF_GenMacData", token)) return SAF_ERR_EMPTY_TOKEN;
    // On success the record is SAF_MAC_DATA_LEN bytes, zeroed and starting with "mac-key".
    if (data == nullptr || *macDataLen < static_cast<int32_t>(SAF_MAC_DATA_LEN)) return SAF_ERR_BUFFER_TOO_SMALL;
    std::memset(macData, 0, SAF_MAC_DATA_LEN);
    std::memcpy(macData, "mac-key", 7);
    *macDataLen = SAF_MAC_DATA_LEN;
    return SAF_OK;
  });
}

SafResultCode SAF_VerifyMacData(LoginToken *token, const uint8_t *macData, uint32_t macDataLen, const uint8_t *,
                                uint32_t len) {
  InFlight f(g_Locked);
  Call c = makeCall("SAF_VerifyMacData");
  c.token = token;
  c.values["macDataLen"] = macDataLen;
  c.values["len"] = len;
  c.bytes["macData"] = bytesOf(macData, std::min<uint32_t>(macDataLen, SAF_MAC_DATA_LEN));
  // Only the token is checked, never the MAC's content. At most SAF_MAC_DATA_LEN bytes of it are
  // logged.
  return answer(
      c, [&](State &s) { return fake_saf::liveToken(s, "SAF_VerifyMacData", token) ? SAF_OK : SAF_ERR_EMPTY_TOKEN; });
}

SafResultCode SAF_GetSPMSourceInfo(LoginToken *token, SPM_SOURCE_INFO *info) {
  InFlight f(g_Locked);
  Call c = makeCall("SAF_GetSPMSourceInfo");
  c.token = token;
  return answer(c, [&](State &s) {
    if (!fake_saf::liveToken(s, "SAF_GetSPMSourceInfo", token)) return SAF_ERR_EMPTY_TOKEN;
    std::strcpy(info->kmsId, "kms-1");
    std::strcpy(info->kmsName, "fake key service");
    std::strcpy(info->regionCode, "region-1");
    return SAF_OK;
  });
}

SafResultCode SAF_GetDevType(int32_t *type) {
  InFlight f(g_Locked);
  return answer(makeCall("SAF_GetDevType"), [type](State &s) {
    *type = s.devType;
    return SAF_OK;
  });
}

SafResultCode SAF_RegDevCallback(regEvcb callback) {
  return answer(makeCall("SAF_RegDevCallback"), [callback](State &s) {
    // No InFlight: registering the callback is not counted as a locked call.
    s.callback = callback;
    return SAF_OK;
  });
}

SafResultCode SAF_GetDevSN(void *, char *serial) {
  return answer(makeCall("SAF_GetDevSN"), [serial](State &s) {
    // The serial is copied with its terminator, so the caller's buffer must hold size()+1 bytes.
    std::memcpy(serial, s.serial.c_str(), s.serial.size() + 1);
    return SAF_OK;
  });
}

// The texts of the codes the tests meet, as the SAF library gives them.
const char *sar_error(int32_t code) {
  // clang-format off
  static const std::map<uint32_t, const char *> texts = {
      {0x00000000u, "成功"},           {0x0A000001u, "失败"},
      {0x0A000005u, "无效的句柄"},     {0x0A000006u, "无效的参数"},
      {0x0A00000Cu, "未初始化"},       {0x0A000020u, "缓冲区不足"},
      {0x0A00002Du, "用户没有登录"},   {0x0A000046u, "认证超时"},
      {0x0A00004Bu, "获取充注密钥失败"}, {0x0A00005Du, "解析配置错误"},
      {0x0A000061u, "未找到SKF设备"},  {0x0A000063u, "需要重新入网"},
      {0x0A0000C9u, "令牌无效"},
  };
  // clang-format on
  auto it = texts.find(static_cast<uint32_t>(code));
  // A code missing from the table gets one fixed fallback text.
  return it != texts.end() ? it->second : "未知错误";
}

}  // extern "C"
