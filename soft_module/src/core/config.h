/*
 * The module's configuration record, set by SKF_Config: the log directory,
 * the data prefix (the directory of the device databases) and the log level.
 * Written unlocked: SKF_Config is meant for start-up.
 */
#ifndef KELVO_SKF_CORE_CONFIG_H
#define KELVO_SKF_CORE_CONFIG_H

#include <cstdint>

namespace skf {

constexpr size_t kConfigPathSize = 4096;

struct SkfConfig {
  char logDir[kConfigPathSize];     /* empty until SKF_Config type 0 */
  char dataPrefix[kConfigPathSize]; /* empty until SKF_Config type 1 */
  uint32_t logLevel;                /* 0 verbose .. 4 error */
};

extern SkfConfig skf_cfg;

/* The data prefix, or null when it is unset or does not exist. */
const char *dataPrefix();

}  // namespace skf

#endif
