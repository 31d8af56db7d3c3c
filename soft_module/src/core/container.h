/*
 * Container rules shared by the container and key functions, and the
 * printable-name rule that files follow too.
 */
#ifndef KELVO_SKF_CORE_CONTAINER_H
#define KELVO_SKF_CORE_CONTAINER_H

#include "core/object.h"

namespace skf {

/* container_type values. */
constexpr int kConEmpty = 0;
constexpr int kConSignPair = 1;

/* Names of 1 to `max` printable ASCII characters (0x20 to 0x7E), the rule of
 * containers and files: NULL or another character SAR_INVALIDPARAMERR,
 * empty or longer SAR_NAMELENERR. */
ULONG checkPrintableName(const char *name, size_t max);
inline ULONG checkConName(const char *name) { return checkPrintableName(name, kConNameMax); }

/* The container's type must be `expected`: SAR_FAIL when it differs, the
 * database's code when it cannot be read. */
bool checkConType(const SkfCon &con, int expected);

}  // namespace skf

#endif
