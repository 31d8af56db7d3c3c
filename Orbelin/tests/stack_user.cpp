// A second user of the real-stack workflow tests, as a process of its own
// (one client API session per process): signs in to the business back end
// of the stand-in the parent started (KELVO_LOCAL_SERVICES, SSL_CERT_FILE),
// runs one workflow action with HOME as given, signs out, and prints one
// line: "ok <result path>" or "error <code>\t<message>".
//
//   orbelin_stack_user EMAIL PASSWORD ACTION INPUT OUTDIR [RECIPIENT]
//
// For the kill tests, a move across file systems copies into a named part
// file with ORBELIN_STACK_USER_NAMED_PART=1, and stops for good after the
// first block of that copy with ORBELIN_STACK_USER_STALL_COPY=1.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <unistd.h>

#include <curl/curl.h>

#include "BusinessClient.h"
#include "VaultWorkflow.h"
#include "local_services_launcher.h"

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: %s EMAIL PASSWORD ACTION INPUT OUTDIR [RECIPIENT]\n", argv[0]);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const char* state = std::getenv("KELVO_LOCAL_SERVICES");
  const char* home = std::getenv("HOME");
  if (state == nullptr || home == nullptr) {
    std::fprintf(stderr, "KELVO_LOCAL_SERVICES and HOME must be set\n");
    return 2;
  }
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::string(value) == "1";
  };
  orbelin::VaultWorkflow::CopySeams seams;
  seams.namedPart = set("ORBELIN_STACK_USER_NAMED_PART");
  if (set("ORBELIN_STACK_USER_STALL_COPY"))
    seams.afterBlock = [] {
      for (;;) ::pause();
    };
  orbelin::VaultWorkflow::setCopySeams(std::move(seams));
  try {
    const kelvo::LocalServices services = kelvo::LocalServices::attach(state);
    orbelin::BusinessClient api(services.url("biz") + "/biz/production/",
                                services.control("GET", "config")["appId"].get<std::string>(), services.url("qdns"));
    const std::optional<std::string> recipient = argc == 7 ? std::optional<std::string>(argv[6]) : std::nullopt;
    try {
      api.login(argv[1], argv[2], std::nullopt, std::nullopt);
      orbelin::VaultWorkflow workflow(api, orbelin::VaultWorkflow::hostPlatformTag,
                                      std::filesystem::path(home) / "state" / "tmp");
      const std::filesystem::path result = workflow.run(argv[3], argv[4], argv[5], recipient);
      std::printf("ok %s\n", result.c_str());
    } catch (const orbelin::ServiceError& e) {
      std::printf("error %s\t%s\n", e.code().c_str(), e.what());
    } catch (const std::exception& e) {
      std::printf("error \t%s\n", e.what());
    }
    api.logout();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
