// orbelin-demo FILE OUTDIR
//
// The program's seal and open on the whole stack, without a window: starts
// the stand-in services, creates a user at the business back end and signs
// it in, runs the crypto-service check (the first session fills the soft
// module), seals FILE into OUTDIR/我的密文/ and opens that container into
// OUTDIR/已解密/, all through VaultWorkflow, then signs out and stops the
// services. Prints each step's line with its time as it ends, then the
// container's header, the sizes, both SHA-256 values and the back end's
// calls. The stand-in's state and
// the HOME of the run (with the workflow's temporary files) live in the
// run's work folder in OUTDIR, removed at the end (demo_outputs.h). On bad
// input it prints one line, leaves nothing it made behind and exits 1; a
// later failure does the same but keeps the logs of the client API and the
// SDK, in OUTDIR/orbelin-demo-logs, which the line names. On SIGINT,
// SIGTERM or SIGHUP it leaves nothing and ends by that signal.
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
#include "demo_outputs.h"
#include "local_services_launcher.h"

using namespace orbelin;
namespace fs = std::filesystem;

namespace {

constexpr char kEmail[] = "demo@example.com";
constexpr char kSealedFolder[] = "我的密文";
constexpr char kOpenedFolder[] = "已解密";

using safdemo::fail;
using safdemo::failErrno;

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
  if (::stat(input.c_str(), &st) != 0) failErrno("cannot read " + input.string(), errno);
  if (!S_ISREG(st.st_mode)) fail(input.string() + " is not a regular file");
  if (::access(input.c_str(), R_OK) != 0) failErrno("cannot read " + input.string(), errno);
  const std::string name = input.filename().string();
  try {
    Vesk::checkName(name);
  } catch (const Vesk::FormatError&) {
    fail("the file name '" + name + "' cannot be stored in a container");
  }
  if (outdir.has_relative_path() && !outdir.has_filename()) outdir = outdir.parent_path();
  if (outdir.empty()) outdir = ".";

  // OUTDIR first, with the other arguments: nothing starts before it is
  // known to take the outputs.
  safdemo::DemoOutputs outputs("orbelin-demo");
  outputs.directory(outdir.string());
  const fs::path work = outputs.workFolder(outdir.string());
  const fs::path home = work / "home";
  fs::create_directories(home / "state" / "tmp");
  fs::permissions(home / "state" / "tmp", fs::perms::owner_all);
  setenv("HOME", home.c_str(), 1);
  const Clock::time_point started = Clock::now();
  std::optional<kelvo::LocalServices> running;
  outputs.startChild([&] {
    running.emplace(kelvo::LocalServices::start({work / "services", {}}));
    return running->pid();
  });
  const kelvo::LocalServices& services = *running;
  setenv("SSL_CERT_FILE", services.caFile().c_str(), 1);
  std::printf("services   %s (business back end %s)\n", services.url("qdns").c_str(), services.url("biz").c_str());

  // The HOME goes with the work folder; a failed run keeps the logs of the
  // client API and the SDK from it, where the failure's line names them.
  const std::string appId = services.control("GET", "config")["appId"];
  if (appId.empty() || appId == "." || appId == ".." || appId.find('/') != std::string::npos)
    fail("the back end's application id '" + appId + "' is not a folder name");
  outputs.keepOnFailure(home / "Documents" / "kelvo-sdk" / appId / "logs", work.parent_path() / "orbelin-demo-logs",
                        "the logs");

  // A new user: the code the back end mails, then the sign-up.
  Clock::time_point t = Clock::now();
  BusinessClient api(services.url("biz") + "/biz/production/", appId, services.url("qdns"));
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

  // The workflow makes both folders and the files in them.
  for (const char* folder : {kSealedFolder, kOpenedFolder}) outputs.watch((outdir / folder).string());
  t = Clock::now();
  const fs::path container = workflow.run("encrypt", input, outdir / kSealedFolder, std::nullopt);
  std::printf("seal       sealed into %s  %.0f ms\n", kSealedFolder, millis(t));
  t = Clock::now();
  const fs::path opened = workflow.run("decrypt", container, outdir / kOpenedFolder, std::nullopt);
  std::printf("open       opened into %s  %.0f ms\n", kOpenedFolder, millis(t));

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
  outputs.keep();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: orbelin-demo FILE OUTDIR\n");
    return 2;
  }
  safdemo::handleStopSignals();  // before any other thread
  // Each step's line goes out as it ends, into a pipe or a file too (a stop
  // signal ends the program without flushing).
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  curl_global_init(CURL_GLOBAL_DEFAULT);  // before any thread of its own, never cleaned up
  std::string failure;
  int status = 1;
  try {
    status = run(argv[1], argv[2]);
  } catch (const ServiceError& e) {
    failure = safdemo::failureLine(safdemo::DemoFailure(std::string(e.what()) + " (" + e.code() + ")"));
  } catch (const std::exception& e) {
    failure = safdemo::failureLine(e);
  }
  if (!failure.empty() && !safdemo::stopping()) std::fprintf(stderr, "orbelin-demo: %s\n", failure.c_str());
  return safdemo::finish(status);
}
