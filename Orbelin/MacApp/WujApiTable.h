// The calls of the client API library that the crypto-service session
// makes, as a table of function pointers with the library's signatures:
// the library's own exports in the program (exports()), a fake in the unit
// tests.
#pragma once

#include <cstdint>

#include "WujApi.h"

namespace orbelin {

struct WujApi {
  int (*init)(void* reserved, APP_INFO* app, char* qdnsUrl, SpmType type);
  int (*deInit)();
  int (*createSessionKey)(char* peerInfo, char* keyID, KEYHANDLE* handle);
  int (*querySessionKey)(char* keyID, KEYHANDLE* handle);
  int (*destroyKey)(KEYHANDLE handle);
  int (*encrypt)(KEYHANDLE handle, int mode, uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen);
  int (*decrypt)(KEYHANDLE handle, int mode, uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen);

  // The exports of libWujApi.
  static const WujApi& exports();
};

}  // namespace orbelin
