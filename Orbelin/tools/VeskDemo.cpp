// vesk-demo FILE OUTDIR
//
// Seals FILE into OUTDIR/<file id>.vesk and opens that container again into
// OUTDIR/opened/<stored name>, under a session key of the key management
// service: the program starts its own stand-in of the services and a demo
// user with a temporary HOME; one crypto-service session (initialise, pull
// the fill, log in) creates a session key with the user's own account as the
// peer and seals with SAF_JwEncrypt, the key id going into the header; a
// second session queries the id read from the header and opens with
// SAF_JwDecrypt. Prints each step's time as it ends (the seal's and the
// open's with their throughput), then the container's header, both sizes,
// the SHA-256 values and the fill usage. The stand-in's state, the HOME and
// the files being written live in the run's work folder in OUTDIR, removed
// at the end (demo_outputs.h). On any failure it prints one line, leaves
// nothing it wrote behind but the SDK's logs, in OUTDIR/vesk-demo-logs
// (named by the line when they tell why), and exits 1; on SIGINT, SIGTERM
// or SIGHUP it leaves nothing and ends by that signal.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "Uuid.h"
#include "Vesk.h"
#include "demo_outputs.h"
#include "demo_user.h"
#include "local_services_launcher.h"

using namespace orbelin;
using safdemo::fail;
using safdemo::failErrno;
using safdemo::fillUsage;

namespace {

constexpr char kAccount[] = "demo-user";

// A random (version 4) UUID in its textual form, in lower case.
std::string newUuid() {
  std::optional<std::string> text = newUuidText({.dashes = true, .upper = false});
  if (!text) fail("no random bytes");
  return *text;
}

off_t fileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) failErrno("cannot stat " + path, errno);
  return st.st_size;
}

Vesk::Cipher encryptor(const safdemo::ServiceKey& key) {
  return [&key](std::span<const uint8_t> in) { return key.encrypt(in); };
}

Vesk::Cipher decryptor(const safdemo::ServiceKey& key) {
  return [&key](std::span<const uint8_t> in) { return key.decrypt(in); };
}

int run(const std::string& input, const std::string& outdirArgument) {
  const std::string outdir = safdemo::trimSlashes(outdirArgument);
  struct stat st;
  if (::stat(input.c_str(), &st) != 0) failErrno("cannot read " + input, errno);
  if (!S_ISREG(st.st_mode)) fail(input + " is not a regular file");
  const std::string name = safdemo::baseName(input);
  try {
    Vesk::checkName(name);
  } catch (const Vesk::FormatError&) {
    fail("the file name '" + name + "' cannot be stored in a container");
  }
  FileStream source = FileStream::openRead(input);

  safdemo::DemoOutputs outputs("vesk-demo");
  outputs.directory(outdir);
  const std::string work = outputs.workFolder(outdir);
  // The demo user's HOME goes with the work folder; a failed run keeps the
  // SDK's logs from it, where the failure's line names them.
  const std::string home = work + "/home";
  outputs.keepOnFailure(home + "/Documents/kelvo-sdk/logs",
                        std::filesystem::path(work).parent_path() / "vesk-demo-logs", "the SDK's logs");
  const std::string fileId = newUuid();
  const uint64_t plainSize = static_cast<uint64_t>(fileSize(input));
  // Each step's line is printed as it ends, under the heading of its session.
  safdemo::DemoClock clock;
  safdemo::heading("seal", "session 1, under a new session key", 11);
  std::optional<kelvo::LocalServices> running;
  outputs.startChild([&] {
    return clock.time("start the stand-in", [&] {
      running.emplace(kelvo::LocalServices::start({work + "/services", {}}));
      return running->pid();
    });
  });
  const kelvo::LocalServices& services = *running;
  setenv("SSL_CERT_FILE", services.caFile().c_str(), 1);
  const nlohmann::json info = services.info();
  const std::string qdnsUrl = info["qdnsUrl"], authCode = info["authCode"];
  if (::mkdir(home.c_str(), 0700) != 0) failErrno("cannot create directory " + home, errno);
  setenv("HOME", home.c_str(), 1);

  // The first session seals under a new session key, the user being its
  // own peer.
  const std::string container = outdir + "/" + fileId + ".vesk";
  std::string sealUsage, openUsage;
  {
    safdemo::DemoUser user(qdnsUrl, kAccount, clock);
    if (!user.hasDevice()) user.pull(authCode);
    user.login();
    safdemo::ServiceKey key = user.createSessionKey(kAccount);
    const std::string sealing = outputs.temporary(container);
    clock.time(
        "seal FILE",
        [&] {
          FileStream out = FileStream::createNew(sealing);
          Vesk::seal(source, out, name, key.id(), fileId, encryptor(key));
          out.close();
          outputs.commit(sealing, container);
        },
        plainSize);
    sealUsage = clock.time("SAF_JwSPMKeyInfo", [&] { return fillUsage(user.usage()); });
  }

  // The second session finds the key by the id in the header.
  safdemo::heading("open", "session 2, the key by the id in the header", 11);
  FileStream headIn = FileStream::openRead(container);
  auto [headFileId, headKeyId] = Vesk::header(headIn);
  const std::string openedDir = outdir + "/opened";
  outputs.directory(openedDir);
  std::string opened;
  {
    safdemo::DemoUser user(qdnsUrl, kAccount, clock);
    if (!user.hasDevice()) user.pull(authCode);
    user.login();
    safdemo::ServiceKey key = user.querySessionKey(headKeyId);
    const std::string opening = outputs.temporary(openedDir + "/" + fileId);
    clock.time(
        "open the container",
        [&] {
          FileStream in = FileStream::openRead(container);
          FileStream out = FileStream::createNew(opening);
          std::string stored = Vesk::unseal(in, out, decryptor(key));
          out.close();
          opened = openedDir + "/" + stored;
          outputs.commit(opening, opened);
        },
        plainSize);
    openUsage = clock.time("SAF_JwSPMKeyInfo", [&] { return fillUsage(user.usage()); });
  }

  const off_t sealedSize = fileSize(container);
  const std::string plainHash = Vesk::sha256Hex(input), openedHash = Vesk::sha256Hex(opened);
  if (plainHash != openedHash) fail("the opened file differs from " + input);

  std::printf("container  %s\n", container.c_str());
  std::printf("file id    %s\n", headFileId.c_str());
  std::printf("key id     %s\n", headKeyId.c_str());
  std::printf("plain      %llu bytes  sha256 %s\n", static_cast<unsigned long long>(plainSize), plainHash.c_str());
  std::printf("sealed     %lld bytes  sha256 %s\n", static_cast<long long>(sealedSize),
              Vesk::sha256Hex(container).c_str());
  std::printf("opened     %s  sha256 %s (same as the plain file)\n", opened.c_str(), openedHash.c_str());
  std::printf("fill       after sealing %s, after opening %s\n", sealUsage.c_str(), openUsage.c_str());
  outputs.keep();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vesk-demo FILE OUTDIR\n");
    return 2;
  }
  safdemo::handleStopSignals();
  int status = 1;
  try {
    status = run(argv[1], argv[2]);
  } catch (const std::exception& e) {
    if (!safdemo::stopping()) std::fprintf(stderr, "vesk-demo: %s\n", safdemo::failureLine(e).c_str());
  }
  return safdemo::finish(status);
}
