/*
 * The soft module's own vocabulary, below every layer (core/, db/, util/
 * all include it; it includes nothing of theirs): the kind tags of its
 * handle-table entries, the conversion between the C interface's HANDLE and
 * the table's Handle, the PIN roles, and the per-thread result code.
 */
#ifndef KELVO_SKF_BASE_SKF_BASE_H
#define KELVO_SKF_BASE_SKF_BASE_H

#include <cstdint>

#include "mox/common/lang/thread_local.h"
#include "mox/common/util/handle_table.h"
#include "skf/skf_types.h"

namespace skf {

/* Kind tags of the module's handle-table entries. */
enum SkfHandleKind : uint32_t {
  kKindDatabase = 0x534B4600,
  kKindDevice,
  kKindApplication,
  kKindContainer,
  kKindSessionKey,
  kKindHash,
  kKindMac,
};

inline Handle toHandle(const void *h) { return static_cast<Handle>(reinterpret_cast<uintptr_t>(h)); }
inline HANDLE fromHandle(Handle h) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(h)); }

/* PIN types of the SKF functions. */
constexpr ULONG kAdminPin = 0;
constexpr ULONG kUserPin = 1;

/* Stores `code` as the calling thread's error code and returns it. */
inline uint32_t fail(uint32_t code) {
  *_usr_err() = static_cast<int32_t>(code);
  return code;
}
/* The code the failing inner function left. */
inline uint32_t lastError() { return static_cast<uint32_t>(*_usr_err()); }

}  // namespace skf

#endif
