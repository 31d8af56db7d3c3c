/* The key-address cache and the base address of the key service. */
#include "tool/qdns.h"

#include <cstring>

#include "core/saf_error.h"
#include "kelvo/field.h"
#include "mox/common/util/log_manager.h"
#include "mox/common/util/tree_impl.h"
#include "network/kms.h"
#include "saf_settings.h"
#include "tool/config.h"

char qdns_legacy_gateway[19] = KELVO_SAF_LEGACY_GATEWAY;
char qdns_gateway_url[256] = KELVO_SAF_GATEWAY_URL;

namespace {

static_assert(sizeof KELVO_SAF_LEGACY_GATEWAY <= sizeof qdns_legacy_gateway, "the legacy gateway has 18 characters");
static_assert(sizeof KELVO_SAF_GATEWAY_URL <= sizeof qdns_gateway_url, "the gateway address fits 255 characters");

constexpr size_t kKeySize = 32;    /* a key of up to 31 characters, zero-padded */
constexpr size_t kValueSize = 256; /* an address of up to 255 characters */
constexpr char kScmKey[] = "_SCM_QDNS_KEY";
constexpr char kQuantumAppPrefix[] = "QuantumApp";
constexpr size_t kLegacyLength = 18;

Map *qdns_map;

/* The cache key of a device; false with 0x0A000061 for a hardware medium
 * without a serial. */
bool cacheKey(const char *serial, char (&key)[kKeySize]) {
  const char *text = saf_cfg.spm_type == kSpmSoftModule ? kScmKey : serial;
  kelvo::copyField(key, text); /* cut to the key's size */
  if (text[0] == '\0') return Saf_fail(SAF_ERR_NO_DEVICE);
  return true;
}

/* Copies `address` to `out` when it fits `size`; else 0x0A000020. */
char *copyOut(const char *address, char *out, size_t size) {
  size_t n = std::strlen(address);
  if (n >= size) {
    Saf_fail(SAF_ERR_BUFFER_TOO_SMALL);
    return nullptr;
  }
  std::memcpy(out, address, n + 1);
  return out;
}

void cacheStore(const char (&key)[kKeySize], const char *address) {
  if (qdns_map == nullptr) {
    qdns_map = Map_new(kKeySize, kValueSize, nullptr);
    if (qdns_map == nullptr) {
      LOG_LOG(LOG_ERROR, "new qdns map failed");
      return;
    }
  }
  char value[kValueSize];
  kelvo::copyField(value, address);
  void *entry = Map_get(qdns_map, key);
  if (entry != nullptr) {
    std::memcpy(entry, value, kValueSize);
  } else {
    Map_add(qdns_map, true, key, value);
  }
}

/* The legacy gateway's host and port right after the "//" of `address`. */
bool isLegacyGateway(const char *address) {
  const char *slashes = std::strstr(address, "//");
  return slashes != nullptr && std::strlen(qdns_legacy_gateway) == kLegacyLength && qdns_gateway_url[0] != '\0' &&
         std::strncmp(slashes + 2, qdns_legacy_gateway, kLegacyLength) == 0;
}

/* A fresh lookup: key_source takes the reply's dataSource, and an address
 * that is not empty replaces the cached one. */
bool lookup(const char (&key)[kKeySize], const char *serial, KmsQdnsResp *resp) {
  if (!KMS_qdns(serial, resp)) return false;
  saf_cfg.key_source = static_cast<uint32_t>(resp->dataSource);
  if (resp->kmsUrl[0] != '\0') cacheStore(key, resp->kmsUrl);
  return true;
}

}  // namespace

char *refreshQdns(const char *serial, char *out, size_t size) {
  char key[kKeySize];
  if (!cacheKey(serial, key)) return nullptr;
  KmsQdnsResp resp;
  if (!lookup(key, serial, &resp)) return nullptr;
  if (resp.kmsUrl[0] == '\0') {
    Saf_fail(SAF_ERR_REPLY_UNPARSABLE);
    return nullptr;
  }
  return out != nullptr ? copyOut(resp.kmsUrl, out, size) : nullptr;
}

bool keySourceOf(const char *serial, uint32_t *source) {
  char key[kKeySize];
  if (!cacheKey(serial, key)) return false;
  if (qdns_map == nullptr || Map_get(qdns_map, key) == nullptr) {
    KmsQdnsResp resp;
    if (!lookup(key, serial, &resp)) return false;
  }
  *source = saf_cfg.key_source;
  return true;
}

char *queryQdns(const char *serial, char *out, size_t size) {
  char key[kKeySize];
  if (!cacheKey(serial, key)) return nullptr;
  const char *cached = qdns_map != nullptr ? static_cast<const char *>(Map_get(qdns_map, key)) : nullptr;
  if (cached == nullptr) return refreshQdns(serial, out, size);
  return out != nullptr ? copyOut(cached, out, size) : nullptr;
}

char *getServ(const DevCtx *ctx, char *out, size_t size) {
  if (queryQdns(ctx->serial, out, size) == nullptr) {
    if (ctx->serverUrl[0] == '\0') return nullptr;
    /* The lookup's code stays in the slot: the fallback is silent. */
    uint32_t lookup = Saf_lastError();
    if (copyOut(ctx->serverUrl, out, size) == nullptr) return nullptr;
    Saf_fail(lookup);
    size_t n = std::strlen(out);
    if (out[n - 1] == '/') out[n - 1] = '\0';
  }
  if (saf_cfg.spm_type != kSpmSoftModule &&
      std::strncmp(ctx->appName, kQuantumAppPrefix, sizeof kQuantumAppPrefix - 1) == 0 && isLegacyGateway(out)) {
    return copyOut(qdns_gateway_url, out, size);
  }
  return out;
}

KmsTarget::KmsTarget(const DevCtx *ctx) : url_{}, device_{nullptr, ctx->serial} {
  device_.baseUrl = getServ(ctx, url_, sizeof url_);
}

void rejoinQdns(const char *serial) {
  if (Saf_lastError() != kKmsRejoin) return;
  refreshQdns(serial, nullptr, 0);
  Saf_fail(kKmsRejoin);
}

void freeQdnsMap() {
  Map_free(qdns_map);
  qdns_map = nullptr;
}
