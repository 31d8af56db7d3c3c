/* Paths and directory walks: path text (last component, directory part,
 * joining), directory creation, iteration and walks driven by a handler,
 * removal and copying of trees, and the location of the running program and
 * of a loaded library. The separator is always "/".
 *
 * Failures are reported by the result (false or null) and by error records
 * on the console channel of the logger; nothing here sets the per-thread
 * error code. A path that does not fit its buffer is a failure, never a
 * truncated path. Nothing here takes a lock. */
#ifndef MOX_COMMON_IO_PATH_H
#define MOX_COMMON_IO_PATH_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>

#include "mox/common/util/str_impl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size of every fixed path buffer: at most 4095 characters and a terminator. */
#define PATH_BUFFER_SIZE 4096

/* A one-operation object: process(self, path) returns true to go on and false
 * to stop a walk (or, as a log filter, to reject a file). */
typedef struct PathHandler PathHandler;

typedef struct PathHandlerVt {
  bool (*process)(PathHandler *self, const char *path);
} PathHandlerVt;

struct PathHandler {
  const PathHandlerVt *vt;
};

/* A handler whose operation does nothing and returns true. */
extern PathHandler Path_debugHandler;

/* The calling thread's 4096-byte path buffer (reserved slot 3), allocated on
 * first use; null when it cannot be allocated. Path_basename, Path_dirname,
 * Path_exe and Path_module return their results in it, so each call
 * overwrites the previous result of any of them in the same thread. */
char *Path_locals(void);

/* Text after the last "/" (the whole path without one; empty when the path
 * ends in "/"), in the per-thread buffer; null when longer than 4095. */
const char *Path_basename(const char *path);
/* The same into `out`; null when the result needs `size` characters or more. */
char *Path_basename_r(const char *path, char *out, size_t size);
/* Text before the last "/" (empty without one or with only a leading one), in
 * the per-thread buffer (the path may lie in that buffer); null when longer
 * than 4095 characters. */
const char *Path_dirname(const char *path);
char *Path_dirname_r(const char *path, char *out, size_t size);

/* Joins the parts (a null-terminated list) into `buffer`: the result begins
 * with "/", every part loses its leading and trailing "/" and the parts are
 * separated by one "/". No normalising: "/" and "tmp" give "//tmp". Null when
 * the buffer is too small (its content is then undefined). */
char *Path_join(char *buffer, size_t size, ...);
char *Path_vjoin(char *buffer, size_t size, va_list parts);
/* The same rules into a new String; an empty String when memory runs out. */
String Path_joins(const char *part, ...);
String Path_vjoins(const char *part, va_list parts);

/* directory + "/" + name into `out` (no "/" added when the directory ends in
 * one); null when it needs `size` bytes or more. Unlike Path_join this keeps
 * a relative directory relative. */
char *Path_child(char *out, size_t size, const char *directory, const char *name);

/* The path as an absolute one into `out`: an absolute path as it is, a
 * relative one after the working directory (as Path_child joins them;
 * nothing is normalised), so that it names the same file whatever the
 * working directory later becomes. `out` may not be `path`. Null when the
 * working directory cannot be had or the result needs `size` bytes or
 * more. */
char *Path_absolute(const char *path, char *out, size_t size);

/* The one spelling of a path that names the same file however it was
 * joined: repeated "/" become one, "." components and a trailing "/" are
 * dropped ("a//b/./c/" gives "a/b/c"; "/" stays "/"; a relative path of
 * only "." components gives "."; "" stays ""). ".." is kept, since it may
 * cross a symbolic link. `out` may be `path` itself; null when the result
 * needs `size` bytes or more. */
char *Path_canonical(const char *path, char *out, size_t size);

const char *Path_separator(void);
bool Path_isSeparator(int c);

/* File system. */
bool Path_exists(const char *path);
/* One directory with mode & 0777 (0755 for 0 or less); an existing path is
 * success unless `failIfExists` is set. */
bool Path_mkdir(bool failIfExists, const char *path, int mode);
/* The directory and its missing parents; one trailing "/" is ignored. */
bool Path_mkdirs(bool failIfExists, const char *path, int mode);
/* True when the path exists; else creates it as a directory (with parents)
 * or, when `directory` is false, as an empty file. */
bool Path_create(const char *path, bool directory);
/* Removes a file, a symbolic link or a directory with everything in it.
 * Links are removed as links and never followed, so nothing outside the
 * given tree is touched. */
bool Path_remove(const char *path);
/* Copies the file or tree `source` into the existing directory `target` as
 * target/last component of source. */
bool Path_copy(const char *source, const char *target, bool overwrite);
/* Copies one regular file to the path `target`, through a temporary file in
 * the target's directory that is renamed into place: a failed copy leaves
 * neither a partial target nor a temporary file. The target then carries
 * the source's permission bits (and, where allowed, its owner and group). */
bool Path_copyReg(const char *source, const char *target, bool overwrite);

/* Directory iteration; "." and ".." are skipped. */
typedef struct PathIter PathIter;
PathIter *Path_iter(const char *directory);
const char *PathIter_next(PathIter *iter);
const char *PathIter_dir(const PathIter *iter);
void PathIter_close(PathIter *iter);

/* Calls the handler with directory/name of every entry, in directory order,
 * until it returns false. True when every entry was visited. */
bool Path_listDir(const char *directory, PathHandler *handler);
/* Visits path and everything below it depth first, every directory's
 * entries before the directory itself. A symbolic link is visited as an
 * entry and never descended into. */
bool Path_walk(const char *path, PathHandler *handler);

/* Absolute path of the running executable, in the per-thread buffer. */
const char *Path_exe(void);
/* Resolved path of the loaded image (executable or library) that contains
 * `address`, in the per-thread buffer; for null, as Path_exe. */
const char *Path_module(const void *address);

#ifdef __cplusplus
}
#endif

#endif
