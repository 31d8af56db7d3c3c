/* The user-data store and its file "user_data.json". */
#include "tool/store.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/held_file.h"
#include "mox/common/io/path.h"
#include "mox/common/util/bytes.h"
#include "mox/common/util/json.h"
#include "mox/common/util/log_manager.h"
#include "tool/json_text.h"

Store store;

namespace {

constexpr char kFileName[] = "user_data.json";
/* A file of this size or more is not loaded. */
constexpr size_t kReadMax = 4096;
constexpr size_t kSerialSize = 32;
constexpr size_t kAppSize = 17;
constexpr size_t kHashDigits = 2 * sizeof(Store::token_hash);

char store_path[PATH_BUFFER_SIZE];
/* The folder of store_path, as Store_open was given it. */
std::string store_dir;
/* The folders whose left-over temporaries this process has removed: once
 * per folder, at its first write, since Store_write runs on every key
 * request and a process may change its data folder between two
 * initialisations. Calls that write are serialised (store.h). */
std::vector<std::string> swept_dirs;

/* Guards store.token_hash (store.h). */
std::mutex token_lock;

/* The pair of the last load; `loaded` is false until one was remembered. */
struct LoadedPair {
  bool loaded;
  char dev_sn[kSerialSize];
  char app[kAppSize];
} last;

bool fits(const char *text, size_t size) { return std::strlen(text) < size; }

bool isLastPair(const char *dev_sn, const char *app) {
  return last.loaded && std::strcmp(last.dev_sn, dev_sn) == 0 && std::strcmp(last.app, app) == 0;
}

/* A pair too long for the fields is never taken for the remembered one, so
 * that each load of it reads the file again. */
void remember(const char *dev_sn, const char *app) {
  last = {};
  if (!fits(dev_sn, kSerialSize) || !fits(app, kAppSize)) return;
  std::memcpy(last.dev_sn, dev_sn, std::strlen(dev_sn) + 1);
  std::memcpy(last.app, app, std::strlen(app) + 1);
  last.loaded = true;
}

JsonPtr buildObject(const char *dev_sn, const char *app) {
  char hash[kHashDigits + 1];
  {
    std::lock_guard lock(token_lock);
    byte2hex(store.token_hash, sizeof store.token_hash, hash);
  }
  hash[kHashDigits] = '\0';
  JsonPtr object(json_object());
  if (!object) return nullptr;
  json_t *o = object.get();
  if (Json_addInt(o, "token_time", store.token_time) != 0 ||
      Json_addInt(o, "token_validity", store.token_validity) != 0 || Json_addStr(o, "token_hash", hash) != 0 ||
      Json_addInt(o, "key_position", store.key_position) != 0 ||
      Json_addInt(o, "key_remainder", store.key_remainder) != 0 || Json_addStr(o, "dev_sn", dev_sn) != 0 ||
      Json_addStr(o, "app", app) != 0) {
    return nullptr;
  }
  return object;
}

bool writeAll(int fd, const char *text, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, text, n);
    if (w < 0) return false;
    text += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

/* The whole file into `buffer` (NUL-terminated); false when it is missing,
 * unreadable or kReadMax bytes or longer. */
bool readFile(char (&buffer)[kReadMax + 1], size_t *length) {
  FILE *file = std::fopen(store_path, "rb");
  if (file == nullptr) return false;
  size_t n = std::fread(buffer, 1, kReadMax, file);
  bool whole = std::ferror(file) == 0 && n < kReadMax;
  std::fclose(file);
  buffer[n] = '\0';
  *length = n;
  return whole;
}

void takeHash(const json_t *object) {
  const char *hex = Json_getStr(object, "token_hash", nullptr);
  uint8_t hash[sizeof store.token_hash];
  if (hex != nullptr && std::strlen(hex) == kHashDigits && hex2byte(hex, kHashDigits, hash) == sizeof hash) {
    std::lock_guard lock(token_lock);
    std::memcpy(store.token_hash, hash, sizeof hash);
  }
}

/* Removes, once per folder in a process, the temporaries that writers
 * killed between the creation and the rename left: those that no writer
 * holds (kelvo/held_file.h). */
void removeLeftovers() {
  if (std::find(swept_dirs.begin(), swept_dirs.end(), store_dir) != swept_dirs.end()) return;
  swept_dirs.push_back(store_dir);
  /* The writer's temporaries: the file's name, a dot, six characters. */
  const std::string head = std::string(kFileName) + ".";
  size_t removed =
      kelvo::removeUnheldFiles(store_dir, [&](std::string_view name) { return kelvo::isTemporaryOf(name, head); });
  if (removed > 0) LOG_LOG(LOG_INFO, "removed %zu left-over temporaries of %s", removed, store_path);
}

/* For the tests: with KELVO_SAF_STOP_STORE_WRITE set, a writer stops itself
 * (SIGSTOP) between its temporary, made, locked and written, and the
 * rename. Read once. */
void stopBeforeRename() {
  static const bool stop = std::getenv("KELVO_SAF_STOP_STORE_WRITE") != nullptr;
  if (stop) raise(SIGSTOP);
}

/* Every field back to zero, the digest under its lock. */
void clearAll() {
  std::lock_guard lock(token_lock);
  store = {};
}

}  // namespace

bool Store_open(const char *dataPrefix) {
  store_path[0] = '\0';
  store_dir.clear();
  if (dataPrefix[0] == '\0' || Path_child(store_path, sizeof store_path, dataPrefix, kFileName) == nullptr)
    return false;
  store_dir = dataPrefix;
  return true;
}

void Store_forget() {
  store_path[0] = '\0';
  store_dir.clear();
  last = {};
  clearAll();
}

void Store_setToken(const uint8_t hash[32], int64_t time, int64_t validity) {
  std::lock_guard lock(token_lock);
  std::memcpy(store.token_hash, hash, sizeof store.token_hash);
  store.token_time = time;
  store.token_validity = validity;
}

void Store_clearToken() {
  std::lock_guard lock(token_lock);
  OPENSSL_cleanse(store.token_hash, sizeof store.token_hash);
  store.token_time = 0;
  store.token_validity = 0;
}

bool Store_tokenIs(const uint8_t digest[32]) {
  /* Copied under the lock by an instrumented copy, so that the
   * ThreadSanitizer build sees the read (CRYPTO_memcmp's reads are inside
   * libcrypto). */
  uint8_t held[sizeof store.token_hash];
  {
    std::lock_guard lock(token_lock);
    std::memcpy(held, store.token_hash, sizeof held);
  }
  return CRYPTO_memcmp(held, digest, sizeof held) == 0;
}

bool Store_write(const char *dev_sn, const char *app) {
  if (store_path[0] == '\0') return false;
  JsonPtr object = buildObject(dev_sn, app);
  JsonText text = object ? Saf_printJson(object.get()) : nullptr;
  if (!text) return false;

  /* The temporary (mode 0600) lies in the file's directory, so the rename
   * stays on one file system and replaces the file in one step. Readers
   * see the old record or the new one, never a part. Its maker holds it
   * locked until after the rename, so that another process's first write
   * removes only the temporaries of writers that were killed. There is no
   * fsync: the file is written on every key request, and a record lost to
   * a power cut costs only a new login and a refill (the service, not this
   * file, places every key in the fill). */
  removeLeftovers();
  kelvo::HeldFile temporary;
  if (!temporary.make(std::string(store_path) + ".XXXXXX")) return false;
  if (!writeAll(temporary.fd(), text.get(), std::strlen(text.get()))) return false;
  stopBeforeRename();
  if (std::rename(temporary.path().c_str(), store_path) != 0) return false; /* the temporary goes with its holder */
  temporary.placed();
  Log_log(LOG_DEBUG, __FILE__, __LINE__, "Store_writes", "write store to %s", store_path);
  return true;
}

void Store_unload() { last = {}; }

void Store_load(const char *dev_sn, const char *app) {
  if (isLastPair(dev_sn, app)) return;
  remember(dev_sn, app);
  clearAll();

  char buffer[kReadMax + 1];
  size_t length = 0;
  if (store_path[0] == '\0' || !readFile(buffer, &length)) return;
  JsonPtr object(Json_parse(buffer, length));
  LOG_LOG(LOG_DEBUG, "load store from %s", store_path);
  if (!object || !json_is_object(object.get())) return;

  const json_t *o = object.get();
  const char *fileApp = Json_getStr(o, "app", nullptr);
  const char *fileSerial = Json_getStr(o, "dev_sn", nullptr);
  if (fileApp == nullptr || fileSerial == nullptr || std::strcmp(fileApp, app) != 0 ||
      std::strcmp(fileSerial, dev_sn) != 0) {
    return;
  }
  store.key_position = Json_getInt(o, "key_position", 0);
  store.key_remainder = Json_getInt(o, "key_remainder", 0);
  takeHash(o);
  store.token_time = Json_getInt(o, "token_time", 0);
  store.token_validity = Json_getInt(o, "token_validity", 0);
}
