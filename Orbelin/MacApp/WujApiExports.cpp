/*
 * Fills the function table with the library's own exports, built once as a constant object.
 */
#include "WujApiTable.h"

namespace orbelin {

const WujApi& WujApi::exports() {
  static constexpr WujApi table = {Wuj_Init,       Wuj_DeInit,  Wuj_CreateSessionKey, Wuj_QuerySessionKey,
                                   Wuj_DestroyKey, Wuj_Encrypt, Wuj_Decrypt};
  return table;
}

}  // namespace orbelin
