/*
 * The filling of the soft module: a small state machine that wipes the soft
 * devices, has the filling service assign a device id, creates the device
 * with its application, container and "config" file, and downloads a fill
 * key protected by Kyber-1024, Dilithium5, SM2 and SM4 into "fillkey.bin"
 * (tool/fill_key_file.h).
 *
 * Its context is one static record, configured by ScmFill_init (from
 * Scm_init) and zeroed by ScmFill_destroy. Every entry below checks that it
 * is configured (the library loaded, the handler table and the data
 * directory set), else 0x0A00000C. Within a process the client API runs the
 * calls that fill one at a time; across the processes of one data directory
 * the entries that can reset, create, rename or write a device hold the
 * fill lock (tool/fill_lock.h, through ScmFillHold) from their first device
 * look-up to their end: ScmFill_init's look-up and account check,
 * Scm_open's tests at the start, ScmFill_UpdateFillingKey, ScmFill_auto and
 * the two refills (the key-tag check reads the tag without it, and takes it
 * only for a tag that differs).
 *
 * States (ScmState): 3 reset -> 2 make device -> 1 charge -> 0 complete; a
 * failing step goes to 3. A failed run ends with a reset, so a failed refill
 * leaves no soft device until the next successful fill.
 */
#ifndef KELVO_SAF_TOOL_SCM_FILL_H
#define KELVO_SAF_TOOL_SCM_FILL_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "network/scm_fill_transport.h"
#include "skf/skf.h"
#include "tool/fill_lock.h"
#include "tool/scm_fill_sizes.h"

/* The filling event handler, operations in this order; the soft-module
 * binding supplies them. */
struct ScmFillEvents {
  void (*start)();
  void (*fetch)(uint64_t received, uint32_t fillLength); /* during the download */
  void (*complete)();
  void (*failed)();
  /* Another process replaced the device file under this one's handles: the
   * binding drops its handles and forgets the counters it loaded, keeping
   * everything on disk as it is. */
  void (*replaced)();
};

/* Whether the device's fill key is used up (key_remainder of 1024 or less
 * in the store of the pair). */
using ScmEmptyCheck = bool (*)(const char *serial, const char *app);

enum ScmState : uint32_t { kScmComplete = 0, kScmCharge = 1, kScmMakeDevice = 2, kScmReset = 3 };

/* Rights of the filling's files ("config", "fillkey.bin"): anyone reads,
 * the user writes; and the application's rights to create files: the
 * user's. */
constexpr ULONG kScmReadRights = 0xFF;
constexpr ULONG kScmWriteRights = 0x10;
constexpr ULONG kScmCreateRights = 0x10;

/* Room for the service's key as SAF_PullKey decodes it. */
constexpr uint32_t kScmServiceKeyMax = 2580;

struct ScmFillCtx {
  uint32_t timeout;            /* seconds, both time-outs of a GET request */
  uint32_t lock_wait_ms;       /* how long an entry waits for the fill lock */
  uint32_t fill_len;           /* bytes of fill key asked for */
  const ScmFillEvents *events; /* null until the filling is configured */
  bool configured;             /* ScmFill_init loaded the library and set the directory */
  void *dl;                    /* the soft module */
  DEVHANDLE dev;               /* the filling's own handles */
  HAPPLICATION app;
  HCONTAINER con;
  char app_name[17];
  char pin[9];           /* a secret */
  char data_prefix[512]; /* data_prefix + "/scm": the soft devices */
  char serv[64];         /* key-service address */
  char dev_name[64];
  char account[64];
  char app_id[64];
  uint8_t service_key[kScmServiceKeyMax]; /* the service's Kyber public key */
  uint32_t service_key_len;
  bool pull_again; /* the next download asks for the same fill again */
  ScmEmptyCheck empty_check;
  /* The key pairs of one download (secrets wiped after it). */
  uint8_t dilithium_pk[kScmDilithiumPublicKey];
  uint8_t dilithium_sk[kScmDilithiumSecretKey];
  uint8_t kyber_pk[kScmKyberPublicKey];
  uint8_t kyber_sk[kScmKyberSecretKey];
  uint8_t ct[kScmKyberCiphertext];
  uint8_t ss[kScmSharedSecret];
};

extern ScmFillCtx scm_fill_ctx;

/* What Scm_init hands over. */
struct ScmFillConfig {
  uint32_t timeout;
  const char *app_name;
  const char *pin;
  const char *data_prefix; /* the library's data directory */
  ScmEmptyCheck empty_check;
  const ScmFillEvents *events;
};

/* Loads the soft module, takes the configuration, points the module at
 * data_prefix + "/scm", and, under the fill lock, connects the first device
 * when there is one (then checks its account record; a device the module
 * finds damaged is set aside). False when the library cannot be loaded or
 * configured, or when there is no device ("open scm dev failed": the
 * context stays configured, a first run has no device yet). */
bool ScmFill_init(const ScmFillConfig *config);
/* Closes the filling's handles, releases the library, zeroes the context. */
void ScmFill_destroy();
/* For the tests: the fill lock's wait, in ms, that every later
 * ScmFill_init takes instead of the one its request time-outs give (0:
 * those). */
void ScmFill_setLockWait(uint32_t ms);

/* The fill lock of the library's data directory for one entry, waiting at
 * most lock_wait_ms: the sum of the fill's request time-outs (the key-address
 * look-up and getSpmId with the library's time-out, scmAdd with its 50 s),
 * so that a waiter outlasts any fill that still makes progress. A waiter
 * that gives up has changed nothing (0x0A00005B). The thread's outermost
 * hold also drops this process's handles on a device file that another
 * process has replaced since they were opened (ScmFill_close and the
 * handler `replaced`): the module shares one connection per device name, so
 * a stale handle would keep every later connect on the old file. */
class ScmFillHold {
 public:
  ScmFillHold();
  explicit operator bool() const { return static_cast<bool>(lock_); }
  bool outermost() const { return lock_.outermost(); }
  /* Whether this hold dropped handles on a replaced device file. */
  bool dropped() const { return dropped_; }

 private:
  FillLockHold lock_;
  bool dropped_ = false;
};

/* Whether this process has a soft device's database open on a file that is
 * no longer the one at its name (another process set it aside, reset or
 * replaced it): the open file, found as it was opened also when it has been
 * unlinked or renamed to its set-aside name since, against the file at
 * "skfscm_<name>.db" now (device and inode), or no file there. False when
 * the open files cannot be listed. */
bool ScmFill_deviceReplaced();

/* What a soft device's own answers say about its filling. A device counts as
 * never filled only on a clear answer of a call that succeeded; a call that
 * fails says nothing (its code is set) and must change nothing. */
enum class ScmFillJudgement { kFilled, kNeverFilled, kUnknown };
/* The device half: never filled when it lists no application `appName`. */
ScmFillJudgement ScmFill_judgeDevice(void *dl, DEVHANDLE dev, const char *appName);
/* The half that needs the application open with its PIN: never filled when
 * it lists no "QuantumContainer", when its files lack "config" or
 * "fillkey.bin", when "config" reads with a first byte 0 (its key-service
 * address is written last, so a fill cut short leaves it empty), or when
 * the head of "fillkey.bin" holds key tag 0 (no service hands one out). */
ScmFillJudgement ScmFill_judgeApplication(void *dl, HAPPLICATION app);

/* Sets the database of the device `name`, which the soft module found
 * damaged, aside as "<db>.damaged-<UTC time>" with its journal as that name
 * + "-journal", so that it counts as absent while the key material in it is
 * kept; of such databases at most three stay, the oldest going first (they
 * hold key material). Never deletes the device itself. Under the fill lock;
 * no handle of this process may be open on the device. One error record. */
bool ScmFill_setAside(const char *name);
/* The same for a device that the soft module found damaged on one of its
 * calls on the open device (a statement or blob access that met a malformed
 * page, past what the connect reads): under the fill lock, the filling
 * closes its handles and the handler `replaced` has the binding drop its
 * own, then the device is set aside and the filling forgets its name, so
 * that the next fill makes a new device. False with 0x0A000061 once it is
 * aside, also when the lock was taken here and another process had set it
 * aside or removed it meanwhile with nothing at the name now (nothing is
 * moved); with 0x0A000062 when another process had replaced the device
 * meanwhile (the hold dropped the handles; the file now at the name is not
 * the damaged one and stays); else with the code of the lock or the move. */
bool ScmFill_setAsideOpenDevice(const char *name);

/* What the filling's requests take from the context now: its time-out, its
 * fill length and the handler's fetch. */
ScmFillLink ScmFill_link();

/* The pull: `length` bytes for (account, appId) with the service's Kyber
 * public key. 0, 0x0A00004B when the machine ended in failure, 0x0A000001
 * when no key-service address or no device list could be had, 0x0A00000C
 * when the filling is not configured, 0x0A00005B when another process held
 * the fill lock for the whole wait (nothing changed). */
uint32_t ScmFill_UpdateFillingKey(uint32_t length, const char *account, const char *appId, const uint8_t *key,
                                  uint32_t keyLength);

/* Runs the machine when the device needs it: -1 failed, 0 nothing to do
 * (the device is filled and not used up; the complete step still runs), 1
 * filled. A device that is absent, set aside as damaged, never filled
 * (ScmFill_judgeDevice, ScmFill_judgeApplication) or used up is filled; one
 * whose judgement fails is left as it is (-1). */
int ScmFill_auto(uint32_t passes);

/* One step: the next state. */
uint32_t ScmFill_handleState(uint32_t state);

/* The refill when the key tag of the fill key is not `tag` (compared by bit
 * pattern with the head's u32), and when the fill key is exhausted. True
 * when the device is usable; `refilled` tells whether the device changed (a
 * fill took place, or another process had replaced the device meanwhile, so
 * that it is judged as ScmFill_auto does instead of being filled again). */
bool ScmFill_UpdateKeyBySign(uint32_t tag, bool *refilled);
bool ScmFill_UpdateKeyForRunOut(bool *refilled);

/* The steps' parts, for the tests. */
bool ScmFill_selectDev();
bool ScmFill_open();
void ScmFill_close();
/* The account check of the pull: true when the record is account + appId
 * (or the pull has none). A record that differs or is missing (also a
 * device name under 8 characters) resets the devices and fails; a record
 * the device fails to read (its database, not a missing record) fails with
 * the device's code and resets nothing. */
bool ScmFill_CheckAccountAppid();
void ScmFill_SaveAccout();
bool ScmFill_writeConfig();
/* The download: randomEnc (32 bytes), the signed message S (4627 bytes),
 * the container's signing public key P. */
bool ScmFill_GetFillingKey(const uint8_t randomEnc[32], const uint8_t *signedMessage, size_t signedLength,
                           const ECCPUBLICKEYBLOB *publicKey);

/* The charge: the key pairs, the proof and the download; the next
 * state. */
uint32_t ScmFill_charge();

/* The value as a URL query value: unreserved characters kept, every other
 * byte %XX. */
std::string ScmFill_queryValue(const char *value);

#endif
