/* The platform layer of the path module over POSIX: file status without
 * following links, and the calls that touch the file system and the loader
 * directly.
 *
 * Nothing here writes a record or includes anything of the library: every
 * call gives back the system error (errno, or the failure record of a call
 * of several steps) and its caller, the path module, writes the record. The
 * logger writes its files through this layer, so that a record written here
 * would enter the logger again. */
#ifndef MOX_UNIX_IO_OS_PATH_H
#define MOX_UNIX_IO_OS_PATH_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum PathKind {
  PATH_KIND_FILE = 0, /* regular file */
  PATH_KIND_DIR = 1,
  PATH_KIND_LINK = 2, /* symbolic link (only when links are not followed) */
  PATH_KIND_OTHER = 3 /* device, fifo, socket */
} PathKind;

typedef struct PathStatus {
  PathKind kind;
  uint32_t mode;       /* permission bits */
  int64_t size;        /* bytes */
  int64_t ctimeMillis; /* last status change, milliseconds since the epoch */
} PathStatus;

/* Status of `path`, following a final symbolic link when `follow` is set.
 * False with the system error in errno when it cannot be read. */
bool osPathStatus(const char *path, bool follow, PathStatus *out);

/* Whether anything (a dangling link too) is there. */
bool osPathExists(const char *path);

/* One directory with `mode`; 0, or the system error. */
int osMkdir(const char *path, int mode);

/* A directory's entries; "." and ".." are skipped. Open gives null with the
 * system error in errno; next gives null at the end. */
typedef struct OsDir OsDir;
OsDir *osDirOpen(const char *directory);
const char *osDirNext(OsDir *dir);
void osDirClose(OsDir *dir);

/* The steps of removal and copying that can fail, with what each failure
 * reports besides its system error. */
typedef enum OsPathStep {
  OS_PATH_STAT,        /* status of `path` */
  OS_PATH_REMOVE_FILE, /* `path` */
  OS_PATH_REMOVE_DIR,  /* `path` */
  OS_PATH_OPEN_SOURCE, /* the copy's source `path` */
  OS_PATH_OPEN_TARGET, /* the temporary file for the target `path` */
  OS_PATH_READ,
  OS_PATH_WRITE,
  OS_PATH_FSTAT, /* the source's attributes */
  OS_PATH_CHMOD, /* `fd` */
  OS_PATH_CHOWN, /* `fd` to `uid`, `gid` */
  OS_PATH_COPY   /* the copy of `path` to `target` as a whole (no error) */
} OsPathStep;

typedef struct OsPathFailure {
  OsPathStep step;
  int error; /* errno of the step; 0 for OS_PATH_COPY */
  const char *path;
  const char *target;
  int fd;
  unsigned uid;
  unsigned gid;
} OsPathFailure;

/* Receives each failure of a call as it happens; the call goes on or stops
 * as it would without it. */
typedef void (*OsPathFailed)(const OsPathFailure *failure);

/* Removes a file, a link or a directory tree without following a link
 * (trailing "/" of `path` dropped first). False on the first failure. */
bool osRemove(const char *path, OsPathFailed failed);

/* Copies one regular file through a temporary file beside `target`,
 * ".<name>.XXXXXX", that the copy holds locked until it is renamed into
 * place; without `overwrite` an existing target is kept and the copy fails.
 * The temporaries of the same target that no copy holds (left by a copy
 * that was killed) are removed first. A temporary name of `nameMax` bytes
 * or more is refused (ENAMETOOLONG). The target takes the source's
 * permission bits and, where allowed, its owner; a failure to set them is
 * reported and the copy still counts. */
bool osCopyReg(const char *source, const char *target, bool overwrite, size_t nameMax, OsPathFailed failed);

/* The working directory into `out`; false with the system error in errno
 * when it cannot be read or does not fit in `size` bytes. */
bool osWorkingDir(char *out, size_t size);

/* The running program's path into `out`; false when it cannot be read or
 * does not fit in `size` bytes with its terminator. */
bool osExePath(char *out, size_t size);

/* The resolved path of the loaded image that holds `address`, in memory the
 * caller frees; null for the main program (*isMain set) or on a failure
 * (*why the reason). */
char *osModulePath(const void *address, bool *isMain, const char **why);

#ifdef __cplusplus
}
#endif

#endif
