// The calls of the client API library that the crypto-service session
// makes, as a table of function pointers with the library's signatures:
// the library's own exports in the program (exports()), a fake in the unit
// tests.
#pragma once

#include "WujApi.h"

namespace orbelin {

struct WujApi {
  decltype(&Wuj_Init) init;
  decltype(&Wuj_DeInit) deInit;
  decltype(&Wuj_CreateSessionKey) createSessionKey;
  decltype(&Wuj_QuerySessionKey) querySessionKey;
  decltype(&Wuj_DestroyKey) destroyKey;
  decltype(&Wuj_Encrypt) encrypt;
  decltype(&Wuj_Decrypt) decrypt;

  // The exports of libWujApi.
  static const WujApi& exports();
};

}  // namespace orbelin
