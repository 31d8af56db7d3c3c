// orbelin-demo FILE OUTDIR
//
// The program's seal and open on the whole stack, without a window: starts
// the stand-in services (a temporary state folder, also the HOME of the
// run), creates a user at the business back end and signs it in, runs the
// crypto-service check (the first session fills the soft module), seals
// FILE into OUTDIR/我的密文/ and opens that container into OUTDIR/已解密/,
// all through VaultWorkflow, then signs out and stops the services.
// Prints the container's header, the sizes, both SHA-256 values, the back
// end's calls and the time of each step. On bad input or any failure it
// prints one line, leaves nothing it made behind and exits 1.
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "BusinessClient.h"
#include "ByteStream.h"
#include "VaultWorkflow.h"
#include "Vesk.h"
#include "local_services_launcher.h"

using namespace orbelin;
namespace fs = std::filesystem;

namespace {

constexpr char kEmail[] = "demo@example.com";
constexpr char kSealedFolder[] = "我的密文";
constexpr char kOpenedFolder[] = "已解密";

struct Failure {
  std::string message;
};

[[noreturn]] void fail(const std::string& what, int error = 0) {
  throw Failure{error ? what + ": " + std::strerror(error) : what};
}

// What the run made: removed again unless it succeeds.
struct Cleanup {
  std::vector<fs::path> files;
  std::vector<fs::path> dirs;  // removed only when empty, newest first
  bool keep = false;
  ~Cleanup() {
    if (keep) return;
    std::error_code ignored;
    for (const fs::path& f : files) fs::remove(f, ignored);
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) ::rmdir(it->c_str());
  }
};

// The folder, made (0700) when missing; its parent must exist.
void ensureDirectory(const fs::path& dir, Cleanup& cleanup) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) fail(dir.string() + " is not a directory");
    if (::access(dir.c_str(), W_OK | X_OK) != 0) fail("cannot write into " + dir.string(), errno);
    return;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) fail("cannot create directory " + dir.string(), errno);
  cleanup.dirs.push_back(dir);
}

// A temporary folder, removed with everything in it.
struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "orbelin-demo-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot create a temporary folder", errno);
    path = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// A one-time password of letters and digits for the demo's user.
std::string newPassword() {
  uint8_t bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1) fail("no random bytes");
  std::string password = "Demo9";
  char digits[3];
  for (uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    password += digits;
  }
  OPENSSL_cleanse(bytes, sizeof bytes);
  return password;
}

using Clock = std::chrono::steady_clock;
double millis(Clock::time_point from) { return std::chrono::duration<double, std::milli>(Clock::now() - from).count(); }

int run(const fs::path& input, fs::path outdir) {
  struct stat st;
  if (::stat(input.c_str(), &st) != 0) fail("cannot read " + input.string(), errno);
  if (!S_ISREG(st.st_mode)) fail(input.string() + " is not a regular file");
  if (::access(input.c_str(), R_OK) != 0) fail("cannot read " + input.string(), errno);
  const std::string name = input.filename().string();
  try {
    Vesk::checkName(name);
  } catch (const Vesk::FormatError&) {
    fail("the file name '" + name + "' cannot be stored in a container");
  }
  if (outdir.has_relative_path() && !outdir.has_filename()) outdir = outdir.parent_path();
  {
    struct stat out;
    if (::stat(outdir.c_str(), &out) == 0 && !S_ISDIR(out.st_mode)) fail(outdir.string() + " is not a directory");
    const fs::path parent = outdir.has_parent_path() ? outdir.parent_path() : fs::path(".");
    if (::stat(outdir.c_str(), &out) != 0 && (::stat(parent.c_str(), &out) != 0 || !S_ISDIR(out.st_mode)))
      fail("the folder " + parent.string() + " does not exist");
  }

  // The services and the user's HOME live in one temporary folder.
  TempFolder state;
  const fs::path home = state.path / "home";
  fs::create_directories(home / "state" / "tmp");
  fs::permissions(home / "state" / "tmp", fs::perms::owner_all);
  setenv("HOME", home.c_str(), 1);
  const Clock::time_point started = Clock::now();
  kelvo::LocalServices services = kelvo::LocalServices::start({state.path / "services", {}});
  setenv("SSL_CERT_FILE", services.caFile().c_str(), 1);
  std::printf("services   %s (business back end %s)\n", services.url("qdns").c_str(), services.url("biz").c_str());

  // A new user: the code the back end mails, then the sign-up.
  Clock::time_point t = Clock::now();
  BusinessClient api(services.url("biz") + "/biz/production/",
                     services.control("GET", "config")["appId"].get<std::string>(), services.url("qdns"));
  std::string password = newPassword();
  api.post("code", {{"email", kEmail}, {"purpose", "signup"}}, false);
  const std::string code = services.control("GET", std::string("codes?email=") + kEmail)["code"];
  api.login(kEmail, password, code, password);
  OPENSSL_cleanse(password.data(), password.size());
  std::printf("signed in  %s as %s (account %s)  %.0f ms\n", kEmail, api.userId().value_or("").c_str(),
              api.account().value_or("").c_str(), millis(t));

  VaultWorkflow workflow(api, VaultWorkflow::hostPlatformTag, home / "state" / "tmp");
  t = Clock::now();
  const ProbeResult probe = workflow.probe();
  if (!probe.ready) fail("the crypto-service check failed: " + probe.message);
  std::printf("probe      ready (first session filled the soft module)  %.0f ms\n", millis(t));

  Cleanup cleanup;
  ensureDirectory(outdir, cleanup);
  for (const char* folder : {kSealedFolder, kOpenedFolder})  // the workflow makes them
    if (!fs::exists(outdir / folder)) cleanup.dirs.push_back(outdir / folder);
  t = Clock::now();
  const fs::path container = workflow.run("encrypt", input, outdir / kSealedFolder, std::nullopt);
  cleanup.files.push_back(container);
  const double sealMs = millis(t);
  t = Clock::now();
  const fs::path opened = workflow.run("decrypt", container, outdir / kOpenedFolder, std::nullopt);
  cleanup.files.push_back(opened);
  const double openMs = millis(t);

  FileStream head = FileStream::openRead(container.string());
  const auto [fileId, keyId] = Vesk::header(head);
  const std::string plainHash = Vesk::sha256Hex(input.string()), openedHash = Vesk::sha256Hex(opened.string());
  if (plainHash != openedHash) fail("the opened file differs from " + input.string());
  std::printf("container  %s\n", container.c_str());
  std::printf("file id    %s\n", fileId.c_str());
  std::printf("key id     %s\n", keyId.c_str());
  std::printf("plain      %lld bytes  sha256 %s\n", static_cast<long long>(st.st_size), plainHash.c_str());
  std::printf("sealed     %lld bytes  sha256 %s\n", static_cast<long long>(fs::file_size(container)),
              Vesk::sha256Hex(container.string()).c_str());
  std::printf("opened     %s  sha256 %s (same as the plain file)\n", opened.c_str(), openedHash.c_str());
  std::printf("timings    seal %.0f ms, open %.0f ms\n", sealMs, openMs);

  api.logout();
  std::printf("back end   ");
  const char* separator = "";
  const nlohmann::json journal = services.journal();
  for (const auto& entry : journal["entries"]) {
    if (entry["listener"] != "biz") continue;
    const std::string path = entry["path"];
    std::printf("%s%s %d", separator, path.substr(path.rfind('/') + 1).c_str(), entry["status"].get<int>());
    separator = ", ";
  }
  std::printf("\ntotal      %.0f ms\n", millis(started));
  cleanup.keep = true;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: orbelin-demo FILE OUTDIR\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);  // before any thread, never cleaned up
  try {
    return run(argv[1], argv[2]);
  } catch (const Failure& f) {
    std::fprintf(stderr, "orbelin-demo: %s\n", f.message.c_str());
  } catch (const ServiceError& e) {
    std::fprintf(stderr, "orbelin-demo: %s (%s)\n", e.what(), e.code().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orbelin-demo: %s\n", e.what());
  }
  return 1;
}
