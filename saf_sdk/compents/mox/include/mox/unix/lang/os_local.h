/* Thread-specific data over POSIX: the platform layer of LocalStorage. */
#ifndef MOX_UNIX_LANG_OS_LOCAL_H
#define MOX_UNIX_LANG_OS_LOCAL_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates a key whose destructor is LocalStorage_free; -1 with errno set on
 * failure. */
int64_t allocLocalKey(void);
void destroyLocalKey(int64_t key);
void *osLocalGet(int64_t key);
bool osLocalSet(int64_t key, void *value);

#ifdef __cplusplus
}
#endif

#endif
