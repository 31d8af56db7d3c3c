// A fake of the client API library's seven calls for the unit tests of the
// crypto-service session and the workflow. It behaves like the library as
// far as the program relies on it: Init opens a session for the account of
// its APP_INFO, a session key is made for a peer and may be queried by its
// creator and its peer, and Encrypt/Decrypt run SM4-CBC with PKCS#7 under
// one fixed IV (OpenSSL). Every call can be made to fail, and the fake
// counts calls that overlap (the program must never make two at once).
// Its key service lives in the process unless given a folder to share.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "WujApiTable.h"

namespace orbelin::fake {

// The status the fake's key service gives a query by an account that is
// neither the key's creator nor its peer.
inline constexpr int noRight = 0xD000014;

struct Key {
  std::vector<uint8_t> key;  // 16 bytes
  std::string creator;
  std::string peer;
};

// One encrypt or decrypt call as the fake saw it.
struct BlockCall {
  const uint8_t* in;
  uint32_t inLen;
  const uint8_t* out;
  uint32_t outCapacity;
};

struct State {
  // Scripted results; 0 lets the call run.
  int initRc = 0;
  std::vector<int> deInitRcs;  // taken one per call from the front; empty: 0
  int createRc = 0;
  int queryRc = 0;
  int encryptRc = 0;
  int decryptRc = 0;
  bool nullHandle = false;                        // create and query hand out null
  std::optional<std::string> keyIdBytes;          // written into the 129-byte buffer instead (up to 129 bytes)
  std::optional<uint32_t> reportedLength;         // Encrypt/Decrypt write this length back
  std::function<void(const BlockCall&)> onBlock;  // runs inside every Encrypt/Decrypt
  // When set, the fake's key service keeps every key it makes in this
  // folder too (one file per key id) and finds keys there that another
  // process made: two users' programs then share one key service.
  std::filesystem::path keyFolder;

  // What the fake saw.
  std::vector<std::string> calls;  // "Init", "DeInit", ... in order
  std::optional<APP_INFO> app;     // the record of the last Init
  std::string qdnsUrl;             // the URL of the last Init
  std::vector<std::string> peers;  // the peer text of every CreateSessionKey
  std::vector<KEYHANDLE> destroyed;
  std::vector<BlockCall> blocks;
  std::atomic<int> inFlight{0};
  std::atomic<int> overlaps{0};

  // The library's state.
  bool open = false;
  std::string account;                       // of the open session
  std::map<std::string, Key> keys;           // key id → key
  std::map<KEYHANDLE, std::string> handles;  // live handles → key id
  uintptr_t lastHandle = 0;
  uint64_t lastKeyId = 0;

  int count(const std::string& call) const;
};

// The one state of the fake (its calls are plain functions).
State& state();
// Back to a fresh state.
void reset();
// The table the code under test is given.
const WujApi& api();

}  // namespace orbelin::fake
