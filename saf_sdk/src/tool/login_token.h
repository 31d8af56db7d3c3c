/*
 * Login tokens: the record behind a LoginToken and its life.
 *
 * A LoginToken pointer is the value of a handle of the kind kSafHandleToken
 * in the library's handle table; callers never dereference it. The record
 * (the login's application, the access text, the login time and the
 * validity) is cleansed before it is freed. A token that is unknown, of
 * another kind or logged out already is refused (0x0A000005) instead of
 * being read, so that a second logout or a dropped token used again is an
 * error, never a use of freed memory.
 *
 * Every operation that reads a token holds it for its whole length
 * (TokenHold), so that a logout on another thread cannot free it under the
 * reader.
 */
#ifndef KELVO_SAF_TOOL_LOGIN_TOKEN_H
#define KELVO_SAF_TOOL_LOGIN_TOKEN_H

#include <cstdint>

#include "saf_api.h"
#include "tool/handle_kinds.h"
#include "tool/private_handle.h"

/* Room of the access text, its terminator included. */
inline constexpr uint32_t kTokenTextSize = 1024;

struct TokenRecord {
  JwAppInfo app;                    /* the application that logged in */
  char accessToken[kTokenTextSize]; /* NUL-terminated: a secret */
  int64_t loginTime;                /* seconds since the epoch */
  uint32_t validity;                /* seconds */
};

/* The handles of token records (tool/private_handle.h). */
using TokenRecordHandle = PrivateHandle<LoginToken *, TokenRecord, kSafHandleToken>;

/* A new token holding a copy of `record`. Null with the per-thread code
 * set: 0x0A00000E when memory runs out, 0x0A000001 when the table refuses
 * it. */
LoginToken *Token_create(const TokenRecord *record);

/* Closes a token; its record goes once nobody holds it. False with
 * 0x0A000005 when `token` names no open token. */
bool Token_destroy(LoginToken *token);

/* A token held for the length of one operation. Empty (false) when `token`
 * names no open token; the per-thread code is then 0x0A000005. */
class TokenHold {
 public:
  explicit TokenHold(LoginToken *token);

  explicit operator bool() const { return static_cast<bool>(hold_); }
  const TokenRecord *operator->() const { return hold_.record(); }
  const TokenRecord *get() const { return hold_.record(); }

 private:
  TokenRecordHandle::Hold hold_;
};

#endif
