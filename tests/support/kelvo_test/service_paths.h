// The paths the libraries request on the key-address, login, key and
// filling services (and the stand-in serves), for the tests and benchmarks
// that fault, count or read back the requests to one of them.
#pragma once

namespace kelvo_test {

inline constexpr char kQdnsPath[] = "/kms/api/v1/dolv/qdns/applyKeyAddressV2";
inline constexpr char kAuth1Path[] = "/iam-auth/auth/firstRequest";
inline constexpr char kAuth2Path[] = "/iam-auth/auth/secondRequest";
inline constexpr char kAddKeyPath[] = "/kms-server/murn/v1/sessionKey/add";
inline constexpr char kQueryKeyPath[] = "/kms-server/murn/v1/sessionKey/query";
inline constexpr char kSystemIdPath[] = "/kms-server/murn/v1/sys/getSystemId";
inline constexpr char kKmsInfoPath[] = "/kms-server/murn/v1/common/medium/kmsInfo";
inline constexpr char kSpmIdPath[] = "/kms-server/murn/v1/fillKey/getSpmId";
inline constexpr char kScmAddPath[] = "/kms-server/murn/v1/fillKey/scmAdd";

}  // namespace kelvo_test
