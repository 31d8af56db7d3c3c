#include "FakeWujApi.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "kelvo/ossl.h"

namespace orbelin::fake {
namespace {

constexpr int badArgument = 0xA00006;
constexpr int notInitialised = 0xA00007;
constexpr int bufferTooSmall = 0xA00009;
constexpr int unknownKey = 0xD00FFFF;

std::unique_ptr<State> g_state = std::make_unique<State>();
// Guards the records when a broken caller overlaps calls (the overlap is
// counted first; the fake itself stays sound).
std::mutex g_records;

// Marks one call as running for its whole length and counts an overlap
// with another; yields once inside, so that overlapping callers meet.
class Call {
 public:
  explicit Call(const char* name) {
    if (state().inFlight.fetch_add(1) != 0) state().overlaps++;
    std::this_thread::yield();
    std::lock_guard lock(g_records);
    state().calls.push_back(name);
  }
  ~Call() { state().inFlight--; }
};

KEYHANDLE newHandle(const std::string& keyId) {
  State& s = state();
  auto handle = reinterpret_cast<KEYHANDLE>(++s.lastHandle * 16);
  s.handles[handle] = keyId;
  return handle;
}

// A shared key's file: creator, peer and the key in hex, one per line.
void storeKey(const std::string& id, const Key& key) {
  std::ofstream out(state().keyFolder / id, std::ios::trunc);
  out << key.creator << '\n' << key.peer << '\n';
  for (uint8_t byte : key.key) out << "0123456789abcdef"[byte >> 4] << "0123456789abcdef"[byte & 15];
  out << '\n';
}

// The key another process stored under id; false when there is none.
bool loadKey(const std::string& id, Key& key) {
  if (state().keyFolder.empty() || id.find('/') != std::string::npos) return false;
  std::ifstream in(state().keyFolder / id);
  std::string hex;
  if (!std::getline(in, key.creator) || !std::getline(in, key.peer) || !std::getline(in, hex) || hex.size() != 32)
    return false;
  key.key.resize(16);
  for (size_t i = 0; i < 16; ++i) key.key[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return true;
}

int fakeInit(void*, APP_INFO* app, char* qdnsUrl, SpmType type) {
  Call call("Init");
  State& s = state();
  if (!app || !qdnsUrl || type != 6) return badArgument;
  s.app = *app;
  s.qdnsUrl = qdnsUrl;
  if (s.initRc != 0) return s.initRc;
  s.open = true;
  s.account = std::string(app->account, strnlen(app->account, sizeof app->account));
  return 0;
}

int fakeDeInit() {
  Call call("DeInit");
  State& s = state();
  const bool wasOpen = s.open;
  s.open = false;
  s.account.clear();
  if (!s.deInitRcs.empty()) {
    const int rc = s.deInitRcs.front();
    s.deInitRcs.erase(s.deInitRcs.begin());
    return rc;
  }
  return wasOpen ? 0 : notInitialised;
}

int fakeCreateSessionKey(char* peer, char* keyId, KEYHANDLE* handle) {
  Call call("CreateSessionKey");
  State& s = state();
  if (!peer || !keyId || !handle || !*peer) return badArgument;
  s.peers.emplace_back(peer);
  if (!s.open) return notInitialised;
  if (s.createRc != 0) return s.createRc;
  Key key{std::vector<uint8_t>(16), s.account, peer};
  RAND_bytes(key.key.data(), 16);
  // Shared ids name their process, so that two processes never make the same.
  const std::string id =
      "fake-key-" + (s.keyFolder.empty() ? "" : std::to_string(getpid()) + "-") + std::to_string(++s.lastKeyId);
  s.keys[id] = key;
  if (!s.keyFolder.empty()) storeKey(id, key);
  if (s.keyIdBytes)
    std::memcpy(keyId, s.keyIdBytes->data(), std::min<size_t>(s.keyIdBytes->size(), 129));
  else
    std::memcpy(keyId, id.c_str(), id.size() + 1);
  *handle = s.nullHandle ? nullptr : newHandle(id);
  return 0;
}

int fakeQuerySessionKey(char* keyId, KEYHANDLE* handle) {
  Call call("QuerySessionKey");
  State& s = state();
  if (!keyId || !handle) return badArgument;
  if (!s.open) return notInitialised;
  if (s.queryRc != 0) return s.queryRc;
  auto it = s.keys.find(keyId);
  if (Key shared; it == s.keys.end() && loadKey(keyId, shared)) it = s.keys.emplace(keyId, shared).first;
  if (it == s.keys.end()) return unknownKey;
  if (it->second.creator != s.account && it->second.peer != s.account) return noRight;
  *handle = s.nullHandle ? nullptr : newHandle(it->first);
  return 0;
}

int fakeDestroyKey(KEYHANDLE handle) {
  Call call("DestroyKey");
  State& s = state();
  s.destroyed.push_back(handle);
  return s.handles.erase(handle) ? 0 : badArgument;
}

// SM4-CBC with PKCS#7 under the key and an all-zero IV, like the library's
// mode 0x11 with its fixed IV.
int transform(KEYHANDLE handle, int mode, uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen, int enc) {
  State& s = state();
  if (!handle || !in || !out || !outLen) return badArgument;
  const BlockCall block{in, inLen, out, *outLen};
  {
    std::lock_guard lock(g_records);
    s.blocks.push_back(block);
  }
  if (s.onBlock) s.onBlock(block);
  if (mode != 0x11) return badArgument;
  if (!s.open) return notInitialised;
  if (enc ? s.encryptRc : s.decryptRc) return enc ? s.encryptRc : s.decryptRc;
  auto it = s.handles.find(handle);
  if (it == s.handles.end()) return badArgument;
  if (*outLen < (enc ? inLen + 16 : inLen)) return bufferTooSmall;
  const std::vector<uint8_t>& key = s.keys.at(it->second).key;
  const uint8_t iv[16] = {};
  // Through a buffer of its own: OpenSSL may write a block more than it
  // returns, and the caller's buffer is only as large as the library asks.
  std::vector<uint8_t> result(inLen + 32);
  kelvo::ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0, tail = 0;
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_sm4_cbc(), nullptr, key.data(), iv, enc) != 1 ||
      EVP_CipherUpdate(ctx.get(), result.data(), &n, in, static_cast<int>(inLen)) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), result.data() + n, &tail) != 1)
    return unknownKey;  // a wrong key or damaged data: the padding does not check
  std::memcpy(out, result.data(), static_cast<size_t>(n + tail));
  OPENSSL_cleanse(result.data(), result.size());
  *outLen = s.reportedLength.value_or(static_cast<uint32_t>(n + tail));
  return 0;
}

int fakeEncrypt(KEYHANDLE handle, int mode, uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) {
  Call call("Encrypt");
  return transform(handle, mode, in, inLen, out, outLen, 1);
}

int fakeDecrypt(KEYHANDLE handle, int mode, uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) {
  Call call("Decrypt");
  return transform(handle, mode, in, inLen, out, outLen, 0);
}

constexpr WujApi table = {fakeInit,       fakeDeInit,  fakeCreateSessionKey, fakeQuerySessionKey,
                          fakeDestroyKey, fakeEncrypt, fakeDecrypt};

}  // namespace

int State::count(const std::string& call) const {
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

State& state() { return *g_state; }

void reset() { g_state = std::make_unique<State>(); }

const WujApi& api() { return table; }

}  // namespace orbelin::fake
