// OpenSSL's SM2 as the oracle of the SM2 tests: curve arithmetic, keys,
// encryption, signatures, and the DER forms OpenSSL speaks for ciphertexts
// and signatures. Numbers are 32-byte big-endian; points are x || y.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "kelvo/ossl.h"
#include "kelvo_test/oracle.h"

namespace sm2oracle {

using oracle::Bytes;

using kelvo::ossl::Bn;
using kelvo::ossl::Pkey;
using kelvo::ossl::PkeyCtx;
using Point = kelvo::ossl::EcPoint;
using Group = kelvo::ossl::EcGroup;

inline void check(bool ok, const char *what) {
  if (!ok) throw std::runtime_error(what);
}

inline Bn bn(const Bytes &be) { return Bn(BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr)); }

inline Bytes bytes32(const BIGNUM *b) {
  Bytes out(32);
  check(BN_bn2binpad(b, out.data(), 32) == 32, "BN_bn2binpad");
  return out;
}

inline const EC_GROUP *group() {
  static Group g(EC_GROUP_new_by_curve_name(NID_sm2));
  return g.get();
}

// k * (x, y) as 64 bytes x || y big-endian; all zeros for infinity.
inline Bytes mul(const Bytes &k, const Bytes &xy) {
  Point p(EC_POINT_new(group())), r(EC_POINT_new(group()));
  Bn x = bn(Bytes(xy.begin(), xy.begin() + 32)), y = bn(Bytes(xy.begin() + 32, xy.end()));
  check(EC_POINT_set_affine_coordinates(group(), p.get(), x.get(), y.get(), nullptr) == 1, "set point");
  Bn kb = bn(k);
  check(EC_POINT_mul(group(), r.get(), nullptr, p.get(), kb.get(), nullptr) == 1, "EC_POINT_mul");
  if (EC_POINT_is_at_infinity(group(), r.get())) return Bytes(64, 0);
  Bn rx(BN_new()), ry(BN_new());
  check(EC_POINT_get_affine_coordinates(group(), r.get(), rx.get(), ry.get(), nullptr) == 1, "get point");
  Bytes out = bytes32(rx.get());
  Bytes yb = bytes32(ry.get());
  out.insert(out.end(), yb.begin(), yb.end());
  return out;
}

inline Bytes generator() {
  Bn x(BN_new()), y(BN_new());
  check(EC_POINT_get_affine_coordinates(group(), EC_GROUP_get0_generator(group()), x.get(), y.get(), nullptr) == 1,
        "generator");
  Bytes out = bytes32(x.get()), yb = bytes32(y.get());
  out.insert(out.end(), yb.begin(), yb.end());
  return out;
}

inline Bytes order() { return bytes32(EC_GROUP_get0_order(group())); }

// A fresh SM2 key pair from OpenSSL: private d (32 bytes), public x || y.
struct KeyPair {
  Pkey pkey;
  Bytes priv;
  Bytes pub;
};

inline KeyPair generate() {
  KeyPair kp;
  kp.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  check(kp.pkey != nullptr, "SM2 keygen");
  BIGNUM *d = nullptr;
  check(EVP_PKEY_get_bn_param(kp.pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1, "priv");
  Bn dd(d);
  kp.priv = bytes32(dd.get());
  unsigned char pub[65];
  size_t len = 0;
  check(EVP_PKEY_get_octet_string_param(kp.pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof(pub), &len) == 1 &&
            len == 65 && pub[0] == 4,
        "pub");
  kp.pub.assign(pub + 1, pub + 65);
  return kp;
}

// An OpenSSL SM2 key holding the public point x || y only.
inline Pkey publicKey(const Bytes &xy) {
  check(xy.size() == 64, "public point of 64 bytes");
  unsigned char point[65] = {0x04};
  std::copy(xy.begin(), xy.end(), point + 1);
  char group[] = "SM2";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point),
                         OSSL_PARAM_construct_end()};
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY *key = nullptr;
  check(ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
            EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) == 1,
        "SM2 public key");
  return Pkey(key);
}

// An OpenSSL SM2 key holding the private d and its public point x || y.
inline Pkey privateKey(const Bytes &d, const Bytes &xy) {
  check(d.size() == 32 && xy.size() == 64, "SM2 key pair sizes");
  unsigned char point[65] = {0x04};
  std::copy(xy.begin(), xy.end(), point + 1);
  Bn priv = bn(d);
  char group[] = "SM2";
  kelvo::ossl::Holder<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> build(OSSL_PARAM_BLD_new());
  check(build && OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) == 1 &&
            OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) == 1 &&
            OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) == 1,
        "SM2 key parameters");
  kelvo::ossl::Holder<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(build.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY *key = nullptr;
  check(params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
            EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) == 1,
        "SM2 key pair");
  return Pkey(key);
}

// OpenSSL's SM2 encryption of `plain`, as DER.
inline Bytes encrypt(EVP_PKEY *key, const Bytes &plain) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t len = 0;
  check(ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
            EVP_PKEY_encrypt(ctx.get(), nullptr, &len, plain.data(), plain.size()) == 1,
        "SM2 encrypt size");
  Bytes der(len);
  check(EVP_PKEY_encrypt(ctx.get(), der.data(), &len, plain.data(), plain.size()) == 1, "SM2 encrypt");
  der.resize(len);
  return der;
}

// OpenSSL's SM2 decryption of a DER ciphertext; false when OpenSSL refuses it.
inline bool decrypt(EVP_PKEY *key, const Bytes &der, Bytes *plain) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &len, der.data(), der.size()) != 1)
    return false;
  plain->resize(len);
  if (EVP_PKEY_decrypt(ctx.get(), plain->data(), &len, der.data(), der.size()) != 1) return false;
  plain->resize(len);
  return true;
}

// Signatures over a 32-byte digest e (the caller computed Z and e), DER.
inline Bytes signDigest(EVP_PKEY *key, const Bytes &e) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  Bytes der(128);
  size_t len = der.size();
  check(ctx && EVP_PKEY_sign_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sm3()) == 1 &&
            EVP_PKEY_sign(ctx.get(), der.data(), &len, e.data(), e.size()) == 1,
        "SM2 sign digest");
  der.resize(len);
  return der;
}

inline bool verifyDigest(EVP_PKEY *key, const Bytes &e, const Bytes &der) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sm3()) == 1 &&
         EVP_PKEY_verify(ctx.get(), der.data(), der.size(), e.data(), e.size()) == 1;
}

// Signatures over a message with the signer's identifier (OpenSSL computes
// Z and e itself), DER.
inline Bytes signMessage(EVP_PKEY *key, const Bytes &id, const Bytes &msg) {
  // The digest context only borrows the key context: it goes first.
  PkeyCtx pctx(EVP_PKEY_CTX_new(key, nullptr));
  kelvo::ossl::MdCtx md(EVP_MD_CTX_new());
  check(md && pctx && EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), id.size()) == 1, "SM2 identifier");
  EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
  size_t len = 0;
  Bytes der(80);
  check(EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, key) == 1 &&
            EVP_DigestSignUpdate(md.get(), msg.data(), msg.size()) == 1 &&
            EVP_DigestSignFinal(md.get(), nullptr, &len) == 1 && len <= der.size() &&
            EVP_DigestSignFinal(md.get(), der.data(), &len) == 1,
        "SM2 sign message");
  der.resize(len);
  return der;
}

inline bool verifyMessage(EVP_PKEY *key, const Bytes &id, const Bytes &msg, const Bytes &der) {
  // The digest context only borrows the key context: it goes first.
  PkeyCtx pctx(EVP_PKEY_CTX_new(key, nullptr));
  kelvo::ossl::MdCtx md(EVP_MD_CTX_new());
  if (!md || !pctx || EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), id.size()) != 1) return false;
  EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
  return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, key) == 1 &&
         EVP_DigestVerify(md.get(), der.data(), der.size(), msg.data(), msg.size()) == 1;
}

// ---- DER: SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3, OCTET STRING C2 } ----

inline void derLength(Bytes &out, size_t n) {
  if (n < 128) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  Bytes digits;
  for (; n > 0; n >>= 8) digits.insert(digits.begin(), static_cast<uint8_t>(n));
  out.push_back(static_cast<uint8_t>(0x80 | digits.size()));
  out.insert(out.end(), digits.begin(), digits.end());
}

inline void derItem(Bytes &out, uint8_t tag, const Bytes &content) {
  out.push_back(tag);
  derLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

// The content of a DER INTEGER holding the unsigned big-endian number of n
// bytes at `be` (32 by default): without its leading zero bytes, and with
// one in front when its top bit is set (the integer is signed).
inline Bytes derInteger(const uint8_t *be, size_t n = 32) {
  size_t i = 0;
  while (i + 1 < n && be[i] == 0) i++;
  Bytes v(be + i, be + n);
  if (v[0] & 0x80) v.insert(v.begin(), 0);
  return v;
}

// Our 0x04 || x1 || y1 || C3 || C2 to OpenSSL's DER form.
inline Bytes toDer(const Bytes &raw) {
  Bytes body;
  derItem(body, 0x02, derInteger(raw.data() + 1));
  derItem(body, 0x02, derInteger(raw.data() + 33));
  derItem(body, 0x04, Bytes(raw.begin() + 65, raw.begin() + 97));
  derItem(body, 0x04, Bytes(raw.begin() + 97, raw.end()));
  Bytes out;
  derItem(out, 0x30, body);
  return out;
}

inline Bytes derRead(const Bytes &in, size_t &pos, uint8_t tag) {
  check(pos < in.size() && in[pos] == tag, "DER tag");
  pos++;
  size_t len = in.at(pos++);
  if (len & 0x80) {
    size_t n = len & 0x7f;
    len = 0;
    for (size_t i = 0; i < n; i++) len = len << 8 | in.at(pos++);
  }
  check(pos + len <= in.size(), "DER length");
  Bytes v(in.begin() + static_cast<long>(pos), in.begin() + static_cast<long>(pos + len));
  pos += len;
  return v;
}

inline Bytes pad32(Bytes v) {
  while (v.size() > 32 && v[0] == 0) v.erase(v.begin());
  check(v.size() <= 32, "integer too long");
  v.insert(v.begin(), 32 - v.size(), 0);
  return v;
}

// OpenSSL's DER form to 0x04 || x1 || y1 || C3 || C2.
inline Bytes fromDer(const Bytes &der) {
  size_t pos = 0;
  Bytes seq = derRead(der, pos, 0x30);
  size_t p = 0;
  Bytes x = pad32(derRead(seq, p, 0x02)), y = pad32(derRead(seq, p, 0x02));
  Bytes c3 = derRead(seq, p, 0x04), c2 = derRead(seq, p, 0x04);
  Bytes raw = {0x04};
  for (const Bytes *part : {&x, &y, &c3, &c2}) raw.insert(raw.end(), part->begin(), part->end());
  return raw;
}

// ---- DER: SEQUENCE { INTEGER r, INTEGER s } ----

// r and s (big-endian numbers of n bytes each) as DER.
inline Bytes sigToDer(const uint8_t *r, const uint8_t *s, size_t n = 32) {
  Bytes body;
  derItem(body, 0x02, derInteger(r, n));
  derItem(body, 0x02, derInteger(s, n));
  Bytes out;
  derItem(out, 0x30, body);
  return out;
}

// r || s (32 bytes each) as DER.
inline Bytes sigToDer(const Bytes &rs) {
  check(rs.size() == 64, "r || s of 64 bytes");
  return sigToDer(rs.data(), rs.data() + 32);
}

// DER to r || s.
inline Bytes sigFromDer(const Bytes &der) {
  size_t pos = 0;
  Bytes seq = derRead(der, pos, 0x30);
  size_t p = 0;
  Bytes r = pad32(derRead(seq, p, 0x02)), s = pad32(derRead(seq, p, 0x02));
  r.insert(r.end(), s.begin(), s.end());
  return r;
}

}  // namespace sm2oracle
