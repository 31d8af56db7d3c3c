// The seal, open and share workflow on the real stack: the business back
// end and the key services of the stand-in, libWujApi over libKelvoSafApi
// and the soft module. Each user has a filled HOME of its own (a copy of
// the program's filled homes); A runs in this process, B and C each as a
// child process attached to the same stand-in (one client API session per
// process).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>
#include <utility>

#include "VaultWorkflow.h"
#include "Vesk.h"
#include "WorkflowChecks.h"
#include "WujSession.h"
#include "kelvo_test/filled_homes.h"
#include "kelvo_test/local_services_environment.h"
#include "kelvo_test/oracle.h"

extern char** environ;

namespace orbelin {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using path = fs::path;
using kelvo_test::FilledHomes;
using namespace checks;

const char* const kPassword = "Quantum2Safe";
const char* const kFormat = "文件格式或完整性校验失败。";
const char* const kDenied = "当前账号没有打开或分享这份文件的权限。";

struct User {
  const char* email;
  const char* account;
};
const User kA{"a@example.com", "accta"}, kB{"b@example.com", "acctb"}, kC{"c@example.com", "acctc"};

// The crypto-service settings a sign-in would give.
WujSession::Settings settingsOf() {
  const Json config = services().control("GET", "config");
  WujSession::Settings settings{
      {"qdnsUrl", services().url("qdns")}, {"appId", config["appId"]}, {"authCode", services().info()["authCode"]}};
  if (!config["pin"].get<std::string>().empty()) settings["pin"] = config["pin"];
  return settings;
}

// Fills the three users' soft modules once for the program: one session
// each on an empty HOME.
TEST(FilledHomes, Make) {
  FilledHomes::clear();
  services().reset();
  for (const User& user : {kA, kB, kC}) {
    setenv("HOME", FilledHomes::templateHome(user.account).c_str(), 1);
    try {
      WujSession::init(user.account, settingsOf())->close();
    } catch (const std::exception& e) {
      ADD_FAILURE() << user.account << ": " << e.what();
    }
  }
  FilledHomes::saveDevices(services());
}

// What a workflow action gave: the result path, or the error's code and
// text.
struct Outcome {
  bool ok = false;
  std::string result, code, message;
};

class VaultWorkflowStackTest : public kelvo_test::LocalServicesTest {
 protected:
  void SetUp() override {
    LocalServicesTest::SetUp();
    FilledHomes::importDevices(services());
    // A signs up itself below; B and C are registered with a password.
    services().control("POST", "users", {{"email", kA.email}, {"account", kA.account}});
    for (const User& user : {kB, kC})
      services().control(
          "POST", "users",
          {{"email", user.email}, {"password", kPassword}, {"account", user.account}, {"activation", "verified"}});
    for (const User& user : {kA, kB, kC}) {
      const path own = homeOf(user);
      fs::create_directories(own);
      FilledHomes::restore(user.account, own);
    }
    fs::create_directories(home() / "in");
  }

  path homeOf(const User& user) const { return home() / "users" / user.account; }
  path tempOf(const User& user) const { return homeOf(user) / "state" / "tmp"; }

  static std::string userIdOf(const User& user) {
    return services().control("POST", "users", {{"email", user.email}})["userId"];
  }

  std::unique_ptr<BusinessClient> client() const {
    return std::make_unique<BusinessClient>(services().url("biz") + "/biz/production/",
                                            services().control("GET", "config")["appId"].get<std::string>(),
                                            services().url("qdns"));
  }

  path input(const std::string& name, const oracle::Bytes& content) const {
    return writeFile(home() / "in" / name, content);
  }

  // The back-end calls since `since` without the sign-ins and sign-outs of
  // the child processes.
  static std::vector<std::string> workflowCalls(std::uint64_t since) {
    std::vector<std::string> out;
    for (const std::string& e : endpoints(callsSince(since)))
      if (e != "login" && e != "logout") out.push_back(e);
    return out;
  }

  // A in this process, with its own HOME.
  Outcome runAsA(BusinessClient& api, const std::string& action, const path& in, const path& outDir,
                 const std::optional<std::string>& recipient = std::nullopt) {
    setenv("HOME", homeOf(kA).c_str(), 1);
    Outcome o;
    try {
      o.result = VaultWorkflow(api, VaultWorkflow::hostPlatformTag, tempOf(kA)).run(action, in, outDir, recipient);
      o.ok = true;
    } catch (const ServiceError& e) {
      o.code = e.code();
      o.message = e.what();
    } catch (const std::exception& e) {
      o.message = e.what();
    }
    return o;
  }

  // B or C as a child process with its own HOME; its output is kept.
  Outcome runAs(const User& user, const std::string& action, const path& in, const path& outDir) {
    std::string command = "HOME='" + homeOf(user).string() + "' '" ORBELIN_STACK_USER "' '" + user.email + "' '" +
                          kPassword + "' " + action + " '" + in.string() + "' '" + outDir.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string text;
    std::array<char, 4096> chunk;
    while (pipe && fgets(chunk.data(), chunk.size(), pipe)) text += chunk.data();
    const int status = pipe ? pclose(pipe) : -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << text;
    captured_ += text;
    Outcome o;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.rfind("ok ", 0) == 0) {
      o.ok = true;
      o.result = text.substr(3);
    } else if (text.rfind("error ", 0) == 0) {
      const size_t tab = text.find('\t');
      o.code = text.substr(6, tab - 6);
      o.message = tab == std::string::npos ? "" : text.substr(tab + 1);
    } else {
      ADD_FAILURE() << "unexpected output: " << text;
    }
    return o;
  }

  std::string captured_;
};

// A command started with its output in a file; killed and waited for when
// it goes, unless waited for before.
class Spawned {
 public:
  Spawned(std::vector<std::string> argv, const path& output) {
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int error = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
      ADD_FAILURE() << "cannot run " << argv[0] << ": " << std::strerror(error);
      pid_ = -1;
    }
  }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  ~Spawned() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    wait();
  }
  // The exit status; -1 when it did not exit.
  int wait() {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return exit_;
  }

 private:
  pid_t pid_ = -1;
  int exit_ = -1;
};

// Polls until `happened` holds; false when the bound passed first. The
// bound only keeps a broken run from hanging.
template <typename F>
bool eventually(F&& happened) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (!happened()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// What process pid has open in `folder` (the links of its descriptors).
std::vector<std::string> openIn(pid_t pid, const path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const path target = fs::read_symlink(fd.path(), ec);
    if (!ec && target.string().starts_with(folder.string() + "/")) out.push_back(target.string());
  }
  return out;
}

// The whole road of two users: sign-up, probe, seal, open, share, the
// recipient's open, and the refusals of everyone else.
TEST_F(VaultWorkflowStackTest, SealOpenAndShareBetweenUsers) {
  auto a = client();
  a->post("code", {{"email", kA.email}, {"purpose", "signup"}}, false);
  const std::string code = services().control("GET", std::string("codes?email=") + kA.email)["code"];
  setenv("HOME", homeOf(kA).c_str(), 1);
  a->login(kA.email, kPassword, code, std::string(kPassword));
  EXPECT_EQ(a->account(), std::optional<std::string>(kA.account));

  std::uint64_t since = mark();
  const ProbeResult probe = VaultWorkflow(*a, VaultWorkflow::hostPlatformTag, tempOf(kA)).probe();
  EXPECT_TRUE(probe.ready) << probe.message;
  std::vector<Call> calls = callsSince(since);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().body, (Json{{"activation", "joined"}, {"detail", "linux_joined"}}));
  EXPECT_TRUE(a->verified());

  const oracle::Bytes content = oracle::pattern(300000, 4);
  const path plain = input("方案.pdf", content);
  const path out = home() / "out";
  since = mark();
  const Outcome sealed = runAsA(*a, "encrypt", plain, out / "我的密文");
  ASSERT_TRUE(sealed.ok) << sealed.message;
  FileStream header = FileStream::openRead(sealed.result);
  const auto [fileId, keyId] = Vesk::header(header);
  EXPECT_EQ(fileId + ".vesk", path(sealed.result).filename().string());
  EXPECT_EQ(services().control("GET", "key/" + keyId)["creator"], kA.account);
  calls = callsSince(since);
  ASSERT_EQ(endpoints(calls), std::vector<std::string>{"publish"});
  EXPECT_EQ(calls[0].body,
            (Json{{"fileId", fileId}, {"recipientId", userIdOf(kA)}, {"sha256", sha256(sealed.result)}}));

  const Outcome opened = runAsA(*a, "decrypt", sealed.result, out / "已解密");
  ASSERT_TRUE(opened.ok) << opened.message;
  EXPECT_EQ(opened.result, (out / "已解密" / "方案.pdf").string());
  EXPECT_EQ(contentOf(opened.result), content);

  // Shared to B: A's own copy and B's copy, each under a key of its own.
  const path shareDir = out / "分享给他人";
  const Outcome shared = runAsA(*a, "share", plain, shareDir, std::string(kB.email));
  ASSERT_TRUE(shared.ok) << shared.message;
  path ownCopy;
  for (const std::string& f : filesUnder(shareDir))
    if (f.rfind("本人密文/", 0) == 0) ownCopy = shareDir / f;
  ASSERT_FALSE(ownCopy.empty());

  since = mark();
  const Outcome bOpens = runAs(kB, "decrypt", shared.result, home() / "b-out");
  ASSERT_TRUE(bOpens.ok) << bOpens.code << " " << bOpens.message;
  EXPECT_EQ(contentOf(bOpens.result), content);
  EXPECT_EQ(workflowCalls(since), (std::vector<std::string>{"authorize", "report"}));

  // Nobody else opens either copy, and a refusal makes no "failed" report.
  struct Refusal {
    const User* user;
    path container;
  };
  for (const Refusal& r : {Refusal{&kB, ownCopy}, Refusal{&kC, ownCopy}, Refusal{&kC, path(shared.result)},
                           Refusal{&kB, path(sealed.result)}}) {
    SCOPED_TRACE(std::string(r.user->account) + " with " + r.container.string());
    since = mark();
    const path target = home() / "refused";
    const Outcome o = runAs(*r.user, "decrypt", r.container, target);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.code, "access_denied");
    EXPECT_EQ(o.message, kDenied);
    EXPECT_EQ(workflowCalls(since), std::vector<std::string>{"authorize"});
    EXPECT_EQ(filesUnder(target), std::set<std::string>{});
  }

  // A container registered for C but sealed under A's key for A: the back
  // end lets C try, the key service refuses C the key.
  services().control(
      "POST", "files",
      {{"owner", userIdOf(kA)}, {"fileId", fileId}, {"recipient", userIdOf(kC)}, {"sha256", sha256(sealed.result)}});
  since = mark();
  const Outcome cTries = runAs(kC, "decrypt", sealed.result, home() / "c-out");
  EXPECT_FALSE(cTries.ok);
  EXPECT_EQ(cTries.message, "查询会话密钥失败 (WUJ 0x0D000014)。");
  EXPECT_EQ(workflowCalls(since), (std::vector<std::string>{"authorize", "report"}));
  for (const Call& call : callsSince(since)) {
    if (call.endpoint == "report") {
      EXPECT_EQ(call.body, (Json{{"fileId", fileId}, {"event", "failed"}}));
    }
  }
  EXPECT_EQ(filesUnder(home() / "c-out"), std::set<std::string>{});

  // A flipped data byte: refused unless published, then a format failure
  // with one "failed" report and no output.
  oracle::Bytes damaged = contentOf(sealed.result);
  damaged[damaged.size() - 100] ^= 0x01;
  const path broken = input("broken.vesk", damaged);
  since = mark();
  const Outcome unregistered = runAsA(*a, "decrypt", broken, home() / "broken-out");
  EXPECT_EQ(unregistered.code, "access_denied");
  EXPECT_EQ(workflowCalls(since), std::vector<std::string>{"authorize"});
  services().control(
      "POST", "files",
      {{"owner", userIdOf(kA)}, {"fileId", fileId}, {"recipient", userIdOf(kA)}, {"sha256", sha256(broken)}});
  since = mark();
  const Outcome registered = runAsA(*a, "decrypt", broken, home() / "broken-out");
  EXPECT_FALSE(registered.ok);
  EXPECT_EQ(registered.message, kFormat);
  calls = callsSince(since);
  ASSERT_EQ(endpoints(calls), (std::vector<std::string>{"authorize", "report"}));
  EXPECT_EQ(calls[1].body, (Json{{"fileId", fileId}, {"event", "failed"}}));
  EXPECT_EQ(filesUnder(home() / "broken-out"), std::set<std::string>{});

  a->logout();
  for (const User& user : {kA, kB, kC}) EXPECT_EQ(filesUnder(tempOf(user)), std::set<std::string>{}) << user.account;

  // No file under the homes, nor what the children printed, holds the
  // password or a token (the bearer tokens and the key service's access
  // tokens, as the journal shows them).
  std::set<std::string> secrets = {kPassword};
  const Json journal = services().journal();
  for (const Json& entry : journal["entries"])
    if (entry["headers"].contains("Authorization")) {
      std::string value = entry["headers"]["Authorization"];
      if (value.rfind("Bearer ", 0) == 0) value = value.substr(7);
      secrets.insert(value);
    }
  EXPECT_GT(secrets.size(), 2u);
  for (const auto& entry : fs::recursive_directory_iterator(home() / "users")) {
    if (!entry.is_regular_file()) continue;
    const std::string text = kelvo_test::readFile(entry.path().string());
    for (const std::string& secret : secrets)
      EXPECT_EQ(text.find(secret), std::string::npos) << entry.path() << " holds " << secret;
  }
  for (const std::string& secret : secrets) EXPECT_EQ(captured_.find(secret), std::string::npos);
}

// A move across file systems ended by SIGKILL mid-copy, then a second
// run: the opened file goes into a tmpfs of a mount namespace of the
// children's own (in a user namespace, so that no root is needed). The
// first child stops after the first block of its copy into the tmpfs and is
// killed once it has a file open there; the second opens the container
// again. No name shows the partial copy, and afterwards the folder holds
// the complete output alone: with the unnamed copy, and with the locked
// part file that stands in where the file system has no unnamed files.
TEST_F(VaultWorkflowStackTest, AKillDuringACopyAcrossFileSystemsLeavesNoPartialOutput) {
  const oracle::Bytes content = oracle::pattern(300000, 9);
  const path plain = input("plan.pdf", content);
  const Outcome sealed = runAs(kB, "encrypt", plain, home() / "sealed");
  ASSERT_TRUE(sealed.ok) << sealed.code << " " << sealed.message;
  // In the namespace: $0 the folder, the rest the child's command.
  const std::string script =
      "mount -t tmpfs tmpfs \"$0\" || exit 1\n"
      "ORBELIN_STACK_USER_STALL_COPY=1 \"$@\" &\n"
      "echo \"$!\"\n"
      "wait \"$!\"\n"
      "\"$@\"\n"
      "ls -A \"$0\"\n"
      "sha256sum < \"$0/plan.pdf\"\n";
  for (const bool namedPart : {false, true}) {
    SCOPED_TRACE(namedPart ? "locked part file" : "unnamed copy");
    const path folder = home() / (namedPart ? "opened-part" : "opened-unnamed");
    fs::create_directories(folder);
    const path output = home() / (folder.filename().string() + ".txt");
    Spawned run(
        {"env", "HOME=" + homeOf(kB).string(), std::string("ORBELIN_STACK_USER_NAMED_PART=") + (namedPart ? "1" : "0"),
         "unshare", "-Urm", "sh", "-c", script, folder.string(), ORBELIN_STACK_USER, kB.email, kPassword, "decrypt",
         sealed.result, folder.string()},
        output);
    pid_t first = 0;
    struct Stopped {  // the first child, should the test end before its kill
      pid_t& pid;
      ~Stopped() {
        if (pid > 0) ::kill(pid, SIGKILL);
      }
    } stopped{first};
    ASSERT_TRUE(eventually([&] {
      const std::string text = kelvo_test::readFile(output.string());
      return text.find('\n') != std::string::npos && text[0] >= '1' && text[0] <= '9' && (first = std::stoi(text)) > 0;
    })) << kelvo_test::readFile(output.string());
    std::vector<std::string> open;
    ASSERT_TRUE(eventually([&] { return !(open = openIn(first, folder)).empty(); }));
    // Mid-copy (the child stands still), the folder as the child sees it.
    std::set<std::string> seen;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(first) + "/root" + folder.string()))
      seen.insert(entry.path().filename().string());
    if (namedPart) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_TRUE(seen.begin()->starts_with(".orbel-") && seen.begin()->ends_with(".part")) << *seen.begin();
      EXPECT_EQ(open, std::vector<std::string>{(folder / *seen.begin()).string()});
    } else {
      EXPECT_EQ(seen, std::set<std::string>{});
    }
    const pid_t killed = std::exchange(first, 0);
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(kelvo_test::readFile(output.string()), std::to_string(killed) + "\nok " + (folder / "plan.pdf").string() +
                                                         "\nplan.pdf\n" + sha256(plain) + "  -\n");
  }
}

}  // namespace
}  // namespace orbelin
