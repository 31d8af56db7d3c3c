/* The platform layer of the path module over POSIX: file status without
 * following links, and the calls that touch the file system directly. */
#ifndef MOX_UNIX_IO_OS_PATH_H
#define MOX_UNIX_IO_OS_PATH_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum PathKind {
  PATH_KIND_FILE = 0,   /* regular file */
  PATH_KIND_DIR = 1,
  PATH_KIND_LINK = 2,   /* symbolic link (only when links are not followed) */
  PATH_KIND_OTHER = 3   /* device, fifo, socket */
} PathKind;

typedef struct PathStatus {
  PathKind kind;
  uint32_t mode;          /* permission bits */
  int64_t size;           /* bytes */
  int64_t ctimeMillis;    /* last status change, milliseconds since the epoch */
} PathStatus;

/* Status of `path`, following a final symbolic link when `follow` is set.
 * False with the system error in errno when it cannot be read. */
bool osPathStatus(const char *path, bool follow, PathStatus *out);

#ifdef __cplusplus
}
#endif

#endif
