#include "WujSession.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "HttpsUrl.h"
#include "kelvo/field.h"
#include "kelvo/secret.h"

namespace orbelin {
namespace {

constexpr SpmType softModule = 6;
constexpr int modeSm4CbcPkcs7 = 0x11;
constexpr uint32_t notInitialised = 0xA00007;  // Wuj_DeInit: nothing was open
constexpr size_t blockLimit = 65536;           // bytes per encrypt or decrypt call

bool active_ = false;
bool restartRequired_ = false;

const char* const closedMessage = "密服会话已关闭。";
const char* const badHandleMessage = "SDK 返回的会话密钥句柄无效。";

std::string statusText(uint32_t status, const std::string& operation) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", status);
  return operation + "失败 (WUJ 0x" + hex + ")。";
}

// A clean end of the library: 0, or "not initialised".
bool endedCleanly(int rc) { return rc == 0 || static_cast<uint32_t>(rc) == notInitialised; }

// Checks a parameter text (lengths in bytes, the length before the
// characters: every byte printable ASCII 0x21..0x7E) and copies it into a
// zero-filled field of `capacity` bytes, which is longer than the text.
void checkText(const std::string& text, size_t minimum, size_t maximum) {
  if (text.size() < minimum || text.size() > maximum) throw SessionError("密服参数长度无效。");
  if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= 0x21 && c <= 0x7E; }))
    throw SessionError("密服参数字符无效。");
}

void copyText(char* field, size_t capacity, const std::string& text) {
  if (!kelvo::copyField(field, capacity, text)) throw SessionError("密服参数长度无效。");
}

// "https" exactly (written so: parsers lower-case the scheme) and a host.
// The library appends its request paths to this address, so it may carry
// neither a user part (credentials in a key-service address) nor a
// fragment (which would swallow the appended path).
bool isQdnsUrl(const std::string& text) { return isHttpsUrl(text, {.userPart = false, .fragment = false}); }

}  // namespace

StatusError::StatusError(uint32_t status, std::string operation)
    : std::runtime_error(statusText(status, operation)), status_(status), operation_(std::move(operation)) {}

std::mutex& WujSession::gate() {
  static std::mutex mutex;
  return mutex;
}

bool WujSession::active() {
  std::lock_guard lock(gate());
  return active_;
}

bool WujSession::restartRequired() {
  std::lock_guard lock(gate());
  return restartRequired_;
}

std::shared_ptr<WujSession> WujSession::init(const std::string& account, const Settings& settings, const WujApi& api) {
  auto session = std::make_shared<WujSession>(Passkey{}, api);
  session->open(account, settings);
  return session;
}

WujSession::~WujSession() {
  close();
  // A construction that failed half-way (out of memory) may have left them.
  clearParameters();
}

const std::string& WujSession::setting(const Settings& settings, const std::string& key) {
  auto it = settings.find(key);
  if (it == settings.end() || it->second.empty()) throw SessionError("正式配置缺少 " + key);
  return it->second;
}

void WujSession::open(const std::string& account, const Settings& settings) {
  std::lock_guard lock(gate());
  if (restartRequired_) throw SessionError("密服组件未正常退出，请重启程序。");
  if (active_) throw SessionError("已有密服操作正在进行。");
  const std::string& url = setting(settings, "qdnsUrl");
  if (!isQdnsUrl(url)) throw SessionError("QDNS 地址无效。");
  allocateParameters(settings, account, url);

  const int rc = api_->init(nullptr, appPtr_.get(), urlBuf_.get(), softModule);
  if (rc == 0) {
    initialized_ = true;
    active_ = true;
    return;
  }
  const int ended = api_->deInit();
  clearParameters();
  if (!endedCleanly(ended)) {
    restartRequired_ = true;
    throw StatusError(static_cast<uint32_t>(ended), "软模块退出，请重新启动应用");
  }
  throw StatusError(static_cast<uint32_t>(rc), "软模块入网");
}

void WujSession::allocateParameters(const Settings& settings, const std::string& account, const std::string& url) {
  checkText(account, 1, 50);
  const std::string& appId = setting(settings, "appId");
  checkText(appId, 1, 63);
  auto pin = settings.find("pin");
  const std::string noPin;
  const std::string& pinText = pin == settings.end() ? noPin : pin->second;
  checkText(pinText, 0, 15);
  const std::string& authCode = setting(settings, "authCode");
  checkText(authCode, 1, 2559);
  checkText(url, 1, 4096);

  APP_INFO app;
  kelvo::WipeOnExit<APP_INFO> wipeApp(app);
  copyText(app.account, sizeof app.account, account);
  copyText(app.appID, sizeof app.appID, appId);
  copyText(app.pin, sizeof app.pin, pinText);
  copyText(app.authCode, sizeof app.authCode, authCode);
  appPtr_ = std::make_unique<APP_INFO>(app);
  urlLen_ = url.size() + 1;
  urlBuf_ = std::make_unique<char[]>(urlLen_);  // zero-filled: the terminator is there
  std::memcpy(urlBuf_.get(), url.data(), url.size());
}

void WujSession::clearParameters() noexcept {
  if (appPtr_) kelvo::wipe(appPtr_.get(), sizeof(APP_INFO));
  if (urlBuf_) kelvo::wipe(urlBuf_.get(), urlLen_);
  appPtr_.reset();
  urlBuf_.reset();
  urlLen_ = 0;
}

KEYHANDLE WujSession::record(KEYHANDLE handle) {
  if (!handle) throw SessionError(badHandleMessage);
  // Recorded before anything else can fail, so that close releases it.
  handles_.push_back(handle);
  return handle;
}

std::pair<std::string, Vesk::Cipher> WujSession::createSessionKey(const std::string& peer) {
  std::lock_guard lock(gate());
  if (!initialized_) throw SessionError(closedMessage);
  checkText(peer, 1, 50);
  char peerBuf[51];
  copyText(peerBuf, sizeof peerBuf, peer);
  char keyIdBuf[129] = {};
  KEYHANDLE handle = nullptr;
  const int rc = api_->createSessionKey(peerBuf, keyIdBuf, &handle);
  if (rc != 0) throw StatusError(static_cast<uint32_t>(rc), "申请会话密钥");
  record(handle);

  const size_t length = strnlen(keyIdBuf, sizeof keyIdBuf);
  if (length < 1 || length > 128) throw SessionError("SDK 返回的会话密钥标识无效。");
  std::string keyId(keyIdBuf, length);
  if (!std::all_of(keyId.begin(), keyId.end(), [](unsigned char c) { return c >= 0x21 && c <= 0x7E; }))
    throw SessionError("SDK 返回的 Key ID 无效。");
  return {std::move(keyId), operation(handle, true)};
}

Vesk::Cipher WujSession::queryKey(const std::string& keyId) {
  std::lock_guard lock(gate());
  if (!initialized_) throw SessionError(closedMessage);
  checkText(keyId, 1, 128);
  char keyIdBuf[129];
  copyText(keyIdBuf, sizeof keyIdBuf, keyId);
  KEYHANDLE handle = nullptr;
  const int rc = api_->querySessionKey(keyIdBuf, &handle);
  if (rc != 0) throw StatusError(static_cast<uint32_t>(rc), "查询会话密钥");
  return operation(record(handle), false);
}

Vesk::Cipher WujSession::operation(KEYHANDLE handle, bool encrypt) {
  return [weak = weak_from_this(), handle, encrypt](std::span<const uint8_t> data) {
    // The session is held here, outside the gate: when this is its last
    // owner, its destructor runs close, which takes the gate itself.
    std::shared_ptr<WujSession> session = weak.lock();
    if (!session) throw SessionError(closedMessage);
    return session->transform(handle, data, encrypt);
  };
}

std::vector<uint8_t> WujSession::transform(KEYHANDLE handle, std::span<const uint8_t> data, bool encrypt) {
  std::lock_guard lock(gate());
  if (!initialized_) throw SessionError(closedMessage);
  if (data.empty() || data.size() > blockLimit) throw SessionError("密服数据块长度无效。");
  // Both buffers are wiped before the gate is released (declared after it).
  std::vector<uint8_t> input(data.begin(), data.end());
  kelvo::WipeOnExit<std::vector<uint8_t>> wipeInput(input);
  std::vector<uint8_t> output(data.size() + 16);
  kelvo::WipeOnExit<std::vector<uint8_t>> wipeOutput(output);
  uint32_t length = static_cast<uint32_t>(output.size());
  const int rc = (encrypt ? api_->encrypt : api_->decrypt)(handle, modeSm4CbcPkcs7, input.data(),
                                                           static_cast<uint32_t>(input.size()), output.data(), &length);
  if (rc != 0) throw StatusError(static_cast<uint32_t>(rc), encrypt ? "本机加密" : "本机解密");
  if (length > output.size()) throw SessionError("密服输出长度异常。");
  return std::vector<uint8_t>(output.begin(), output.begin() + length);
}

void WujSession::close() noexcept {
  std::lock_guard lock(gate());
  if (!initialized_) return;
  initialized_ = false;
  for (KEYHANDLE handle : handles_)
    if (handle) api_->destroyKey(handle);
  handles_.clear();
  const int ended = api_->deInit();
  active_ = false;
  clearParameters();
  if (!endedCleanly(ended)) restartRequired_ = true;
}

}  // namespace orbelin
