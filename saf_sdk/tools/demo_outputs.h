// What a demo run writes, and how it ends on a stop signal.
//
// A run works in a folder of its own inside OUTDIR, OUTDIR/.<program>-XXXXXX
// (the stand-in's state, a HOME that is not kept, the files being written),
// which it holds locked for as long as it lives and which is removed when
// the run ends, whatever the outcome. Before making it, a run removes the
// work folders of earlier runs of the same program that no process holds
// any more (a run that was killed), so that nothing such a run wrote stays
// for long. Files are written under a temporary name in the work folder and
// renamed into place once complete; whatever the run made in OUTDIR is
// removed again unless the run ends with keep(), but for what a failed run
// was asked to keep (keepOnFailure). A failure's line names only what stays
// (failureLine).
//
// SIGINT, SIGTERM and SIGHUP are taken by a thread of their own (started by
// handleStopSignals, first thing in main): it kills the run's child
// processes, removes what the run made as a failure does (but keeps
// nothing), and then ends the program by the same signal.
//
//   int main(int argc, char **argv) {
//     safdemo::handleStopSignals();
//     ...
//     return safdemo::finish(status);
//   }
#ifndef KELVO_SAF_TOOLS_DEMO_OUTPUTS_H
#define KELVO_SAF_TOOLS_DEMO_OUTPUTS_H

#include <sys/types.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace safdemo {

// A failure of a demo step, as the one line the program prints.
class DemoFailure : public std::runtime_error {
 public:
  // `toldWhere`: the line ends with where its cause is told (whereToLook).
  explicit DemoFailure(const std::string &line, bool toldWhere = false)
      : std::runtime_error(line), toldWhere_(toldWhere) {}
  bool toldWhere() const noexcept { return toldWhere_; }

 private:
  bool toldWhere_;
};

[[noreturn]] void fail(const std::string &line);
// errno's text after `what`.
[[noreturn]] void failErrno(const std::string &what, int error);

// Blocks the stop signals in the calling thread and starts the thread that
// takes them. Call it before any other thread exists, so that every thread
// inherits the mask.
void handleStopSignals();
// True once a stop signal has arrived: a failure it caused is not worth a
// line of its own.
bool stopping();
// The line a demo prints for a failure `e` (after "<program>: "). A path in
// the work folder of outputs that failed, which is gone by then, is shown
// as OUTDIR/.<program>-XXXXXX/...; unless the line tells where its cause is
// already, it ends with " (only <n> MiB free on the disk of OUTDIR; <what>
// tell why: <kept>)": the room when the disk was short as the run failed,
// measured by DemoOutputs before it removed anything, and the folders it
// kept (keepOnFailure).
std::string failureLine(const std::exception &e);
// For a process without outputs of its own that writes into the work
// folder `work` of `program` (saf-demo's user B): its failure lines show
// that folder as the owner's do, and tell the room on its disk at once.
void writesInto(const std::string &work, const std::string &program);
// The status to leave main with; while a stop signal is being handled it
// does not return, as that handling ends the program.
int finish(int status);

class DemoOutputs {
 public:
  // `program` names the work folders. One object at a time per process: it
  // is what a stop signal removes.
  explicit DemoOutputs(std::string program);
  DemoOutputs(const DemoOutputs &) = delete;
  DemoOutputs &operator=(const DemoOutputs &) = delete;
  ~DemoOutputs();

  // Makes `path` a writable directory (mode 0700 when created, its parent
  // must exist); a directory it created is removed on failure.
  void directory(const std::string &path);
  // The run's work folder in `outdir` (a directory already), made after the
  // stale ones are removed; an absolute path.
  std::string workFolder(const std::string &outdir);
  // A temporary name to write `final` under, in the work folder.
  std::string temporary(const std::string &final);
  // Renames a temporary into place as `final` (which is then removed on
  // failure instead).
  void commit(const std::string &temporary, const std::string &final);
  // A folder that something else (a library) writes the run's outputs
  // into: whatever appears in it from now on, and the folder itself when it
  // did not exist, is removed on failure.
  void watch(const std::string &folder);
  // Runs `start`, which starts a child process and returns its id; a stop
  // signal arriving meanwhile is handled only once the child is known, so
  // that it is killed before anything is removed. The child must not be
  // reaped by anyone else before this returns.
  pid_t startChild(const std::function<pid_t()> &start);
  // Keeps `folder` (in the work folder: a library's logs, say) should the
  // run fail: before the work folder goes it is moved to `kept` (an
  // absolute path in OUTDIR), which replaces what an earlier failed run kept
  // there, and the failure's note says "<what> tell why: <kept>". A run
  // that succeeds or is stopped by a signal keeps nothing.
  void keepOnFailure(const std::string &folder, const std::string &kept, const std::string &what);
  // The path by which a failure's line names `path`: itself when it stays
  // after the failure, its place in a kept folder when keepOnFailure moves
  // it, or "" when the run's end removes it.
  static std::string afterFailure(const std::string &path);
  void keep();

 private:
  struct Watched {
    std::string folder;
    std::set<std::string> before;  // names it held at watch()
    bool created;                  // it did not exist then
  };

  // What a failure or a stop signal removes; the caller holds the lock.
  void removeLocked();
  // The body of the thread that takes the stop signals.
  friend void takeStopSignals();

  std::string program_;
  std::string work_;  // empty until workFolder()
  int workLock_ = -1;
  std::vector<std::string> files_;
  std::vector<std::string> dirs_;  // removed when empty, newest first
  std::vector<Watched> watched_;
  struct Kept {
    std::string folder, kept, what;
  };
  std::vector<Kept> kept_;
  std::vector<int> children_;  // pidfds
  bool keep_ = false;
};

// "only <n> MiB free on the disk of <disk>" when the disk that holds `path`
// has less room than a demo's run needs, else "". A full disk surfaces only
// as the failure of whatever step wrote to it, so a failure's line says it.
std::string shortOfRoom(const std::string &path, const std::string &disk);
// " (<room>; <logs> tell why: <folder>)", the end of a failure's line that
// says where its cause is told: shortOfRoom of `path`'s disk, and `folder`
// by the name it has after the failure (afterFailure). Either part only
// when it holds; "" when neither does.
std::string whereToLook(const std::string &path, const std::string &disk, const std::string &logs,
                        const std::string &folder);

// The last component of a path ("report.txt" of "a/b/report.txt").
std::string baseName(const std::string &path);
// The path without trailing slashes ("/" stays).
std::string trimSlashes(std::string path);

}  // namespace safdemo

#endif
