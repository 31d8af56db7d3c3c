// The program as a process: what it writes at start, and how it stops.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "https_client.h"
#include "kelvo_test/temp_dir.h"
#include "local_services_launcher.h"
#include "tcp_client.h"

// Passed to posix_spawn, so the spawned program gets this process's environment.
extern char** environ;

namespace kelvo_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using kelvo::LocalServices;

// Waits up to 10 s for the child `pid` to end; its wait status, or -1.
int _waitChild(pid_t pid) {
  // Polls with WNOHANG every 5 ms, so a child that never ends cannot block the test. On timeout it
  // returns -1 and leaves the child unreaped.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

// A timeout (-1), death by a signal and a nonzero exit all count as unclean.
bool _exitedCleanly(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

TEST(LocalServicesProcess, WritesPortsJsonWholeOnceEveryListenerAccepts) {
  TempDir temp;
  const fs::path dir = temp.path();
  // The watch is set before start(), so every event in the directory is queued. IN_NONBLOCK makes
  // the read loop end once the queue is drained.
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO), 0);

  LocalServices services = LocalServices::start({dir, {}});

  // ports.json only ever appeared by a rename: never created or written in place.
  std::vector<std::uint32_t> masks;
  // alignas lets the buffer be read through inotify_event pointers.
  alignas(inotify_event) char buffer[8192];
  // read returns -1 once the queue is empty, which ends the loop.
  for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      if (event->len && std::string(event->name) == "ports.json") masks.push_back(event->mask);
      // Each record is the fixed header followed by len bytes of name.
      at += sizeof(inotify_event) + event->len;
    }
  }
  close(watch);
  // Only IN_MOVED_TO: the file was written under another name and renamed into place, so a reader
  // never sees it partly written.
  EXPECT_EQ(masks, std::vector<std::uint32_t>{IN_MOVED_TO});

  std::ifstream in(dir / "ports.json");
  Json ports = Json::parse(in);
  std::set<std::string> names;
  std::set<int> portNumbers;
  for (const auto& [name, listener] : ports.items()) {
    SCOPED_TRACE(name);
    names.insert(name);
    int port = listener["port"];
    portNumbers.insert(port);
    // The proxy listener is plain HTTP; all the others are HTTPS, and all are on 127.0.0.1.
    const std::string scheme = name == "proxy" ? "http" : "https";
    EXPECT_EQ(listener["url"], scheme + "://127.0.0.1:" + std::to_string(port));
    // Every listener already accepts TCP connections by the time start() returns.
    EXPECT_TRUE(TcpConnection(port).connected());
  }
  EXPECT_EQ(names, (std::set<std::string>{"qdns", "kms", "proxy", "tarpit", "otherca", "wronghost", "biz"}));
  // No two listeners share a port.
  EXPECT_EQ(portNumbers.size(), names.size());

  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) files.insert(entry.path().filename());
  // Only the two CA files and ports.json remain, so no other file is left behind.
  EXPECT_EQ(files, (std::set<std::string>{"ca.pem", "otherca.pem", "ports.json"}));

  Json info = services.info();
  EXPECT_EQ(info["qdnsUrl"], ports["qdns"]["url"]);
  EXPECT_EQ(info["kmsUrl"], ports["kms"]["url"]);
  EXPECT_EQ(info["proxyUrl"], ports["proxy"]["url"]);
  EXPECT_EQ(info["tarpitUrl"], ports["tarpit"]["url"]);
  EXPECT_EQ(info["otherCaUrl"], ports["otherca"]["url"]);
  EXPECT_EQ(info["wrongHostUrl"], ports["wronghost"]["url"]);
  EXPECT_EQ(info["bizUrl"], ports["biz"]["url"]);
  // On a fresh start, info reports this fixed calMacIv.
  EXPECT_EQ(info["calMacIv"], "1DBDAE55B8D0C9F8362233A1A199B643");
  EXPECT_EQ(info["pid"], services.pid());
}

// A ports.json naming port 1 is written before start(), which must wait for the new instance's
// file and not read the old one.
TEST(LocalServicesProcess, AStalePortsFileIsNotTakenForTheNewInstance) {
  TempDir temp;
  const fs::path dir = temp.path();
  std::ofstream(dir / "ports.json") << R"({"kms":{"port":1,"url":"https://127.0.0.1:1"}})";
  LocalServices services = LocalServices::start({dir, {}});
  EXPECT_NE(services.port("kms"), 1);
  EXPECT_NO_THROW(services.info());
}

TEST(LocalServicesProcess, StopsOnSigtermEvenWhileAReplyIsDelayed) {
  TempDir temp;
  const fs::path dir = temp.path();
  LocalServices services = LocalServices::start({dir, {}});
  // Holds any reply on /slow for 600000 ms, far longer than stop() waits.
  services.addFault({{"path", "/slow"}, {"kind", "delay"}, {"params", {{"ms", 600000}}}});

  // The client blocks in the delayed request; its 60 s timeout bounds the thread even if the stop
  // fails.
  std::thread client([&] {
    HttpRequest request;
    request.url = services.url("kms") + "/slow";
    request.headers = Https_clientHeaders();
    request.caFile = services.caFile();
    request.timeoutMs = 60000;
    Https_send(request);
  });
  Json entries;
  // Waits up to 1000 × 10 ms for the held request to reach the journal.
  for (int i = 0; i < 1000 && entries.empty(); i++) {
    entries = services.journal()["entries"];
    if (entries.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Held by the delay, not yet answered (no ASSERT: the client thread
  // must be joined after the stop).
  EXPECT_EQ(entries.size(), 1u);
  // Indexes only when an entry exists; status 0 is the journal's mark for a request not yet
  // answered.
  EXPECT_EQ(entries.empty() ? Json() : entries[0]["status"], 0);

  // stop() kills after 10 s: a clean exit means the delay gave way.
  EXPECT_TRUE(_exitedCleanly(services.stop()));
  client.join();
  // A clean stop removes ports.json.
  EXPECT_FALSE(fs::exists(dir / "ports.json"));
}

TEST(LocalServicesProcess, StopsWhenItsParentDies) {
  // Orphans are handed to this process instead of init, so it can wait for
  // the stand-in once its parent is gone.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir temp;
  const fs::path dir = temp.path();
  // The pipe carries the services process's pid from the short-lived parent back to this test.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);

  pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // The stand-in's parent: starts it, reports its pid and dies at once
    // (_exit runs no destructor that would stop it).
    close(pipeFds[0]);
    pid_t standIn = 0;
    try {
      LocalServices services = LocalServices::start({dir, {}});
      standIn = services.pid();
      // A short write exits with 1, and the read below then fails its assertion.
      if (write(pipeFds[1], &standIn, sizeof standIn) != sizeof standIn) _exit(1);
      _exit(0);
    } catch (...) {
      _exit(1);
    }
  }
  close(pipeFds[1]);
  pid_t standIn = 0;
  // Blocks until the pid arrives or the writer's end closes.
  ASSERT_EQ(read(pipeFds[0], &standIn, sizeof standIn), static_cast<ssize_t>(sizeof standIn));
  close(pipeFds[0]);
  // The intermediate parent exits with 0 only after start() and the write both succeeded.
  EXPECT_TRUE(_exitedCleanly(_waitChild(parent)));

  // Reparented to this test by the subreaper, the services process must exit by itself within 10 s
  // of its parent's death.
  int status = _waitChild(standIn);
  if (status < 0) {
    // On timeout it is killed and reaped, so it does not outlive the test.
    kill(standIn, SIGKILL);
    waitpid(standIn, nullptr, 0);
  }
  EXPECT_TRUE(_exitedCleanly(status));
  EXPECT_FALSE(fs::exists(dir / "ports.json"));
}

// Spawning with no arguments, with --state-dir but no value, or with only --port must exit with
// status 2.
TEST(LocalServicesProcess, RefusesACommandLineWithoutAStateDirectory) {
  const std::string program = LocalServices::program();
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"--state-dir"}, {"--port", "1"}}) {
    SCOPED_TRACE(args.empty() ? "no arguments" : args[0]);
    // args is a copy for each iteration, so data() gives writable buffers. argv starts with the
    // program path and ends with a null pointer.
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    int status = _waitChild(pid);
    ASSERT_TRUE(status >= 0 && WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
  }
}

// /bin/false exits with 1 before serving. start() must throw a runtime_error naming that exit
// status; if it returns, the test fails.
TEST(LocalServicesLauncher, ReportsAProgramThatEndsBeforeItServes) {
  try {
    LocalServices::start({{}, "/bin/false"});
    ADD_FAILURE() << "started";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("exited with status 1"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace kelvo_test
