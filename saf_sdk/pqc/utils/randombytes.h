/*
** System randomness for the post-quantum schemes, read from /dev/urandom.
** randombytes returns only when every byte is there; any failure of the
** device ends the process (abort), there is no failure result.
*/
#ifndef KELVO_PQC_RANDOMBYTES_H
#define KELVO_PQC_RANDOMBYTES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void randombytes(uint8_t *out, size_t outlen);

#ifdef __cplusplus
}
#endif

#endif
