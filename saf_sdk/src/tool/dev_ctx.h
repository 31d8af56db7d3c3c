/*
 * The device context: one SKF device as the library holds it (its library,
 * its open handles, the key-service address of its application and the
 * fill-key counters), and the SKF steps that connect a device, open its
 * application and container, and read the fill-key file "fillkey.bin"
 * (tool/fill_key_file.h). The soft module keeps one static context
 * (Scm_ctx, tool/scm.h); hardware media keep theirs in the presence manager
 * (tool/pm.h). Callers work on a copy (tool/active_ctx.h: getCtx) and write
 * it back (setCtx).
 *
 * The head of "fillkey.bin" is read when the application is opened and kept
 * in the context while it stays open: the slice reads, the import of ka and
 * the soft module's tag check take it from there. Only a fill writes a head,
 * and a fill closes the application and opens it again on the new device
 * (the soft module reads the head once more when a fill completes), so the
 * kept head is the one of the file the context reads. A context whose head
 * could not be read reads it at each use instead.
 *
 * Every SKF call resolves "SKF_" + name in the context's library right
 * before it is made (tool/skf_binding.h): a missing library or symbol is the
 * failure 0x0A000001. Functions returning bool give false with the
 * per-thread error code set; device codes pass through unchanged.
 */
#ifndef KELVO_SAF_TOOL_DEV_CTX_H
#define KELVO_SAF_TOOL_DEV_CTX_H

#include <cstddef>
#include <cstdint>

#include "skf/skf.h"
#include "tool/fill_key_file.h"

constexpr size_t kDevNameSize = 32;
constexpr size_t kDevAppNameSize = 17;
constexpr size_t kDevPinSize = 16;
constexpr size_t kDevServerUrlSize = 256;

/* The one container of a device application. */
constexpr char kDevContainerName[] = "QuantumContainer";
/* The application's file holding the key-service address. */
constexpr char kDevConfigFile[] = "config";

struct DevCtx {
  void *dl;                  /* device library */
  char name[kDevNameSize];   /* as SKF_EnumDev lists it */
  char serial[kDevNameSize]; /* SKF_GetDevInfo's serial number */
  DEVHANDLE dev;
  char appName[kDevAppNameSize]; /* application last opened */
  char pin[kDevPinSize];         /* its user PIN: a secret */
  HAPPLICATION app;
  HCONTAINER con;                    /* "QuantumContainer" */
  HANDLE ka;                         /* session key that decrypts the fill key */
  char serverUrl[kDevServerUrlSize]; /* key-service address from "config" */
  int32_t total;                     /* fill-key capacity, bytes */
  uint32_t remainder;                /* mirrors of the store's counters */
  int32_t position;
  uint64_t count; /* connection generation: raised by every
                                      connect and every clean-up, so that two
                                      copies of one context can be told apart */
  FkHead head;    /* the fill-key head, when headRead */
  bool headRead;
};

/* A copy of a device context, taken from `source` (tool/active_ctx.h's
 * getCtx, the presence manager's PM_get), whose PIN is wiped when it goes. */
class DevCtxCopy {
 public:
  using Source = DevCtx (*)();
  explicit DevCtxCopy(Source source) : source_(source), ctx_(source()) {}
  ~DevCtxCopy();
  DevCtxCopy(const DevCtxCopy &) = delete;
  DevCtxCopy &operator=(const DevCtxCopy &) = delete;
  DevCtx *get() { return &ctx_; }
  DevCtx *operator->() { return &ctx_; }
  /* Takes a fresh copy from the same source (after a refill replaced the
   * device). */
  void refresh();

 private:
  Source source_;
  DevCtx ctx_;
};

/* Lists the present devices of `library` into the context: dl = library,
 * name = the first name (with autoChooseSPM set the listing stops there).
 * No device: 0x0A000061. */
bool enumDev(DevCtx *ctx, void *library);
/* Connects `name` and reads the serial; count + 1. Already connected: true.
 * No library or name: 0x0A00000C. */
bool connectDev(DevCtx *ctx);
/* Loads the store for (serial, name), opens the application and verifies
 * the user PIN, then reads the fill-key head into the context (a device
 * without one, not filled yet, opens all the same). Already open: true. No
 * library: 0x0A00000C. A PIN that is refused leaves the application
 * closed. */
bool openApp(DevCtx *ctx, const char *name, const char *pin);
/* Opens "QuantumContainer". Already open: true. */
bool openCon(DevCtx *ctx);

/* The two steps of opening a device for use that the device context and the
 * filling share; each caller writes its own records from what they return.
 *
 * openVerifiedApp opens the application `name` of `dev` and verifies its
 * user PIN. An application whose PIN is refused is closed again: it is not
 * open for the library. SAR_OK with *app set; else the failing call's code,
 * *app null and *step the call that failed. */
enum class AppOpenStep { kOpen, kVerifyPin };
ULONG openVerifiedApp(void *dl, DEVHANDLE dev, const char *name, const char *pin, HAPPLICATION *app, AppOpenStep *step);
/* Opens "QuantumContainer" of `app`: SAR_OK with *con set, else the code
 * and *con null. */
ULONG openDevContainer(void *dl, HAPPLICATION app, HCONTAINER *con);
/* serverUrl from "config"; total = the head's capacity; remainder and
 * position from the store. */
bool initFkInfo(DevCtx *ctx);
/* Reads the fill-key head of the open application into the context (head,
 * headRead, total = its capacity); the device's code on failure, the kept
 * head forgotten. */
bool readFkHead(DevCtx *ctx);
/* The context's head, or when it has none the head read now (the device's
 * code on failure). */
bool fkHeadOf(const DevCtx *ctx, FkHead *head);
/* Closes ka, container, application and device (each when open, in that
 * order) and zeroes the context, dl and the head included, raising count.
 * A context that is all zero apart from count is left alone, count too. */
void cleanCtx(DevCtx *ctx);
/* Clears the application name, PIN, key-service address, counters and the
 * head and closes ka, container and application; the device stays
 * connected. */
void clearAuth(DevCtx *ctx);

/* The key-service address in the application's "config" file, into `out`
 * (`size` bytes): for an application whose name does not begin with
 * "QuantumApp" and a text holding "//", the text up to the first "/" after
 * the "//" (scheme, host and port); otherwise "https://" + the text. An
 * empty text: 0x0A000001; a result that does not fit: 0x0A000020. */
bool readChargeServ(void *library, HAPPLICATION app, const char *appName, char *out, size_t size);

/* The ECCCIPHERBLOB of ka from the head of "fillkey.bin" (the kept head
 * and the 16 cipher bytes after it). A head whose cipher length is not 16:
 * 0x0A000002. */
bool readEccKa(const DevCtx *ctx, EccKaBlob *out);

/* The `length` fill-key bytes at slice `sn`, decrypted inside the device
 * with ka (SM4-ECB, no padding), placed and bounded by the kept head.
 * length above 256, 0 or not a multiple of 16: 0x0A000001; sn not below
 * the capacity, a head whose cipher length is not 16, or fewer bytes out
 * than asked: 0x0A000002. */
bool expFk(const DevCtx *ctx, uint32_t sn, uint32_t length, uint8_t *out);

/* Not called by any operation: the fields of a DEVINFO at level 1, and the
 * device authentication (8 random bytes from the device in a 16-byte block,
 * SM4-ECB under the device-authentication key setting, to SKF_DevAuth). */
void logDevInfo(const DEVINFO *info);
bool authDev(const DevCtx *ctx);
/* The device-authentication key authDev uses, 16 characters; the setting
 * by default (empty: authDev refuses with 0x0A000003). */
extern char dev_auth_key[17];

#endif
