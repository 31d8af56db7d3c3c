#include "BusinessClient.h"

#include <curl/curl.h>
#include <jansson.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "HttpsUrl.h"
#include "Json.h"
#include "kelvo/secret.h"

namespace orbelin {
namespace {

struct CurlFree {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
  void operator()(char* text) const noexcept { curl_free(text); }
};
using Easy = std::unique_ptr<CURL, CurlFree>;
using CurlText = std::unique_ptr<char, CurlFree>;

// A header list whose lines are wiped before they are freed: one of them
// may carry the bearer token.
class Headers {
 public:
  Headers() = default;
  Headers(const Headers&) = delete;
  Headers& operator=(const Headers&) = delete;
  ~Headers() {
    for (curl_slist* line = list_; line; line = line->next) kelvo::wipe(line->data, std::strlen(line->data));
    curl_slist_free_all(list_);
  }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (next) list_ = next;
    return next != nullptr;
  }
  curl_slist* get() const noexcept { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// A JSON value wiped before it is released: request bodies hold
// passwords, login replies the token.
struct WipedJson {
  Json::Ptr value;
  ~WipedJson() { Json::wipeStrings(value.get()); }
};

// The reply body, cut off past the limit.
struct Received {
  std::string body;
  bool overLimit = false;
};

size_t receive(char* data, size_t size, size_t count, void* context) {
  auto* received = static_cast<Received*>(context);
  std::string& body = received->body;
  const size_t n = size * count;
  if (body.size() + n > BusinessClient::replyLimit) {
    received->overLimit = true;
    return 0;  // stops the transfer with CURLE_WRITE_ERROR
  }
  // The body may hold the token: it grows into a new buffer and the old
  // one is wiped, never freed as it is.
  if (body.size() + n > body.capacity()) {
    std::string grown;
    grown.reserve(std::min(std::max(2 * body.capacity(), body.size() + n), BusinessClient::replyLimit));
    grown.append(body);
    kelvo::wipe(body);
    body.swap(grown);
  }
  body.append(data, n);
  return n;
}

// The body as one compact JSON object of strings, in a buffer the caller
// wipes.
std::vector<char> serialise(const BusinessClient::Map& body) {
  WipedJson object{Json::Ptr(json_object())};
  if (!object.value) throw std::bad_alloc();
  for (const auto& [key, value] : body) {
    json_t* text = json_stringn(value.data(), value.size());
    if (!text || json_object_setn_new(object.value.get(), key.data(), key.size(), text) != 0)
      throw std::invalid_argument("the request body is not UTF-8 text");
  }
  const size_t size = json_dumpb(object.value.get(), nullptr, 0, JSON_COMPACT);
  std::vector<char> out(size);
  if (size == 0 || json_dumpb(object.value.get(), out.data(), out.size(), JSON_COMPACT) != size)
    throw std::runtime_error("the request body cannot be printed");
  return out;
}

// A number member as text: integers in decimal, reals in their shortest
// form that reads back to the same value.
std::string realText(double value) {
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc() ? std::string(buffer, end) : std::string();
}

// Every string member as it is, every number as decimal text, true and
// false as "1" and "0"; other members are left out.
BusinessClient::Map flatten(json_t* object) {
  BusinessClient::Map out;
  const char* key;
  json_t* member;
  json_object_foreach(object, key, member) {
    switch (json_typeof(member)) {
      case JSON_STRING: out.emplace(key, std::string(json_string_value(member), json_string_length(member))); break;
      case JSON_INTEGER: out.emplace(key, std::to_string(static_cast<long long>(json_integer_value(member)))); break;
      case JSON_REAL: out.emplace(key, realText(json_real_value(member))); break;
      case JSON_TRUE: out.emplace(key, "1"); break;
      case JSON_FALSE: out.emplace(key, "0"); break;
      default: break;
    }
  }
  return out;
}

// The base address parsed: https and a host. The settings resource may
// write the scheme in either case, and a user part is the back end's own
// business (libcurl sends it as basic authentication).
CurlUrl parseBase(const std::string& text) { return parseHttpsUrl(text, {.anyCaseScheme = true}); }

ServiceError invalidUrl() { return ServiceError("invalid_url", "后台地址无效。"); }

}  // namespace

BusinessClient::BusinessClient(std::string baseURL, std::string expectedAppId, std::string expectedQdnsUrl,
                               std::chrono::milliseconds timeout)
    : baseURL_(std::move(baseURL)),
      expectedAppId_(std::move(expectedAppId)),
      expectedQdnsUrl_(std::move(expectedQdnsUrl)),
      timeout_(timeout) {
  baseValid_ = parseBase(baseURL_) != nullptr;
}

BusinessClient::~BusinessClient() { clear(); }

BusinessClient::Map BusinessClient::post(std::string_view endpoint, const Map& body, bool authenticated) {
  std::string token;
  kelvo::WipeOnExit<std::string> wipeToken(token);
  {
    std::lock_guard lock(lock_);
    if (authenticated && !activeLocked()) throw ServiceError("session_expired", "请重新登录。");
    if (authenticated && token_) token = *token_;
  }

  // The endpoint as a relative reference against the base address.
  CurlUrl url = baseValid_ ? parseBase(baseURL_) : nullptr;
  char* resolved = nullptr;
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(endpoint).c_str(), 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK)
    throw invalidUrl();
  CurlText target(resolved);

  std::vector<char> payload = serialise(body);
  kelvo::WipeOnExit<std::vector<char>> wipePayload(payload);

  // The header line with the token, made in one buffer of its final size
  // (no outgrown copy) and wiped like the token.
  std::string authorization;
  kelvo::WipeOnExit<std::string> wipeAuthorization(authorization);
  if (!token.empty()) {
    static constexpr std::string_view bearer = "Authorization: Bearer ";
    authorization.reserve(bearer.size() + token.size());
    authorization.append(bearer).append(token);
  }

  Headers headers;
  Easy easy(curl_easy_init());
  if (!easy || !headers.add("Content-Type: application/json; charset=utf-8") ||
      !headers.add("Accept: application/json") || !headers.add("Expect:") ||
      (!authorization.empty() && !headers.add(authorization)))
    throw std::bad_alloc();

  Received received;
  kelvo::WipeOnExit<std::string> wipeReceived(received.body);
  char detail[CURL_ERROR_SIZE] = "";
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, target.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, receive);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);

  const CURLcode result = curl_easy_perform(c);
  // The status is known once the headers are in, even when the body was
  // cut off: a 401 to an authenticated request signs out whatever follows
  // it, and the error for the body is raised after.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (authenticated && status == 401) clear();
  if (received.overLimit) throw ServiceError("invalid_response", "后台响应超过限制。");
  if (result != CURLE_OK)
    throw ServiceError("network", std::string("无法连接业务后台，请检查网络后重试。(") +
                                      (*detail ? detail : curl_easy_strerror(result)) + ")");
  if (status == 0) throw ServiceError("network", "无法连接业务后台，请检查网络后重试。");

  WipedJson reply{Json::parse(received.body)};
  if (status < 200 || status > 299) {
    json_t* error = json_is_object(reply.value.get()) ? json_object_get(reply.value.get(), "error") : nullptr;
    std::string code = json_is_string(error) ? std::string(json_string_value(error), json_string_length(error)) : "";
    throw ServiceError(code, friendlyMessage(code, status));
  }
  if (!json_is_object(reply.value.get())) throw ServiceError("invalid_response", "后台响应格式错误。");
  return flatten(reply.value.get());
}

void BusinessClient::login(const std::string& email, const std::string& password,
                           const std::optional<std::string>& code, const std::optional<std::string>& confirmPassword) {
  clear();
  // Each member is made in its node: a list of pairs to copy from would
  // leave copies of the password behind, freed unwiped.
  Map body;
  kelvo::WipeOnExit<Map> wipeBody(body);
  body.emplace("email", email);
  body.emplace("password", password);
  if (code && !code->empty()) {
    body.emplace("code", *code);
    if (confirmPassword)
      body.emplace("confirmPassword", *confirmPassword);
    else
      body.emplace("confirmPassword", "");
  }
  Map response = post("login", body, false);
  kelvo::WipeOnExit<Map> wipeResponse(response);

  auto member = [&](const char* key) -> const std::string* {
    auto it = response.find(key);
    return it == response.end() ? nullptr : &it->second;
  };
  const std::string* token = member("token");
  if (!token || token->empty()) throw ServiceError("invalid_response", "后台登录响应无效。");
  std::string id = idOf(response);
  std::string businessAccount = accountOf(response);

  const std::string* appId = member("appId");
  const std::string* qdnsUrl = member("qdnsUrl");
  if (!appId || *appId != expectedAppId_ || !qdnsUrl || *qdnsUrl != expectedQdnsUrl_)
    throw ServiceError("invalid_sdk", "后台返回的量子平台接入配置无效。");
  Map settings;
  for (const char* key : {"authCode", "appId", "qdnsUrl"}) {
    const std::string* value = member(key);
    if (!value || value->empty()) throw ServiceError("invalid_sdk", std::string("后台缺少正式接入参数 ") + key + "。");
    settings[key] = *value;
  }
  if (const std::string* pin = member("pin")) settings["pin"] = *pin;
  const std::string* activation = member("activation");

  std::lock_guard lock(lock_);
  token_ = *token;
  userId_ = std::move(id);
  account_ = std::move(businessAccount);
  email_ = email;
  sdkSettings_ = std::move(settings);
  verified_ = activation && *activation == "verified";
}

bool BusinessClient::observe(const std::string& activation, const std::string& detail) {
  Map response = post("report", {{"activation", activation}, {"detail", detail}}, true);
  auto it = response.find("activation");
  const bool now = it != response.end() && it->second == "verified";
  std::lock_guard lock(lock_);
  verified_ = now;
  return now;
}

void BusinessClient::logout() noexcept {
  try {
    if (isActive()) post("logout", {}, true);
  } catch (...) {
    // Signing out locally is what matters; the back end's answer is not.
  }
  clear();
}

void BusinessClient::clear() {
  std::lock_guard lock(lock_);
  clearLocked();
}

void BusinessClient::clearLocked() {
  if (token_) kelvo::wipe(*token_);
  if (sdkSettings_) kelvo::wipe(*sdkSettings_);
  verified_ = false;
  token_.reset();
  userId_.reset();
  account_.reset();
  sdkSettings_.reset();
  email_.clear();
}

bool BusinessClient::activeLocked() const { return token_ && userId_ && account_ && sdkSettings_; }

bool BusinessClient::isActive() const {
  std::lock_guard lock(lock_);
  return activeLocked();
}

std::optional<std::string> BusinessClient::userId() const {
  std::lock_guard lock(lock_);
  return userId_;
}

std::optional<std::string> BusinessClient::account() const {
  std::lock_guard lock(lock_);
  return account_;
}

std::string BusinessClient::email() const {
  std::lock_guard lock(lock_);
  return email_;
}

bool BusinessClient::verified() const {
  std::lock_guard lock(lock_);
  return verified_;
}

std::optional<BusinessClient::Map> BusinessClient::sdkSettings() const {
  std::lock_guard lock(lock_);
  return sdkSettings_;
}

std::string BusinessClient::idOf(const Map& response) {
  auto it = response.find("userId");
  if (it == response.end()) it = response.find("recipientId");
  if (it == response.end() || it->second.empty()) throw ServiceError("invalid_response", "后台未返回有效账号标识。");
  return it->second;
}

std::string BusinessClient::accountOf(const Map& response) {
  // "^[A-Za-z0-9]+$", at most 50 characters.
  auto alphanumeric = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  auto it = response.find("account");
  if (it == response.end() || it->second.empty() || it->second.size() > 50 ||
      !std::all_of(it->second.begin(), it->second.end(), alphanumeric))
    throw ServiceError("invalid_business_account", "平台返回的业务账号格式异常，请核对该邮箱的开通记录。");
  return it->second;
}

std::string BusinessClient::friendlyMessage(std::string_view code, long status) {
  static const std::pair<std::string_view, std::string_view> messages[] = {
      {"rate_limited", "操作较频繁，请稍后再试。"},
      {"invalid_email", "请填写完整的邮箱地址。"},
      {"password_mismatch", "两次输入的密码不一致。"},
      {"password_length", "密码需为 8–128 个字符，包含英文字母和数字。"},
      {"invalid_credentials", "邮箱或密码有误。首次使用请先注册。"},
      {"order_pending", "邮箱已验证，业务开通结果待确认。确认后可用刚设置的密码登录。"},
      {"provisioning_unavailable", "业务开通服务暂不可用，请稍后重试。"},
      {"invalid_or_expired_code", "验证码无效或已过期，请重新获取。"},
      {"unknown_recipient", "收件人尚未注册开通，或账号已停用。"},
      {"password_already_set", "该邮箱已设置密码，请直接登录。"},
      {"registration_disabled", "账号已停用，请联系管理员。"},
      {"wrong_password", "原密码有误，请重新输入。"},
      {"access_denied", "当前账号没有打开或分享这份文件的权限。"},
      {"private_source_required", "当前账号没有打开或分享这份文件的权限。"},
  };
  for (const auto& [known, message] : messages)
    if (code == known) return std::string(message);
  return "服务暂时无法完成操作（" + std::to_string(status) + "），请稍后重试。";
}

}  // namespace orbelin
