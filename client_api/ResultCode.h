// Translation of the SAF library's 32-bit result codes into the client
// API's own int codes, the only form in which a SAF code reaches a caller.
#pragma once

#include "Utils.h"

// 0 gives 0; a code of the SAF range 0x0A000001..0x0A0000D3 gives its
// client code; every other code gives 0xD00FFFF. Pure, no lock, no log.
int convertError(u32 safCode);
