/*
 * Replaces a file whole: the text goes to a temporary file beside it, is flushed to disk, then
 * renamed over it; any failure removes the temporary and returns the error text.
 */
#include "files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kelvo::local_services {

std::string File_writeAtomically(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  // Keeping the temporary in the same directory keeps the rename on one filesystem, and the pid
  // separates processes: "a/b.json" becomes "a/.b.json.42.tmp" for pid 42.
  const std::filesystem::path temporary =
      path.parent_path() / ('.' + path.filename().string() + '.' + std::to_string(getpid()) + ".tmp");
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return "cannot create " + temporary.string() + ": " + std::strerror(errno);

  std::string error;
  // Loops until every byte is written: a short write resumes at `done`, and EINTR retries.
  for (std::size_t done = 0; done < text.size() && error.empty();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno != EINTR)
      error = "cannot write " + temporary.string() + ": " + std::strerror(errno);
    else if (n > 0)
      done += static_cast<std::size_t>(n);
  }
  if (error.empty() && fsync(fd) != 0) error = "cannot flush " + temporary.string() + ": " + std::strerror(errno);
  // Closes even after an earlier error, keeping that first error.
  if (close(fd) != 0 && error.empty()) error = "cannot close " + temporary.string() + ": " + std::strerror(errno);
  if (error.empty() && rename(temporary.c_str(), path.c_str()) != 0)
    error = "cannot rename " + temporary.string() + ": " + std::strerror(errno);
  if (!error.empty()) unlink(temporary.c_str());
  return error;
}

}  // namespace kelvo::local_services
