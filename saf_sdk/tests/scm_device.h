// A soft device made the way a completed fill leaves it, built by the test
// itself through the soft module's SKF functions with OpenSSL's SM2 and SM4,
// independently of the SDK: application and PIN, "QuantumContainer" with a
// signing pair and an enveloped encryption pair, "config", and
// "fillkey.bin" (head, ka encrypted to the encryption key, the fill key F
// under ka). The test knows F and ka, so whatever the SDK reads back can be
// checked against them. Link skf_module_loader.
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "kelvo_test/oracle.h"
#include "kelvo_test/skf_module.h"
#include "kelvo_test/sm2_oracle.h"

namespace saftest {

using oracle::Bytes;

inline void skfCheck(ULONG rc, const char *what) {
  if (rc != SAR_OK) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(rc));
}

inline Bytes randomBytes(size_t n) {
  Bytes out(n);
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes");
  return out;
}

// OpenSSL's SM4-ECB without padding; `in` is a multiple of 16 bytes.
inline Bytes sm4Ecb(const Bytes &key, const Bytes &in, bool encrypt) {
  kelvo::ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(in.size() + 16);
  int n = 0, tail = 0;
  bool ok = ctx && EVP_CipherInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) == 1;
  if (!ok) throw std::runtime_error("OpenSSL SM4-ECB");
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// An SM2 ciphertext of OpenSSL in the GM/T field layout: X and Y
// right-aligned in 64 bytes each, HASH 32, then the cipher bytes.
struct GmCipher {
  Bytes x64, y64, hash, cipher;
};

inline GmCipher sm2Encrypt(const Bytes &publicXY, const Bytes &plain) {
  sm2oracle::Pkey key = sm2oracle::publicKey(publicXY);
  Bytes raw = sm2oracle::fromDer(sm2oracle::encrypt(key.get(), plain));  // 04 || x || y || C3 || C2
  GmCipher c;
  c.x64 = Bytes(32, 0);
  c.x64.insert(c.x64.end(), raw.begin() + 1, raw.begin() + 33);
  c.y64 = Bytes(32, 0);
  c.y64.insert(c.y64.end(), raw.begin() + 33, raw.begin() + 65);
  c.hash.assign(raw.begin() + 65, raw.begin() + 97);
  c.cipher.assign(raw.begin() + 97, raw.end());
  return c;
}

inline void put32(Bytes &out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The 256 head bytes of "fillkey.bin" for a ka cipher.
inline Bytes fillKeyHead(uint32_t tag, uint32_t capacity, const GmCipher &ka) {
  Bytes head;
  put32(head, tag);
  put32(head, 2);
  put32(head, capacity);
  Bytes cipherHash(32, 0xC1), plainHash(32, 0xD2);
  head.insert(head.end(), cipherHash.begin(), cipherHash.end());
  head.insert(head.end(), plainHash.begin(), plainHash.end());
  for (const Bytes *part : {&ka.x64, &ka.y64, &ka.hash}) head.insert(head.end(), part->begin(), part->end());
  put32(head, static_cast<uint32_t>(ka.cipher.size()));
  head.insert(head.end(), ka.cipher.begin(), ka.cipher.end());
  return head;
}

struct ScmDevice {
  std::string name;
  std::string app;
  std::string pin;
  uint32_t capacity = 0;
  uint32_t tag = 0;
  Bytes f;   // the fill key in the clear
  Bytes ka;  // the key it is encrypted under
};

struct ScmDeviceSpec {
  std::string name = "KS00000000000001";
  std::string app = "DaxKmsApp";
  std::string pin = "40962753";
  uint32_t capacity = 4096;
  uint32_t tag = 7;
  std::string config = "https://127.0.0.1:1";
};

// Adds an application with its container, "config" and "fillkey.bin" to
// the connected device `dev`.
inline ScmDevice addFilledApp(DEVHANDLE dev, const ScmDeviceSpec &spec) {
  ScmDevice out{spec.name,      spec.app, spec.pin, spec.capacity, spec.tag, oracle::pattern(spec.capacity, spec.tag),
                randomBytes(16)};
  std::string app = spec.app, pin = spec.pin;
  HAPPLICATION happ = nullptr;
  HCONTAINER con = nullptr;
  ULONG retry = 0;
  skfCheck(SKF(CreateApplication)(dev, app.data(), pin.data(), 5, pin.data(), 5, 0x10, &happ), "CreateApplication");
  skfCheck(SKF(VerifyPIN)(happ, 1, pin.data(), &retry), "VerifyPIN");
  char container[] = "QuantumContainer";
  skfCheck(SKF(CreateContainer)(happ, container, &con), "CreateContainer");

  // The signing pair; the encryption pair E comes enveloped under it.
  ECCPUBLICKEYBLOB sign = {};
  skfCheck(SKF(GenECCKeyPair)(con, SGD_SM2_1, &sign), "GenECCKeyPair");
  Bytes signXY(sign.XCoordinate + 32, sign.XCoordinate + 64);
  signXY.insert(signXY.end(), sign.YCoordinate + 32, sign.YCoordinate + 64);
  sm2oracle::KeyPair e = sm2oracle::generate();
  Bytes s16 = randomBytes(16);
  GmCipher sym = sm2Encrypt(signXY, s16);
  ENVELOPEDKEYBLOB *blob = nullptr;
  Bytes envelope(sizeof(ENVELOPEDKEYBLOB) + 15, 0);
  blob = reinterpret_cast<ENVELOPEDKEYBLOB *>(envelope.data());
  blob->Version = 1;
  blob->ulSymmAlgID = SGD_SM4_ECB;
  blob->ulBits = 256;
  Bytes encPriv = sm4Ecb(s16, e.priv, true);
  std::memcpy(blob->cbEncryptedPriKey + 32, encPriv.data(), 32);
  blob->PubKey.BitLen = 256;
  std::memcpy(blob->PubKey.XCoordinate + 32, e.pub.data(), 32);
  std::memcpy(blob->PubKey.YCoordinate + 32, e.pub.data() + 32, 32);
  std::memcpy(blob->ECCCipherBlob.XCoordinate, sym.x64.data(), 64);
  std::memcpy(blob->ECCCipherBlob.YCoordinate, sym.y64.data(), 64);
  std::memcpy(blob->ECCCipherBlob.HASH, sym.hash.data(), 32);
  blob->ECCCipherBlob.CipherLen = 16;
  std::memcpy(envelope.data() + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + offsetof(ECCCIPHERBLOB, Cipher),
              sym.cipher.data(), 16);
  skfCheck(SKF(ImportECCKeyPair)(con, blob), "ImportECCKeyPair");

  char config[] = "config", fillkey[] = "fillkey.bin";
  skfCheck(SKF(CreateFile)(happ, config, 512, 0xFF, 0x10), "CreateFile config");
  std::string text = spec.config;
  if (!text.empty()) {
    skfCheck(SKF(WriteFile)(happ, config, 0, reinterpret_cast<BYTE *>(text.data()), static_cast<ULONG>(text.size())),
             "WriteFile config");
  }
  Bytes file = fillKeyHead(spec.tag, spec.capacity, sm2Encrypt(e.pub, out.ka));
  Bytes fc = sm4Ecb(out.ka, out.f, true);
  file.insert(file.end(), fc.begin(), fc.end());
  skfCheck(SKF(CreateFile)(happ, fillkey, spec.capacity + 256, 0xFF, 0x10), "CreateFile fillkey.bin");
  skfCheck(SKF(WriteFile)(happ, fillkey, 0, file.data(), static_cast<ULONG>(file.size())), "WriteFile fillkey.bin");
  SKF(CloseContainer)(con);
  SKF(CloseApplication)(happ);
  return out;
}

// Creates the device `spec.name` (the module's data prefix must be set) and
// fills its application. The device stays connected through `*dev`, so that
// a later connect by name shares the connection instead of opening the
// database again.
inline ScmDevice makeFilledDevice(const ScmDeviceSpec &spec, DEVHANDLE *dev) {
  std::string name = spec.name;
  skfCheck(SKF(CreateDev)(name.data()), "CreateDev");
  skfCheck(SKF(ConnectDev)(name.data(), dev), "ConnectDev");
  return addFilledApp(*dev, spec);
}

}  // namespace saftest
