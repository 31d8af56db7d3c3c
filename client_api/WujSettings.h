// Values of the client API that a deployment may need to see in one place.
// The fixed IV must be the SAF library's own (both encrypt under it), so it
// is taken from the SDK's settings rather than written again here.
#pragma once

#include <saf_settings.h>

// The application PIN Wuj_Init writes into the caller's record for the soft
// module, or when the caller gave none: at most 15 bytes. By default the soft
// module's user PIN, the one the SAF library uses for it anyway.
#ifndef WUJ_DEFAULT_PIN
#define WUJ_DEFAULT_PIN KELVO_SAF_DEFAULT_PIN
#endif

// The IV of every SM4-CBC operation of Wuj_Encrypt and Wuj_Decrypt, as 32 hex
// digits.
#define WUJ_FIXED_IV_HEX KELVO_SAF_FIXED_IV_HEX

// The name of the login at the key service: the key of the cached login
// item, the application name sent with the login, and the session's name.
#define WUJ_LOGIN_APP_NAME "DaxKmsApp"

// The version Wuj_Init logs.
#define WUJ_VERSION_TEXT "V2.3.0"

static_assert(sizeof(WUJ_DEFAULT_PIN) <= 16, "the default PIN fits APP_INFO.pin with its terminator");
static_assert(sizeof(WUJ_FIXED_IV_HEX) == 33, "the fixed IV is 32 hex digits");
