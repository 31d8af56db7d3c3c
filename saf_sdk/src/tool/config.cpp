/* The configuration record and the log set-up of the library. */
#include "tool/config.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <string_view>

#include "kelvo/field.h"
#include "mox/common/io/path.h"
#include "mox/common/util/log_manager.h"
#include "saf_settings.h"
#include "tool/skf_binding.h"

SafCfg saf_cfg;

namespace {

/* Directories of the log and of the data (keys, the store) are private. */
constexpr int kDirMode = 0700;
constexpr size_t kInitTextMax = sizeof(SafInitConfig::log_prefix);

constexpr char kQdnsPath[] = "/kms/api/v1/dolv/qdns/applyKeyAddressV2";
constexpr char kDefaultLogDir[] = "/Documents/kelvo-sdk/logs/";
constexpr char kDefaultDataDir[] = "/Documents/kelvo-sdk/data";
constexpr char kScmAppName[] = "DaxKmsApp";

constexpr char kLogTag[] = "KELVO_SAF";
constexpr char kLogFile[] = "kelvo_saf_sdk.log";
constexpr char kLogPrefix[] = "kelvo_saf_sdk";
constexpr uint32_t kLevelDebug = LOG_DEBUG;
constexpr uint32_t kLevelInfo = LOG_INFO;

static_assert(sizeof KELVO_SAF_DEFAULT_PIN <= kSafPinSize, "the default PIN fits scm_pin");

bool filterLogProcess(PathHandler *, const char *path) { return filterLog(path); }
const PathHandlerVt kFilterLogVt = {filterLogProcess};
/* Static, so that a repeated configuration compares equal and rebuilds nothing. */
PathHandler filterLogHandler = {&kFilterLogVt};

/* Log files: 2 MiB each, at most 2 finished ones and 4 MiB + 1 KiB in all,
 * no age limit. */
const LogManagerConfig kRetention = {2097152, 2, 4195328, -1, &filterLogHandler, nullptr};

/* Copies `text` (at most `max` bytes read) into a field of `size` bytes;
 * false, leaving the field empty, when it does not fit. */
bool copyText(char *field, size_t size, const char *text, size_t max) {
  if (kelvo::copyField(field, size, std::string_view(text, strnlen(text, max)))) return true;
  kelvo::copyField(field, size, "");
  return false;
}

/* a + b into a field of `size` bytes; false, leaving it empty, when the
 * result does not fit (a cut path or URL would name something else). */
bool joinText(char *field, size_t size, const char *a, size_t aMax, const char *b) {
  size_t n = strnlen(a, aMax);
  size_t m = std::strlen(b);
  field[0] = '\0';
  if (n + m >= size) return false;
  std::memcpy(field, a, n);
  std::memcpy(field + n, b, m + 1);
  return true;
}

/* The folder a relative HOME value names: the one it named when the
 * library first met that value. A relative HOME is taken against the
 * working directory once, so that a later start, after the process changed
 * its directory, gets the same folders (and so the same device and fill),
 * not a second set elsewhere; another value is taken anew. No lock: the
 * folders are met only by Config_set, and SAF_Initialize, which runs it, is
 * called by one thread at a time. False when the folder cannot be had (no
 * working directory, too long, no memory). */
bool relativeHome(const char *home, std::string *absolute) {
  static std::map<std::string, std::string> folders;
  try {
    if (const auto known = folders.find(home); known != folders.end()) {
      *absolute = known->second;
      return true;
    }
    char path[PATH_BUFFER_SIZE];
    if (Path_absolute(home, path, sizeof path) == nullptr) return false;
    *absolute = path;
    folders.emplace(home, *absolute);
    return true;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

/* HOME + tail, or empty without HOME or when it does not fit. */
void homeDefault(char *field, size_t size, const char *tail) {
  field[0] = '\0';
  const char *home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return;
  std::string absolute;
  if (home[0] != '/') {
    if (!relativeHome(home, &absolute)) return;
    home = absolute.c_str();
  }
  joinText(field, size, home, size, tail);
}

/* A relative path of the start record made absolute against the working
 * directory of this start, so that the folders it names do not move with it
 * and the soft module, which roots every path it joins, gets the same
 * folders; a path that then does not fit leaves the field empty. */
void makeAbsolute(char *field, size_t size) {
  char path[PATH_BUFFER_SIZE];
  if (field[0] == '\0' || field[0] == '/') return;
  if (Path_absolute(field, path, sizeof path) == nullptr || !copyText(field, size, path, sizeof path)) field[0] = '\0';
}

/* Level of both channels, of the module's log too. */
uint32_t logLevel() { return saf_cfg.debug ? kLevelDebug : kLevelInfo; }

/* The soft module writes its own log into the same directory, at the same
 * level. The library stays mapped for the life of the process. */
bool configScmLog() {
  void *dl = openDl(kScmLibraryName, nullptr);
  if (dl == nullptr) return false;
  uint32_t level = logLevel();
  uint32_t length = static_cast<uint32_t>(std::strlen(saf_cfg.log_prefix));
  bool ok = SKF_CALL(dl, Config, SKF_CONFIG_LOG_LEVEL, &level, static_cast<ULONG>(sizeof level)) == SAF_OK &&
            SKF_CALL(dl, Config, SKF_CONFIG_LOG_DIR, saf_cfg.log_prefix, length) == SAF_OK;
  closeDl(dl);
  return ok;
}

}  // namespace

bool filterLog(const char *path) {
  const char *base = std::strrchr(path, '/');
  base = base != nullptr ? base + 1 : path;
  return std::strncmp(base, kLogPrefix, sizeof kLogPrefix - 1) == 0;
}

uint32_t Config_devLibNames(uint32_t spmType, const char *const **names) {
  static const char *const kSimKey[] = {"KelvoSimKey"};
  static const char *const kUsbKey[] = {"KelvoUKey", "KelvoSkfUkey", "KelvoSkfKey"};
  static const char *const kTfCard[] = {"KelvoSkfTF", "KelvoSkfKey"};
  switch (spmType) {
    case kSpmSimKey: *names = kSimKey; return 1;
    case kSpmUsbKey: *names = kUsbKey; return 3;
    case kSpmTfCard: *names = kTfCard; return 2;
    default: *names = nullptr; return 0; /* 4 and 5 have no library; the soft module is loaded by its own name */
  }
}

void Config_setDevlibs(uint32_t spmType) {
  const char *const *names = nullptr;
  uint32_t count = Config_devLibNames(spmType, &names);
  std::memset(saf_cfg.dev_libs, 0, sizeof saf_cfg.dev_libs);
  for (uint32_t i = 0; i < count; ++i) copyText(saf_cfg.dev_libs[i], kSafDevLibNameSize, names[i], kSafDevLibNameSize);
  saf_cfg.dev_lib_count = count;
}

bool Config_set(const SafInitConfig *config) {
  if (saf_cfg.spm_type == kSpmSoftModule) {
    copyText(saf_cfg.scm_app_name, kSafAppNameSize, kScmAppName, sizeof kScmAppName);
    copyText(saf_cfg.scm_pin, kSafPinSize, KELVO_SAF_DEFAULT_PIN, kSafPinSize);
    saf_cfg.fill_passes = 1;
  }
  saf_cfg.debug = 1;
  saf_cfg.del_used_key = 0;
  saf_cfg.autoChooseSPM = 1;
  saf_cfg.connect_timeout = 10;
  saf_cfg.timeout = 10;
  saf_cfg.trace_prefix = 16;

  bool urlFits = true;
  if (config != nullptr) {
    if (strnlen(config->server_url, kInitTextMax) > 0) {
      urlFits = joinText(saf_cfg.kms_addr_url, kSafUrlSize, config->server_url, kInitTextMax, kQdnsPath);
    }
    if (strnlen(config->log_prefix, kInitTextMax) > 0) {
      copyText(saf_cfg.log_prefix, kSafPathSize, config->log_prefix, kInitTextMax);
    } else {
      homeDefault(saf_cfg.log_prefix, kSafPathSize, kDefaultLogDir);
    }
    if (strnlen(config->data_prefix, kInitTextMax) > 0) {
      copyText(saf_cfg.data_prefix, kSafPathSize, config->data_prefix, kInitTextMax);
    } else {
      homeDefault(saf_cfg.data_prefix, kSafPathSize, kDefaultDataDir);
    }
  } else {
    homeDefault(saf_cfg.log_prefix, kSafPathSize, kDefaultLogDir);
    homeDefault(saf_cfg.data_prefix, kSafPathSize, kDefaultDataDir);
  }
  makeAbsolute(saf_cfg.log_prefix, kSafPathSize);
  makeAbsolute(saf_cfg.data_prefix, kSafPathSize);
  Config_setDevlibs(saf_cfg.spm_type);

  return urlFits && saf_cfg.spm_type >= 1 && saf_cfg.spm_type <= 7 && saf_cfg.log_prefix[0] != '\0' &&
         saf_cfg.kms_addr_url[0] != '\0' && (saf_cfg.spm_type != kSpmSoftModule || saf_cfg.data_prefix[0] != '\0');
}

bool configLog() {
  if (!Path_mkdirs(false, saf_cfg.log_prefix, kDirMode)) return false;
  /* The file is named as log_prefix + "/" + name; a prefix ending in "/"
   * gives a doubled slash, which the logger's retention reads as one. */
  char path[kSafPathSize + sizeof kLogFile + 1];
  std::snprintf(path, sizeof path, "%s/%s", saf_cfg.log_prefix, kLogFile);
  const LogConfig log = {kLogTag, nullptr, path, logLevel(), logLevel()};
  if (!Log_config(&log, &kRetention)) return false;
  return saf_cfg.spm_type != kSpmSoftModule || configScmLog();
}

bool Config_getInfoFlag(const char *path) {
  static const char kFlag[] = "LOG_INFO"; /* eight characters and their NUL */
  char head[16] = {};
  FILE *file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  size_t n = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  return n >= sizeof kFlag && std::memcmp(head, kFlag, sizeof kFlag) == 0;
}

const char *_format(const char *format, ...) {
  static char buffer[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}
