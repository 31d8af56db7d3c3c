// saf-demo FILE OUTDIR
//
// Two users share FILE under a session key of the key management service,
// everything through libKelvoSafApi against a local stand-in of the
// services that the program starts and stops:
//
//   user A (this process, HOME = OUTDIR/home-a): initialise the soft
//     module, pull its fill, log in, create a session key with B as the
//     peer, and encrypt FILE with it (SM4-CBC, PKCS#7, default IV) into
//     OUTDIR/<name>.sm4;
//   user B (a child process, HOME = OUTDIR/home-b): initialise, pull, log
//     in, query the key by A's key id and decrypt A's file into
//     OUTDIR/opened/<name>.
//
// It prints the time of each step as the step ends (B's as B tells them),
// under the heading of its user, the reading and writing of the files and
// what lies around the users included, so that the steps add up to the
// whole run, whose time ends the report; and the key id, both users' fill
// usage, the SHA-256 of FILE and of B's output (equal). Each user holds its
// whole input and output in memory for the one SAF_JwEncrypt or
// SAF_JwDecrypt call, about twice the file's size. The stand-in forgets its
// devices when it stops, so both HOMEs are emptied first. The stand-in's
// state and the outputs being written live in the run's work folder in
// OUTDIR (demo_outputs.h); outputs are renamed into place when complete.
// A failure prints one line (a refused SAF call with its code and text, or
// the step or file that failed, and where the cause is told) and exits
// non-zero: a bad argument leaves nothing behind; a later failure, or
// SIGINT, SIGTERM or SIGHUP, removes the outputs of the run and keeps the
// HOMEs, which hold the SDK's logs.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "demo_outputs.h"
#include "demo_user.h"
#include "local_services_launcher.h"

using namespace safdemo;
namespace fs = std::filesystem;

extern char **environ;

namespace {

constexpr char kProgram[] = "saf-demo";
// The child's role: argv[1] of the program run as user B.
constexpr char kUserBRole[] = "--user-b";
constexpr char kAccountA[] = "alice";
constexpr char kAccountB[] = "bob";
// Where the report's values start.
constexpr int kColumn = 25;

// A HOME of its own, emptied first.
void freshHome(const std::string &path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) fail("cannot empty " + path + ": " + ec.message());
  if (::mkdir(path.c_str(), 0700) != 0) failErrno("cannot create directory " + path, errno);
}

// Hands each line read from the descriptor (without its newline) to `take`
// as it arrives, up to the end; a last line without a newline too.
void forEachLine(int fd, const std::function<void(const std::string &)> &take) {
  std::string pending;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
      take(pending.substr(0, end));
  }
  if (!pending.empty()) take(pending);
}

// Runs this program as user B with HOME = home, handing each line that B
// prints to `take` as it comes. B reports its own failure in one line; this
// one then only exits non-zero.
struct UserBFailed {};

void runUserB(DemoOutputs &outputs, const std::string &home, const std::vector<std::string> &args,
              const std::function<void(const std::string &)> &take) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
  env.push_back("HOME=" + home);
  std::vector<char *> envp, argv;
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = kProgram, role = kUserBRole;
  argv = {program.data(), role.data()};
  std::vector<std::string> copies = args;
  for (std::string &a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) failErrno("cannot find this program", errno);
  self[n] = '\0';

  // B's standard output; both ends are closed with the object.
  struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
      for (int end : fd)
        if (end >= 0) ::close(end);
    }
  } out;
  if (::pipe2(out.fd, O_CLOEXEC) != 0) failErrno("cannot make a pipe", errno);
  std::fflush(nullptr);
  const pid_t pid = outputs.startChild([&] {
    pid_t child = ::fork();
    if (child < 0) failErrno("cannot start user B", errno);
    if (child == 0) {
      // Only async-signal-safe calls between fork and exec. B starts with no
      // signal blocked: a stop signal ends it, and this process, which takes
      // it too, removes what B was writing.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (::dup2(out.fd[1], STDOUT_FILENO) < 0) ::_exit(127);
      ::execve(self, argv.data(), envp.data());
      static const char message[] = "saf-demo: cannot run user B\n";
      ssize_t ignored = ::write(STDERR_FILENO, message, sizeof message - 1);
      (void)ignored;
      ::_exit(127);
    }
    return child;
  });
  ::close(out.fd[1]);
  out.fd[1] = -1;
  // A line that cannot be taken fails the run once B has ended.
  std::optional<std::string> refused;
  forEachLine(out.fd[0], [&](const std::string &line) {
    if (refused) return;
    try {
      take(line);
    } catch (const DemoFailure &f) {
      refused = f.what();
    }
  });
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) fail(std::string("user B was killed by ") + strsignal(WTERMSIG(status)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw UserBFailed{};
  if (refused) fail(*refused);
}

// Frees a buffer's memory now rather than at the end of its scope, so that
// the step that is done with it pays for it.
void release(std::vector<uint8_t> &bytes) { std::vector<uint8_t>().swap(bytes); }

uint64_t sizeOf(const std::string &path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

// What user B tells user A on its standard output, one line each as it
// happens:
//   step <seconds> <bytes> <name>
//   fill <usage>
void tellStep(const DemoClock::Step &s) {
  std::printf("step %.9f %llu %s\n", s.seconds, static_cast<unsigned long long>(s.bytes), s.name.c_str());
  std::fflush(stdout);
}

void tellUsage(const std::string &usage) {
  std::printf("fill %s\n", usage.c_str());
  std::fflush(stdout);
}

// "  fill                   <usage>", a user's line after its usage step.
void printUsage(const std::string &usage) {
  std::printf("  fill                   %s\n", usage.c_str());
  std::fflush(stdout);
}

// Takes one line of user B's into B's clock (which prints its steps) or
// prints B's usage.
void takeUserBLine(const std::string &line, DemoClock &clock) {
  double seconds = 0;
  unsigned long long bytes = 0;
  int name = 0;
  if (line.rfind("fill ", 0) == 0)
    printUsage(line.substr(5));
  else if (std::sscanf(line.c_str(), "step %lf %llu %n", &seconds, &bytes, &name) == 2 && name > 0)
    clock.add({line.substr(static_cast<size_t>(name)), seconds, bytes});
  else
    fail("user B said: " + line);
}

int userB(const std::string &stateDir, const std::string &keyId, const std::string &cipherPath,
          const std::string &outPath) {
  // B writes its output in A's work folder.
  writesInto(fs::path(outPath).parent_path(), kProgram);
  kelvo::LocalServices services = kelvo::LocalServices::attach(stateDir);
  nlohmann::json info = services.info();
  DemoClock clock(tellStep);
  {
    std::optional<DemoUser> b(std::in_place, info["qdnsUrl"].get<std::string>(), kAccountB, clock);
    if (!b->hasDevice()) b->pull(info["authCode"].get<std::string>());
    b->login();
    std::optional<ServiceKey> key(b->querySessionKey(keyId));
    std::vector<uint8_t> cipher = clock.time(
        "read FILE.sm4", [&] { return readWhole(cipherPath, 0xFFFFFFFFull); }, sizeOf(cipherPath));
    NewFile out(outPath);
    std::vector<uint8_t> plain = clock.time(
        "SAF_JwDecrypt", [&] { return key->decrypt(cipher); }, cipher.size());
    clock.time(
        "write opened/FILE",
        [&] {
          release(cipher);
          out.write(plain);
          OPENSSL_cleanse(plain.data(), plain.size());
          release(plain);
          out.finish();
        },
        plain.size());
    tellUsage(clock.time("SAF_JwSPMKeyInfo", [&] { return fillUsage(b->usage()); }));
    clock.time("log out, SAF_Finalize", [&] {
      key.reset();
      b.reset();
    });
  }
  return 0;
}

int run(const std::string &file, const std::string &outdirArgument) {
  const auto began = std::chrono::steady_clock::now();
  const std::string outdir = trimSlashes(outdirArgument);
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) failErrno("cannot read " + file, errno);
  if (!S_ISREG(st.st_mode)) fail(file + " is not a regular file");
  if (::access(file.c_str(), R_OK) != 0) failErrno("cannot read " + file, errno);
  // SAF_JwEncrypt takes no empty input.
  if (st.st_size == 0) fail(file + " is empty");
  if (static_cast<uint64_t>(st.st_size) > kMaxPlain)
    fail(file + " is larger than one SAF_JwEncrypt call takes (" + std::to_string(kMaxPlain) + " bytes)");
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  if (::stat(outdir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) fail(outdir + " is not a directory");

  DemoOutputs outputs(kProgram);
  outputs.directory(outdir);
  const std::string name = baseName(file);
  const std::string cipherPath = outdir + "/" + name + ".sm4";
  const std::string openedDir = outdir + "/opened", openedPath = openedDir + "/" + name;
  std::error_code ec;
  for (const std::string &path : {cipherPath, openedPath})
    if (fs::equivalent(path, file, ec)) fail(path + " is FILE itself; choose another OUTDIR");

  // Every step of the run is timed, in this clock or a user's, so that the
  // printed steps add up to the whole run. Each step's line is printed as it
  // ends, under the heading of its part of the run.
  DemoClock around;
  const std::string work = outputs.workFolder(outdir);
  heading("stand-in and HOMEs", "", kColumn);
  std::optional<kelvo::LocalServices> running;
  outputs.startChild([&] {
    return around.time("start the stand-in", [&] {
      running.emplace(kelvo::LocalServices::start({work + "/services", {}}));
      return running->pid();
    });
  });
  const kelvo::LocalServices &services = *running;
  setenv("SSL_CERT_FILE", services.caFile().c_str(), 1);
  const nlohmann::json info = services.info();
  const std::string qdnsUrl = info["qdnsUrl"], authCode = info["authCode"], kmsUrl = services.url("kms");
  const std::string stateDir = services.stateDir().string();
  // Absolute, so that what the SDK derives from them does not depend on the
  // working directory.
  const std::string homeA = fs::absolute(outdir + "/home-a").lexically_normal();
  const std::string homeB = fs::absolute(outdir + "/home-b").lexically_normal();
  around.time("empty both HOMEs", [&] {
    freshHome(homeA);
    freshHome(homeB);
  });
  setenv("HOME", homeA.c_str(), 1);

  heading("user A", std::string(kAccountA) + ", HOME " + homeA, kColumn);
  DemoClock clockA;
  std::string keyId;
  uint64_t cipherSize = 0;
  {
    std::optional<DemoUser> a(std::in_place, qdnsUrl, kAccountA, clockA);
    if (!a->hasDevice()) a->pull(authCode);
    a->login();
    std::optional<ServiceKey> key(a->createSessionKey(kAccountB));
    keyId = key->id();
    std::vector<uint8_t> plain = clockA.time(
        "read FILE", [&] { return readWhole(file, kMaxPlain); }, fileSize);
    const std::string sealing = outputs.temporary(cipherPath);
    NewFile out(sealing);
    std::vector<uint8_t> cipher = clockA.time(
        "SAF_JwEncrypt", [&] { return key->encrypt(plain); }, plain.size());
    cipherSize = cipher.size();
    clockA.time(
        "write FILE.sm4",
        [&] {
          OPENSSL_cleanse(plain.data(), plain.size());
          release(plain);
          out.write(cipher);
          release(cipher);
          out.finish();
          outputs.commit(sealing, cipherPath);
        },
        cipherSize);
    printUsage(clockA.time("SAF_JwSPMKeyInfo", [&] { return fillUsage(a->usage()); }));
    clockA.time("log out, SAF_Finalize", [&] {
      key.reset();
      a.reset();
    });
  }

  // User B's steps come from its report; what its process spent besides
  // them (its start, attaching to the stand-in, its exit) is a step too.
  outputs.directory(openedDir);
  const std::string opening = outputs.temporary(openedPath);
  heading("user B", std::string(kAccountB) + ", HOME " + homeB + " (child process)", kColumn);
  DemoClock clockB;
  const auto startedB = std::chrono::steady_clock::now();
  runUserB(outputs, homeB, {stateDir, keyId, cipherPath, opening},
           [&](const std::string &line) { takeUserBLine(line, clockB); });
  outputs.commit(opening, openedPath);
  const std::chrono::duration<double> wallB = std::chrono::steady_clock::now() - startedB;
  clockB.add({"start and exit of B", std::max(0.0, wallB.count() - clockB.total()), 0});

  heading("after the users", "", kColumn);
  std::string plainHash, openedHash;
  around.time("SHA-256 of both files", [&] {
    plainHash = sha256File(file);
    openedHash = sha256File(openedPath);
  });
  if (plainHash != openedHash) fail("user B's output differs from " + file);
  around.time("stop the stand-in", [&] { running->stop(); });
  const std::chrono::duration<double> whole = std::chrono::steady_clock::now() - began;

  std::printf("stand-in                 %s (stopped)\n", kmsUrl.c_str());
  std::printf("key id                   %s\n", keyId.c_str());
  std::printf("encrypted by A           %s  %llu bytes\n", cipherPath.c_str(),
              static_cast<unsigned long long>(cipherSize));
  std::printf("decrypted by B           %s\n", openedPath.c_str());
  std::printf("sha256 of FILE           %s\n", plainHash.c_str());
  std::printf("sha256 of B's output     %s (equal)\n", openedHash.c_str());
  std::printf("whole run                %.1f ms; the steps above add up to %.1f ms\n", whole.count() * 1000,
              (clockA.total() + clockB.total() + around.total()) * 1000);
  outputs.keep();
  return 0;
}

// "saf-demo: <line>" on stderr, and the exit status.
int failed(const std::string &line) {
  if (!stopping()) std::fprintf(stderr, "%s: %s\n", kProgram, line.c_str());
  return 1;
}

// Runs the body of A or B; a failure prints its failureLine.
template <class F>
int guarded(const std::string &prefix, F &&body) {
  try {
    return body();
  } catch (const UserBFailed &) {
    return 1;  // user B has said why
  } catch (const std::exception &e) {
    return failed(prefix + failureLine(e));
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 6 && std::strcmp(argv[1], kUserBRole) == 0)
    return guarded("user B: ", [&] { return userB(argv[2], argv[3], argv[4], argv[5]); });
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE OUTDIR\n", kProgram);
    return 2;
  }
  handleStopSignals();
  return finish(guarded("", [&] { return run(argv[1], argv[2]); }));
}
