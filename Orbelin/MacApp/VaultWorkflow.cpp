#include "VaultWorkflow.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <vector>

#include "ByteStream.h"
#include "Uuid.h"
#include "Vesk.h"
#include "WujSession.h"
#include "kelvo/held_file.h"
#include "kelvo/secret.h"

namespace orbelin {
namespace {

using path = std::filesystem::path;

const char* const signInFirst = "请先登录并完成量子安全服务检测。";
constexpr uint32_t provisioningPending = 0xD00002;
constexpr uint32_t networkTimeout = 0xC00002;
constexpr uint32_t networkError = 0xC00003;
constexpr int placeAttempts = 16;  // a decrypt target taken under us: names asked for again

[[noreturn]] void fail(const std::string& what, const path& where, int error = errno) {
  throw std::system_error(error, std::generic_category(), what + " " + where.string());
}

// A random (version 4) UUID in its 36-character text form.
std::string newUuid(bool upper) {
  std::optional<std::string> text = newUuidText({.dashes = true, .upper = upper});
  if (!text) throw std::runtime_error("no random bytes for a file id");
  return *text;
}

// Something (a file, a folder, a link, even a dangling one) is at the path,
// or it cannot be told.
bool taken(const path& where) {
  struct stat st;
  return ::lstat(where.c_str(), &st) == 0 || errno != ENOENT;
}

// A new, empty file that only this user may read: never an existing file,
// never through a link.
int createExclusive(const path& where) {
  int fd = ::open(where.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot create", where);
  return fd;
}

void flushToDisk(const FileStream& stream, const path& where) {
  if (::fsync(stream.fd()) != 0) fail("cannot flush", where);
}

void closeQuietly(ByteStream& stream) noexcept {
  try {
    stream.close();
  } catch (...) {
    // Closing a file that was read, or whose data is on disk already.
  }
}

// Copies the whole of `from` into the open descriptor `to`; afterBlock, if
// set, runs after each block is written.
void copyData(const path& from, FileStream& to, const std::function<void()>& afterBlock = nullptr) {
  FileStream in = FileStream::openRead(from.string());
  std::vector<uint8_t> buffer(65536);
  while (size_t n = in.read(buffer)) {
    to.write(std::span<const uint8_t>(buffer.data(), n));
    if (afterBlock) afterBlock();
  }
  closeQuietly(in);
}

VaultWorkflow::CopySeams& copySeams() {
  static VaultWorkflow::CopySeams seams;
  return seams;
}

bool isPartName(std::string_view name) { return name.starts_with(".orbel-") && name.ends_with(".part"); }

// Removes the part files in `folder` that no copy holds: what a process
// that ended mid-copy left. A copy holds the lock of its part file from
// its creation until it is renamed or removed (kelvo/held_file.h's rules,
// under names of the program's own).
void removeUnheldParts(const path& folder) { kelvo::removeUnheldFiles(folder.string(), isPartName); }

// A new part file in `folder`, locked, its name in `where`. A clean-up in
// another process may remove the file between its creation and the lock;
// then the file is given up and another name is tried.
FileStream createLockedPart(const path& folder, path& where) {
  for (int attempt = 0; attempt < placeAttempts; attempt++) {
    where = folder / (".orbel-" + newUuid(true) + ".part");
    FileStream part(createExclusive(where));
    if (::flock(part.fd(), LOCK_EX) != 0) {
      const int error = errno;
      ::unlink(where.c_str());
      fail("cannot lock", where, error);
    }
    if (kelvo::namesFile(where.c_str(), part.fd())) return part;
    closeQuietly(part);
  }
  where.clear();
  fail("cannot keep a part file in", folder, EAGAIN);
}

// Opens the copy's file in `folder`: unnamed where the file system has such
// files, else a locked part file whose name goes into `part`. Part files
// that earlier copies left there are removed first.
FileStream openBeside(const path& folder, path& part) {
  removeUnheldParts(folder);
  if (!copySeams().namedPart) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) return FileStream(fd);
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) fail("cannot create a file in", folder);
  }
  return createLockedPart(folder, part);
}

// A flushed copy of a file in the folder of its target, for a move across
// file systems. No name shows it before it is complete: the copy has no
// name until it is placed (O_TMPFILE), or, where the file system refuses
// unnamed files (vfat, exfat), it is a hidden part file that this copy
// holds locked and that the next copy into the folder removes if a killed
// process left it. Removed again unless placed.
class CopyBeside {
 public:
  CopyBeside(const path& from, const path& to) : stream_(openBeside(to.parent_path(), part_)) {
    try {
      copyData(from, stream_, copySeams().afterBlock);
      flushToDisk(stream_, part_.empty() ? to.parent_path() : part_);
    } catch (...) {
      if (!part_.empty()) ::unlink(part_.c_str());
      throw;
    }
  }
  CopyBeside(const CopyBeside&) = delete;
  CopyBeside& operator=(const CopyBeside&) = delete;
  // The part file goes while it is still locked.
  ~CopyBeside() {
    if (!part_.empty()) ::unlink(part_.c_str());
    closeQuietly(stream_);
  }

  // Gives the copy the name `to`. When something is there already it is
  // replaced, or, unless `replace`, false and nothing changes. Once only.
  bool place(const path& to, bool replace) {
    if (!part_.empty()) {
      const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
      if (::renameat2(AT_FDCWD, part_.c_str(), AT_FDCWD, to.c_str(), flags) != 0) {
        if (errno == EEXIST) return false;
        fail("cannot move the file to", to);
      }
      part_.clear();
      return true;
    }
    // A link cannot replace: what is there is removed first, once.
    const std::string self = "/proc/self/fd/" + std::to_string(stream_.fd());
    for (bool removed = false;; removed = true) {
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
      if (errno != EEXIST || (removed && replace)) fail("cannot move the file to", to);
      if (!replace) return false;
      if (::unlink(to.c_str()) != 0 && errno != ENOENT) fail("cannot replace", to);
    }
  }

 private:
  path part_;  // the part file's name; empty for an unnamed copy or once placed
  FileStream stream_;
};

// Moves `from` to `to` unless something is there already (then false and
// nothing changes). Across file systems the copy is placed under the same
// rule.
bool moveNoReplace(const path& from, const path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EXDEV) fail("cannot move the file to", to);
  CopyBeside copy(from, to);
  if (!copy.place(to, false)) return false;
  ::unlink(from.c_str());
  return true;
}

}  // namespace

// What the workflow reads of the sign-in for one call.
struct VaultWorkflow::Snapshot {
  std::string userId;
  std::string account;
};

// A temporary file of the workflow, open for writing; removed when it goes
// unless it was moved into place.
class VaultWorkflow::TempFile {
 public:
  // path_ is declared before stream_, so it is set when the stream takes it.
  TempFile(path where, int fd) : path_(std::move(where)), stream_(fd, path_.string()) {}
  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), stream_(std::move(other.stream_)) {
    other.path_.clear();
  }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    closeQuietly(stream_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const path& where() const noexcept { return path_; }
  FileStream& stream() noexcept { return stream_; }
  void moved() noexcept { path_.clear(); }

 private:
  path path_;
  FileStream stream_;
};

// A container sealed into a temporary file, waiting to be published and
// moved to its destination.
struct VaultWorkflow::SealedCopy {
  std::string fileId;
  path destination;
  std::optional<TempFile> temp;
  std::string sha256;
};

VaultWorkflow::VaultWorkflow(BusinessClient& api, std::string platformTag, path tempDir, const WujApi& wuj)
    : api_(api), platformTag_(std::move(platformTag)), tempDir_(std::move(tempDir)), wuj_(&wuj) {}

// ---------------------------------------------------------------------------
// The crypto-service check

ProbeResult VaultWorkflow::probe() {
  if (api_.observe("status", "")) return {true, false, ""};

  std::string activation, detail, message;
  bool retry = false;
  try {
    // Without an account or settings: "session_expired". The session is
    // closed when this block ends, before any error is looked at.
    std::shared_ptr<WujSession> session = openSession();
    Vesk::Cipher encrypt = session->createSessionKey(currentAccount()).second;
    const uint8_t probeText[] = {'Q', 'K', 'D'};
    if (encrypt(probeText).empty()) throw ServiceError("probe_failed", "未收到本机加密检测结果。");
    session->close();
    activation = "joined";
    detail = platformTag_ + "_joined";
  } catch (const StatusError& e) {
    activation = "error";
    if (e.operation().find("退出") != std::string::npos) {
      detail = platformTag_ + "_cleanup";
      message = "软模块退出失败，请关闭程序后重新打开。";
    } else {
      char status[16];
      std::snprintf(status, sizeof status, "_0x%08X", e.status());
      detail = platformTag_ + status;
      if (e.status() == provisioningPending) {
        activation = "pending";
        message = "工单已受理，量子平台仍在开通服务。";
        retry = true;
      } else if (e.status() == networkTimeout || e.status() == networkError) {
        message = "量子平台连接超时或网络异常，请检查网络。";
        retry = true;
      } else {
        message = e.what();
      }
    }
  } catch (const std::exception& e) {
    activation = "error";
    detail = platformTag_ + "_sdk";
    message = e.what();
  }
  const bool ready = api_.observe(activation, detail);
  return {ready, retry, message};
}

// ---------------------------------------------------------------------------
// Sign-in state

// An active client has its crypto-service settings (BusinessClient::
// isActive); they are not copied here, since they hold the PIN.
VaultWorkflow::Snapshot VaultWorkflow::signedIn() const {
  const std::optional<std::string> userId = api_.userId(), account = api_.account();
  if (!api_.isActive() || !api_.verified() || !userId || !account) throw ServiceError("session_expired", signInFirst);
  return {*userId, *account};
}

std::string VaultWorkflow::currentAccount() const {
  std::optional<std::string> account = api_.account();
  if (!account) throw ServiceError("session_expired", "请重新登录。");
  return *account;
}

// A crypto-service session for the signed-in user, with the settings of the
// sign-in (their copy here is wiped once the session has its own).
std::shared_ptr<WujSession> VaultWorkflow::openSession() const {
  const std::string account = currentAccount();
  std::optional<BusinessClient::Map> settings = api_.sdkSettings();
  if (!settings) throw ServiceError("session_expired", "请重新登录。");
  kelvo::WipeOnExit<BusinessClient::Map> wipeSettings(*settings);
  return WujSession::init(account, *settings, *wuj_);
}

// ---------------------------------------------------------------------------
// Operations

VaultWorkflow::path VaultWorkflow::run(const std::string& action, const path& inputURL, const path& outputDir,
                                       const std::optional<std::string>& recipientEmail) {
  const Snapshot user = signedIn();
  makeOwnFolder(outputDir);
  if (action == "encrypt") {
    SealedCopy copy = sealCopy(inputURL, outputDir, inputURL.filename().string(), user.account);
    return publishAndPlace(copy, {{"recipientId", user.userId}});
  }
  if (action == "share") return share(user, inputURL, outputDir, recipientEmail);
  if (action == "decrypt") return open(inputURL, outputDir, std::nullopt);
  throw ServiceError("invalid_action", "未知文件操作。");
}

VaultWorkflow::path VaultWorkflow::share(const Snapshot& user, const path& input, const path& outputDir,
                                         const std::optional<std::string>& recipientEmail) {
  if (!recipientEmail || recipientEmail->empty()) throw ServiceError("invalid_email", "请输入完整的收件人邮箱地址。");
  const BusinessClient::Map found = api_.post("recipient", {{"email", *recipientEmail}}, true);
  const std::string recipientId = BusinessClient::idOf(found);
  const std::string recipientAccount = BusinessClient::accountOf(found);
  if (recipientId == user.userId) throw ServiceError("invalid_recipient", "请选择另一位已注册的收件人。");
  if (Vesk::isPackage(input.string())) return open(input, outputDir, std::pair{recipientId, recipientAccount});

  // A plain file: the user's own copy first, then the recipient's.
  const path ownFolder = outputDir / "本人密文";
  makeOwnFolder(ownFolder);
  const std::string name = input.filename().string();
  SealedCopy own = sealCopy(input, ownFolder, name, user.account);
  const std::string sourceId = own.fileId;
  const path ownPath = publishAndPlace(own, {{"recipientId", user.userId}});
  try {
    SealedCopy theirs = sealCopy(input, outputDir, name, recipientAccount);
    return publishAndPlace(theirs, {{"recipientId", recipientId}, {"sourceId", sourceId}});
  } catch (const std::exception& e) {
    throw ServiceError("share_partial", "本人密文已保存到 " + ownPath.string() + "。分享未完成：" + e.what());
  }
}

VaultWorkflow::SealedCopy VaultWorkflow::sealCopy(const path& source, const path& folder, const std::string& name,
                                                  const std::string& peer) {
  const std::string account = currentAccount();
  SealedCopy copy;
  copy.fileId = newUuid(false);
  copy.destination = folder / (copy.fileId + ".vesk");
  copy.temp.emplace(createTemp());
  FileStream in = FileStream::openRead(source.string());
  {
    std::shared_ptr<WujSession> session = openSession();
    auto [keyId, encrypt] = session->createSessionKey(peer);
    Vesk::seal(in, copy.temp->stream(), name, keyId, copy.fileId, encrypt);
    flushToDisk(copy.temp->stream(), copy.temp->where());
    session->close();
  }
  closeQuietly(copy.temp->stream());
  closeQuietly(in);
  copy.sha256 = Vesk::sha256Hex(copy.temp->where().string());
  return copy;
}

VaultWorkflow::path VaultWorkflow::publishAndPlace(SealedCopy& copy, BusinessClient::Map publish) {
  publish["fileId"] = copy.fileId;
  publish["sha256"] = copy.sha256;
  api_.post("publish", publish, true);
  atomicMove(copy.temp->where(), copy.destination);
  copy.temp->moved();
  return copy.destination;
}

VaultWorkflow::path VaultWorkflow::open(const path& input, const path& outputDir,
                                        const std::optional<std::pair<std::string, std::string>>& recipient) {
  // Everything reads this copy: the file that is hashed and authorised is
  // the file that is opened.
  TempFile sealed = createTemp();
  copyData(input, sealed.stream());
  closeQuietly(sealed.stream());
  const std::string hash = Vesk::sha256Hex(sealed.where().string());
  std::string fileId, keyId;
  {
    FileStream in = FileStream::openRead(sealed.where().string());
    std::tie(fileId, keyId) = Vesk::header(in);
    closeQuietly(in);
  }
  api_.post("authorize", {{"fileId", fileId}, {"sha256", hash}}, true);

  std::optional<TempFile> plain;
  std::string storedName;
  try {
    plain.emplace(createTemp());
    FileStream in = FileStream::openRead(sealed.where().string());
    std::shared_ptr<WujSession> session = openSession();
    Vesk::Cipher decrypt = session->queryKey(keyId);
    storedName = Vesk::unseal(in, plain->stream(), decrypt);
    flushToDisk(plain->stream(), plain->where());
    session->close();
    closeQuietly(plain->stream());
    closeQuietly(in);
  } catch (...) {
    // The session and the container are closed by now; the partial output
    // goes with `plain`.
    if (plain) closeQuietly(plain->stream());
    try {
      api_.post("report", {{"fileId", fileId}, {"event", "failed"}}, true);
    } catch (...) {
      // The failure itself is what the user must see.
    }
    throw;
  }

  path target;
  if (!recipient) {
    target = placeOpened(*plain, outputDir, Vesk::checkName(storedName));
  } else {
    SealedCopy copy = sealCopy(plain->where(), outputDir, storedName, recipient->second);
    target = publishAndPlace(copy, {{"recipientId", recipient->first}, {"sourceId", fileId}});
  }
  try {
    api_.post("report", {{"fileId", fileId}, {"event", "opened"}}, true);
  } catch (const std::exception&) {
    throw ServiceError("audit_unconfirmed", "文件已保存到 " + target.string() + "，但审计回执未确认。");
  }
  return target;
}

// The opened file goes under a name nothing holds, and never replaces a
// file that another program created after the name was chosen.
VaultWorkflow::path VaultWorkflow::placeOpened(TempFile& plain, const path& outputDir, const std::string& name) {
  for (int attempt = 0; attempt < placeAttempts; attempt++) {
    const path target = uniqueOutputURL(outputDir, name);
    if (beforeMove_) beforeMove_(target);
    if (moveNoReplace(plain.where(), target)) {
      plain.moved();
      return target;
    }
  }
  fail("no free name for", outputDir / name, EEXIST);
}

// ---------------------------------------------------------------------------
// Files

VaultWorkflow::path VaultWorkflow::tempURL() const { return tempDir_ / ("orbel-" + newUuid(true) + ".tmp"); }

VaultWorkflow::TempFile VaultWorkflow::createTemp() const {
  makeOwnFolder(tempDir_);
  path where = tempURL();
  const int fd = createExclusive(where);
  return TempFile(std::move(where), fd);
}

bool VaultWorkflow::makeOwnFolder(const path& folder, std::error_code& error) {
  error.clear();
  // "a/b/" names the folder b, whose parent is "a".
  const path target = folder.has_filename() ? folder : folder.parent_path();
  const auto made = [&] {
    if (::mkdir(target.c_str(), 0700) == 0 || errno == EEXIST) return true;
    error.assign(errno, std::generic_category());
    return false;
  };
  if (!made()) {
    if (error != std::errc::no_such_file_or_directory || !target.has_parent_path()) return false;
    error.clear();
    std::filesystem::create_directories(target.parent_path(), error);
    if (error || !made()) return false;
  }
  // Something was there already: it must be a folder (or a link to one).
  if (!std::filesystem::is_directory(target, error) && !error) error = std::make_error_code(std::errc::not_a_directory);
  return !error;
}

void VaultWorkflow::makeOwnFolder(const path& folder) {
  std::error_code error;
  if (!makeOwnFolder(folder, error)) throw std::filesystem::filesystem_error("cannot create", folder, error);
}

VaultWorkflow::path VaultWorkflow::uniqueOutputURL(const path& folder, const std::string& preferredName) {
  if (!taken(folder / preferredName)) return folder / preferredName;
  const size_t dot = preferredName.rfind('.');
  const std::string base = dot == std::string::npos ? preferredName : preferredName.substr(0, dot);
  const std::string extension = dot == std::string::npos ? "" : preferredName.substr(dot + 1);
  for (int i = 1; i <= 999; i++) {
    const path candidate =
        folder / (base + " (" + std::to_string(i) + ")" + (extension.empty() ? "" : "." + extension));
    if (!taken(candidate)) return candidate;
  }
  return folder / (newUuid(true) + "-" + preferredName);
}

void VaultWorkflow::atomicMove(const path& from, const path& to) {
  if (taken(to) && ::unlink(to.c_str()) != 0) fail("cannot replace", to);
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  if (errno != EXDEV) fail("cannot move the file to", to);
  CopyBeside(from, to).place(to, true);
  ::unlink(from.c_str());
}

void VaultWorkflow::setCopySeams(CopySeams seams) { copySeams() = std::move(seams); }

void VaultWorkflow::removeStale() const {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(tempDir_, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("orbel-") && name.ends_with(".tmp") && !entry.is_directory(ec)) ::unlink(entry.path().c_str());
  }
}

}  // namespace orbelin
