#include "demo_outputs.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace safdemo {

namespace fs = std::filesystem;

namespace {

// Guards the current outputs against the stop-signal thread. It is held
// while a stop signal's removal runs, up to the end of the program.
std::mutex registryMutex;
DemoOutputs *current = nullptr;
std::atomic<bool> signalled{false};
// The work folder that a failure's line shows as OUTDIR/.<program>-XXXXXX,
// that of the last outputs that went without keep() or the one this
// process writes into (writesInto), and how it is shown.
std::string shownWork, shownWorkAs;
// What those outputs left to say of their failure: shortOfRoom of OUTDIR
// before anything was removed, and the folders kept ("<what> tell why:
// <kept>"), joined by "; ".
bool outputsFailed = false;
std::string failureNotes;

void addNote(std::string &notes, const std::string &note) {
  if (note.empty()) return;
  if (!notes.empty()) notes += "; ";
  notes += note;
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// A descriptor of a child process that stays valid once the child is
// reaped (a pid could then name another process). Made by the system call
// itself: the C library's wrappers are not declared for C++ here.
int openProcess(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int killProcess(int pidfd) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0)); }

// Removes a tree, again while something still writes into it (the library
// of a run being stopped may create a file in it meanwhile).
void removeTree(const std::string &path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (!ec) return;
  }
}

// The names in a folder; empty when it cannot be read.
std::set<std::string> namesIn(const std::string &folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().filename().string());
  return names;
}

// Less room than this on a demo's disk is named with its failure: the soft
// module's device alone takes more than its fill.
constexpr uint64_t kShortOfRoom = 16ull << 20;

bool inside(const std::string &path, const std::string &folder) {
  return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

void fail(const std::string &line) { throw DemoFailure(line); }

void failErrno(const std::string &what, int error) { fail(what + ": " + std::strerror(error)); }

void takeStopSignals() {
  const sigset_t set = stopSignals();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  signalled = true;
  // Held to the end: the main thread's own removal and its exit wait.
  registryMutex.lock();
  if (current != nullptr) {
    // The children first, so that none writes after the removal.
    for (int pidfd : current->children_) {
      if (killProcess(pidfd) != 0) continue;
      struct pollfd ended = {pidfd, POLLIN, 0};
      while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
      }
    }
    current->removeLocked();
  }
  // Ends the program by the signal itself, so that whoever started it sees
  // how it ended.
  std::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

void handleStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(takeStopSignals).detach();
}

bool stopping() { return signalled; }

void writesInto(const std::string &work, const std::string &program) {
  std::lock_guard<std::mutex> lock(registryMutex);
  shownWork = work;
  shownWorkAs = "OUTDIR/." + program + "-XXXXXX";
}

std::string failureLine(const std::exception &e) {
  std::string line = e.what();
  const auto *failure = dynamic_cast<const DemoFailure *>(&e);
  std::string notes;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    if (!shownWork.empty())
      for (size_t at = 0; (at = line.find(shownWork, at)) != std::string::npos; at += shownWorkAs.size())
        line.replace(at, shownWork.size(), shownWorkAs);
    if (failure == nullptr || !failure->toldWhere())
      notes = outputsFailed ? failureNotes : shownWork.empty() ? "" : shortOfRoom(shownWork, "OUTDIR");
  }
  return notes.empty() ? line : line + " (" + notes + ")";
}

int finish(int status) {
  if (signalled)
    while (true) ::pause();  // the stop-signal thread ends the program
  return status;
}

DemoOutputs::DemoOutputs(std::string program) : program_(std::move(program)) {
  std::lock_guard<std::mutex> lock(registryMutex);
  current = this;
}

DemoOutputs::~DemoOutputs() {
  std::lock_guard<std::mutex> lock(registryMutex);
  // Before the removal frees what the failed step could not have.
  if (!keep_ && !work_.empty()) {
    outputsFailed = true;
    shownWork = work_;
    shownWorkAs = "OUTDIR/." + program_ + "-XXXXXX";
    failureNotes = shortOfRoom(work_, "OUTDIR");
  }
  removeLocked();
  for (int pidfd : children_) ::close(pidfd);
  if (workLock_ >= 0) ::close(workLock_);
  if (current == this) current = nullptr;
}

void DemoOutputs::removeLocked() {
  if (!work_.empty()) {
    // A failure keeps what it was asked to, out of the work folder first.
    if (!keep_ && !signalled)
      for (const Kept &k : kept_) {
        struct stat st;
        if (::lstat(k.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        removeTree(k.kept);
        if (::rename(k.folder.c_str(), k.kept.c_str()) == 0) addNote(failureNotes, k.what + " tell why: " + k.kept);
      }
    removeTree(work_);
  }
  work_.clear();
  kept_.clear();
  if (keep_) return;
  for (const std::string &f : files_) ::unlink(f.c_str());
  files_.clear();
  for (const Watched &w : watched_) {
    for (const std::string &name : namesIn(w.folder))
      if (!w.before.count(name)) ::unlink((w.folder + "/" + name).c_str());
    if (w.created) ::rmdir(w.folder.c_str());
  }
  watched_.clear();
  for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) ::rmdir(it->c_str());
  dirs_.clear();
}

void DemoOutputs::directory(const std::string &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) fail(path + " is not a directory");
    if (::access(path.c_str(), W_OK | X_OK) != 0) failErrno("cannot write into " + path, errno);
    return;
  }
  std::lock_guard<std::mutex> lock(registryMutex);
  if (::mkdir(path.c_str(), 0700) != 0) failErrno("cannot create directory " + path, errno);
  dirs_.push_back(path);
}

std::string DemoOutputs::workFolder(const std::string &outdir) {
  const std::string prefix = "." + program_ + "-";
  // Stale folders: of this program's naming, and locked by no process.
  if (DIR *dir = ::opendir(outdir.c_str())) {
    std::vector<std::string> stale;
    while (const dirent *entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string path = outdir + "/" + name;
      int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) stale.push_back(path);
      ::close(fd);
    }
    ::closedir(dir);
    for (const std::string &path : stale) removeTree(path);
  }

  std::string pattern = fs::absolute(outdir + "/" + prefix + "XXXXXX").lexically_normal().string();
  std::lock_guard<std::mutex> lock(registryMutex);
  if (::mkdtemp(pattern.data()) == nullptr) failErrno("cannot create a folder in " + outdir, errno);
  work_ = pattern;
  workLock_ = ::open(work_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (workLock_ < 0 || ::flock(workLock_, LOCK_EX) != 0) failErrno("cannot lock " + work_, errno);
  return work_;
}

std::string DemoOutputs::temporary(const std::string &final) {
  if (work_.empty()) fail("no work folder for " + final);
  return work_ + "/" + baseName(final) + ".part";
}

void DemoOutputs::commit(const std::string &temporary, const std::string &final) {
  // Under the lock, so that a stop signal finds the file under one name or
  // the other in the list.
  std::lock_guard<std::mutex> lock(registryMutex);
  if (::rename(temporary.c_str(), final.c_str()) != 0) failErrno("cannot write " + final, errno);
  files_.push_back(final);
}

void DemoOutputs::watch(const std::string &folder) {
  struct stat st;
  const bool exists = ::stat(folder.c_str(), &st) == 0;
  Watched w{folder, exists ? namesIn(folder) : std::set<std::string>{}, !exists};
  std::lock_guard<std::mutex> lock(registryMutex);
  watched_.push_back(std::move(w));
}

pid_t DemoOutputs::startChild(const std::function<pid_t()> &start) {
  std::lock_guard<std::mutex> lock(registryMutex);
  const pid_t pid = start();
  int pidfd = openProcess(pid);
  if (pidfd < 0) failErrno("cannot watch process " + std::to_string(pid), errno);
  children_.push_back(pidfd);
  return pid;
}

void DemoOutputs::keepOnFailure(const std::string &folder, const std::string &kept, const std::string &what) {
  std::lock_guard<std::mutex> lock(registryMutex);
  kept_.push_back({folder, kept, what});
}

std::string DemoOutputs::afterFailure(const std::string &path) {
  std::lock_guard<std::mutex> lock(registryMutex);
  if (current == nullptr || current->work_.empty()) return path;
  for (const Kept &k : current->kept_)
    if (inside(path, k.folder)) return k.kept + path.substr(k.folder.size());
  return inside(path, current->work_) ? "" : path;
}

void DemoOutputs::keep() {
  std::lock_guard<std::mutex> lock(registryMutex);
  keep_ = true;
}

std::string shortOfRoom(const std::string &path, const std::string &disk) {
  struct statvfs fs;
  if (::statvfs(path.c_str(), &fs) != 0) return "";
  const uint64_t room = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  if (room >= kShortOfRoom) return "";
  char text[64];
  std::snprintf(text, sizeof text, "only %.1f MiB free on the disk of ", static_cast<double>(room) / (1 << 20));
  return text + disk;
}

std::string whereToLook(const std::string &path, const std::string &disk, const std::string &logs,
                        const std::string &folder) {
  std::string notes = shortOfRoom(path, disk);
  const std::string named = folder.empty() ? "" : DemoOutputs::afterFailure(folder);
  if (!named.empty()) notes += (notes.empty() ? "" : "; ") + logs + " tell why: " + named;
  return notes.empty() ? "" : " (" + notes + ")";
}

std::string baseName(const std::string &path) {
  std::string trimmed = trimSlashes(path);
  size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string trimSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace safdemo
