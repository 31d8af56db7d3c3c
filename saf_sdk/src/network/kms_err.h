/*
 * The key service's numeric codes and the SAF result codes they stand for,
 * shared by the key-service requests and the filling transport.
 */
#ifndef KELVO_SAF_NETWORK_KMS_ERR_H
#define KELVO_SAF_NETWORK_KMS_ERR_H

#include <array>
#include <iterator>
#include <cstdint>

struct KmsErrPair {
  int64_t service; /* the service's code */
  uint32_t saf;    /* its SAF result code */
};

constexpr size_t kKmsErrPairs = 161;
/* Searched in order, the first match wins. */
extern const std::array<KmsErrPair, kKmsErrPairs> kms_err_table;

/* The SAF code of a service code; 0x0A00005C ("密服平台错误") for a code not
 * in the table. */
uint32_t KMS_convertErr(int64_t serviceCode);

#endif
