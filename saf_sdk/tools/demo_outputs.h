// What a demo run writes: files are written under a temporary name in their
// folder and renamed into place once complete; whatever the run created is
// removed again unless the run ends with keep().
#ifndef KELVO_SAF_TOOLS_DEMO_OUTPUTS_H
#define KELVO_SAF_TOOLS_DEMO_OUTPUTS_H

#include <string>
#include <vector>

namespace safdemo {

class DemoOutputs {
 public:
  DemoOutputs() = default;
  DemoOutputs(const DemoOutputs &) = delete;
  DemoOutputs &operator=(const DemoOutputs &) = delete;
  ~DemoOutputs();

  // Makes `path` a writable directory (mode 0700 when created, its parent
  // must exist); a directory it created is removed on failure.
  void directory(const std::string &path);
  // A temporary name to write `final` under: a hidden name in the same
  // folder, registered for removal.
  std::string temporary(const std::string &final);
  // Renames a temporary into place as `final` (which is then removed on
  // failure instead).
  void commit(const std::string &temporary, const std::string &final);
  void keep() { keep_ = true; }

 private:
  std::vector<std::string> files_;
  std::vector<std::string> dirs_;   // removed when empty, newest first
  bool keep_ = false;
};

// The last component of a path ("report.txt" of "a/b/report.txt").
std::string baseName(const std::string &path);
// The path without trailing slashes ("/" stays).
std::string trimSlashes(std::string path);

}  // namespace safdemo

#endif
