/*
 * Values the SAF SDK and its peers must agree on, each held in one place.
 * They are kept as the system defines them: stored files and the key service
 * rely on them. A real deployment sets the calMac IV at configure time
 * (CMake cache KELVO_CALMAC_IV_HEX); the others are fixed by the formats.
 */
#ifndef KELVO_SAF_SETTINGS_H
#define KELVO_SAF_SETTINGS_H

/* IV of the login MAC (calMac), 32 hex digits. The default is the first
   16 bytes of SM3("KELVO-CALMAC-IV-V1"). */
#ifndef KELVO_CALMAC_IV_HEX
#define KELVO_CALMAC_IV_HEX "1DBDAE55B8D0C9F8362233A1A199B643"
#endif

/* IV of every SM4-CBC or counter-mode operation given no IV (or an IV whose
   first byte is 0), 32 hex digits; the client API holds the same value. */
#define KELVO_SAF_FIXED_IV_HEX "7A3E91C05B6D28F4E1097B3AC6D582E0"

/* User PIN of the soft module's application. */
#define KELVO_SAF_DEFAULT_PIN "40962753"

/* Device-authentication key of authDev, 16 characters. Empty by default:
   authDev then refuses with 0x0A000003. No operation calls authDev. */
#define KELVO_SAF_DEV_AUTH_KEY ""

/* The legacy gateway of hardware media: a key-service address whose 18
   characters after "//" are this host and port is replaced, for
   applications named "QuantumApp...", by the built-in gateway address
   (scheme "https", path "/protol-gateway"). Empty by default: the rule is
   off. */
#define KELVO_SAF_LEGACY_GATEWAY ""
#define KELVO_SAF_GATEWAY_URL ""

#endif
