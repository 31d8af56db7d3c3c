/*
 * The filling's reading of its peer's replies, apart from the requests and
 * the device (tool/scm_fill.h): the envelope of both replies, the device id
 * of getSpmId, the download's members and the inner record Plain. Each
 * takes parsed or received text only and keeps no state, so that the tests
 * and the fuzz targets read replies exactly as the filling does.
 *
 * Failures are logged as the filling logs them and leave 0x0A000059 as the
 * per-thread code (the envelope: as ScmFill_sendPack describes).
 */
#ifndef KELVO_SAF_TOOL_SCM_FILL_REPLY_H
#define KELVO_SAF_TOOL_SCM_FILL_REPLY_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <jansson.h>

#include "kelvo/secret.h"

#include "tool/json_divert.h"
#include "tool/scm_fill_sizes.h"

/* The lengths a fill may have (SAF_PullKey's keyLen, a capacity the
 * service reports): a multiple of 16 from 2048 to 10485760. */
constexpr bool ScmFill_isFillLength(int64_t n) { return n >= 2048 && n <= 10485760 && n % 16 == 0; }
/* A fill with more than this left at the service is pulled once more
 * rather than replaced. */
constexpr int64_t kScmLowFill = 1024;

/* The reply text of a request, parsed: the reply when its "code" is the
 * JSON number 200; else null, logged, with the code of ScmFill_sendPack. */
json_t *ScmFill_readEnvelope(std::string_view text);

/* What getSpmId says of the device of (appId, account). */
struct ScmDeviceId {
  char spmId[64];     /* "data"."spmId", at most 63 characters ("" when absent) */
  bool pullAgain;     /* ask for a new fill (scmAdd "isPullAgain" 2) */
  uint32_t capacity;  /* when not pullAgain: the service's fill, the length to ask for */
  uint64_t remainder; /* when not pullAgain: what is left of it */
};

/* "data" of a getSpmId reply. "keyLength" and "useNumber" are the
 * service's capacity and usage (0 when absent or not whole numbers).
 * Capacity 0: pull again. Any other capacity must be a fill length, and
 * 0 <= usage <= capacity; then more than 1024 left keeps the fill (its
 * capacity and remainder), else pull again. False (0x0A000059) when "data"
 * is missing, the id does not fit, or capacity and usage break those
 * rules: nothing is subtracted before they hold. */
bool ScmFill_readDeviceId(const json_t *reply, ScmDeviceId *out);

constexpr size_t kScmHash = 32;
constexpr size_t kScmSm2Cipher = 176;      /* X[64] Y[64] HASH[32] C[16] */
constexpr size_t kScmEnvelopePublic = 128; /* X[64] Y[64] */
constexpr size_t kScmEnvelopePrivate = 64;

/* The download's reply, its large part decoded. */
struct ScmKeyResp {
  uint8_t ct[kScmKyberCiphertext];
  uint32_t tag;
  kelvo::SecretBuffer enc; /* fillKeyDataEnc decoded, then Plain in place */
  size_t encLength;
  uint8_t plainHash[kScmHash];
};

/* The members of Plain. */
struct ScmFillKeyData {
  uint8_t cipherHash[kScmHash];
  uint8_t plainHash[kScmHash];
  uint8_t envelopePublic[kScmEnvelopePublic];
  uint8_t envelopePrivate[kScmEnvelopePrivate];
  uint8_t cipherKa[kScmSm2Cipher];
  uint8_t symCipher[kScmSm2Cipher];
  kelvo::SecretBuffer cipherFill; /* fill length bytes */
  ~ScmFillKeyData();
};

/* The diversion the download's reply passes through for a fill of
 * `fillLength`: "data"."fillKeyDataEnc", bounded by its room (twice the
 * fill length and 2 KiB, as base64). */
JsonDivert ScmFill_keyReplyDivert(uint32_t fillLength);

/* The members of "data" of the download's reply for a fill of
 * `fillLength`; fillKeyDataEnc came by the diversion `enc`, whose texts are
 * wiped either way. A keyTag of 0 is refused with the rest. */
bool ScmFill_ProcessKeyResp(const json_t *data, JsonDivert *enc, uint32_t fillLength, ScmKeyResp *out);

/* Plain (`length` bytes, freed once passed through) into its members; its
 * encrypted fill key must be exactly `fillLength` bytes. */
bool ScmFill_ProcessFillKeyDataEnc(kelvo::SecretBuffer *plain, size_t length, uint32_t fillLength, ScmFillKeyData *out);

#endif
