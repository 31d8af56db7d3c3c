/* The module's frame: load-time start-up, SKF_Config with the module's log,
 * and SKF_CloseHandle. */
#include <sys/stat.h>

#include <cstring>

#include "core/config.h"
#include "core/object.h"
#include "mox/common/io/path.h"
#include "mox/common/util/log_manager.h"
#include "skf/skf.h"

namespace skf {

SkfConfig skf_cfg;

namespace {

constexpr int kDirMode = 0700;
constexpr uint32_t kMaxLogLevel = 4;
constexpr uint32_t kFileChannelOff = 0xFFFFFFFFu;
constexpr char kLogTag[] = "KELVO_SKF";
constexpr char kLogFile[] = "kelvo_skf_sdk.log";
/* Retention covers the files whose base name begins with this. */
constexpr char kLogPrefix[] = "kelvo_skf_sdk";

/* SKF_onLoad: the record is cleared when the library is loaded. */
__attribute__((constructor)) void SKF_onLoad() { std::memset(&skf_cfg, 0, sizeof skf_cfg); }

bool filterLogProcess(PathHandler *, const char *path) {
  const char *base = std::strrchr(path, '/');
  base = base ? base + 1 : path;
  return std::strncmp(base, kLogPrefix, sizeof kLogPrefix - 1) == 0;
}
const PathHandlerVt kFilterLogVt = {filterLogProcess};
/* Static, so a repeated configuration with the same settings rebuilds nothing. */
PathHandler filterLog = {&kFilterLogVt};

/* Log files: 2 MiB each, at most 2 finished, 4 MiB + 1 KiB in all, no expiry. */
const LogManagerConfig kRetention = {0x200000, 2, 0x400400, -1, &filterLog, nullptr};

/* Records go to the file in `dir` when it is set and can be created, else to
 * the console only. */
void configLog(uint32_t level, const char *dir) {
  char path[kConfigPathSize];
  if (dir[0] != '\0' && Path_mkdirs(false, dir, kDirMode) &&
      Path_join(path, sizeof path, dir, kLogFile, nullptr) != nullptr) {
    const LogConfig cfg = {kLogTag, "", path, level, level};
    if (Log_config(&cfg, &kRetention)) return;
  }
  const LogConfig console = {kLogTag, "", nullptr, level, kFileChannelOff};
  Log_config(&console, &kRetention);
}

/* Stores counted text of `length` bytes, an absolute folder or nothing,
 * into a 4096-byte field. */
uint32_t storeText(const void *data, ULONG length, char *field) {
  if (length >= kConfigPathSize || (data == nullptr && length > 0)) return fail(SAR_INVALIDPARAMERR);
  const char *text = static_cast<const char *>(data);
  /* A NUL inside the counted text would silently shorten the path; a
   * relative folder would be joined under "/" by the path helpers, which
   * root their results. */
  if (length > 0 && (std::memchr(text, '\0', length) != nullptr || text[0] != '/')) return fail(SAR_INVALIDPARAMERR);
  char dir[kConfigPathSize] = {};
  if (length > 0) std::memcpy(dir, text, length);
  if (!Path_mkdirs(false, dir, kDirMode)) return fail(SAR_FAIL);
  std::memcpy(field, dir, sizeof dir);
  return SAR_OK;
}

}  // namespace

const char *dataPrefix() {
  return skf_cfg.dataPrefix[0] != '\0' && Path_exists(skf_cfg.dataPrefix) ? skf_cfg.dataPrefix : nullptr;
}

/* Not exported and not called: clears the record like the load does. */
void SKF_InitSdk() { std::memset(&skf_cfg, 0, sizeof skf_cfg); }

}  // namespace skf

using namespace skf;

SKF_EXPORT ULONG SKF_Config(int type, const void *data, ULONG length) {
  switch (type) {
    case SKF_CONFIG_LOG_DIR: {
      uint32_t rc = storeText(data, length, skf_cfg.logDir);
      if (rc == SAR_OK) configLog(skf_cfg.logLevel, skf_cfg.logDir);
      return rc;
    }
    case SKF_CONFIG_DATA_PREFIX: return storeText(data, length, skf_cfg.dataPrefix);
    case SKF_CONFIG_LOG_LEVEL: {
      if (data == nullptr || length < sizeof(uint32_t)) return fail(SAR_INVALIDPARAMERR);
      uint32_t level;
      std::memcpy(&level, data, sizeof level);
      if (level > kMaxLogLevel) return fail(SAR_INVALIDPARAMERR);
      skf_cfg.logLevel = level;
      configLog(level, skf_cfg.logDir);
      return SAR_OK;
    }
    default: return SAR_INVALIDPARAMERR;
  }
}

SKF_EXPORT ULONG SKF_CloseHandle(HANDLE hHandle) { return closeAnyHandle(hHandle); }
