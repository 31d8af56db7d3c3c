/* Login-token records and their handles. */
#include "tool/login_token.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "core/saf_error.h"
#include "mox/common/util/log_manager.h"

namespace {

/* The destructor of a token record: the access text never lingers in freed
 * memory. */
void destroyRecord(void *value) {
  // The record has a fixed size with no length field, so the whole struct is cleansed, access text
  // included.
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
  // The whole record is copied, so the caller's own record can be wiped or reused once this
  // returns.
  std::memcpy(copy, record, sizeof *copy);
  LoginToken *token = TokenRecordHandle::adopt(copy, destroyRecord);
  if (token == nullptr) {
    LOG_LOG(LOG_ERROR, "map token handle failed");
    Saf_fail(SAF_ERR_FAIL);
  }
  return token;
}

bool Token_destroy(LoginToken *token) { return TokenRecordHandle::close(token); }

TokenHold::TokenHold(LoginToken *token) : hold_(token) {
  // Unlike KeyHold, which leaves the code to its caller, a failed token hold logs and sets the
  // per-thread code here.
  if (hold_) return;
  LOG_LOG(LOG_ERROR, "invalid token handle");
  Saf_fail(SAF_ERR_INVALID_HANDLE);
}
