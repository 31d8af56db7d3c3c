/*
 * Container rules shared by the container and key functions.
 */
#ifndef KELVO_SKF_CORE_CONTAINER_H
#define KELVO_SKF_CORE_CONTAINER_H

#include "core/object.h"

namespace skf {

/* container_type values. */
constexpr int kConEmpty = 0;
constexpr int kConSignPair = 1;

/* Name rule of containers: 1 to 64 printable ASCII characters. */
ULONG checkConName(const char *name);

/* The container's type must be `expected`: SAR_FAIL when it differs, the
 * database's code when it cannot be read. */
bool checkConType(const SkfCon &con, int expected);

}  // namespace skf

#endif
