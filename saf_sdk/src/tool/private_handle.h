/*
 * Handles of one of the library's private kinds (tool/handle_kinds.h): a
 * value of the opaque pointer type `Public` that callers hold is a handle in
 * the handle table, whose entry owns a `Record` under `Kind`. Callers never
 * dereference a Public; one that names no open handle of the kind (never
 * made, closed already, or a handle of another kind) is refused instead of
 * read.
 *
 * Each kind keeps its record's allocation, its destructor (which cleanses
 * the record before freeing it) and its log records; this holds what they
 * share: the hand-over to the table, the close that checks the kind, and the
 * hold that keeps a record alive for one operation while another thread may
 * close its handle.
 */
#ifndef KELVO_SAF_TOOL_PRIVATE_HANDLE_H
#define KELVO_SAF_TOOL_PRIVATE_HANDLE_H

#include <cstdint>

#include "core/saf_error.h"
#include "mox/common/util/handle_table.h"

template <typename Public, typename Record, HandleKind Kind>
class PrivateHandle {
 public:
  /* A new handle that owns `record`, which `destroy` frees. Null when the
   * table refuses it: `record` is destroyed then, and no code is set (the
   * caller logs and sets its own). */
  static Public adopt(Record *record, HandleDestructor destroy) {
    Handle handle = Handle_new(record, destroy, nullptr, Kind);
    if (handle == 0) {
      destroy(record);
      return nullptr;
    }
    return reinterpret_cast<Public>(static_cast<uintptr_t>(handle));
  }

  /* Closes the handle; the record goes once nothing holds it. False with
   * 0x0A000005 when `value` names no open handle of this kind. */
  static bool close(Public value) {
    /* The hold checks the kind, so that no handle of another kind is closed
     * here; it also keeps the record alive while the handle is closed under
     * it. */
    HandleHold *hold = Handle_acquire(handleOf(value), Kind, nullptr);
    bool closed = hold != nullptr && Handle_close(handleOf(value));
    Handle_release(hold);
    return closed || Saf_fail(SAF_ERR_INVALID_HANDLE);
  }

  /* A record held for the length of one operation: while the hold lives the
   * record stays valid, whoever closes the handle meanwhile. Empty (false)
   * when `value` names no open handle of this kind; no code is set then. */
  class Hold {
   public:
    explicit Hold(Public value) {
      void *record = nullptr;
      hold_ = Handle_acquire(handleOf(value), Kind, &record);
      if (hold_ != nullptr) record_ = static_cast<const Record *>(record);
    }
    ~Hold() { Handle_release(hold_); }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

    explicit operator bool() const { return hold_ != nullptr; }
    /* Null when nothing is held. */
    const Record *record() const { return record_; }

   private:
    HandleHold *hold_ = nullptr;
    const Record *record_ = nullptr;
  };

 private:
  static Handle handleOf(Public value) { return static_cast<Handle>(reinterpret_cast<uintptr_t>(value)); }
};

#endif
