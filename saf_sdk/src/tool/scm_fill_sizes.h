/*
 * The sizes of the post-quantum material of one fill: Kyber-1024's keys,
 * ciphertext and shared secret, Dilithium5's keys. Apart from the filling's
 * context (tool/scm_fill.h) so that the reading of the replies
 * (tool/scm_fill_reply.h), which the transport uses, does not need it.
 */
#ifndef KELVO_SAF_TOOL_SCM_FILL_SIZES_H
#define KELVO_SAF_TOOL_SCM_FILL_SIZES_H

#include <cstdint>

constexpr uint32_t kScmKyberPublicKey = 1568;
constexpr uint32_t kScmKyberSecretKey = 3168;
constexpr uint32_t kScmKyberCiphertext = 1568;
constexpr uint32_t kScmSharedSecret = 32;
constexpr uint32_t kScmDilithiumPublicKey = 2592;
constexpr uint32_t kScmDilithiumSecretKey = 4864;

#endif
