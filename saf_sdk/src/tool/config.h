/*
 * The library's one configuration record, saf_cfg, filled by SAF_Initialize
 * (Config_set) and by SAF_JwCustom, read by every other part, cleared whole
 * by SAF_Finalize. No lock: the calls that write it are made by one thread
 * at a time (the client API serialises them).
 */
#ifndef KELVO_SAF_TOOL_CONFIG_H
#define KELVO_SAF_TOOL_CONFIG_H

#include <atomic>
#include <cstdint>

#include "saf_api.h"

/* Room of the fields below, terminator included. */
constexpr uint32_t kSafPathSize = 512;
constexpr uint32_t kSafDevLibMax = 5;
constexpr uint32_t kSafDevLibNameSize = 32;
constexpr uint32_t kSafAppNameSize = 17;
constexpr uint32_t kSafPinSize = 11;
constexpr uint32_t kSafPullIdSize = 64;
constexpr uint32_t kSafPullDataSize = 2560;
constexpr uint32_t kSafUrlSize = 256;

/* Medium types as saf_cfg.spm_type holds them (SpmType). */
constexpr uint32_t kSpmSimKey = SAF_SPM_SIM_KEY;
constexpr uint32_t kSpmUsbKey = SAF_SPM_USB_KEY;
constexpr uint32_t kSpmTfCard = SAF_SPM_TF_CARD;
constexpr uint32_t kSpmSoftModule = SAF_SPM_SOFT_MODULE;

/* Load name of the soft module (medium 6). */
constexpr char kScmLibraryName[] = "KelvoSkfScm";

struct SafCfg {
  uint8_t debug;         /* set: log level 1 (debug), clear: level 2 (info) */
  uint8_t del_used_key;  /* stored only */
  uint8_t autoChooseSPM; /* a device enumeration takes the first device */
  uint32_t spm_type;     /* SpmType 1..6 */
  char log_prefix[kSafPathSize];
  char data_prefix[kSafPathSize];                   /* holds "user_data.json" */
  uint32_t connect_timeout;                         /* seconds, libcurl connect time-out */
  uint32_t timeout;                                 /* seconds, libcurl total time-out */
  uint32_t trace_prefix;                            /* number in front of every trace id */
  char dev_libs[kSafDevLibMax][kSafDevLibNameSize]; /* hardware device-library load names */
  uint32_t dev_lib_count;
  char scm_app_name[kSafAppNameSize]; /* soft module's application */
  char scm_pin[kSafPinSize];          /* its user PIN: a secret */
  uint32_t pull_key_len;              /* fill length of the last SAF_PullKey */
  uint32_t fill_passes;               /* passes of the filling when the fill key runs low */
  uint32_t pull_data_len;
  char pull_app_id[kSafPullIdSize];
  uint8_t pull_data[kSafPullDataSize]; /* the key service's Kyber-1024 public key */
  char kms_addr_url[kSafUrlSize];      /* server_url + the key-address path */
  char pull_account[kSafPullIdSize];
  uint32_t key_source; /* "dataSource" of the last key-address reply */
  /* Device-event callback: written by SAF_RegDevCallback and SAF_Finalize,
   * read on the device-monitor threads, so every access goes through
   * Config_regEvcb and Config_setRegEvcb (atomic). */
  ::regEvcb regEvcb;
};

extern SafCfg saf_cfg;

inline ::regEvcb Config_regEvcb() { return std::atomic_ref<::regEvcb>(saf_cfg.regEvcb).load(); }
inline void Config_setRegEvcb(::regEvcb callback) { std::atomic_ref<::regEvcb>(saf_cfg.regEvcb).store(callback); }

/* Fills saf_cfg from the caller's record (or the defaults without one) for
 * the medium type already in saf_cfg.spm_type. False when the result cannot
 * run: no log directory, no key-address URL, for the soft module no data
 * directory, a joined URL that does not fit. Texts of the record are read
 * up to 256 bytes, with or without a terminator. A relative log or data
 * directory (of the record, or from a relative HOME) is taken against the
 * working directory and kept absolute. */
bool Config_set(const SafInitConfig *config);

/* Creates the log directory and points the library's logger at
 * log_prefix + "/kelvo_saf_sdk.log" with its retention; for the soft module
 * also configures the module's own log through SKF_Config. */
bool configLog();

/* Log retention covers only the files whose base name begins with
 * "kelvo_saf_sdk". */
bool filterLog(const char *path);

/* The device-library load names of a medium type, in the order they are
 * tried (dev_libs, and the probes of SAF_GetDevType); their count, 0 for
 * types without hardware libraries. */
uint32_t Config_devLibNames(uint32_t spmType, const char *const **names);

/* Not called by any operation: the device-library names of a medium type
 * (as Config_set fills them); whether a file begins with "LOG_INFO\0"; a
 * printf into one static 4096-byte buffer. */
void Config_setDevlibs(uint32_t spmType);
bool Config_getInfoFlag(const char *path);
const char *_format(const char *format, ...) __attribute__((format(printf, 1, 2)));

#endif
