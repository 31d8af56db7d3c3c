#include "local_services_launcher.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <pthread.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <httplib.h>

extern char** environ;

namespace kelvo {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Bounds that only keep a broken instance from hanging a test program; a
// start on a loaded machine (sanitizer builds, several suites at once) can
// take more than 10 s.
constexpr auto kStartTime = std::chrono::seconds(60);
constexpr auto kStopTime = std::chrono::seconds(10);
constexpr auto kPollStep = std::chrono::milliseconds(5);

[[noreturn]] void _throw(const std::string& message) { throw std::runtime_error("local services: " + message); }

// Keeps SIGPIPE from the calling thread while it lives. The control
// client writes with plain send() and through OpenSSL's socket BIO, and a
// write on a connection the stand-in has already closed (its time-outs on a
// loaded machine) raises SIGPIPE, which would end the test program, or the
// child process a test runs, without a word. Blocked, the write fails and
// the request gives its error; a SIGPIPE raised meanwhile by this thread's
// write is taken before the mask is restored. A thread that already blocks
// it is left as it is.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeHeld() {
    if (sigismember(&previous_, SIGPIPE) == 1) return;
    const timespec now = {0, 0};
    while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
};

fs::path _temporaryDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kelvo-local-services-XXXXXX";
  if (!mkdtemp(pattern.data())) _throw("cannot make a temporary directory: " + std::string(std::strerror(errno)));
  return pattern;
}

// ports.json, or null while it is not there. The program writes it through
// a rename, so a file that exists is complete.
Json _readPorts(const fs::path& stateDir) {
  std::ifstream in(stateDir / "ports.json");
  if (!in) return nullptr;
  Json ports = Json::parse(in, nullptr, false);
  if (ports.is_discarded() || !ports.is_object()) _throw("unreadable " + (stateDir / "ports.json").string());
  return ports;
}

std::string _describeExit(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by signal ") + strsignal(WTERMSIG(status));
  return "ended";
}

// Waits up to `limit` for the child to end; true when it did.
bool _waitExit(pid_t pid, std::chrono::steady_clock::duration limit, int& status) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(kPollStep);
  }
}

pid_t _spawn(const fs::path& program, const fs::path& stateDir) {
  std::string programText = program.string(), dirText = stateDir.string();
  std::vector<char*> argv = {programText.data(), const_cast<char*>("--state-dir"), dirText.data(), nullptr};
  // The child starts with no signal blocked, whatever the calling thread had.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int error = posix_spawn(&pid, programText.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) _throw("cannot run " + programText + ": " + std::strerror(error));
  return pid;
}

}  // namespace

LocalServices LocalServices::start(const Options& options) {
  LocalServices services;
  services.removeStateDir_ = options.stateDir.empty();
  services.stateDir_ = services.removeStateDir_ ? _temporaryDirectory() : options.stateDir;
  std::error_code ec;
  fs::remove(services.stateDir_ / "ports.json", ec);  // a stale one would be read as ours

  const fs::path program = options.program.empty() ? LocalServices::program() : options.program;
  services.pid_ = _spawn(program, services.stateDir_);

  const auto end = std::chrono::steady_clock::now() + kStartTime;
  while (true) {
    int status = 0;
    if (waitpid(services.pid_, &status, WNOHANG) == services.pid_) {
      services.pid_ = 0;
      _throw(program.string() + " " + _describeExit(status) + " before it wrote ports.json");
    }
    services.ports_ = _readPorts(services.stateDir_);
    if (!services.ports_.is_null()) return services;
    if (std::chrono::steady_clock::now() > end)
      _throw(program.string() + " wrote no ports.json within " + std::to_string(kStartTime.count()) +
             " s");  // the destructor stops it
    std::this_thread::sleep_for(kPollStep);
  }
}

LocalServices LocalServices::attach(const fs::path& stateDir) {
  LocalServices services;
  services.stateDir_ = stateDir;
  services.ports_ = _readPorts(stateDir);
  if (services.ports_.is_null()) _throw("no running instance in " + stateDir.string() + " (no ports.json)");
  return services;
}

LocalServices::LocalServices(LocalServices&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      removeStateDir_(std::exchange(other.removeStateDir_, false)),
      stateDir_(std::move(other.stateDir_)),
      ports_(std::move(other.ports_)) {}

LocalServices& LocalServices::operator=(LocalServices&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, 0);
    removeStateDir_ = std::exchange(other.removeStateDir_, false);
    stateDir_ = std::move(other.stateDir_);
    ports_ = std::move(other.ports_);
  }
  return *this;
}

LocalServices::~LocalServices() { stop(); }

int LocalServices::port(std::string_view listener) const {
  auto it = ports_.find(listener);
  if (it == ports_.end() || !it->contains("port")) _throw("no listener " + std::string(listener) + " in ports.json");
  return (*it)["port"];
}

std::string LocalServices::url(std::string_view listener) const {
  auto it = ports_.find(listener);
  if (it == ports_.end() || !it->contains("url")) _throw("no listener " + std::string(listener) + " in ports.json");
  return (*it)["url"];
}

Json LocalServices::control(const std::string& method, const std::string& path, const Json& body) const {
  const SigpipeHeld sigpipe;  // made first, so that it outlives the client's closing write
  httplib::SSLClient client("127.0.0.1", port("kms"));
  client.set_ca_cert_path(caFile().c_str());
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(10);
  client.set_read_timeout(60);

  const std::string target = "/__ctl/" + path;
  const std::string text = body.is_null() ? "" : body.dump();
  auto send = [&]() -> httplib::Result {
    if (method == "GET") return client.Get(target.c_str());
    if (method == "POST") return client.Post(target.c_str(), text, "application/json");
    if (method == "DELETE") return client.Delete(target.c_str(), text, "application/json");
    _throw("unsupported control method " + method);
  };
  httplib::Result result = send();
  if (!result) _throw(method + " " + target + ": " + httplib::to_string(result.error()));
  if (result->status < 200 || result->status > 299)
    _throw(method + " " + target + ": HTTP " + std::to_string(result->status) + " " + result->body);
  if (result->body.empty()) return nullptr;
  Json reply = Json::parse(result->body, nullptr, false);
  if (reply.is_discarded()) _throw(method + " " + target + ": reply is not JSON");
  return reply;
}

void LocalServices::reset() const { control("POST", "reset", Json::object()); }

Json LocalServices::info() const { return control("GET", "info"); }

Json LocalServices::config(const Json& changes) const { return control("POST", "config", changes); }

std::uint64_t LocalServices::addFault(const Json& rule) const { return control("POST", "fault", rule)["id"]; }

void LocalServices::clearFaults() const { control("DELETE", "fault"); }

Json LocalServices::journal(std::uint64_t since) const {
  return control("GET", "journal?since=" + std::to_string(since));
}

fs::path LocalServices::program() { return KELVO_LOCAL_SERVICES_PROGRAM; }

int LocalServices::stop() {
  int status = -1;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    if (!_waitExit(pid_, kStopTime, status)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = 0;
  }
  if (removeStateDir_) {
    std::error_code ec;
    fs::remove_all(stateDir_, ec);
    removeStateDir_ = false;
  }
  return status;
}

}  // namespace kelvo
