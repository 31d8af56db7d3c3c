// What the workflow tests look at after an action: the files it left, their
// SHA-256 by OpenSSL, and the business back end's calls as the stand-in's
// journal received them, in order.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "kelvo_test/local_services_environment.h"
#include "kelvo_test/oracle.h"

namespace orbelin::checks {

namespace fs = std::filesystem;
using Json = nlohmann::json;

inline kelvo::LocalServices& services() { return kelvo_test::LocalServicesEnvironment::services(); }

inline oracle::Bytes contentOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return oracle::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A new file of that content.
inline fs::path writeFile(const fs::path& file, const oracle::Bytes& content) {
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  return file;
}

// SHA-256 of the file on disk, by OpenSSL.
inline std::string sha256(const fs::path& file) {
  const oracle::Bytes data = contentOf(file);
  uint8_t digest[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  return oracle::toHex(std::span<const uint8_t>(digest, n));
}

// Every file under `dir`, relative to it; nothing when dir is missing.
inline std::set<std::string> filesUnder(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (!it->is_directory()) out.insert(fs::relative(it->path(), dir).string());
  return out;
}

// One back-end call as the stand-in received it.
struct Call {
  std::string endpoint;
  Json body;
};

inline std::uint64_t mark() { return services().journal()["last"]; }

// The back-end calls since `since`, in order.
inline std::vector<Call> callsSince(std::uint64_t since) {
  std::vector<Call> calls;
  const Json journal = services().journal(since);
  for (const Json& entry : journal["entries"])
    if (entry["listener"] == "biz")
      calls.push_back({entry["path"].get<std::string>().substr(std::string("/biz/production/").size()),
                       Json::parse(entry["body"].get<std::string>())});
  return calls;
}

inline std::vector<std::string> endpoints(const std::vector<Call>& calls) {
  std::vector<std::string> out;
  for (const Call& c : calls) out.push_back(c.endpoint);
  return out;
}

}  // namespace orbelin::checks
