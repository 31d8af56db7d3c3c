/*
 * Implements the demo's user on top of the SAF C calls, its step clock, and its file helpers.
 * DemoUser walks one account through the library in order: initialise, pull the fill when there is
 * no device, log in, then create or query ServiceKeys. Each SAF call is wrapped in the shared
 * DemoClock, so a step is recorded only when it returns. Any refused call goes through check,
 * which throws a DemoFailure whose line already says where to look. The file helpers read with
 * EINTR retried and turn every error into a one-line failure.
 */
#include "demo_user.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "kelvo/ossl.h"

namespace safdemo {

namespace {

// Fails unless one byte is left for the terminating NUL: with N = 16, a 15-byte text fits and a
// 16-byte one fails. Zero-filling first clears anything a longer earlier text left behind.
template <size_t N>
void setText(char (&field)[N], const std::string &text) {
  if (text.size() >= N) fail("the text '" + text + "' does not fit its field of " + std::to_string(N) + " bytes");
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), text.size());
}

// A file descriptor closed with the object.
struct Fd {
  // -1 means there is nothing to close.
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The end of a refused call's line: the room left when the disk is short,
// and the SDK's logs in HOME. Every demo keeps its users' HOMEs in OUTDIR
// (saf-demo's home-a and home-b, the others' in the work folder).
std::string sdkNotes() {
  const char *home = std::getenv("HOME");
  // Without a HOME there is nowhere to point, so the line gets no note at all.
  if (home == nullptr || *home == '\0') return "";
  // Where the SDK keeps its logs by default; HOME itself before it made them.
  const std::string logs = std::string(home) + "/Documents/kelvo-sdk/logs";
  struct stat st;
  // Before the SDK has made its logs folder, the note names HOME itself.
  const std::string folder = ::stat(logs.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? logs : home;
  return whereToLook(home, "OUTDIR", "the SDK's logs", folder);
}

}  // namespace

void check(SafResultCode rc, const char *call) {
  if (rc == SAF_OK) return;
  char code[16];
  // 16 bytes hold "0x", eight hex digits and the NUL. The second argument to DemoFailure is true
  // because sdkNotes already appended the whereToLook ending, so failureLine adds no second one.
  std::snprintf(code, sizeof code, "0x%08X", rc);
  throw DemoFailure(std::string(call) + " failed: " + code + " " + sar_error(static_cast<int32_t>(rc)) + sdkNotes(),
                    true);
}

double DemoClock::total() const {
  double seconds = 0;
  // Adds the steps in the order they ran; an empty clock totals 0.
  for (const Step &s : steps_) seconds += s.seconds;
  return seconds;
}

void DemoClock::add(Step step) {
  steps_.push_back(std::move(step));
  // The listener sees the stored step. A clock built with an empty Listener only records.
  if (ended_) ended_(steps_.back());
}

std::string DemoClock::line(const Step &s) {
  char text[160];
  int n = std::snprintf(text, sizeof text, "  %-22s %9.1f ms", s.name.c_str(), s.seconds * 1000);
  // Throughput is added only for a data step with a measured time, and only when the first part
  // was not truncated. For example, 4 MiB in 0.5 s prints "8.0 MiB/s".
  if (s.bytes > 0 && s.seconds > 0 && n > 0 && static_cast<size_t>(n) < sizeof text)
    std::snprintf(text + n, sizeof text - n, "  %8.1f MiB/s", static_cast<double>(s.bytes) / (1 << 20) / s.seconds);
  return text;
}

void DemoClock::printStep(const Step &step) {
  std::printf("%s\n", line(step).c_str());
  std::fflush(stdout);
}

void heading(const std::string &title, const std::string &detail, int column) {
  if (detail.empty())
    std::printf("%s\n", title.c_str());
  else
    std::printf("%-*s%s\n", column, title.c_str(), detail.c_str());
  std::fflush(stdout);
}

ServiceKey::~ServiceKey() {
  // A moved-from key has a null handle, so only the last owner destroys it.
  if (handle_ != nullptr) SAF_JwDestoryKey(handle_);
}

std::vector<uint8_t> ServiceKey::encrypt(std::span<const uint8_t> in) const {
  if (in.size() > kMaxPlain) fail("more than " + std::to_string(kMaxPlain) + " bytes for one SAF_JwEncrypt call");
  // PKCS#7 adds 1 to 16 bytes to reach a whole 16-byte block: 32 bytes in can give 48 out.
  // kMaxPlain keeps this size within the 32-bit length.
  std::vector<uint8_t> out(in.size() + 16);
  uint32_t outLen = static_cast<uint32_t>(out.size());
  check(SAF_JwEncrypt(handle_, SAF_ALG_SM4_CBC, SAF_PADDING_PKCS7, nullptr, 0, in.data(),
                      static_cast<uint32_t>(in.size()), out.data(), &outLen),
        "SAF_JwEncrypt");
  out.resize(outLen);
  return out;
}

std::vector<uint8_t> ServiceKey::decrypt(std::span<const uint8_t> in) const {
  if (in.size() > 0xFFFFFFFFull) fail("more than 4 GiB for one SAF_JwDecrypt call");
  // Removing padding only shrinks the data, so the input's size is enough room for the output.
  std::vector<uint8_t> out(in.size());
  uint32_t outLen = static_cast<uint32_t>(out.size());
  SafResultCode rc = SAF_JwDecrypt(handle_, SAF_ALG_SM4_CBC, SAF_PADDING_PKCS7, nullptr, 0, in.data(),
                                   static_cast<uint32_t>(in.size()), out.data(), &outLen);
  // Whatever partial plaintext the failed call left is wiped before the throw.
  if (rc != SAF_OK) OPENSSL_cleanse(out.data(), out.size());
  check(rc, "SAF_JwDecrypt");
  out.resize(outLen);
  return out;
}

DemoUser::DemoUser(const std::string &qdnsUrl, std::string account, DemoClock &clock)
    : account_(std::move(account)), clock_(clock) {
  SafInitConfig config = {};
  setText(config.server_url, qdnsUrl);
  // Without a device the library is initialised all the same; the pull
  // creates and fills one.
  hasDevice_ = clock_.time("SAF_Initialize", [&] {
    SafResultCode rc = SAF_Initialize(&handle_, SAF_SPM_SOFT_MODULE, &config);
    // Missing-device is the one refusal let through; hasDevice_ then stays false and the caller
    // pulls.
    if (rc != SAF_ERR_NO_DEVICE) check(rc, "SAF_Initialize");
    return rc == SAF_OK;
  });
}

DemoUser::~DemoUser() {
  if (token_ != nullptr) SAF_JwLogout(token_);
  SAF_Finalize(handle_);
}

void DemoUser::pull(const std::string &authCode) {
  PullKeyInfo info = {};
  info.keyLen = 0;  // the default fill, 1 MiB
  setText(info.account, account_);
  setText(info.appId, kAppId);
  setText(info.authCode, authCode);
  clock_.time("SAF_PullKey", [&] { check(SAF_PullKey(&info), "SAF_PullKey"); });
  // Reached only when the pull succeeded; check throws before it otherwise.
  hasDevice_ = true;
}

JwAppInfo DemoUser::appInfo(const std::string &account) const {
  JwAppInfo app = {};
  app.type = 2;
  setText(app.account, account);
  setText(app.appId, kAppId);
  return app;
}

void DemoUser::login() {
  JwAppInfo app = appInfo(account_);
  JwAuthInfo auth = {};
  auth.type = 1;  // the soft module puts in its own application name and PIN
  int32_t validity = 0;
  char accessText[1024] = {};
  uint32_t accessTextLen = sizeof accessText;
  clock_.time("SAF_JwLogin", [&] {
    SafResultCode rc = SAF_JwLogin(handle_, &app, &auth, &token_, &validity, accessText, &accessTextLen);
    // The access text and PIN are wiped whether or not the login worked.
    OPENSSL_cleanse(accessText, sizeof accessText);
    OPENSSL_cleanse(auth.pin, sizeof auth.pin);
    // A failed login leaves no token, so the destructor does not log out.
    if (rc != SAF_OK) token_ = nullptr;
    check(rc, "SAF_JwLogin");
  });
}

ServiceKey DemoUser::createSessionKey(const std::string &peerAccount) {
  JwAppInfo peer = appInfo(peerAccount);
  char keyId[256] = {};
  KEYHANDLE key = nullptr;
  clock_.time("SAF_JwCreateSessionKey", [&] {
    check(SAF_JwCreateSessionKey(token_, &peer, 0, keyId, sizeof keyId, &key), "SAF_JwCreateSessionKey");
  });
  // The key id is read from the zeroed buffer up to its first NUL.
  return ServiceKey(key, keyId);
}

ServiceKey DemoUser::querySessionKey(const std::string &keyId) {
  KEYHANDLE key = nullptr;
  clock_.time("SAF_JwQuerySessionKey",
              [&] { check(SAF_JwQuerySessionKey(token_, keyId.c_str(), &key), "SAF_JwQuerySessionKey"); });
  return ServiceKey(key, keyId);
}

JwKeyInfo DemoUser::usage() const {
  JwKeyInfo info = {};
  // Unlike the other calls, this one is not timed here; callers time it themselves.
  check(SAF_JwSPMKeyInfo(token_, &info), "SAF_JwSPMKeyInfo");
  return info;
}

std::string fillUsage(const JwKeyInfo &info) {
  return "used " + std::to_string(info.used) + " of " + std::to_string(info.total) + " bytes";
}

std::string sha256File(const std::string &path) {
  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) failErrno("cannot read " + path, errno);
  kelvo::ossl::MdCtx ctx(EVP_MD_CTX_new());
  // A null context or a failed init both end in this single failure.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) fail("SHA-256 is not available");
  std::vector<uint8_t> buffer(1 << 16);
  while (true) {
    ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failErrno("cannot read " + path, errno);
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-256 yields 32 bytes, so 64 hex digits. Each is printed into b, which holds two digits and
  // a NUL.
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  std::string hex;
  char b[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(b, sizeof b, "%02x", digest[i]);
    hex += b;
  }
  return hex;
}

std::vector<uint8_t> readWhole(const std::string &path, uint64_t limit) {
  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st;
  // errno comes from whichever of open or fstat failed.
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0) failErrno("cannot read " + path, errno);
  if (static_cast<uint64_t>(st.st_size) > limit) fail(path + " has more than " + std::to_string(limit) + " bytes");
  // The size is taken once from fstat; an empty file returns at once without reading.
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(in.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failErrno("cannot read " + path, errno);
    // An early end of file means the file shrank after fstat.
    if (n == 0) fail(path + " changed while it was read");
    done += static_cast<size_t>(n);
  }
  return bytes;
}

NewFile::NewFile(const std::string &path) : path_(path) {
  // O_EXCL refuses an existing path, so a NewFile never writes into an older file.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0) failErrno("cannot create " + path, errno);
}

NewFile::~NewFile() {
  if (fd_ >= 0) ::close(fd_);
}

void NewFile::write(std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failErrno("cannot write " + path_, errno);
    done += static_cast<size_t>(n);
  }
}

void NewFile::finish() {
  if (::fsync(fd_) != 0) failErrno("cannot write " + path_, errno);
  int fd = fd_;
  // fd_ is cleared before close, so a failing close is not repeated by the destructor.
  fd_ = -1;
  if (::close(fd) != 0) failErrno("cannot write " + path_, errno);
}

}  // namespace safdemo
