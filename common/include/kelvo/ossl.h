/*
 * Owning holders for OpenSSL objects: std::unique_ptr types whose deleter is
 * the object's own free function, so that every object is released on every
 * path. Every library, program and test of the tree uses these and defines
 * no deleter of its own.
 *
 *   kelvo::ossl::MdCtx ctx(EVP_MD_CTX_new());
 *   if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sm3(), nullptr) != 1) ...
 *
 * A type with no holder here (an ASN.1 record a library declares itself)
 * gets one from the same template: Holder<MyRecord, MyRecord_free>.
 *
 * Numbers are freed with BN_clear_free: a BIGNUM may hold a private scalar,
 * and clearing a public one costs nothing that matters.
 */
#ifndef KELVO_OSSL_H
#define KELVO_OSSL_H

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>

namespace kelvo::ossl {

/* Calls `Free` on a non-null pointer (std::unique_ptr never passes null). */
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T *p) const noexcept {
    Free(p);
  }
};

template <class T, auto Free>
using Holder = std::unique_ptr<T, Deleter<Free>>;

using Bn = Holder<BIGNUM, BN_clear_free>;
using BnCtx = Holder<BN_CTX, BN_CTX_free>;
using EcGroup = Holder<EC_GROUP, EC_GROUP_free>;
using EcPoint = Holder<EC_POINT, EC_POINT_free>;
using EcdsaSig = Holder<ECDSA_SIG, ECDSA_SIG_free>;
using Pkey = Holder<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = Holder<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtx = Holder<EVP_MD_CTX, EVP_MD_CTX_free>;
using Cipher = Holder<EVP_CIPHER, EVP_CIPHER_free>;
using CipherCtx = Holder<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Mac = Holder<EVP_MAC, EVP_MAC_free>;
using MacCtx = Holder<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using Kdf = Holder<EVP_KDF, EVP_KDF_free>;
using KdfCtx = Holder<EVP_KDF_CTX, EVP_KDF_CTX_free>;

/* Bytes OpenSSL allocated for the caller (the output of i2d_* with a null
 * buffer). OPENSSL_free is a macro, hence the function. */
inline void freeBytes(unsigned char *p) noexcept { OPENSSL_free(p); }
using Bytes = Holder<unsigned char, freeBytes>;

/* EC_KEY is deprecated in OpenSSL 3.0; its holder exists for the code that
 * opts into deprecated calls (the soft module keeps SM2 keys as EC_KEYs). */
#ifdef OPENSSL_SUPPRESS_DEPRECATED
using EcKey = Holder<EC_KEY, EC_KEY_free>;
#endif

}  // namespace kelvo::ossl

#endif
