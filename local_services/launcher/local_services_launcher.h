// Starts, controls and stops an instance of kelvo-local-services.
//
//   auto services = kelvo::LocalServices::start();   // waits for ports.json
//   std::string qdns = services.url("qdns");         // "https://127.0.0.1:<port>"
//   services.addFault({{"path", "*"}, {"kind", "status"}, {"params", {{"status", 502}}}});
//   nlohmann::json seen = services.journal()["entries"];
//   services.stop();                                 // also done by the destructor
//
// Failures throw std::runtime_error with what went wrong.
#ifndef KELVO_LOCAL_SERVICES_LAUNCHER_H
#define KELVO_LOCAL_SERVICES_LAUNCHER_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include <nlohmann/json.hpp>

namespace kelvo {

class LocalServices {
 public:
  struct Options {
    // Where the instance keeps ca.pem and ports.json. Empty: a new temporary
    // directory, removed again at stop().
    std::filesystem::path stateDir;
    // The program to run. Empty: program().
    std::filesystem::path program;
  };

  // Runs the program as a child of the calling thread and waits at most 10 s
  // for its ports.json. The instance stops when that thread ends (the
  // program asks for SIGTERM at its parent's death), so start it from a
  // thread that outlives its use, such as the main thread.
  static LocalServices start(const Options& options);
  static LocalServices start() { return start(Options{}); }
  // Uses an instance that another process started and owns: stop() and the
  // destructor leave it running.
  static LocalServices attach(const std::filesystem::path& stateDir);

  LocalServices(LocalServices&& other) noexcept;
  LocalServices& operator=(LocalServices&& other) noexcept;
  LocalServices(const LocalServices&) = delete;
  LocalServices& operator=(const LocalServices&) = delete;
  ~LocalServices();

  bool owned() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }  // 0 when attached
  const std::filesystem::path& stateDir() const { return stateDir_; }
  std::filesystem::path caFile() const { return stateDir_ / "ca.pem"; }
  // The ports.json members: {"qdns": {"port", "url"}, "kms": ..., ...}.
  const nlohmann::json& ports() const { return ports_; }
  int port(std::string_view listener) const;
  std::string url(std::string_view listener) const;  // no trailing "/"

  // A control call: `method` on "/__ctl/" + path, with a JSON body unless
  // null. Returns the JSON reply; a reply other than 2xx throws.
  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr) const;
  void reset() const;
  nlohmann::json info() const;
  nlohmann::json config(const nlohmann::json& changes) const;  // returns the whole configuration
  std::uint64_t addFault(const nlohmann::json& rule) const;    // returns the rule's id
  void clearFaults() const;
  // {"last", "entries"}: the entries after `since`.
  nlohmann::json journal(std::uint64_t since = 0) const;

  // SIGTERM, then waits for the exit (SIGKILL after 10 s); removes a
  // temporary state directory. Returns the child's wait status, or -1 when
  // there was no child (attached, or stopped before).
  int stop();

  // The program built with this tree.
  static std::filesystem::path program();

 private:
  LocalServices() = default;

  pid_t pid_ = 0;
  bool removeStateDir_ = false;
  std::filesystem::path stateDir_;
  nlohmann::json ports_;
};

}  // namespace kelvo

#endif
