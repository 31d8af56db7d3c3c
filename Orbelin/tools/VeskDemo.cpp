// vesk-demo FILE OUTDIR
//
// Seals FILE into OUTDIR/<file id>.vesk and opens that container again into
// OUTDIR/opened/<stored name>, with SM4-CBC under a random key standing in
// for the crypto service. Prints the container's header, both sizes, the
// SHA-256 values and the throughput. On any failure it prints one line,
// leaves nothing it wrote behind and exits 1.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include "Sm4TestCipher.h"
#include "Vesk.h"

using namespace orbelin;

namespace {

struct Failure {
  std::string message;
};

[[noreturn]] void fail(const std::string& what, int error = 0) {
  throw Failure{error ? what + ": " + std::strerror(error) : what};
}

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// A random (version 4) UUID in its textual form.
std::string newUuid() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) fail("no random bytes");
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string h = hex(b, 16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

// What this run created, removed again unless the run succeeds.
struct Cleanup {
  std::vector<std::string> files;
  std::vector<std::string> dirs;  // removed only when empty, newest first
  bool keep = false;
  ~Cleanup() {
    if (keep) return;
    for (auto& f : files) ::unlink(f.c_str());
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) ::rmdir(it->c_str());
  }
};

void ensureDirectory(const std::string& path, Cleanup& cleanup) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) fail(path + " is not a directory");
    if (::access(path.c_str(), W_OK | X_OK) != 0) fail("cannot write into " + path, errno);
    return;
  }
  if (::mkdir(path.c_str(), 0700) != 0) fail("cannot create directory " + path, errno);
  cleanup.dirs.push_back(path);
}

off_t fileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) fail("cannot stat " + path, errno);
  return st.st_size;
}

double mibPerSecond(off_t bytes, std::chrono::duration<double> t) {
  return t.count() > 0 ? static_cast<double>(bytes) / (1 << 20) / t.count() : 0.0;
}

int run(const std::string& input, std::string outdir) {
  while (outdir.size() > 1 && outdir.back() == '/') outdir.pop_back();
  struct stat st;
  if (::stat(input.c_str(), &st) != 0) fail("cannot read " + input, errno);
  if (!S_ISREG(st.st_mode)) fail(input + " is not a regular file");
  std::string name = input.substr(input.rfind('/') == std::string::npos ? 0 : input.rfind('/') + 1);
  try {
    Vesk::checkName(name);
  } catch (const Vesk::FormatError&) {
    fail("the file name '" + name + "' cannot be stored in a container");
  }
  FileStream source = FileStream::openRead(input);

  Cleanup cleanup;
  ensureDirectory(outdir, cleanup);
  const std::string fileId = newUuid();
  uint8_t kid[8];
  if (RAND_bytes(kid, sizeof kid) != 1) fail("no random bytes");
  const std::string keyId = "local-" + hex(kid, sizeof kid);
  Sm4TestCipher cipher;

  // Seal into a temporary name, then move it into place.
  const std::string container = outdir + "/" + fileId + ".vesk";
  const std::string sealing = outdir + "/." + fileId + ".vesk.part";
  auto t0 = std::chrono::steady_clock::now();
  {
    cleanup.files.push_back(sealing);
    FileStream out = FileStream::createNew(sealing);
    Vesk::seal(source, out, name, keyId, fileId, cipher.encryptor());
    out.close();
    if (::rename(sealing.c_str(), container.c_str()) != 0) fail("cannot write " + container, errno);
    cleanup.files.back() = container;
  }
  auto t1 = std::chrono::steady_clock::now();

  const std::string openedDir = outdir + "/opened";
  ensureDirectory(openedDir, cleanup);
  const std::string opening = openedDir + "/." + fileId + ".part";
  std::string stored;
  {
    cleanup.files.push_back(opening);
    FileStream in = FileStream::openRead(container);
    FileStream out = FileStream::createNew(opening);
    stored = Vesk::unseal(in, out, cipher.decryptor());
    out.close();
  }
  const std::string opened = openedDir + "/" + stored;
  if (::rename(opening.c_str(), opened.c_str()) != 0) fail("cannot write " + opened, errno);
  cleanup.files.back() = opened;
  auto t2 = std::chrono::steady_clock::now();

  FileStream headIn = FileStream::openRead(container);
  auto [headFileId, headKeyId] = Vesk::header(headIn);
  const off_t plainSize = st.st_size, sealedSize = fileSize(container);
  const std::string plainHash = Vesk::sha256Hex(input), openedHash = Vesk::sha256Hex(opened);
  if (plainHash != openedHash) fail("the opened file differs from " + input);

  std::printf("container  %s\n", container.c_str());
  std::printf("file id    %s\n", headFileId.c_str());
  std::printf("key id     %s\n", headKeyId.c_str());
  std::printf("plain      %lld bytes  sha256 %s\n", static_cast<long long>(plainSize), plainHash.c_str());
  std::printf("sealed     %lld bytes  sha256 %s\n", static_cast<long long>(sealedSize),
              Vesk::sha256Hex(container).c_str());
  std::printf("opened     %s  sha256 %s (same as the plain file)\n", opened.c_str(), openedHash.c_str());
  std::printf("throughput seal %.1f MiB/s, open %.1f MiB/s\n", mibPerSecond(plainSize, t1 - t0),
              mibPerSecond(plainSize, t2 - t1));
  cleanup.keep = true;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vesk-demo FILE OUTDIR\n");
    return 2;
  }
  try {
    return run(argv[1], argv[2]);
  } catch (const Failure& f) {
    std::fprintf(stderr, "vesk-demo: %s\n", f.message.c_str());
  } catch (const Vesk::FormatError& e) {
    std::fprintf(stderr, "vesk-demo: %s\n", e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vesk-demo: %s\n", e.what());
  }
  return 1;
}
