/*
 * Kinds of the library's handles in its handle table, so that a handle of
 * one kind is never taken for another (a login token passed as a key
 * handle, or the reverse, is refused as an unknown handle).
 */
#ifndef KELVO_SAF_TOOL_HANDLE_KINDS_H
#define KELVO_SAF_TOOL_HANDLE_KINDS_H

#include "mox/common/util/handle_table.h"

/* A KEYHANDLE: the key record of key_handle.h. */
inline constexpr HandleKind kSafHandleKey = 1;
/* A login token. */
inline constexpr HandleKind kSafHandleToken = 2;

#endif
