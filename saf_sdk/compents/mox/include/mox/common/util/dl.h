/* Dynamic library loading: a shared library is loaded by a plain name with a
 * search over the given directories, the directory of the running program,
 * the directory of the library that contains this code and finally the
 * system loader's own search. Libraries are bound at once, keep their
 * symbols local and are never unloaded. Symbols are resolved by name with a
 * per-library cache guarded by __mox_mutex. Every failure yields null;
 * nothing here sets the per-thread error code. */
#ifndef MOX_COMMON_UTIL_DL_H
#define MOX_COMMON_UTIL_DL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Loads the library `name` (non-empty, shorter than 256 characters) and
 * returns its handle, or null. The directories to search first follow the
 * name as a null-terminated list. A name without a dot is tried as
 * "name.so" and "libname.so"; a name with a dot must end in "so", possibly
 * with a version ("libx.so.1.2"). */
void *openDl(const char *name, ...);
/* Address of `symbol` in the library, or null. Names of 64 characters or
 * more are resolved without caching. */
void *loadDlSymbol(void *handle, const char *symbol);
/* Closes the handle and forgets its symbols; the library stays mapped. */
void closeDl(void *handle);
/* The first existing library file among names x directories, into `out`;
 * null when none exists or it does not fit. Extensions "so" and "a". */
char *findLibrary(const char *const *names, uint32_t nameCount, const char *const *directories, uint32_t directoryCount,
                  char *out, size_t outSize);

/* Platform layer: the only code that touches the system loader. */
const char *_sysDlExt(void);
/* Whether `ext` (the text after a name's first dot) is the shared-library
 * extension, alone or followed by a dot and a version of digits and dots. */
bool _checkDlExt(const char *ext);
void *_sysOpenDl(const char *path);
bool _sysCloseDl(void *handle);
void *_sysLoadSymbol(void *handle, const char *symbol);

#ifdef __cplusplus
}
#endif

#endif
