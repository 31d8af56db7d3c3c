/*
** randombytes: one process-wide descriptor of /dev/urandom, opened on the
** first call and never closed. Opening is race-free: a thread that loses
** the race to publish its descriptor closes its own and uses the winner's.
*/
#include "randombytes.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <unistd.h>

static atomic_int random_fd = -1;

static int random_device(void) {
  int fd = atomic_load_explicit(&random_fd, memory_order_acquire);
  if (fd >= 0) return fd;

  int opened;
  do {
    opened = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) abort();

  int expected = -1;
  if (atomic_compare_exchange_strong_explicit(&random_fd, &expected, opened,
                                              memory_order_acq_rel,
                                              memory_order_acquire))
    return opened;
  close(opened);
  return expected;
}

void randombytes(uint8_t *out, size_t outlen) {
  int fd = random_device();
  while (outlen > 0) {
    size_t want = outlen < (size_t)SSIZE_MAX ? outlen : (size_t)SSIZE_MAX;
    ssize_t got = read(fd, out, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      abort();
    }
    /* A device that delivers nothing would make this loop spin forever. */
    if (got == 0) abort();
    out += got;
    outlen -= (size_t)got;
  }
}
