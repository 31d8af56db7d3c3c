/* The filling of the soft module: its context, its entries and the state
 * machine; the download itself is in scm_fill_charge.cpp. */
#include "tool/scm_fill.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/saf_error.h"
#include "kelvo/field.h"
#include "mox/common/io/path.h"
#include "mox/common/util/bytes.h"
#include "mox/common/util/dl.h"
#include "mox/common/util/json.h"
#include "mox/common/util/log_manager.h"
#include "network/scm_fill_transport.h"
#include "tool/config.h"
#include "tool/dev_ctx.h"
#include "tool/dyn_info.h"
#include "tool/fill_key_file.h"
#include "tool/json_text.h"
#include "tool/qdns.h"
#include "tool/scm_fill_reply.h"
#include "tool/skf_binding.h"
#include "tool/store.h"

ScmFillCtx scm_fill_ctx;

namespace {

constexpr char kScmSubdir[] = "scm";
constexpr char kDbPrefix[] = "skfscm_";
constexpr char kDbSuffix[] = ".db";
constexpr char kJournalSuffix[] = "-journal";
/* A damaged database set aside: "<db>" + this + the UTC time of the move. */
constexpr char kDamagedMark[] = ".damaged-";
/* Damaged databases kept at most (each holds key material). */
constexpr size_t kDamagedKept = 3;
/* What /proc shows after the name of an open file that was unlinked. */
constexpr std::string_view kDeletedMark = " (deleted)";
constexpr char kSpmIdPath[] = "/kms-server/murn/v1/fillKey/getSpmId";
constexpr size_t kListSize = 1024;
constexpr BOOL kPresentOnly = 1;
constexpr ULONG kUserPin = 1;
constexpr ULONG kPinRetries = 5;
constexpr ULONG kConfigSize = 512;
constexpr uint32_t kConfigText = 64;

ScmFillCtx &ctx = scm_fill_ctx;

/* ScmFill_setLockWait's bound; 0 for the time-outs'. */
uint32_t lock_wait_override = 0;

bool configured() { return ctx.configured || Saf_fail(SAF_ERR_NOT_INITIALIZED); }

/* The NUL-separated names of an SKF name list, bounded by the list. */
template <typename Visit>
void forEachName(const char (&list)[kListSize], Visit visit) {
  for (const char *name = list; name < list + kListSize && *name != '\0'; name += std::strlen(name) + 1) {
    if (!visit(name)) return;
  }
}

/* A device the module finds damaged is set aside and counts as absent
 * (0x0A000061). The lock is taken for that; a connect made without it is
 * tried once more under it, since the device may have changed meanwhile. */
bool ScmFill_connect() {
  if (ctx.dev != nullptr) return true;
  ULONG rc = SKF_CALL(ctx.dl, ConnectDev, ctx.dev_name, &ctx.dev);
  if (rc == SAR_OK) return true;
  ctx.dev = nullptr;
  LOG_LOG(LOG_ERROR, "connect scm device %s failed:%x", ctx.dev_name, rc);
  if (rc != SAR_DB_DAMAGED) return Saf_fail(rc);
  ScmFillHold hold;
  if (!hold) return false;
  if (hold.outermost()) {
    rc = SKF_CALL(ctx.dl, ConnectDev, ctx.dev_name, &ctx.dev);
    if (rc == SAR_OK) return true;
    ctx.dev = nullptr;
    if (rc != SAR_DB_DAMAGED) return Saf_fail(rc);
  }
  return ScmFill_setAside(ctx.dev_name) && Saf_fail(SAF_ERR_NO_DEVICE);
}

bool ScmFill_openApp() {
  if (ctx.app != nullptr) return true;
  HAPPLICATION app = nullptr;
  AppOpenStep step = AppOpenStep::kOpen;
  ULONG rc = openVerifiedApp(ctx.dl, ctx.dev, ctx.app_name, ctx.pin, &app, &step);
  if (rc != SAR_OK) {
    if (step == AppOpenStep::kOpen) {
      LOG_LOG(LOG_ERROR, "open application %s failed:%x", ctx.app_name, rc);
    } else {
      LOG_LOG(LOG_ERROR, "verify pin of application %s failed:%x", ctx.app_name, rc);
    }
    return Saf_fail(rc);
  }
  ctx.app = app;
  return true;
}

bool ScmFill_openCon() {
  if (ctx.con != nullptr) {
    LOG_LOG(LOG_INFO, "QuantumContainer con:%p", ctx.con);
    return true;
  }
  ULONG rc = openDevContainer(ctx.dl, ctx.app, &ctx.con);
  if (rc != SAR_OK) {
    LOG_LOG(LOG_ERROR, "open QuantumContainer failed:%x", rc);
    return Saf_fail(rc);
  }
  LOG_LOG(LOG_INFO, "open QuantumContainer succ, con:%p", ctx.con);
  return true;
}

/* The list an SKF listing call answered with `rc`, ended inside its buffer
 * whatever the library wrote; false, with the code set, when the call
 * failed: the record is `failed` followed by the code in hex. */
bool listed(ULONG rc, const char *failed, char (&list)[kListSize]) {
  if (rc != SAR_OK) {
    LOG_LOG(LOG_ERROR, "%s%x", failed, rc);
    return Saf_fail(rc);
  }
  list[sizeof list - 1] = '\0';
  return true;
}

/* Whether a name list of an SKF call holds `wanted`. */
bool listHolds(const char (&list)[kListSize], const char *wanted) {
  bool found = false;
  forEachName(list, [&](const char *name) {
    found = std::strcmp(name, wanted) == 0;
    return !found;
  });
  return found;
}

/* The filling's own device, judged with its own handles, which it opens on
 * the way: the application and container only once the judgement needs
 * them. kUnknown with the code set when a call failed; a device set aside
 * as damaged leaves 0x0A000061. A device the module finds incomplete (its
 * creation was cut short) was never filled. */
ScmFillJudgement judgeOwnDevice() {
  if (!ScmFill_connect()) {
    if (Saf_lastError() != SAR_DB_INCOMPLETE) return ScmFillJudgement::kUnknown;
    LOG_LOG(LOG_ERROR, "the soft device %s is incomplete: never filled", ctx.dev_name);
    return ScmFillJudgement::kNeverFilled;
  }
  ScmFillJudgement judged = ScmFill_judgeDevice(ctx.dl, ctx.dev, ctx.app_name);
  if (judged != ScmFillJudgement::kFilled) return judged;
  if (!ScmFill_openApp()) return ScmFillJudgement::kUnknown;
  judged = ScmFill_judgeApplication(ctx.dl, ctx.app);
  if (judged != ScmFillJudgement::kFilled) return judged;
  return ScmFill_openCon() ? judged : ScmFillJudgement::kUnknown;
}

/* A soft device's database: "skfscm_" + name + ".db" exactly (the text
 * from the first "." on is ".db"). */
bool isDeviceFile(const char *name) {
  const char *dot = std::strchr(name, '.');
  return std::strncmp(name, kDbPrefix, sizeof kDbPrefix - 1) == 0 && dot != nullptr && std::strcmp(dot, kDbSuffix) == 0;
}

/* A device database's rollback journal: "skfscm_" + name + ".db-journal". */
bool isJournalFile(const char *name) {
  const char *dot = std::strchr(name, '.');
  return std::strncmp(name, kDbPrefix, sizeof kDbPrefix - 1) == 0 && dot != nullptr &&
         std::string_view(dot) == std::string(kDbSuffix) + kJournalSuffix;
}

bool pathIn(char (&path)[PATH_BUFFER_SIZE], const char *name) {
  return Path_child(path, sizeof path, ctx.data_prefix, name) != nullptr;
}

/* Removes a database, then its journal. The order matters: a journal beside
 * a database that stays is what rolls an interrupted write of it back, so it
 * goes only once the database is gone. A journal that cannot go is only
 * logged: beside no database it rolls nothing back, and the next reset
 * removes it. */
int removeDatabase(const char *path) {
  if (unlink(path) != 0 && errno != ENOENT) return -1;
  std::string journal = std::string(path) + kJournalSuffix;
  if (unlink(journal.c_str()) != 0 && errno != ENOENT) {
    LOG_LOG(LOG_WARNING, "remove journal %s failed: %s", journal.c_str(), std::strerror(errno));
  }
  return 0;
}

/* The reset: the binding forgets the device, the filling closes it, and every
 * soft device's database goes with its journal; a journal left without its
 * database (a reset cut short) goes too, so that no database later made
 * under that name meets it. */
uint32_t reset() {
  ctx.events->failed();
  ScmFill_close();
  PathIter *iter = Path_iter(ctx.data_prefix);
  if (iter == nullptr) {
    LOG_LOG(LOG_ERROR, "Path_iter fail");
    Saf_fail(SAF_ERR_FAIL);
  }
  for (const char *name = iter ? PathIter_next(iter) : nullptr; name != nullptr; name = PathIter_next(iter)) {
    char path[PATH_BUFFER_SIZE];
    if (isJournalFile(name)) {
      if (!pathIn(path, name)) continue;
      std::string database(path, std::strlen(path) - (sizeof kJournalSuffix - 1));
      if (!Path_exists(database.c_str()) && unlink(path) == 0) LOG_LOG(LOG_INFO, "remove scm %s succ", name);
      continue;
    }
    if (!isDeviceFile(name)) continue;
    int ret = pathIn(path, name) ? removeDatabase(path) : -1;
    if (ret != 0) {
      LOG_LOG(LOG_ERROR, "remove scm %s, ret is %d(%s)", name, ret, std::strerror(errno));
      LOG_ASSERT(ret == 0, "ret == 0");
      break;
    }
    LOG_LOG(LOG_INFO, "remove scm %s succ", name);
  }
  if (iter != nullptr) PathIter_close(iter);
  ctx.dev_name[0] = '\0';
  return kScmMakeDevice;
}

/* The service's id for (appId, account) and the fill it already holds. */
bool askDeviceId() {
  std::string url = std::string(ctx.serv) + kSpmIdPath + "?appId=" + ScmFill_queryValue(ctx.app_id) +
                    "&account=" + ScmFill_queryValue(ctx.account);
  ScmFillLink link = ScmFill_link();
  JsonPtr reply(ScmFill_sendPack(&link, kScmFillGet, url.c_str(), nullptr));
  if (!reply) {
    LOG_LOG(LOG_ERROR, "post get scm sn failed");
    return false;
  }
  ScmDeviceId id;
  if (!ScmFill_readDeviceId(reply.get(), &id)) return false;
  kelvo::copyField(ctx.dev_name, id.spmId);
  ctx.pull_again = id.pullAgain;
  if (!id.pullAgain) {
    ctx.fill_len = id.capacity;
    store.key_remainder = static_cast<int64_t>(id.remainder);
    LOG_LOG(LOG_INFO, "make id, key_remainder is: %lu", static_cast<unsigned long>(store.key_remainder));
    Store_write(ctx.dev_name, ctx.app_name);
  }
  LOG_LOG(LOG_INFO, "new scm serial: %s", ctx.dev_name);
  return true;
}

/* The application of a device just made: application, PIN, container,
 * "config". The container and the application are closed again either
 * way. */
bool makeApplication() {
  HAPPLICATION app = nullptr;
  HCONTAINER con = nullptr;
  ULONG rc = SKF_CALL(ctx.dl, CreateApplication, ctx.dev, ctx.app_name, ctx.pin, kPinRetries, ctx.pin, kPinRetries,
                      kScmCreateRights, &app);
  if (rc != SAR_OK) {
    LOG_LOG(LOG_ERROR, "create application %s failed:%x", ctx.app_name, rc);
  } else {
    ULONG retry = 0;
    rc = SKF_CALL(ctx.dl, VerifyPIN, app, kUserPin, ctx.pin, &retry);
    if (rc != SAR_OK) LOG_LOG(LOG_ERROR, "verify pin failed:%x", rc);
  }
  if (rc == SAR_OK) {
    rc = SKF_CALL(ctx.dl, CreateContainer, app, const_cast<char *>(kDevContainerName), &con);
    if (rc != SAR_OK) LOG_LOG(LOG_ERROR, "create QuantumContainer failed:%x", rc);
  }
  if (rc == SAR_OK) {
    rc = SKF_CALL(ctx.dl, CreateFile, app, const_cast<char *>(kDevConfigFile), kConfigSize, kScmReadRights,
                  kScmWriteRights);
    if (rc != SAR_OK) {
      LOG_LOG(LOG_ERROR, "create config file failed:%x", rc);
    } else {
      LOG_LOG(LOG_DEBUG, "create application %s succ", ctx.app_name);
    }
  }
  if (rc != SAR_OK) Saf_fail(rc);
  bool closed = (con == nullptr || SKF_CALL(ctx.dl, CloseContainer, con) == SAR_OK) &&
                (app == nullptr || SKF_CALL(ctx.dl, CloseApplication, app) == SAR_OK);
  return rc == SAR_OK && closed;
}

/* Making the device: its id from the service, the device and its
 * application. */
uint32_t makeDevice() {
  ctx.dev_name[0] = '\0';
  if (!askDeviceId() || ctx.dev_name[0] == '\0') return kScmReset;
  ULONG rc = SKF_CALL(ctx.dl, CreateDev, ctx.dev_name);
  if (rc != SAR_OK) {
    LOG_LOG(LOG_ERROR, "create scm device failed: %x", rc);
    Saf_fail(rc);
    return kScmReset;
  }
  LOG_LOG(LOG_INFO, "create scm device complete");
  if (!ScmFill_connect() || !makeApplication()) return kScmReset;
  return ScmFill_open() ? kScmCharge : kScmReset;
}

/* The completion: the binding takes the device, and the account record
 * is saved. */
uint32_t complete() {
  ctx.events->complete();
  ScmFill_SaveAccout();
  return kScmComplete;
}

/* The machine from `state` until a fill completes (true) or `passes`
 * failed passes are used up, which ends with one more reset (false). */
bool run(uint32_t state, uint32_t passes) {
  while (passes > 0 || state != kScmReset) {
    state = ScmFill_handleState(state);
    if (state == kScmReset && passes > 0) passes--;
    if (state == kScmComplete) {
      ScmFill_handleState(kScmComplete);
      return true;
    }
  }
  ScmFill_handleState(kScmReset);
  return false;
}

/* A fill needs the service's Kyber public key: checked before anything is
 * reset, so that a missing or short key never costs the device. */
bool haveServiceKey() {
  if (ctx.service_key_len == kScmKyberPublicKey) return true;
  LOG_LOG(LOG_ERROR, "kyber public key of %u bytes, %u expected", ctx.service_key_len, kScmKyberPublicKey);
  return Saf_fail(SAF_ERR_FILLING_FAILED);
}

/* The refill of an exhausted or replaced fill key: from the reset, one
 * pass. */
bool refill(bool *refilled) {
  *refilled = haveServiceKey() && run(kScmReset, 1);
  return *refilled;
}

/* After another process replaced the device: the device as it is now,
 * judged and (only when it needs it) filled as ScmFill_auto does, the
 * binding reopened on it. */
bool judgeAgain(bool *refilled) {
  LOG_LOG(LOG_INFO, "judge the replaced soft device again");
  *refilled = ScmFill_auto(1) >= 0;
  return *refilled;
}

/* The key tag at the head of "fillkey.bin", through the filling's own
 * handles; 0 (a fill key never filled) matches no tag. */
bool readKeyTag(uint32_t *tag) {
  if (!ScmFill_open()) return false;
  uint8_t bytes[4] = {};
  ULONG got = 0;
  ULONG rc = SKF_CALL(ctx.dl, ReadFile, ctx.app, const_cast<char *>(kFkFileName), 0, 4, bytes, &got);
  if (rc == SAR_OK && got != 4) rc = SAR_FAIL;
  if (rc != SAR_OK) {
    LOG_LOG(LOG_ERROR, "read signcode from %s failed:%x", kFkFileName, rc);
    return Saf_fail(rc);
  }
  *tag = byte2int(bytes, 0);
  if (*tag == 0) LOG_LOG(LOG_ERROR, "empty signcode in %s: never filled", kFkFileName);
  return true;
}

/* Whether the fill key carries the service's `tag`; a head that holds
 * none carries no tag. */
bool tagIs(uint32_t current, uint32_t tag) { return current != 0 && current == tag; }

/* Counts the devices (only the first with autoChooseSPM set) and deletes
 * the databases of all but the first. */
bool removeRedundantScms() {
  char list[kListSize] = {};
  ULONG size = sizeof list;
  ULONG rc = SKF_CALL(ctx.dl, EnumDev, kPresentOnly, list, &size);
  if (rc != SAR_OK) {
    Log_log(LOG_ERROR, __FILE__, __LINE__, "ScmFill_scan", "enum skf device failed:%x", rc);
    return Saf_fail(SAF_ERR_FAIL);
  }
  list[sizeof list - 1] = '\0';
  bool ok = true;
  int index = 0;
  forEachName(list, [&](const char *name) {
    if (index++ == 0) return !saf_cfg.autoChooseSPM;
    std::string file = std::string(kDbPrefix) + name + kDbSuffix;
    char path[PATH_BUFFER_SIZE];
    LOG_LOG(LOG_DEBUG, "remove redundant scm %s...", file.c_str());
    int ret = pathIn(path, file.c_str()) ? removeDatabase(path) : -1;
    if (ret != 0) {
      LOG_LOG(LOG_ERROR, "remove scm %s failed, ret is %d(%s)", file.c_str(), ret, std::strerror(errno));
      ok = false;
    }
    return ok;
  });
  if (ok) return true;
  LOG_LOG(LOG_ERROR, "ScmFill_removeRedundantScms fail");
  return Saf_fail(SAF_ERR_FAIL);
}

/* The UTC time of now as a name part that sorts as time does:
 * YYYYMMDDTHHMMSS, microseconds, Z. */
std::string timeStamp() {
  struct timeval now = {};
  gettimeofday(&now, nullptr);
  struct tm utc = {};
  char text[40] = "";
  if (gmtime_r(&now.tv_sec, &utc) == nullptr) return "unknown";
  size_t n = std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &utc);
  std::snprintf(text + n, sizeof text - n, "%06ldZ", static_cast<long>(now.tv_usec));
  return text;
}

/* The time part of a damaged database's name set aside ("" when the name is
 * not one, its journal included). */
std::string_view damagedStamp(std::string_view name) {
  size_t mark = name.find(kDamagedMark);
  if (name.rfind(kDbPrefix, 0) != 0 || mark == std::string_view::npos) return {};
  std::string_view stamp = name.substr(mark + sizeof kDamagedMark - 1);
  if (stamp.empty() || stamp.find('-') != std::string_view::npos) return {};
  return stamp;
}

/* Removes the oldest damaged databases (each with its journal) until at most
 * kDamagedKept stay. */
void pruneDamaged() {
  PathIter *iter = Path_iter(ctx.data_prefix);
  if (iter == nullptr) return;
  std::vector<std::string> damaged;
  for (const char *name = PathIter_next(iter); name != nullptr; name = PathIter_next(iter)) {
    if (!damagedStamp(name).empty()) damaged.emplace_back(name);
  }
  PathIter_close(iter);
  std::sort(damaged.begin(), damaged.end(),
            [](const std::string &a, const std::string &b) { return damagedStamp(a) < damagedStamp(b); });
  for (size_t i = 0; i + kDamagedKept < damaged.size(); ++i) {
    char path[PATH_BUFFER_SIZE];
    if (!pathIn(path, damaged[i].c_str()) || removeDatabase(path) != 0) {
      LOG_LOG(LOG_WARNING, "remove old damaged scm %s failed: %s", damaged[i].c_str(), std::strerror(errno));
      continue;
    }
    LOG_LOG(LOG_INFO, "remove old damaged scm %s", damaged[i].c_str());
  }
}

/* Whether a file is at the name of the device `name`'s database. */
bool deviceFileExists(const char *name) {
  std::string file = std::string(kDbPrefix) + name + kDbSuffix;
  char path[PATH_BUFFER_SIZE];
  return pathIn(path, file.c_str()) && Path_exists(path);
}

/* For the tests: with KELVO_SAF_STOP_SET_ASIDE set, a process stops itself
 * (SIGSTOP) in ScmFill_setAside, under the fill lock, after its checks and
 * before it moves anything. Read once. */
void stopBeforeSettingAside() {
  static const bool stop = std::getenv("KELVO_SAF_STOP_SET_ASIDE") != nullptr;
  if (stop) raise(SIGSTOP);
}

/* The directory as the kernel names it in /proc (links resolved). */
std::string resolvedDir(const char *dir) {
  char resolved[PATH_MAX];
  return realpath(dir, resolved) != nullptr ? std::string(resolved) : std::string();
}

/* The device database that an open file of `dir` was opened as, from the
 * file's link in /proc: "skfscm_<name>.db", also when it has been unlinked
 * since (the link ends in " (deleted)") or set aside by another process
 * (".damaged-<time>" follows the name). "" for any other file. */
std::string openedDeviceFile(std::string_view link, const std::string &dir) {
  if (link.size() > kDeletedMark.size() && link.substr(link.size() - kDeletedMark.size()) == kDeletedMark)
    link.remove_suffix(kDeletedMark.size());
  if (link.size() <= dir.size() + 1 || link.substr(0, dir.size()) != dir || link[dir.size()] != '/') return {};
  std::string_view file = link.substr(dir.size() + 1);
  if (!damagedStamp(file).empty()) file = file.substr(0, file.find(kDamagedMark));
  std::string name(file);
  return isDeviceFile(name.c_str()) ? name : std::string();
}

}  // namespace

ScmFillHold::ScmFillHold() : lock_(saf_cfg.data_prefix, ctx.lock_wait_ms) {
  if (!lock_.outermost() || ctx.events == nullptr || !ScmFill_deviceReplaced()) return;
  LOG_LOG(LOG_INFO, "the soft device was replaced by another process: its handles are dropped");
  ScmFill_close();
  ctx.events->replaced();
  dropped_ = true;
}

bool ScmFill_deviceReplaced() {
  if (ctx.data_prefix[0] == '\0') return false;
  std::string dir = resolvedDir(ctx.data_prefix);
  DIR *fds = dir.empty() ? nullptr : opendir("/proc/self/fd");
  if (fds == nullptr) return false;
  bool replaced = false;
  while (!replaced) {
    const struct dirent *entry = readdir(fds);
    if (entry == nullptr) break;
    char target[PATH_MAX];
    ssize_t n = readlinkat(dirfd(fds), entry->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    std::string file = openedDeviceFile(std::string_view(target, static_cast<size_t>(n)), dir);
    if (file.empty()) continue;
    /* The file held against the one at the device's name now, whatever the
     * held file's link reads (set aside or unlinked meanwhile). */
    struct stat held = {}, now = {};
    replaced = fstat(std::atoi(entry->d_name), &held) != 0 || stat((dir + "/" + file).c_str(), &now) != 0 ||
               held.st_dev != now.st_dev || held.st_ino != now.st_ino;
  }
  closedir(fds);
  return replaced;
}

ScmFillJudgement ScmFill_judgeDevice(void *dl, DEVHANDLE dev, const char *appName) {
  char list[kListSize] = {};
  ULONG size = sizeof list;
  if (!listed(SKF_CALL(dl, EnumApplication, dev, list, &size), "enum application failed:", list))
    return ScmFillJudgement::kUnknown;
  if (listHolds(list, appName)) return ScmFillJudgement::kFilled;
  LOG_LOG(LOG_ERROR, "the soft device has no application %s: never filled", appName);
  return ScmFillJudgement::kNeverFilled;
}

ScmFillJudgement ScmFill_judgeApplication(void *dl, HAPPLICATION app) {
  char list[kListSize] = {};
  ULONG size = sizeof list;
  if (!listed(SKF_CALL(dl, EnumContainer, app, list, &size), "enum container failed:", list))
    return ScmFillJudgement::kUnknown;
  if (!listHolds(list, kDevContainerName)) {
    LOG_LOG(LOG_ERROR, "the soft device has no %s: never filled", kDevContainerName);
    return ScmFillJudgement::kNeverFilled;
  }
  std::memset(list, 0, sizeof list);
  size = sizeof list;
  if (!listed(SKF_CALL(dl, EnumFiles, app, list, &size), "enum files failed ", list)) return ScmFillJudgement::kUnknown;
  if (!listHolds(list, kDevConfigFile) || !listHolds(list, kFkFileName)) {
    LOG_LOG(LOG_ERROR, "the soft device lacks %s or %s: never filled", kDevConfigFile, kFkFileName);
    return ScmFillJudgement::kNeverFilled;
  }
  BYTE first = 0xFF;
  ULONG got = 0;
  ULONG rc = SKF_CALL(dl, ReadFile, app, const_cast<char *>(kDevConfigFile), 0, 1, &first, &got);
  if (rc != SAR_OK) {
    LOG_LOG(LOG_ERROR, "read %s failed:%x", kDevConfigFile, rc);
    Saf_fail(rc);
    return ScmFillJudgement::kUnknown;
  }
  if (got == 1 && first == 0) {
    LOG_LOG(LOG_ERROR, "the soft device has an empty %s: never filled", kDevConfigFile);
    return ScmFillJudgement::kNeverFilled;
  }
  uint8_t tag[4] = {};
  rc = SKF_CALL(dl, ReadFile, app, const_cast<char *>(kFkFileName), 0, sizeof tag, tag, &got);
  if (rc == SAR_OK && got != sizeof tag) rc = SAR_FAIL;
  if (rc != SAR_OK) {
    LOG_LOG(LOG_ERROR, "read signcode from %s failed:%x", kFkFileName, rc);
    Saf_fail(rc);
    return ScmFillJudgement::kUnknown;
  }
  if (byte2int(tag, 0) != 0) return ScmFillJudgement::kFilled;
  LOG_LOG(LOG_ERROR, "empty signcode in %s: never filled", kFkFileName);
  return ScmFillJudgement::kNeverFilled;
}

bool ScmFill_setAside(const char *name) {
  ScmFillHold hold;
  if (!hold) return false;
  std::string file = std::string(kDbPrefix) + name + kDbSuffix;
  char path[PATH_BUFFER_SIZE];
  if (!pathIn(path, file.c_str())) return Saf_fail(SAF_ERR_FAIL);
  std::string aside = std::string(path) + kDamagedMark + timeStamp();
  std::string journal = std::string(path) + kJournalSuffix;
  stopBeforeSettingAside();
  /* The journal first: should the move stop between the two, no journal is
   * left beside a database of that name to be removed as stray. */
  errno = EEXIST;
  if (Path_exists(aside.c_str()) ||
      (std::rename(journal.c_str(), (aside + kJournalSuffix).c_str()) != 0 && errno != ENOENT) ||
      std::rename(path, aside.c_str()) != 0) {
    LOG_LOG(LOG_ERROR, "soft device %s is damaged; setting it aside failed: %s", name, std::strerror(errno));
    return Saf_fail(SAF_ERR_FAIL);
  }
  LOG_LOG(LOG_ERROR, "soft device %s is damaged: set aside as %s", name, aside.c_str());
  pruneDamaged();
  return true;
}

bool ScmFill_setAsideOpenDevice(const char *name) {
  if (!configured()) return false;
  if (name[0] == '\0') return Saf_fail(SAF_ERR_NO_DEVICE);
  /* Copied: the handles' records that close below may hold the name. */
  const std::string device = name;
  ScmFillHold hold;
  if (!hold) return false;
  if (hold.dropped()) {
    /* The file found damaged is no longer at the name: another process set
     * it aside or removed it. What is at the name now is not that file. */
    if (!deviceFileExists(device.c_str())) {
      LOG_LOG(LOG_ERROR, "soft device %s was found damaged, and another process has set it aside since",
              device.c_str());
      if (device == ctx.dev_name) ctx.dev_name[0] = '\0';
      return Saf_fail(SAF_ERR_NO_DEVICE);
    }
    LOG_LOG(LOG_ERROR, "soft device %s was found damaged, and another process has replaced it since: the new one stays",
            device.c_str());
    return Saf_fail(SAF_ERR_DEVICE_CHANGED);
  }
  ScmFill_close();
  ctx.events->replaced();
  if (!ScmFill_setAside(device.c_str())) return false;
  if (device == ctx.dev_name) ctx.dev_name[0] = '\0';
  return Saf_fail(SAF_ERR_NO_DEVICE);
}

std::string ScmFill_queryValue(const char *value) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p != '\0'; ++p) {
    unsigned char c = *p;
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

ScmFillLink ScmFill_link() { return {ctx.timeout, ctx.fill_len, ctx.events != nullptr ? ctx.events->fetch : nullptr}; }

bool ScmFill_init(const ScmFillConfig *config) {
  /* The fill's three requests: the key-address look-up and getSpmId with the
   * library's time-out, scmAdd with its own. */
  ctx.lock_wait_ms = lock_wait_override != 0
                         ? lock_wait_override
                         : (2 * config->timeout + static_cast<uint32_t>(kScmFillPostTimeout)) * 1000;
  if (ctx.dl == nullptr) ctx.dl = openDl(kScmLibraryName, nullptr);
  if (ctx.dl == nullptr) {
    LOG_LOG(LOG_ERROR, "open scm dl failed");
    return Saf_fail(SAF_ERR_FAIL);
  }
  kelvo::copyField(ctx.app_name, config->app_name);
  OPENSSL_cleanse(ctx.pin, sizeof ctx.pin);
  kelvo::copyField(ctx.pin, config->pin);
  ctx.empty_check = config->empty_check;
  ctx.events = config->events;
  ctx.timeout = config->timeout;
  if (Path_child(ctx.data_prefix, sizeof ctx.data_prefix, config->data_prefix, kScmSubdir) == nullptr) {
    ctx.data_prefix[0] = '\0';
    LOG_LOG(LOG_ERROR, "scm data prefix does not fit");
    return Saf_fail(SAF_ERR_INVALID_PARAM);
  }
  ULONG rc = SKF_CALL(ctx.dl, Config, SKF_CONFIG_DATA_PREFIX, ctx.data_prefix,
                      static_cast<ULONG>(std::strlen(ctx.data_prefix)));
  if (rc != SAR_OK) {
    LOG_LOG(LOG_ERROR, "config skf data prefix %s failed:%x", ctx.data_prefix, rc);
    return Saf_fail(rc);
  }
  ctx.configured = true;
  ScmFillHold hold;
  if (hold && ScmFill_selectDev() && ScmFill_connect()) {
    ScmFill_CheckAccountAppid();
    return true;
  }
  LOG_LOG(LOG_ERROR, "open scm dev failed");
  return false;
}

void ScmFill_destroy() {
  ScmFill_close();
  if (ctx.dl != nullptr) closeDl(ctx.dl);
  LOG_LOG(LOG_INFO, "clean scm_fill_ctx");
  OPENSSL_cleanse(&ctx, sizeof ctx);
}

void ScmFill_setLockWait(uint32_t ms) { lock_wait_override = ms; }

bool ScmFill_selectDev() {
  char list[kListSize] = {};
  ULONG size = sizeof list;
  ULONG rc = SKF_CALL(ctx.dl, EnumDev, kPresentOnly, list, &size);
  if (rc != SAR_OK) {
    LOG_LOG(LOG_ERROR, "skf enum device failed %x", rc);
    return Saf_fail(rc);
  }
  list[sizeof list - 1] = '\0';
  forEachName(list, [](const char *name) {
    LOG_LOG(LOG_DEBUG, "enum scm device -> %s", name);
    return true;
  });
  if (list[0] == '\0') {
    LOG_LOG(LOG_ERROR, "no skf device found");
    return Saf_fail(SAF_ERR_NO_DEVICE);
  }
  kelvo::copyField(ctx.dev_name, list);
  return true;
}

bool ScmFill_open() { return ScmFill_connect() && ScmFill_openApp() && ScmFill_openCon(); }

void ScmFill_close() {
  if (ctx.con != nullptr) SKF_CALL(ctx.dl, CloseContainer, ctx.con);
  if (ctx.app != nullptr) SKF_CALL(ctx.dl, CloseApplication, ctx.app);
  if (ctx.dev != nullptr) SKF_CALL(ctx.dl, DisConnectDev, ctx.dev);
  ctx.con = nullptr;
  ctx.app = nullptr;
  ctx.dev = nullptr;
}

bool ScmFill_CheckAccountAppid() {
  static const char kFunction[] = "ScmFill_checkAccount";
  ScmFillHold hold;
  if (!hold) return false;
  uint8_t key[kDynInfoKeyLen];
  DynamicInfoRecord record = {};
  bool keyed = ctx.dev != nullptr && DynamicInfo_key(ctx.dev_name, key);
  bool read = keyed && DynamicInfo_read(ctx.dl, ctx.dev, key, &record);
  /* The soft module answers SAR_FAIL for a record it does not hold, and
   * SAR_DB_INCOMPLETE for a device never made whole (never filled). Any
   * other failure is its database's (a file this build cannot read, a busy
   * one): it says nothing about the account, and must not cost the device. */
  uint32_t unreadable =
      keyed && !read && Saf_lastError() != SAR_FAIL && Saf_lastError() != SAR_DB_INCOMPLETE ? Saf_lastError() : SAR_OK;
  read = read && record.n > 0;
  if (!read) Log_log(LOG_ERROR, __FILE__, __LINE__, kFunction, "skf get dynamic info failed:%x", Saf_lastError());
  if (ctx.account[0] == '\0' || ctx.app_id[0] == '\0') return true;
  std::string expected = std::string(ctx.account) + ctx.app_id;
  if (read && expected == record.text) return true;
  if (unreadable != SAR_OK) {
    /* A device found damaged on the read is aside already (no name). */
    if (ctx.dev_name[0] != '\0')
      Log_log(LOG_ERROR, __FILE__, __LINE__, kFunction, "account record of %s unreadable: the device stays",
              ctx.dev_name);
    return Saf_fail(unreadable);
  }
  if (read)
    Log_log(LOG_ERROR, __FILE__, __LINE__, kFunction, "new account:%s, old account:%s", expected.c_str(), record.text);
  ctx.dev_name[0] = '\0';
  ScmFill_handleState(kScmReset);
  return Saf_fail(SAF_ERR_FAIL);
}

void ScmFill_SaveAccout() {
  uint8_t key[kDynInfoKeyLen];
  if (ctx.dev == nullptr || !DynamicInfo_key(ctx.dev_name, key)) {
    LOG_LOG(LOG_ERROR, "device name %s too short for the account record", ctx.dev_name);
    return;
  }
  DynamicInfoRecord record = {};
  if (DynamicInfo_read(ctx.dl, ctx.dev, key, &record) && record.n != 0) {
    LOG_LOG(LOG_WARNING, "dynamic info already exists and cannot be stored anymore");
    return;
  }
  std::string text = std::string(ctx.account) + ctx.app_id;
  record = {};
  record.n = static_cast<uint8_t>(text.size()); /* two texts of at most 63 characters */
  std::memcpy(record.text, text.data(), text.size());
  if (!DynamicInfo_save(ctx.dl, ctx.dev, key, &record))
    LOG_LOG(LOG_ERROR, "save dynamic info failed:%x", Saf_lastError());
}

bool ScmFill_writeConfig() {
  uint8_t text[kConfigText] = {};
  std::memcpy(text, ctx.serv, strnlen(ctx.serv, sizeof ctx.serv - 1));
  ULONG rc = SKF_CALL(ctx.dl, WriteFile, ctx.app, const_cast<char *>(kDevConfigFile), 0, text, kConfigText);
  if (rc == SAR_OK) return true;
  LOG_LOG(LOG_ERROR, "write config file failed:%x", rc);
  return Saf_fail(rc);
}

uint32_t ScmFill_handleState(uint32_t state) {
  switch (state) {
    case kScmReset: return reset();
    case kScmMakeDevice: return makeDevice();
    case kScmCharge: return ScmFill_charge();
    case kScmComplete: return complete();
    default: LOG_LOG(LOG_ERROR, "invalid scm state %d, should not happened", static_cast<int>(state)); return kScmReset;
  }
}

int ScmFill_auto(uint32_t passes) {
  if (!configured()) return -1;
  ScmFillHold hold;
  if (!hold) return -1;
  uint32_t state = kScmMakeDevice;
  if (ScmFill_selectDev()) {
    /* A device set aside as damaged (0x0A000061) counts as absent; any other
     * failed judgement leaves the device as it is. */
    ScmFillJudgement judged = judgeOwnDevice();
    if (judged == ScmFillJudgement::kUnknown && Saf_lastError() != SAF_ERR_NO_DEVICE) return -1;
    if (judged == ScmFillJudgement::kFilled) {
      if (!ctx.empty_check(ctx.dev_name, ctx.app_name)) {
        ScmFill_handleState(kScmComplete);
        return 0;
      }
      ctx.pull_again = true;
    }
    state = kScmReset;
  }
  if (!haveServiceKey()) return -1;
  return run(state, passes) ? 1 : -1;
}

uint32_t ScmFill_UpdateFillingKey(uint32_t length, const char *account, const char *appId, const uint8_t *key,
                                  uint32_t keyLength) {
  if (!configured()) return Saf_lastError();
  kelvo::copyField(ctx.account, account);
  kelvo::copyField(ctx.app_id, appId);
  ctx.service_key_len = keyLength <= sizeof ctx.service_key ? keyLength : 0;
  std::memcpy(ctx.service_key, key, ctx.service_key_len);
  ctx.fill_len = length;

  ScmFillHold hold;
  if (!hold) return Saf_lastError();
  if (ScmFill_selectDev()) {
    if (ScmFill_connect()) {
      ctx.pull_again = false;
      /* A check that failed without a reset (which clears the name) could
       * not read the record: the device and the pull stay as they are. */
      if (!ScmFill_CheckAccountAppid() && ctx.dev_name[0] != '\0') {
        LOG_LOG(LOG_ERROR, "get fillingkey failed");
        return SAF_ERR_FILLING_FAILED;
      }
    } else {
      ctx.pull_again = true;
      ctx.dev_name[0] = '\0';
    }
  } else {
    ctx.pull_again = true;
  }

  if (queryQdns(ctx.dev_name, ctx.serv, sizeof ctx.serv) == nullptr || ctx.serv[0] == '\0') {
    LOG_LOG(LOG_DEBUG, "try read serv from scm");
    if (!ScmFill_open() || !readChargeServ(ctx.dl, ctx.app, ctx.app_name, ctx.serv, sizeof ctx.serv)) {
      ScmFill_close();
      LOG_LOG(LOG_ERROR, "get ser failed");
      return SAF_ERR_FAIL;
    }
  }
  if (!removeRedundantScms()) return SAF_ERR_FAIL;
  if (ScmFill_auto(1) >= 0) return SAF_OK;
  LOG_LOG(LOG_ERROR, "get fillingkey failed");
  return SAF_ERR_FILLING_FAILED;
}

bool ScmFill_UpdateKeyForRunOut(bool *refilled) {
  *refilled = false;
  if (!configured()) return false;
  LOG_LOG(LOG_INFO, "fillkey run out, update filling key");
  ScmFillHold hold;
  if (!hold) return false;
  if (hold.dropped()) return judgeAgain(refilled);
  return refill(refilled);
}

bool ScmFill_UpdateKeyBySign(uint32_t tag, bool *refilled) {
  *refilled = false;
  if (!configured()) return false;
  uint32_t current = 0;
  if (!readKeyTag(&current)) return false;
  if (tagIs(current, tag)) return true;
  /* The tag is read again under the lock: another process may have refilled
   * the device meanwhile, and then this one takes that fill. */
  ScmFillHold hold;
  if (!hold) return false;
  if (hold.dropped()) {
    if (!judgeAgain(refilled)) return false;
    if (!readKeyTag(&current)) return false;
    if (tagIs(current, tag)) return true;
  }
  LOG_LOG(LOG_INFO, "signcode not equal, update filling key");
  return refill(refilled);
}
