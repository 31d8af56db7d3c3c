// The stand-in's one shared state. Everything the services remember lives
// here, in memory, under one mutex; nothing outlives the process.
#ifndef KELVO_LOCAL_SERVICES_STATE_H
#define KELVO_LOCAL_SERVICES_STATE_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "business.h"
#include "crypto.h"
#include "devices.h"
#include "faults.h"
#include "journal.h"
#include "json.h"
#include "listeners.h"
#include "sessions.h"
#include "strict_headers.h"

namespace kelvo::local_services {

// Settings that /__ctl/config changes and a reset restores.
struct Config {
  Json kmsUrl;                         // the key-address reply's "kmsUrl" (default: the key-service base)
  Json dataSource = "1";               // the key-address reply's "dataSource", sent as given
  bool strict = true;                  // header rules checked on the key-address and key-service paths
  std::string appId = "OrbelinLocal";  // the business login's "appId"
  std::string pin;                     // the business login's "pin"
  std::uint32_t expire = 7200;         // seconds an access token issued from now on lives
  std::string wrap = "sm4-ecb";        // how a key travels: "sm4-ecb" or "xor" under its fill slice
  Json systemId = 1001;                // getSystemId's "data", sent as given
  Json kmsInfo = {{"kmsId", "kms-local-01"}, {"kmsName", "本地测试密服"}, {"regionCode", "110000"}};
  Bytes calMacIv;  // the login MAC's IV (16 bytes; the SDK's setting at start)
};

struct State {
  // The listeners, bound before any request is served and never changed
  // afterwards: read without the mutex.
  std::vector<Listener> listeners;
  std::atomic<bool> stopping{false};
  // The filling service's Kyber-1024 key pair, made at start and kept across
  // resets; its public key in base64 is the clients' authCode. Read without
  // the mutex like the listeners.
  KyberKeyPair serviceKyber;
  // --print-codes: each code the back end mails is printed on standard
  // output as it is issued. Set at start, read without the mutex.
  bool printCodes = false;

  std::mutex mutex;  // guards every member below
  Config defaults;   // what a reset restores
  Config config;
  FaultTable faults;
  Journal journal;
  SeenIds seenIds;
  Business business;
  DeviceTable devices;
  Sessions sessions;

  const Listener* listener(std::string_view name) const;
  std::vector<std::string> listenerNames() const;

  // Back to the state at start: every account, device, login, token and
  // key forgotten too (listeners and the service's key pair stay). The
  // caller holds the mutex.
  void reset();

  // Sleeps `ms` milliseconds in steps of 100 ms so that a stop is not held
  // up; returns false when the stand-in began to stop meanwhile.
  bool sleepUnlessStopping(long ms) const;
};

}  // namespace kelvo::local_services

#endif
