/* Organisation keys from "org_keys.json". */
#include "tool/org_keys.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "mox/common/io/path.h"
#include "kelvo/secret.h"
#include "mox/common/util/bytes.h"
#include "mox/common/util/json.h"
#include "mox/common/util/log_manager.h"
#include "tool/config.h"
#include "tool/json_text.h"

namespace {

/* A file this size or larger is refused: a few hundred organisations. */
constexpr off_t kReadMax = 65536;
constexpr size_t kKeyDigits = 2 * kOrgKeySize;

/* The whole file into `text` (NUL-terminated): false when it cannot be
 * opened without following a link, is not a regular file owned by this
 * user, is open to the group or others, or is too large. */
bool readKeyFile(const char *path, const kelvo::SecretBuffer &text, size_t *length) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    LOG_LOG(LOG_ERROR, "no organisation keys at %s", path);
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            (st.st_mode & (S_IRWXG | S_IRWXO)) == 0 && st.st_size < kReadMax;
  if (!ok) LOG_LOG(LOG_ERROR, "organisation keys refused: %s must be a file of its owner only (0600)", path);
  size_t n = 0;
  while (ok) {
    ssize_t r = read(fd, text.chars() + n, static_cast<size_t>(kReadMax) - n);
    if (r < 0 || static_cast<size_t>(r) == static_cast<size_t>(kReadMax) - n) ok = false;
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
  close(fd);
  text.chars()[n] = '\0';
  *length = n;
  return ok;
}

}  // namespace

bool OrgKeys_find(const char *org, uint8_t key[16]) {
  char path[PATH_BUFFER_SIZE];
  if (saf_cfg.data_prefix[0] == '\0' ||
      Path_child(path, sizeof path, saf_cfg.data_prefix, kOrgKeysFileName) == nullptr) {
    LOG_LOG(LOG_ERROR, "no data directory for the organisation keys");
    return false;
  }
  kelvo::SecretBuffer text; /* the file's bytes hold keys */
  if (!text.allocate(static_cast<size_t>(kReadMax) + 1)) {
    LOG_LOG(LOG_ERROR, "no memory for the organisation keys");
    return false;
  }
  size_t length = 0;
  if (!readKeyFile(path, text, &length)) return false;
  SecretJson tree(Json_parse(text.chars(), length));
  if (!tree || !json_is_object(tree.get())) {
    LOG_LOG(LOG_ERROR, "organisation keys unparsable: %s", path);
    return false;
  }
  const json_t *entry = json_object_get(tree.get(), org);
  const char *hex = json_is_string(entry) ? json_string_value(entry) : nullptr;
  if (hex == nullptr || json_string_length(entry) != kKeyDigits || hex2byte(hex, kKeyDigits, key) != kOrgKeySize) {
    OPENSSL_cleanse(key, kOrgKeySize);
    LOG_LOG(LOG_ERROR, "no organisation key for %s", org);
    return false;
  }
  return true;
}
