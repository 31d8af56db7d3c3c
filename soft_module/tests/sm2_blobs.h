/* The module's SM2 blobs for the tests, built from and turned into the
 * forms OpenSSL speaks (kelvo_test/sm2_oracle.h): numbers are right-aligned
 * in 64-byte fields, a cipher blob is x, y, hash, length and cipher bytes. */
#ifndef KELVO_SKF_TESTS_SM2_BLOBS_H
#define KELVO_SKF_TESTS_SM2_BLOBS_H

#include <cstddef>
#include <cstring>

#include "kelvo_test/sm2_oracle.h"
#include "skf/skf_types.h"

namespace skftest {

using oracle::Bytes;

/* A 32-byte number in the last 32 bytes of a 64-byte field. */
inline void putNumber(const uint8_t *be32, BYTE field[64]) {
  std::memset(field, 0, 32);
  std::memcpy(field + 32, be32, 32);
}

/* Adds the field prime p to the number in a 64-byte field: the same
 * coordinate mod p, spelled out of range. */
inline void addFieldPrime(BYTE field[64]) {
  kelvo::ossl::Bn n(BN_bin2bn(field, 64, nullptr));
  sm2oracle::check(n && BN_add(n.get(), n.get(), EC_GROUP_get0_field(sm2oracle::group())) == 1 &&
                       BN_bn2binpad(n.get(), field, 64) == 64,
                   "coordinate + p");
}

/* The two coordinates of a cipher blob's C1, for the tests that spoil one. */
struct C1Coordinate {
  const char *label;
  BYTE *(*field)(ECCCIPHERBLOB *);
};
inline constexpr C1Coordinate kC1Coordinates[] = {
    {"x", [](ECCCIPHERBLOB *b) { return b->XCoordinate; }},
    {"y", [](ECCCIPHERBLOB *b) { return b->YCoordinate; }},
};

/* x || y and d as blobs. */
inline ECCPUBLICKEYBLOB pubBlob(const Bytes &xy) {
  ECCPUBLICKEYBLOB blob{};
  blob.BitLen = 256;
  putNumber(xy.data(), blob.XCoordinate);
  putNumber(xy.data() + 32, blob.YCoordinate);
  return blob;
}

inline ECCPRIVATEKEYBLOB privBlob(const Bytes &d) {
  ECCPRIVATEKEYBLOB blob{};
  blob.BitLen = 256;
  putNumber(d.data(), blob.PrivateKey);
  return blob;
}

/* The blob's point as x || y: the low 32 bytes of each coordinate. */
inline Bytes pointOf(const ECCPUBLICKEYBLOB &blob) {
  Bytes xy(64);
  std::memcpy(xy.data(), blob.XCoordinate + 32, 32);
  std::memcpy(xy.data() + 32, blob.YCoordinate + 32, 32);
  return xy;
}

/* An SM2 ciphertext DER as a cipher blob, in a buffer of the size callers
 * count for it: the 165 bytes of the record (one Cipher byte declared) plus
 * CipherLen. */
inline Bytes cipherBlobFromDer(const Bytes &der) {
  Bytes raw = sm2oracle::fromDer(der); /* 04 || x || y || C3 || C2 */
  sm2oracle::check(raw.size() > 97, "SM2 ciphertext");
  size_t cipherLen = raw.size() - 97;
  ECCCIPHERBLOB head{};
  putNumber(raw.data() + 1, head.XCoordinate);
  putNumber(raw.data() + 33, head.YCoordinate);
  std::memcpy(head.HASH, raw.data() + 65, 32);
  head.CipherLen = static_cast<ULONG>(cipherLen);
  Bytes out(reinterpret_cast<const uint8_t *>(&head), reinterpret_cast<const uint8_t *>(&head) + sizeof head);
  out.resize(offsetof(ECCCIPHERBLOB, Cipher));
  out.insert(out.end(), raw.begin() + 97, raw.end());
  out.resize(sizeof head + cipherLen, 0);
  return out;
}

/* A cipher blob as DER; the 64-byte fields are read whole. */
inline Bytes derFromCipherBlob(const ECCCIPHERBLOB *blob) {
  Bytes body;
  sm2oracle::derItem(body, 0x02, sm2oracle::derInteger(blob->XCoordinate, 64));
  sm2oracle::derItem(body, 0x02, sm2oracle::derInteger(blob->YCoordinate, 64));
  sm2oracle::derItem(body, 0x04, Bytes(blob->HASH, blob->HASH + 32));
  sm2oracle::derItem(body, 0x04, Bytes(blob->Cipher, blob->Cipher + blob->CipherLen));
  Bytes out;
  sm2oracle::derItem(out, 0x30, body);
  return out;
}

/* Signatures: DER and the blob of r and s. */
inline ECCSIGNATUREBLOB sigBlobFromDer(const Bytes &der) {
  Bytes rs = sm2oracle::sigFromDer(der);
  ECCSIGNATUREBLOB sig{};
  putNumber(rs.data(), sig.r);
  putNumber(rs.data() + 32, sig.s);
  return sig;
}

inline Bytes sigDerFromBlob(const ECCSIGNATUREBLOB &sig) { return sm2oracle::sigToDer(sig.r, sig.s, 64); }

}  // namespace skftest

#endif
