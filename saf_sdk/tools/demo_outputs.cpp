#include "demo_outputs.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include "demo_user.h"

namespace safdemo {

DemoOutputs::~DemoOutputs() {
  if (keep_) return;
  for (const std::string &f : files_) ::unlink(f.c_str());
  for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) ::rmdir(it->c_str());
}

void DemoOutputs::directory(const std::string &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) fail(path + " is not a directory");
    if (::access(path.c_str(), W_OK | X_OK) != 0) failErrno("cannot write into " + path, errno);
    return;
  }
  if (::mkdir(path.c_str(), 0700) != 0) failErrno("cannot create directory " + path, errno);
  dirs_.push_back(path);
}

std::string DemoOutputs::temporary(const std::string &final) {
  size_t slash = final.rfind('/');
  std::string name = (slash == std::string::npos ? "" : final.substr(0, slash + 1)) + "." + baseName(final) + ".part";
  ::unlink(name.c_str());  // left by a run that was killed
  files_.push_back(name);
  return name;
}

void DemoOutputs::commit(const std::string &temporary, const std::string &final) {
  if (::rename(temporary.c_str(), final.c_str()) != 0) failErrno("cannot write " + final, errno);
  for (std::string &f : files_)
    if (f == temporary) f = final;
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
