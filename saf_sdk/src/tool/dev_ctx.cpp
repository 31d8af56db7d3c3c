/* The device context and its SKF steps. */
#include "tool/dev_ctx.h"

#include <openssl/crypto.h>

#include <cstring>

#include "core/saf_error.h"
#include "kelvo/field.h"
#include "mox/common/util/log_manager.h"
#include "saf_settings.h"
#include "tool/config.h"
#include "tool/skf_binding.h"
#include "tool/sm4_modes.h"
#include "tool/store.h"

// Defaults to the device-authentication key setting; authDev accepts it only when it holds exactly
// 16 characters before the NUL.
char dev_auth_key[17] = KELVO_SAF_DEV_AUTH_KEY;

namespace {

// sizeof counts the terminator, so the setting may hold at most 16 characters and still fit the
// 17-byte array with its NUL.
static_assert(sizeof KELVO_SAF_DEV_AUTH_KEY <= sizeof dev_auth_key, "the device-authentication key has 16 characters");

/* A name list of SKF_EnumDev: NUL-separated names ending with an empty one. */
constexpr size_t kDevListSize = 1024;
constexpr ULONG kUserPin = 1;
// Passed to SKF_EnumDev so that only devices now present are listed.
constexpr BOOL kPresentOnly = 1;
constexpr char kQuantumAppPrefix[] = "QuantumApp";
constexpr char kHttpsScheme[] = "https://";

bool startsWith(const char *text, const char *prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// keepHead and forgetHead are the only writers of head and headRead here, so headRead stays true
// exactly while head holds a read header.
void keepHead(DevCtx *ctx, const FkHead &head) {
  ctx->head = head;
  ctx->headRead = true;
}

void forgetHead(DevCtx *ctx) {
  std::memset(&ctx->head, 0, sizeof ctx->head);
  ctx->headRead = false;
}

/* Closes ka, container and application, each when open; the head goes
 * with the application. */
void closeAppHandles(DevCtx *ctx) {
  // Closed innermost first (ka, then container, then application); all three are nulled whatever
  // the close calls return.
  if (ctx->ka != nullptr) SKF_CALL(ctx->dl, CloseHandle, ctx->ka);
  if (ctx->con != nullptr) SKF_CALL(ctx->dl, CloseContainer, ctx->con);
  if (ctx->app != nullptr) SKF_CALL(ctx->dl, CloseApplication, ctx->app);
  ctx->ka = nullptr;
  ctx->con = nullptr;
  ctx->app = nullptr;
  forgetHead(ctx);
}

ULONG readHead(const DevCtx *ctx, FkHead *head) {
  ULONG rc = FkHead_read(ctx->dl, ctx->app, head);
  if (rc != SAR_OK) LOG_LOG(LOG_ERROR, "read %s header failed:%x", kFkFileName, rc);
  return rc;
}

// All zero except count means the context was never used or was already cleaned; blank copies
// count so that a context differing only in its generation still counts as empty.
bool isEmpty(const DevCtx *ctx) {
  DevCtx blank = {};
  blank.count = ctx->count;
  return std::memcmp(&blank, ctx, sizeof blank) == 0;
}

}  // namespace

// The copy holds the PIN, so it is wiped before the copy's storage goes.
DevCtxCopy::~DevCtxCopy() { OPENSSL_cleanse(ctx_.pin, sizeof ctx_.pin); }

void DevCtxCopy::refresh() {
  // The old PIN is wiped before the fresh copy overwrites the struct.
  OPENSSL_cleanse(ctx_.pin, sizeof ctx_.pin);
  ctx_ = source_();
}

bool enumDev(DevCtx *ctx, void *library) {
  // dl is set before the listing, so it stays set even when no device is found.
  ctx->dl = library;
  char list[kDevListSize] = {};
  ULONG size = sizeof list;
  ULONG rc = SKF_CALL(library, EnumDev, kPresentOnly, list, &size);
  if (rc != SAR_OK) {
    LOG_LOG(LOG_ERROR, "enum device failed:%x", rc);
    return Saf_fail(rc);
  }
  list[sizeof list - 1] = '\0'; /* whatever the library wrote, the walk ends inside the list */
  if (list[0] == '\0') {
    LOG_LOG(LOG_ERROR, "no skf device found");
    return Saf_fail(SAF_ERR_NO_DEVICE);
  }
  // The loop only logs the names; with autoChooseSPM it stops after the first. ctx->name is always
  // taken from the start of the list, the first name.
  for (const char *name = list; name < list + sizeof list && *name != '\0'; name += std::strlen(name) + 1) {
    LOG_LOG(LOG_DEBUG, "enum skf device -> %s", name);
    if (saf_cfg.autoChooseSPM) break;
  }
  kelvo::copyField(ctx->name, list);
  return true;
}

bool connectDev(DevCtx *ctx) {
  if (ctx->dl == nullptr || ctx->name[0] == '\0') return Saf_fail(SAF_ERR_NOT_INITIALIZED);
  // An already connected context is kept as is: no reconnect, serial and count unchanged.
  if (ctx->dev != nullptr) return true;
  DEVHANDLE dev = nullptr;
  ULONG rc = SKF_CALL(ctx->dl, ConnectDev, ctx->name, &dev);
  if (rc != SAR_OK) {
    LOG_LOG(LOG_ERROR, "connect device %s failed:%x", ctx->name, rc);
    return Saf_fail(rc);
  }
  DEVINFO info = {};
  rc = SKF_CALL(ctx->dl, GetDevInfo, dev, &info);
  if (rc != SAR_OK) {
    LOG_LOG(LOG_ERROR, "get device %s info failed:%x", ctx->name, rc);
    // The new handle is released on this path because it never reaches the context.
    SKF_CALL(ctx->dl, DisConnectDev, dev);
    return Saf_fail(rc);
  }
  // One byte larger than SerialNumber and zeroed, so a serial filling the whole field still ends
  // with a NUL.
  char serial[sizeof info.SerialNumber + 1] = {};
  std::memcpy(serial, info.SerialNumber, sizeof info.SerialNumber);
  ctx->dev = dev;
  kelvo::copyField(ctx->serial, serial);
  // Raised on each new connection so two copies of one context can be told apart.
  ctx->count++;
  return true;
}

bool openApp(DevCtx *ctx, const char *name, const char *pin) {
  // An open application is reused as is: name and PIN are not replaced and the PIN is not verified
  // again.
  if (ctx->app != nullptr) return true;
  if (ctx->dl == nullptr) return Saf_fail(SAF_ERR_NOT_INITIALIZED);
  Store_load(ctx->serial, name);
  kelvo::copyField(ctx->appName, name);
  // Wiped first so no byte of an earlier, longer PIN stays past the new one.
  OPENSSL_cleanse(ctx->pin, sizeof ctx->pin);
  kelvo::copyField(ctx->pin, pin);
  HAPPLICATION app = nullptr;
  AppOpenStep step = AppOpenStep::kOpen;
  ULONG rc = openVerifiedApp(ctx->dl, ctx->dev, ctx->appName, ctx->pin, &app, &step);
  if (rc != SAR_OK) {
    if (step == AppOpenStep::kOpen) {
      LOG_LOG(LOG_ERROR, "open app %s failed:%x", ctx->appName, rc);
    } else {
      LOG_LOG(LOG_ERROR, "verify %s pin failed: %x", ctx->appName, rc);
    }
    return Saf_fail(rc);
  }
  ctx->app = app;
  /* A device not filled yet has no head; its absence shows at first use.
   * One found damaged on the read is aside now, its handles closed. */
  FkHead head = {};
  rc = readHead(ctx, &head);
  if (rc == SAR_OK) keepHead(ctx, head);
  // Any other read failure, such as a device not yet filled, still opens; only a missing or
  // changed device fails here.
  if (rc != SAF_ERR_NO_DEVICE && rc != SAF_ERR_DEVICE_CHANGED) return true;
  ctx->app = nullptr;
  return Saf_fail(rc);
}

bool openCon(DevCtx *ctx) {
  if (ctx->con != nullptr) return true;
  HCONTAINER con = nullptr;
  ULONG rc = openDevContainer(ctx->dl, ctx->app, &con);
  if (rc != SAR_OK) {
    LOG_LOG(LOG_ERROR, "open container %s failed:%x", kDevContainerName, rc);
    return Saf_fail(rc);
  }
  ctx->con = con;
  return true;
}

ULONG openVerifiedApp(void *dl, DEVHANDLE dev, const char *name, const char *pin, HAPPLICATION *app,
                      AppOpenStep *step) {
  *app = nullptr;
  *step = AppOpenStep::kOpen;
  HAPPLICATION opened = nullptr;
  ULONG rc = SKF_CALL(dl, OpenApplication, dev, const_cast<char *>(name), &opened);
  if (rc != SAR_OK) return rc;
  *step = AppOpenStep::kVerifyPin;
  ULONG retry = 0;
  rc = SKF_CALL(dl, VerifyPIN, opened, kUserPin, const_cast<char *>(pin), &retry);
  if (rc != SAR_OK) {
    // A refused PIN closes the application again, so *app stays null and no handle leaks to the
    // caller.
    SKF_CALL(dl, CloseApplication, opened);
    return rc;
  }
  *app = opened;
  return SAR_OK;
}

ULONG openDevContainer(void *dl, HAPPLICATION app, HCONTAINER *con) {
  *con = nullptr;
  HCONTAINER opened = nullptr;
  ULONG rc = SKF_CALL(dl, OpenContainer, app, const_cast<char *>(kDevContainerName), &opened);
  if (rc == SAR_OK) *con = opened;
  return rc;
}

bool readChargeServ(void *library, HAPPLICATION app, const char *appName, char *out, size_t size) {
  std::memset(out, 0, size);
  char text[kDevServerUrlSize] = {};
  // One byte under the smaller of size and the local buffer, leaving room for the NUL: size 256
  // gives want 255.
  ULONG want = static_cast<ULONG>((size < sizeof text ? size : sizeof text) - 1);
  ULONG got = 0;
  ULONG rc = SKF_CALL(library, ReadFile, app, const_cast<char *>(kDevConfigFile), 0, want,
                      reinterpret_cast<BYTE *>(text), &got);
  if (rc != SAR_OK) {
    LOG_LOG(LOG_ERROR, "read charge serv from %s failed:%x", appName, rc);
    return Saf_fail(rc);
  }
  // got is clamped to want before terminating, in case the library reports more than was asked.
  text[got < want ? got : want] = '\0';
  if (text[0] == '\0') {
    LOG_LOG(LOG_ERROR, "empty serv url in %s", appName);
    return Saf_fail(SAF_ERR_FAIL);
  }
  LOG_LOG(LOG_DEBUG, "read serv url is %s", text);

  const char *slashes = std::strstr(text, "//");
  size_t n;
  if (!startsWith(appName, kQuantumAppPrefix) && slashes != nullptr) {
    /* Scheme, host and port: the text up to the first "/" after "//". */
    n = std::strcspn(slashes + 2, "/") + static_cast<size_t>(slashes + 2 - text);
    if (n >= size) return Saf_fail(SAF_ERR_BUFFER_TOO_SMALL);
    std::memcpy(out, text, n);
  } else {
    size_t m = std::strlen(text);
    n = sizeof kHttpsScheme - 1 + m;
    if (n >= size) return Saf_fail(SAF_ERR_BUFFER_TOO_SMALL);
    std::memcpy(out, kHttpsScheme, sizeof kHttpsScheme - 1);
    std::memcpy(out + sizeof kHttpsScheme - 1, text, m);
  }
  out[n] = '\0';
  return true;
}

bool readFkHead(DevCtx *ctx) {
  FkHead head = {};
  ULONG rc = readHead(ctx, &head);
  if (rc != SAR_OK) {
    // On failure the kept head is dropped, so later callers read the file again instead of using a
    // stale head.
    forgetHead(ctx);
    return Saf_fail(rc);
  }
  keepHead(ctx, head);
  ctx->total = static_cast<int32_t>(head.capacity);
  return true;
}

bool fkHeadOf(const DevCtx *ctx, FkHead *head) {
  if (ctx->headRead) {
    *head = ctx->head;
    return true;
  }
  ULONG rc = readHead(ctx, head);
  // Saf_fail sets the per-thread code and yields false; the head is not kept because ctx is const
  // here.
  return rc == SAR_OK || Saf_fail(rc);
}

bool initFkInfo(DevCtx *ctx) {
  // The address is read first; a failure there leaves total, remainder and position as they were.
  if (!readChargeServ(ctx->dl, ctx->app, ctx->appName, ctx->serverUrl, sizeof ctx->serverUrl)) return false;
  FkHead head = {};
  if (!fkHeadOf(ctx, &head)) return false;
  ctx->total = static_cast<int32_t>(head.capacity);
  // These come from the global store that openApp loaded for this serial and application.
  ctx->remainder = static_cast<uint32_t>(store.key_remainder);
  ctx->position = static_cast<int32_t>(store.key_position);
  LOG_LOG(LOG_DEBUG, "fill key total length %d", ctx->total);
  return true;
}

bool readEccKa(const DevCtx *ctx, EccKaBlob *out) {
  FkHead head = {};
  // The cipher-length check keeps the read below at kFkKaCipherLen bytes inside the blob's Cipher
  // field.
  if (!fkHeadOf(ctx, &head) || !FkHead_checkCipherLen(&head)) return false;
  ECCCIPHERBLOB *blob = reinterpret_cast<ECCCIPHERBLOB *>(out->bytes);
  std::memcpy(blob->XCoordinate, head.x, sizeof head.x);
  std::memcpy(blob->YCoordinate, head.y, sizeof head.y);
  std::memcpy(blob->HASH, head.hash, sizeof head.hash);
  blob->CipherLen = head.cipherLen;
  ULONG got = 0;
  // The 16 cipher bytes follow the head in the file and are read straight into the blob's Cipher
  // field.
  ULONG rc = SKF_CALL(ctx->dl, ReadFile, ctx->app, const_cast<char *>(kFkFileName), kFkHeadSize, kFkKaCipherLen,
                      out->bytes + offsetof(ECCCIPHERBLOB, Cipher), &got);
  // A short read counts as a failure, so a truncated file gives an error rather than a partial
  // blob.
  if (rc == SAR_OK && got != kFkKaCipherLen) rc = SAR_FAIL;
  if (rc != SAR_OK) {
    LOG_LOG(LOG_ERROR, "read ecc ka cipher failed:%x", rc);
    return Saf_fail(rc);
  }
  return true;
}

bool expFk(const DevCtx *ctx, uint32_t sn, uint32_t length, uint8_t *out) {
  constexpr uint32_t kSliceMax = 256;
  constexpr uint32_t kBlock = 16;
  // Example: 32 passes; 20 (not a multiple of 16), 0 and 272 are refused.
  if (length == 0 || length > kSliceMax || length % kBlock != 0) {
    LOG_LOG(LOG_ERROR, "key_len incorrect");
    return Saf_fail(SAF_ERR_FAIL);
  }
  FkHead head = {};
  if (!fkHeadOf(ctx, &head) || !FkHead_checkCipherLen(&head)) return false;
  if (sn >= head.capacity) {
    LOG_LOG(LOG_ERROR, "invalid key sn %d, fill key capacity %d", static_cast<int>(sn),
            static_cast<int>(head.capacity));
    return Saf_fail(SAF_ERR_FILL_KEY_SLICE);
  }
  /* sn < capacity < 2^32, so the offset is formed in 64 bits and must fit
   * the file's 32-bit offsets. */
  uint64_t offset = uint64_t{kFkHeadSize} + head.cipherLen + sn;
  if (offset > UINT32_MAX) return Saf_fail(SAF_ERR_FILL_KEY_SLICE);
  uint8_t cipher[kSliceMax] = {};
  ULONG got = 0;
  ULONG rc = SKF_CALL(ctx->dl, ReadFile, ctx->app, const_cast<char *>(kFkFileName), static_cast<ULONG>(offset), length,
                      cipher, &got);
  if (rc != SAR_OK) {
    LOG_LOG(LOG_ERROR, "read fillkey at %d failed: %x", static_cast<int>(offset), rc);
    return Saf_fail(rc);
  }
  // got is clamped to length so the decrypt input never exceeds what the buffer was asked to hold.
  if (got > length) got = length;
  // ECB needs no IV, so an all-zero parameter block is passed; each call re-initialises decryption
  // on ka.
  BLOCKCIPHERPARAM none = {};
  rc = SKF_CALL(ctx->dl, DecryptInit, ctx->ka, none);
  if (rc != SAR_OK) {
    LOG_LOG(LOG_ERROR, "skf decrypt init failed:%x", rc);
    return Saf_fail(rc);
  }
  ULONG plain = length;
  rc = SKF_CALL(ctx->dl, Decrypt, ctx->ka, cipher, got, out, &plain);
  if (rc != SAR_OK) {
    LOG_LOG(LOG_ERROR, "skf decrypt failed:%x", rc);
    return Saf_fail(rc);
  }
  if (plain != length) {
    LOG_LOG(LOG_ERROR, "decrypt fk length %d != %d", static_cast<int>(plain), static_cast<int>(length));
    // The partial plaintext is wiped before reporting the mismatch.
    OPENSSL_cleanse(out, length);
    return Saf_fail(SAF_ERR_FILL_KEY_SLICE);
  }
  return true;
}

void cleanCtx(DevCtx *ctx) {
  // Skipping an already empty context keeps repeated clean-ups from raising count again.
  if (isEmpty(ctx)) return;
  // Saved because the wipe below zeroes count along with everything else.
  uint64_t count = ctx->count;
  closeAppHandles(ctx);
  // Disconnected only after its application handles are closed.
  if (ctx->dev != nullptr) SKF_CALL(ctx->dl, DisConnectDev, ctx->dev);
  OPENSSL_cleanse(ctx, sizeof *ctx);
  ctx->count = count + 1;
}

void clearAuth(DevCtx *ctx) {
  // dl, dev, name, serial and count are kept, so the device stays connected and usable for another
  // openApp.
  std::memset(ctx->appName, 0, sizeof ctx->appName);
  OPENSSL_cleanse(ctx->pin, sizeof ctx->pin);
  closeAppHandles(ctx);
  std::memset(ctx->serverUrl, 0, sizeof ctx->serverUrl);
  ctx->total = 0;
  ctx->remainder = 0;
  ctx->position = 0;
}

void logDevInfo(const DEVINFO *info) {
  /* The text fields need not end with a NUL. */
  auto len = [](const CHAR *field, size_t size) {
    // strnlen bounded by the field size, and %.*s prints only that many bytes.
    return static_cast<int>(strnlen(reinterpret_cast<const char *>(field), size));
  };
  LOG_LOG(LOG_DEBUG, "Version: %d.%d", info->Version.major, info->Version.minor);
  LOG_LOG(LOG_DEBUG, "Manufacturer: %.*s", len(info->Manufacturer, sizeof info->Manufacturer), info->Manufacturer);
  LOG_LOG(LOG_DEBUG, "Issuer: %.*s", len(info->Issuer, sizeof info->Issuer), info->Issuer);
  LOG_LOG(LOG_DEBUG, "Label: %.*s", len(info->Label, sizeof info->Label), info->Label);
  LOG_LOG(LOG_DEBUG, "SerialNumber: %.*s", len(info->SerialNumber, sizeof info->SerialNumber), info->SerialNumber);
  LOG_LOG(LOG_DEBUG, "HWVersion: %d.%d", info->HWVersion.major, info->HWVersion.minor);
  LOG_LOG(LOG_DEBUG, "FirmwareVersion: %d.%d", info->FirmwareVersion.major, info->FirmwareVersion.minor);
  LOG_LOG(LOG_DEBUG, "AlgSymCap: %x", info->AlgSymCap);
  LOG_LOG(LOG_DEBUG, "AlgAsymCap: %x", info->AlgAsymCap);
  LOG_LOG(LOG_DEBUG, "AlgHashCap: %x", info->AlgHashCap);
  LOG_LOG(LOG_DEBUG, "DevAuthAlgId: %x", info->DevAuthAlgId);
  LOG_LOG(LOG_DEBUG, "TotalSpace: %u", info->TotalSpace);
  LOG_LOG(LOG_DEBUG, "FreeSpace: %u", info->FreeSpace);
  LOG_LOG(LOG_DEBUG, "MaxECCBufferSize: %u", info->MaxECCBufferSize);
  LOG_LOG(LOG_DEBUG, "MaxBufferSize: %u", info->MaxBufferSize);
}

bool authDev(const DevCtx *ctx) {
  constexpr int kKeySize = 16;
  constexpr ULONG kRandomSize = 8;
  if (std::strlen(dev_auth_key) != kKeySize) return Saf_fail(SAF_ERR_NOT_SUPPORTED);
  uint8_t block[kKeySize] = {};
  // Only the first 8 of the 16 bytes come from the device; the rest stay zero.
  ULONG rc = SKF_CALL(ctx->dl, GenRandom, ctx->dev, block, kRandomSize);
  if (rc != SAR_OK) return Saf_fail(rc);
  uint8_t auth[kKeySize];
  // The block is run through SM4-ECB under the key; any output length other than 16 counts as
  // failure.
  if (saf_sm4_ecb(reinterpret_cast<const uint8_t *>(dev_auth_key), true, block, sizeof block, auth, false) != kKeySize)
    return Saf_fail(SAF_ERR_FAIL);
  rc = SKF_CALL(ctx->dl, DevAuth, ctx->dev, auth, kKeySize);
  return rc == SAR_OK || Saf_fail(rc);
}
