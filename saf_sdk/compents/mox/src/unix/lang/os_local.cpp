/* Thread-specific data over POSIX keys. */
#include "mox/unix/lang/os_local.h"

#include <pthread.h>

#include <cerrno>

#include "mox/common/lang/local_storage.h"

int64_t allocLocalKey(void) {
  pthread_key_t key;
  // LocalStorage_free is the key's destructor, so each thread's non-null storage is freed when
  // that thread exits.
  int rc = pthread_key_create(&key, LocalStorage_free);
  if (rc != 0) {
    // pthread returns its error code rather than setting errno; copying it lets Mox_init report it
    // with strerror(errno), and -1 matches the unset value of __mox_key.
    errno = rc;
    return -1;
  }
  return static_cast<int64_t>(key);
}

// pthread_key_delete runs no destructors, so a storage still set must be freed before the key is
// deleted.
void destroyLocalKey(int64_t key) { pthread_key_delete(static_cast<pthread_key_t>(key)); }

void *osLocalGet(int64_t key) { return pthread_getspecific(static_cast<pthread_key_t>(key)); }

bool osLocalSet(int64_t key, void *value) { return pthread_setspecific(static_cast<pthread_key_t>(key), value) == 0; }
