/*
 * What the page-cipher provider (page_cipher.cpp) tells the rest of the
 * module. SQLCipher reports a page the provider could not process (an
 * allocation or an OpenSSL call that failed) the same way as a page that
 * fails its HMAC check; only the provider knows which of the two it was.
 */
#ifndef KELVO_SKF_DB_PAGE_CIPHER_H
#define KELVO_SKF_DB_PAGE_CIPHER_H

#include <cstdint>

namespace skf::db {

/* The provider's failed operations on the calling thread since it started:
 * allocations, OpenSSL calls, a digest number it does not know. A check
 * reads it before and after its statements on a connection of its own; an
 * unchanged count means every page it was refused failed on its content. */
uint64_t providerFailures();

/* The test seam of the provider: when set, asked before each page's
 * encryption or decryption, which fails (and is counted) as a failed
 * OpenSSL call does when it answers true. The module leaves it null. */
using CipherSeam = bool (*)();
extern CipherSeam cipherSeam;

}  // namespace skf::db

#endif
