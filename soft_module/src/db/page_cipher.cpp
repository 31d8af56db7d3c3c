/* The page cipher of the device databases: SQLCipher's crypto provider,
 * supplied by the module in place of SQLCipher's stock OpenSSL provider
 * (the amalgamation is compiled with SQLCIPHER_EXTERNAL_OPENSSL_PROVIDER, so
 * SQLCipher calls this sqlcipher_openssl_setup when it is first activated).
 *
 * Pages are encrypted with SM4-CBC; the page HMAC and the key derivation take
 * one of four digests by number, 3 being SM3, which the build makes the
 * default for both. Each connection's codec holds a ProviderCtx with the
 * HMAC and SM4-CBC implementations, fetched once when the connection keys
 * its database instead of once per page; nothing else is kept between
 * calls except the user count and each thread's count of failed operations
 * (db/page_cipher.h).
 *
 * The provider record, its mutex numbers and log flags come from the
 * unpacked SQLCipher source the amalgamation was made from (its own
 * sqlcipher.h, path given by the build), so that a SQLCipher whose record
 * changes fails to compile here instead of calling the wrong slot. */
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <iterator>
#include <memory>
#include <new>

#include "db/page_cipher.h"
#include "kelvo/ossl.h"
#include "mox/common/util/log_manager.h"
#include "sqlite3.h"

extern "C" {
/* Named by one prototype of sqlcipher.h (SQLite's parser state); never used here. */
struct Parse;
#include KELVO_SQLCIPHER_PROVIDER_HEADER

int sqlcipher_openssl_setup(sqlcipher_provider *p);
/* SQLCipher's log records (the build names it SQLCIPHER_LOG_HOOK). */
void kelvo_sqlcipher_log(unsigned int level, const char *record);
}  // extern "C"

/* The 17 slots this file fills, all of them: a record that gains one must
 * be looked at before it is used. */
static_assert(sizeof(sqlcipher_provider) == 17 * sizeof(void (*)()),
              "SQLCipher's provider record changed: every slot must be set in sqlcipher_openssl_setup");

namespace {

constexpr int kCipherEncrypt = 1;
constexpr int kSm4Size = 16; /* key, IV and block are all 16 bytes */

unsigned g_users = 0; /* guarded by SQLCipher's provider-activation mutex */

/* Digest number -> OpenSSL digest name, HMAC size and the name used in logs. */
struct Digest {
  const char *name;
  const char *md_label;
  int hmac_size;
};
constexpr Digest kDigests[] = {
    {"sha1", "EVP_sha1()", 20},
    {"sha256", "EVP_sha256()", 32},
    {"sha512", "EVP_sha512()", 64},
    {"sm3", "EVP_sm3()", 32},
};

const Digest *digest_of(int algorithm) {
  if (algorithm < 0 || algorithm >= static_cast<int>(std::size(kDigests))) return nullptr;
  return &kDigests[algorithm];
}

/* The provider's state of one codec context (one connection's database). */
struct ProviderCtx {
  kelvo::ossl::Mac hmac;
  kelvo::ossl::Cipher sm4cbc;
};

/* Failed operations on this thread (see db/page_cipher.h). SQLCipher calls
 * the provider on the thread that runs the statement. */
thread_local uint64_t t_failures = 0;

void log_openssl_errors() {
  unsigned long err;
  while ((err = ERR_get_error()) != 0) {
    char text[256];
    ERR_error_string_n(err, text, sizeof text);
    sqlcipher_log(SQLCIPHER_LOG_ERROR, SQLCIPHER_LOG_PROVIDER,
                  "sqlcipher_openssl_log_errors: ERR_get_error() returned %lx: %s", err, text);
  }
}

/* Every failure of an operation ends here: the queued OpenSSL errors are
 * logged and the failure is counted. */
int failed(int code = SQLITE_ERROR) {
  log_openssl_errors();
  ++t_failures;
  return code;
}

int count_user(int delta) {
  sqlite3_mutex *m = sqlcipher_mutex(SQLCIPHER_MUTEX_PROVIDER_ACTIVATE);
  sqlite3_mutex_enter(m);
  g_users += delta;
  sqlite3_mutex_leave(m);
  return SQLITE_OK;
}

int activate(void *) { return count_user(+1); }
int deactivate(void *) { return count_user(-1); }

const char *provider_name(void *) { return "openssl"; }
const char *provider_version(void *) { return "OpenSSL 3.0.8 7 Feb 2023"; }

int add_random(void *, void *buffer, int length) {
  sqlite3_mutex *m = sqlcipher_mutex(SQLCIPHER_MUTEX_PROVIDER_RAND);
  sqlite3_mutex_enter(m);
  RAND_add(buffer, length, 0);
  sqlite3_mutex_leave(m);
  return SQLITE_OK;
}

int random_bytes(void *, void *buffer, int length) {
  sqlite3_mutex *m = sqlcipher_mutex(SQLCIPHER_MUTEX_PROVIDER_RAND);
  sqlite3_mutex_enter(m);
  int rc = RAND_bytes(static_cast<unsigned char *>(buffer), length);
  sqlite3_mutex_leave(m);
  if (rc != 1) {
    sqlcipher_log(SQLCIPHER_LOG_ERROR, SQLCIPHER_LOG_PROVIDER, "sqlcipher_openssl_random: RAND_bytes() returned %d",
                  rc);
    return failed();
  }
  return SQLITE_OK;
}

int hmac(void *state, int algorithm, unsigned char *key, int key_sz, unsigned char *in, int in_sz, unsigned char *in2,
         int in2_sz, unsigned char *out) {
  const Digest *d = digest_of(algorithm);
  if (d == nullptr) {
    sqlcipher_log(SQLCIPHER_LOG_ERROR, SQLCIPHER_LOG_PROVIDER, "sqlcipher_openssl_hmac: invalid algorithm %d",
                  algorithm);
    return failed();
  }
  if (in == nullptr || state == nullptr) return failed();
  kelvo::ossl::MacCtx ctx(EVP_MAC_CTX_new(static_cast<ProviderCtx *>(state)->hmac.get()));
  if (!ctx) {
    sqlcipher_log(SQLCIPHER_LOG_ERROR, SQLCIPHER_LOG_PROVIDER, "sqlcipher_openssl_hmac: EVP_MAC_CTX_new() failed");
    return failed();
  }
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(d->name), 0),
      OSSL_PARAM_construct_end(),
  };
  int rc = EVP_MAC_init(ctx.get(), key, static_cast<size_t>(key_sz), params);
  if (rc != 1) {
    sqlcipher_log(SQLCIPHER_LOG_ERROR, SQLCIPHER_LOG_PROVIDER,
                  "sqlcipher_openssl_hmac: EVP_MAC_init() with key size %d and %s returned %d", key_sz, d->name, rc);
    return failed();
  }
  rc = EVP_MAC_update(ctx.get(), in, static_cast<size_t>(in_sz));
  if (rc != 1) {
    sqlcipher_log(SQLCIPHER_LOG_ERROR, SQLCIPHER_LOG_PROVIDER,
                  "sqlcipher_openssl_hmac: EVP_MAC_update() on 1st input buffer of %d bytes using algorithm %d "
                  "returned %d",
                  in_sz, algorithm, rc);
    return failed();
  }
  if (in2 != nullptr) {
    rc = EVP_MAC_update(ctx.get(), in2, static_cast<size_t>(in2_sz));
    if (rc != 1) {
      sqlcipher_log(SQLCIPHER_LOG_ERROR, SQLCIPHER_LOG_PROVIDER,
                    "sqlcipher_openssl_hmac: EVP_MAC_update() on 2nd input buffer of %d bytes using algorithm %d "
                    "returned %d",
                    in2_sz, algorithm, rc);
      return failed();
    }
  }
  /* First ask for the output length, then write exactly that many bytes. */
  size_t out_sz = 0;
  rc = EVP_MAC_final(ctx.get(), nullptr, &out_sz, 0);
  if (rc != 1) {
    sqlcipher_log(SQLCIPHER_LOG_ERROR, SQLCIPHER_LOG_PROVIDER,
                  "sqlcipher_openssl_hmac: 1st EVP_MAC_final() for output length calculation using algorithm %d "
                  "returned %d",
                  algorithm, rc);
    return failed();
  }
  rc = EVP_MAC_final(ctx.get(), out, &out_sz, out_sz);
  if (rc != 1) {
    sqlcipher_log(SQLCIPHER_LOG_ERROR, SQLCIPHER_LOG_PROVIDER,
                  "sqlcipher_openssl_hmac: 2nd EVP_MAC_final() using algorithm %d returned %d", algorithm, rc);
    return failed();
  }
  return SQLITE_OK;
}

int kdf(void *, int algorithm, const unsigned char *pass, int pass_sz, unsigned char *salt, int salt_sz, int workfactor,
        int key_sz, unsigned char *key) {
  const Digest *d = digest_of(algorithm);
  if (d == nullptr) return failed();
  const EVP_MD *md = EVP_get_digestbyname(d->name);
  int rc = md == nullptr ? 0
                         : PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(pass), pass_sz, salt, salt_sz, workfactor,
                                             md, key_sz, key);
  if (rc != 1) {
    sqlcipher_log(SQLCIPHER_LOG_ERROR, SQLCIPHER_LOG_PROVIDER,
                  "sqlcipher_openssl_kdf: PKCS5_PBKDF2_HMAC() for %s workfactor %d and key size %d returned %d",
                  d->md_label, workfactor, key_sz, rc);
    return failed();
  }
  return SQLITE_OK;
}

int cipher(void *state, int mode, unsigned char *key, int, unsigned char *iv, unsigned char *in, int in_sz,
           unsigned char *out) {
  if (state == nullptr) return failed();
  if (skf::db::cipherSeam != nullptr && skf::db::cipherSeam()) {
    sqlcipher_log(SQLCIPHER_LOG_ERROR, SQLCIPHER_LOG_PROVIDER, "sqlcipher_openssl_cipher: failed at the test seam");
    return failed();
  }
  kelvo::ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    sqlcipher_log(SQLCIPHER_LOG_ERROR, SQLCIPHER_LOG_PROVIDER, "sqlcipher_openssl_cipher: EVP_CIPHER_CTX_new failed");
    return failed();
  }
  int rc = EVP_CipherInit_ex(ctx.get(), static_cast<ProviderCtx *>(state)->sm4cbc.get(), nullptr, key, iv,
                             mode == kCipherEncrypt ? 1 : 0);
  if (rc != 1) {
    sqlcipher_log(SQLCIPHER_LOG_ERROR, SQLCIPHER_LOG_PROVIDER,
                  "sqlcipher_openssl_cipher: EVP_CipherInit_ex for mode %d returned %d", mode, rc);
    return failed();
  }
  rc = EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  if (rc != 1) {
    sqlcipher_log(SQLCIPHER_LOG_ERROR, SQLCIPHER_LOG_PROVIDER,
                  "sqlcipher_openssl_cipher: EVP_CIPHER_CTX_set_padding 0 returned %d", rc);
    return failed();
  }
  int len = 0;
  rc = EVP_CipherUpdate(ctx.get(), out, &len, in, in_sz);
  if (rc != 1) {
    sqlcipher_log(SQLCIPHER_LOG_ERROR, SQLCIPHER_LOG_PROVIDER, "sqlcipher_openssl_cipher: EVP_CipherUpdate returned %d",
                  rc);
    return failed();
  }
  int tail = 0;
  rc = EVP_CipherFinal_ex(ctx.get(), out + len, &tail);
  if (rc != 1) {
    sqlcipher_log(SQLCIPHER_LOG_ERROR, SQLCIPHER_LOG_PROVIDER,
                  "sqlcipher_openssl_cipher: EVP_CipherFinal_ex returned %d", rc);
    return failed();
  }
  return SQLITE_OK;
}

const char *cipher_name(void *) { return "SM4-CBC"; }
int sm4_size(void *) { return kSm4Size; }

int hmac_size(void *, int algorithm) {
  const Digest *d = digest_of(algorithm);
  return d == nullptr ? 0 : d->hmac_size;
}

/* A connection's codec starts: the implementations it will call for every
 * page are fetched now. SQLCipher calls ctx_free on its codec even when
 * this fails. */
int ctx_init(void **state) {
  std::unique_ptr<ProviderCtx> fetched;
  try {
    fetched = std::make_unique<ProviderCtx>();
  } catch (const std::bad_alloc &) {
    return failed(SQLITE_NOMEM);
  }
  fetched->hmac.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  fetched->sm4cbc.reset(EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr));
  if (!fetched->hmac || !fetched->sm4cbc) {
    sqlcipher_log(SQLCIPHER_LOG_ERROR, SQLCIPHER_LOG_PROVIDER,
                  "sqlcipher_openssl_ctx_init: EVP_MAC_fetch or EVP_CIPHER_fetch failed");
    return failed();
  }
  *state = fetched.release();
  return count_user(+1);
}

int ctx_free(void **state) {
  if (*state == nullptr) return SQLITE_OK;
  std::unique_ptr<ProviderCtx> owned(static_cast<ProviderCtx *>(*state));
  *state = nullptr;
  return count_user(-1);
}
int fips_status(void *) { return 0; }

}  // namespace

uint64_t skf::db::providerFailures() { return t_failures; }

skf::db::CipherSeam skf::db::cipherSeam = nullptr;

/* Every record of SQLCipher's own log ("ERROR CORE ..."), its core's and
 * this provider's, goes to the module's file log instead of the host
 * program's standard error. */
extern "C" void kelvo_sqlcipher_log(unsigned int level, const char *record) {
  uint32_t ours = level == SQLCIPHER_LOG_ERROR  ? LOG_ERROR
                  : level == SQLCIPHER_LOG_WARN ? LOG_WARNING
                  : level == SQLCIPHER_LOG_INFO ? LOG_INFO
                                                : LOG_DEBUG;
  Log_log(ours, __FILE__, __LINE__, "sqlcipher_log", "%s", record);
}

extern "C" int sqlcipher_openssl_setup(sqlcipher_provider *p) {
  p->activate = activate;
  p->deactivate = deactivate;
  p->get_provider_name = provider_name;
  p->add_random = add_random;
  p->random = random_bytes;
  p->hmac = hmac;
  p->kdf = kdf;
  p->cipher = cipher;
  p->get_cipher = cipher_name;
  p->get_key_sz = sm4_size;
  p->get_iv_sz = sm4_size;
  p->get_block_sz = sm4_size;
  p->get_hmac_sz = hmac_size;
  p->ctx_init = ctx_init;
  p->ctx_free = ctx_free;
  p->fips_status = fips_status;
  p->get_provider_version = provider_version;
  return SQLITE_OK;
}
