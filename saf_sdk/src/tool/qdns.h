/*
 * Where the key management service of a device lives: the key-address
 * service's answer, cached from the first lookup after SAF_Initialize to
 * SAF_Finalize, with the address in the device's "config" file as the
 * fallback. The cache maps a key of up to 31 characters to the address:
 * "_SCM_QDNS_KEY" for the soft module (one entry, whatever the device), the
 * device serial for hardware media. An empty address is never cached. No
 * lock: key-service requests run one at a time (client API serialisation).
 */
#ifndef KELVO_SAF_TOOL_QDNS_H
#define KELVO_SAF_TOOL_QDNS_H

#include <cstddef>

#include "network/kms.h"
#include "tool/config.h"
#include "tool/dev_ctx.h"

/* The cached address of the device, or a fresh lookup. With `out` and
 * `size` the address is copied (0x0A000020 when it does not fit) and `out`
 * returned. Null with the per-thread code: a hardware medium without a
 * serial 0x0A000061, the lookup's failures (network/kms.h), an empty
 * address 0x0A000059. */
char *queryQdns(const char *serial, char *out, size_t size);

/* A fresh lookup whose address replaces the cached one; key_source takes
 * the reply's dataSource. `out` may be null (refresh only; null is then
 * returned on success too). */
char *refreshQdns(const char *serial, char *out, size_t size);

/* The key source of the device: the cached lookup's dataSource, or a fresh
 * lookup's. A reply with an empty address still gives its source (the
 * address then comes from the device's "config", see getServ). False with
 * the code of a lookup that failed. */
bool keySourceOf(const char *serial, uint32_t *source);

/* The base address for requests about the device of `ctx`: the lookup, or
 * else the context's "config" address without one trailing "/" (the
 * lookup's code stays in the per-thread slot). For hardware media an
 * address of the legacy gateway is replaced by the built-in one when the
 * application is a "QuantumApp". Null when neither gives an address. */
char *getServ(const DevCtx *ctx, char *out, size_t size);

/* What a key-service request needs of the device of `ctx`: its serial and
 * getServ's base address, looked up when this is made. The address is null
 * when neither gives one (the lookup's code left). Lives no longer than the
 * context it was made from. */
class KmsTarget {
 public:
  explicit KmsTarget(const DevCtx *ctx);
  KmsTarget(const KmsTarget &) = delete;
  KmsTarget &operator=(const KmsTarget &) = delete;
  const KmsDevice *get() const { return &device_; }

 private:
  char url_[kSafUrlSize];
  KmsDevice device_;
};

/* After a key request or the medium request about the device `serial`
 * failed: when its code is kKmsRejoin the key-address entry is fetched
 * again and replaces the cached one; the code stays kKmsRejoin. Any other
 * code leaves the entry. */
void rejoinQdns(const char *serial);

/* Empties and frees the cache. */
void freeQdnsMap();

/* The legacy-gateway rule: host and port (18 characters) and the address
 * that replaces it; the settings by default, empty (rule off). */
extern char qdns_legacy_gateway[19];
extern char qdns_gateway_url[256];

#endif
