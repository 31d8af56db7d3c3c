// kelvo-local-services --state-dir DIR [--print-codes]
//
// Local stand-ins for the remote services the SDK talks to, for tests and the
// demo: makes throw-away certificates (DIR/ca.pem), binds every listener on
// 127.0.0.1 at a port the system chooses, writes DIR/ports.json once all of
// them serve, and runs until SIGTERM, SIGINT or SIGHUP, or until its parent
// dies. With --print-codes it prints each verification code the business
// back end mails, one line as it is issued.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <pthread.h>
#include <string>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <saf_settings.h>

#include "bytes.h"
#include "certificates.h"
#include "connect_proxy.h"
#include "endpoints.h"
#include "files.h"
#include "https_listener.h"
#include "listeners.h"
#include "state.h"
#include "tarpit.h"

namespace ls = kelvo::local_services;
namespace fs = std::filesystem;

namespace {

int _fail(const std::string& message) {
  std::fprintf(stderr, "kelvo-local-services: %s\n", message.c_str());
  return 1;
}

bool _parseArguments(int argc, char** argv, fs::path& stateDir, bool& printCodes) {
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    if (arg == "--state-dir" && i + 1 < argc)
      stateDir = argv[++i];
    else if (arg.starts_with("--state-dir="))
      stateDir = arg.substr(std::strlen("--state-dir="));
    else if (arg == "--print-codes")
      printCodes = true;
    else
      return false;
  }
  return !stateDir.empty();
}

// The program serves until one of these arrives; they are blocked in every
// thread and taken by sigwait in main.
sigset_t _stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// Every listener of the table, bound but not yet serving.
struct Listeners {
  std::vector<std::unique_ptr<ls::HttpsListener>> https;  // in table order, Https rows only
  std::unique_ptr<ls::ConnectProxy> proxy;
  std::unique_ptr<ls::Tarpit> tarpit;
};

std::string _bindAll(ls::State& state, const ls::Router& router, const ls::Certificates& certificates, Listeners& out) {
  for (const ls::ListenerRow& row : ls::Listener_table()) {
    int port = -1;
    std::string error = "cannot bind";
    switch (row.kind) {
      case ls::ListenerKind::Https:
        out.https.push_back(
            std::make_unique<ls::HttpsListener>(state, router, certificates.forListener(row.certificate)));
        port = out.https.back()->bind();
        break;
      case ls::ListenerKind::ConnectProxy:
        out.proxy = std::make_unique<ls::ConnectProxy>(state);
        port = out.proxy->bind(error);
        break;
      case ls::ListenerKind::Tarpit:
        out.tarpit = std::make_unique<ls::Tarpit>(state);
        port = out.tarpit->bind(error);
        break;
    }
    if (port <= 0) return std::string("listener ") + row.name + ": " + error;
    const char* scheme = row.kind == ls::ListenerKind::ConnectProxy ? "http" : "https";
    state.listeners.push_back({&row, port, std::string(scheme) + "://127.0.0.1:" + std::to_string(port)});
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  fs::path stateDir;
  bool printCodes = false;
  if (!_parseArguments(argc, argv, stateDir, printCodes)) {
    std::fprintf(stderr, "usage: kelvo-local-services --state-dir DIR [--print-codes]\n");
    return 2;
  }

  // Stop with the parent. The parent may have died before the request took
  // effect; then this process already belongs to another parent.
  const pid_t parent = getppid();
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return _fail(std::string("prctl: ") + std::strerror(errno));
  if (getppid() != parent) return 0;

  // Before any thread exists, so that every thread inherits the mask.
  const sigset_t stopSignals = _stopSignals();
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  std::error_code ec;
  fs::create_directories(stateDir, ec);
  if (ec || !fs::is_directory(stateDir)) return _fail("cannot create the state directory " + stateDir.string());
  fs::remove(stateDir / "ports.json", ec);

  ls::Certificates certificates;
  if (std::string error = ls::Certificates_make(certificates); !error.empty()) return _fail(error);
  for (auto [file, identity] :
       {std::pair{"ca.pem", &certificates.ca}, std::pair{"otherca.pem", &certificates.otherCa}}) {
    std::string error =
        ls::File_writeAtomically(stateDir / file, ls::Certificate_pem(identity->certificate.get()), 0644);
    if (!error.empty()) return _fail(error);
  }

  ls::Router router;
  ls::KeyAddress_register(router);
  ls::Filling_register(router);
  ls::Login_register(router);
  ls::KeyService_register(router);
  ls::Control_register(router);
  ls::Business_register(router);
  ls::BusinessControl_register(router);
  ls::DeviceControl_register(router);

  ls::State state;
  state.serviceKyber = ls::Kyber_generate();
  state.printCodes = printCodes;
  Listeners listeners;
  if (std::string error = _bindAll(state, router, certificates, listeners); !error.empty()) return _fail(error);
  state.defaults.kmsUrl = state.listener("kms")->url;
  state.defaults.calMacIv = *ls::Hex_decode(KELVO_CALMAC_IV_HEX);
  state.config = state.defaults;

  std::vector<std::thread> threads;
  std::size_t next = 0;
  for (const ls::Listener& l : state.listeners) {
    if (l.row->kind != ls::ListenerKind::Https) continue;
    ls::HttpsListener* https = listeners.https[next++].get();
    https->attach(l);
    threads.emplace_back([https] { https->serve(); });
  }
  threads.emplace_back([&] { listeners.proxy->serve(); });
  threads.emplace_back([&] { listeners.tarpit->serve(); });

  // ports.json tells the launcher that every listener serves; the HTTPS
  // servers can only be stopped once they run.
  for (const auto& https : listeners.https)
    while (!https->running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  int status = 0;
  if (std::string error = ls::Listeners_writePortsFile(stateDir, state.listeners); !error.empty()) {
    status = _fail(error);
  } else {
    int signal = 0;
    sigwait(&stopSignals, &signal);
  }

  state.stopping = true;
  for (const auto& https : listeners.https) https->stop();
  for (std::thread& t : threads) t.join();
  fs::remove(stateDir / "ports.json", ec);
  return status;
}
