/*
 * The filling of the soft module: its context, kept in one static record
 * for the life of an initialisation (zeroed by ScmFill_destroy). Only the
 * fields the filling transport reads are here so far; the filling itself
 * adds the rest.
 */
#ifndef KELVO_SAF_TOOL_SCM_FILL_H
#define KELVO_SAF_TOOL_SCM_FILL_H

#include <cstdint>

/* The filling event handler, operations in this order; the soft-module
 * binding supplies them. */
struct ScmFillEvents {
  void (*start)();
  void (*fetch)(uint64_t received, uint32_t fillLength);  /* during the download */
  void (*complete)();
  void (*failed)();
};

struct ScmFillCtx {
  uint32_t timeout;              /* seconds, both time-outs of a GET request */
  uint32_t fill_len;             /* bytes of fill key asked for */
  const ScmFillEvents *events;   /* null until the filling is configured */
};

extern ScmFillCtx scm_fill_ctx;

#endif
