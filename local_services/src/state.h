// The stand-in's one shared state. Everything the services remember lives
// here, in memory, under one mutex; nothing outlives the process.
#ifndef KELVO_LOCAL_SERVICES_STATE_H
#define KELVO_LOCAL_SERVICES_STATE_H

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "crypto.h"
#include "devices.h"
#include "faults.h"
#include "journal.h"
#include "json.h"
#include "listeners.h"
#include "strict_headers.h"

namespace kelvo::local_services {

// Settings that /__ctl/config changes and a reset restores.
struct Config {
  Json kmsUrl;            // the key-address reply's "kmsUrl" (default: the key-service base)
  Json dataSource = "1";  // the key-address reply's "dataSource", sent as given
  bool strict = true;     // header rules checked on the key-address and key-service paths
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

  std::mutex mutex;  // guards every member below
  Config defaults;   // what a reset restores
  Config config;
  FaultTable faults;
  Journal journal;
  SeenIds seenIds;
  DeviceTable devices;

  const Listener* listener(std::string_view name) const;
  std::vector<std::string> listenerNames() const;

  // Back to the state at start: every account and device forgotten too
  // (listeners and the service's key pair stay). The caller holds the mutex.
  void reset();

  // Sleeps `ms` milliseconds in steps of 100 ms so that a stop is not held
  // up; returns false when the stand-in began to stop meanwhile.
  bool sleepUnlessStopping(long ms) const;
};

}  // namespace kelvo::local_services

#endif
