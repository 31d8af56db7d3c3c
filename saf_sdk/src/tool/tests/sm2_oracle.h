// OpenSSL's SM2 as the oracle of the SM2 tests: curve arithmetic, keys, the
// DER forms OpenSSL speaks for ciphertexts and signatures.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <memory>
#include <stdexcept>

#include "oracle.h"

namespace sm2oracle {

using oracle::Bytes;

// Deleters that let the unique_ptr aliases below release OpenSSL objects with the matching free
// function.
struct BnFree { void operator()(BIGNUM *b) const { BN_free(b); } };
struct PointFree { void operator()(EC_POINT *p) const { EC_POINT_free(p); } };
struct GroupFree { void operator()(EC_GROUP *g) const { EC_GROUP_free(g); } };
struct PkeyFree { void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); } };
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

inline void check(bool ok, const char *what) {
  if (!ok) throw std::runtime_error(what);
}

// Reads big-endian bytes into a newly allocated BIGNUM; leading zero bytes are allowed.
inline Bn bn(const Bytes &be) { return Bn(BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr)); }

// Left-pads to exactly 32 big-endian bytes; a value needing more than 32 bytes makes BN_bn2binpad
// fail and check throw.
inline Bytes bytes32(const BIGNUM *b) {
  Bytes out(32);
  check(BN_bn2binpad(b, out.data(), 32) == 32, "BN_bn2binpad");
  return out;
}

// The SM2 group is built once, on the first call, in a function-local static and shared by every
// helper for the rest of the process.
inline const EC_GROUP *group() {
  static Group g(EC_GROUP_new_by_curve_name(NID_sm2));
  return g.get();
}

// k * (x, y) as 64 bytes x || y big-endian; all zeros for infinity.
inline Bytes mul(const Bytes &k, const Bytes &xy) {
  // xy must hold 64 bytes; the point is set from its affine coordinates, and check throws if
  // OpenSSL refuses them.
  Point p(EC_POINT_new(group())), r(EC_POINT_new(group()));
  Bn x = bn(Bytes(xy.begin(), xy.begin() + 32)), y = bn(Bytes(xy.begin() + 32, xy.end()));
  check(EC_POINT_set_affine_coordinates(group(), p.get(), x.get(), y.get(), nullptr) == 1, "set point");
  Bn kb = bn(k);
  // With no generator scalar, EC_POINT_mul computes k * p only.
  check(EC_POINT_mul(group(), r.get(), nullptr, p.get(), kb.get(), nullptr) == 1, "EC_POINT_mul");
  // Infinity has no affine coordinates, so it is returned as 64 zero bytes, the same form the
  // tests compare the library's results against.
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
  check(EC_POINT_get_affine_coordinates(group(), EC_GROUP_get0_generator(group()), x.get(), y.get(),
                                        nullptr) == 1,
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
  // The private scalar comes back as a newly allocated BIGNUM, owned by dd from here on. The
  // public key must be the 65-byte uncompressed form; its 0x04 prefix is dropped to leave x || y.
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

// ---- DER: SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3, OCTET STRING C2 } ----

inline void derLength(Bytes &out, size_t n) {
  // Short form below 128. Otherwise the long form is 0x80 | count followed by the big-endian
  // length, so 300 becomes 0x82 0x01 0x2c.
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

// Strips leading zeros but keeps at least one byte, then adds a zero byte when the top bit is set
// so the INTEGER stays positive; a value starting 0x80 becomes 33 bytes.
inline Bytes derInteger(const uint8_t *be32) {
  size_t i = 0;
  while (i < 31 && be32[i] == 0) i++;
  Bytes v;
  if (be32[i] & 0x80) v.push_back(0);
  v.insert(v.end(), be32 + i, be32 + 32);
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

// Checks the tag, reads a short-form or long-form length, and returns the content, leaving pos
// just past it; truncated length bytes make in.at throw out_of_range.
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

// Drops extra leading zeros, such as the DER sign byte, then left-pads back to 32 bytes.
inline Bytes pad32(Bytes v) {
  while (v.size() > 32 && v[0] == 0) v.erase(v.begin());
  check(v.size() <= 32, "integer too long");
  v.insert(v.begin(), 32 - v.size(), 0);
  return v;
}

// OpenSSL's DER form to 0x04 || x1 || y1 || C3 || C2.
inline Bytes fromDer(const Bytes &der) {
  size_t pos = 0;
  // The inner items are read from the SEQUENCE's content with their own cursor p, in the fixed
  // order x, y, C3, C2.
  Bytes seq = derRead(der, pos, 0x30);
  size_t p = 0;
  Bytes x = pad32(derRead(seq, p, 0x02)), y = pad32(derRead(seq, p, 0x02));
  Bytes c3 = derRead(seq, p, 0x04), c2 = derRead(seq, p, 0x04);
  Bytes raw = {0x04};
  for (const Bytes *part : {&x, &y, &c3, &c2}) raw.insert(raw.end(), part->begin(), part->end());
  return raw;
}

}  // namespace sm2oracle
