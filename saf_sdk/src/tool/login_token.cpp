/* Login-token records and their handles. */
#include "tool/login_token.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "core/saf_error.h"
#include "mox/common/util/log_manager.h"
#include "tool/handle_kinds.h"

namespace {

Handle handleOf(LoginToken *token) { return static_cast<Handle>(reinterpret_cast<uintptr_t>(token)); }

LoginToken *tokenOf(Handle handle) { return reinterpret_cast<LoginToken *>(static_cast<uintptr_t>(handle)); }

/* The destructor of a token record: the access text never lingers in freed
 * memory. */
void destroyRecord(void *value) {
  OPENSSL_cleanse(value, sizeof(TokenRecord));
  std::free(value);
}

}  // namespace

LoginToken *Token_create(const TokenRecord *record) {
  auto *copy = static_cast<TokenRecord *>(std::malloc(sizeof(TokenRecord)));
  if (copy == nullptr) {
    LOG_LOG(LOG_ERROR, "alloc token failed");
    Saf_fail(SAF_ERR_MEMORY);
    return nullptr;
  }
  std::memcpy(copy, record, sizeof *copy);
  Handle handle = Handle_new(copy, destroyRecord, nullptr, kSafHandleToken);
  if (handle == 0) {
    destroyRecord(copy);
    LOG_LOG(LOG_ERROR, "map token handle failed");
    Saf_fail(SAF_ERR_FAIL);
    return nullptr;
  }
  return tokenOf(handle);
}

bool Token_destroy(LoginToken *token) {
  /* The hold checks the kind, so that no key handle is closed here. */
  HandleHold *hold = Handle_acquire(handleOf(token), kSafHandleToken, nullptr);
  bool closed = hold != nullptr && Handle_close(handleOf(token));
  Handle_release(hold);
  return closed || Saf_fail(SAF_ERR_INVALID_HANDLE);
}

TokenHold::TokenHold(LoginToken *token) {
  void *value = nullptr;
  hold_ = token != nullptr ? Handle_acquire(handleOf(token), kSafHandleToken, &value) : nullptr;
  if (hold_ == nullptr) {
    LOG_LOG(LOG_ERROR, "invalid token handle");
    Saf_fail(SAF_ERR_INVALID_HANDLE);
    return;
  }
  record_ = static_cast<const TokenRecord *>(value);
}

TokenHold::~TokenHold() { Handle_release(hold_); }
