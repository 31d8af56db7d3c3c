// The seal, open and share workflow against the stand-in's business back
// end over HTTPS, with the fake client API as the crypto service. Each case
// checks the result (code and text), the files left in the output and
// temporary folders, and the back end's calls in order. The program runs as
// root of a user and mount namespace of its own (unshare -Urm), where the
// moves across file systems mount a tmpfs of their own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <set>
#include <utility>

#include "FakeWujApi.h"
#include "VaultWorkflow.h"
#include "Vesk.h"
#include "WorkflowChecks.h"
#include "WujSession.h"
#include "kelvo_test/local_services_environment.h"
#include "kelvo_test/oracle.h"

namespace orbelin {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using path = fs::path;

const char* const kPassword = "secret123";
const char* const kAlice = "alice@example.com";
const char* const kBob = "bob@example.com";
const char* const kCarol = "carol@example.com";
const char* const kFormat = "文件格式或完整性校验失败。";

using namespace checks;

// A tmpfs mounted on `where` (made) while this lives: a file system apart
// from the output's, so that a move from it is a copy. Only in a user and
// mount namespace of the program's own (unshare -Urm), where nobody else
// sees it: never in the system's, not even when run as root.
class OwnFileSystem {
 public:
  explicit OwnFileSystem(path where) : where_(std::move(where)) {
    // The initial user namespace maps every id; one of our own maps one.
    std::ifstream map("/proc/self/uid_map");
    unsigned long inside = 0, outside = 0, count = 0;
    if (!(map >> inside >> outside >> count) || count == 4294967295UL) {
      failure_ = "not in a user namespace of its own: run under unshare -Urm";
      return;
    }
    fs::create_directories(where_);
    if (::mount("tmpfs", where_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0700") != 0)
      failure_ = std::string("no tmpfs (run under unshare -Urm): ") + std::strerror(errno);
  }
  OwnFileSystem(const OwnFileSystem&) = delete;
  OwnFileSystem& operator=(const OwnFileSystem&) = delete;
  ~OwnFileSystem() {
    if (failure_.empty()) ::umount2(where_.c_str(), MNT_DETACH);
  }
  // Empty once mounted, else why not.
  const std::string& failure() const { return failure_; }
  const path& where() const { return where_; }

 private:
  path where_;
  std::string failure_;
};

class VaultWorkflowTest : public kelvo_test::LocalServicesTest {
 protected:
  void SetUp() override {
    LocalServicesTest::SetUp();
    fake::reset();
    for (const char* email : {kAlice, kBob, kCarol}) addUser(email, "verified");
    root_ = home();
    tempDir_ = root_ / "state" / "tmp";
    out_ = root_ / "out";
    fs::create_directories(root_ / "in");
    alice_ = signIn(kAlice);
  }

  void TearDown() override {
    across_.reset();
    tmpfs_.reset();  // before the home it is mounted in goes
    EXPECT_EQ(fake::state().overlaps.load(), 0);
    EXPECT_FALSE(WujSession::active());
    LocalServicesTest::TearDown();
  }

  static Json addUser(const std::string& email, const std::string& activation) {
    return services().control("POST", "users", {{"email", email}, {"password", kPassword}, {"activation", activation}});
  }

  static std::unique_ptr<BusinessClient> signIn(const std::string& email) {
    auto api = std::make_unique<BusinessClient>(services().url("biz") + "/biz/production/", "OrbelinLocal",
                                                services().url("qdns"));
    api->login(email, kPassword, std::nullopt, std::nullopt);
    return api;
  }

  VaultWorkflow workflow(BusinessClient& api) const { return VaultWorkflow(api, "linux", tempDir_, fake::api()); }
  VaultWorkflow workflow() const { return workflow(*alice_); }

  // Makes across_, Alice's workflow with its temporary folder on a tmpfs
  // of the test's own, and seals `content` as big.bin through it into
  // "我的密文": what the workflow moves out of that folder into the output
  // is copied across file systems. Without a tmpfs the test fails and
  // across_ stays empty.
  path sealAcrossFileSystems(const oracle::Bytes& content) {
    tmpfs_.emplace(root_ / "tmpfs");
    if (!tmpfs_->failure().empty()) {
      ADD_FAILURE() << tmpfs_->failure();
      return {};
    }
    across_.emplace(*alice_, "linux", tmpfs_->where() / "tmp", fake::api());
    return across_->run("encrypt", input("big.bin", content), out_ / "我的密文", std::nullopt);
  }

  path input(const std::string& name, const oracle::Bytes& content) const {
    return writeFile(root_ / "in" / name, content);
  }

  static std::pair<std::string, std::string> headerOf(const path& container) {
    FileStream in = FileStream::openRead(container.string());
    return Vesk::header(in);
  }

  static unsigned modeOf(const path& file) {
    struct stat st {};
    ::stat(file.c_str(), &st);
    return st.st_mode & 07777;
  }

  // The ServiceError code and the text of what `call` throws.
  template <typename F>
  static std::pair<std::string, std::string> failure(F&& call) {
    try {
      call();
    } catch (const ServiceError& e) {
      return {e.code(), e.what()};
    } catch (const std::exception& e) {
      return {"", e.what()};
    }
    ADD_FAILURE() << "nothing thrown";
    return {};
  }

  std::string userIdOf(const std::string& email) const {
    return services().control("POST", "users", {{"email", email}})["userId"];
  }
  std::string accountOf(const std::string& email) const {
    return services().control("POST", "users", {{"email", email}})["account"];
  }

  void expectNoTemporaryFiles() const { EXPECT_EQ(filesUnder(tempDir_), std::set<std::string>{}); }

  path root_, tempDir_, out_;
  std::unique_ptr<BusinessClient> alice_;
  std::optional<OwnFileSystem> tmpfs_;
  std::optional<VaultWorkflow> across_;
};

// The copy seams of the workflow for one scope; none afterwards.
class Seams {
 public:
  explicit Seams(VaultWorkflow::CopySeams seams) { VaultWorkflow::setCopySeams(std::move(seams)); }
  Seams(const Seams&) = delete;
  Seams& operator=(const Seams&) = delete;
  ~Seams() { VaultWorkflow::setCopySeams({}); }
};

// A version-4 UUID in its text form, in lower or upper case.
bool isUuid(std::string_view text, bool upper) {
  const std::string_view digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); i++) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : digits.find(text[i]) == std::string_view::npos) return false;
  }
  return text[14] == '4' && std::string_view(upper ? "89AB" : "89ab").find(text[19]) != std::string_view::npos;
}

// A container's file name: its file id and ".vesk".
bool isFileIdName(const std::string& name) {
  return name.ends_with(".vesk") && isUuid(name.substr(0, 36), false) && name.size() == 41;
}

TEST_F(VaultWorkflowTest, EncryptThenDecrypt) {
  const oracle::Bytes content = oracle::pattern(100000);
  const path plain = input("report.pdf", content);
  VaultWorkflow wf = workflow();

  std::uint64_t since = mark();
  const path sealed = wf.run("encrypt", plain, out_ / "我的密文", std::nullopt);
  EXPECT_EQ(sealed.parent_path(), out_ / "我的密文");
  EXPECT_TRUE(isFileIdName(sealed.filename().string())) << sealed;
  EXPECT_EQ(modeOf(sealed), 0600u);
  const auto [fileId, keyId] = headerOf(sealed);
  EXPECT_EQ(fileId + ".vesk", sealed.filename().string());
  EXPECT_EQ(keyId, "fake-key-1");
  EXPECT_EQ(fake::state().peers, std::vector<std::string>{accountOf(kAlice)});
  std::vector<Call> calls = callsSince(since);
  ASSERT_EQ(endpoints(calls), std::vector<std::string>{"publish"});
  EXPECT_EQ(calls[0].body, (Json{{"fileId", fileId}, {"recipientId", userIdOf(kAlice)}, {"sha256", sha256(sealed)}}));

  since = mark();
  const path opened = wf.run("decrypt", sealed, out_ / "已解密", std::nullopt);
  EXPECT_EQ(opened, out_ / "已解密" / "report.pdf");
  EXPECT_EQ(contentOf(opened), content);
  EXPECT_EQ(modeOf(opened), 0600u);
  calls = callsSince(since);
  ASSERT_EQ(endpoints(calls), (std::vector<std::string>{"authorize", "report"}));
  EXPECT_EQ(calls[0].body, (Json{{"fileId", fileId}, {"sha256", sha256(sealed)}}));
  EXPECT_EQ(calls[1].body, (Json{{"fileId", fileId}, {"event", "opened"}}));

  EXPECT_EQ(wf.run("decrypt", sealed, out_ / "已解密", std::nullopt), out_ / "已解密" / "report (1).pdf");
  EXPECT_EQ(filesUnder(out_), (std::set<std::string>{"我的密文/" + sealed.filename().string(), "已解密/report.pdf",
                                                     "已解密/report (1).pdf"}));
  expectNoTemporaryFiles();
  EXPECT_EQ(modeOf(tempDir_), 0700u);
}

TEST_F(VaultWorkflowTest, UniqueOutputNames) {
  const path dir = root_ / "names";
  fs::create_directories(dir);
  for (const char* name : {"report.pdf", "report (1).pdf", "notes", "a.tar.gz", "taken"})
    std::ofstream(dir / name) << "x";
  fs::create_symlink(dir / "nowhere", dir / "dangling.txt");
  struct Case {
    const char* preferred;
    const char* expected;
  };
  const Case cases[] = {
      {"fresh.pdf", "fresh.pdf"},   {"report.pdf", "report (2).pdf"},     {"notes", "notes (1)"},
      {"a.tar.gz", "a.tar (1).gz"}, {"dangling.txt", "dangling (1).txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preferred);
    EXPECT_EQ(VaultWorkflow::uniqueOutputURL(dir, c.preferred), dir / c.expected);
  }
  for (int i = 1; i <= 999; i++) std::ofstream(dir / ("taken (" + std::to_string(i) + ")")) << "x";
  const path last = VaultWorkflow::uniqueOutputURL(dir, "taken");
  EXPECT_EQ(last.parent_path(), dir);
  const std::string name = last.filename().string();
  EXPECT_TRUE(name.size() == 42 && isUuid(name.substr(0, 36), true) && name.substr(36) == "-taken") << last;
}

TEST_F(VaultWorkflowTest, SharePlainFile) {
  const oracle::Bytes content = oracle::pattern(40000, 7);
  const path plain = input("plan.txt", content);
  const path shareDir = out_ / "分享给他人";
  std::uint64_t since = mark();
  const path shared = workflow().run("share", plain, shareDir, std::string(kBob));
  EXPECT_EQ(shared.parent_path(), shareDir);

  const std::set<std::string> files = filesUnder(shareDir);
  ASSERT_EQ(files.size(), 2u);
  path own;
  for (const std::string& f : files)
    if (f.starts_with("本人密文/")) own = shareDir / f;
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(files.count(shared.filename().string()), 1u);
  const std::string ownId = headerOf(own).first, sharedId = headerOf(shared).first;

  const std::vector<Call> calls = callsSince(since);
  ASSERT_EQ(endpoints(calls), (std::vector<std::string>{"recipient", "publish", "publish"}));
  EXPECT_EQ(calls[0].body, (Json{{"email", kBob}}));
  EXPECT_EQ(calls[1].body, (Json{{"fileId", ownId}, {"recipientId", userIdOf(kAlice)}, {"sha256", sha256(own)}}));
  EXPECT_EQ(
      calls[2].body,
      (Json{{"fileId", sharedId}, {"recipientId", userIdOf(kBob)}, {"sha256", sha256(shared)}, {"sourceId", ownId}}));
  EXPECT_EQ(fake::state().peers, (std::vector<std::string>{accountOf(kAlice), accountOf(kBob)}));
  expectNoTemporaryFiles();

  // Bob opens his copy; neither he nor an outsider opens Alice's own copy.
  auto bob = signIn(kBob);
  EXPECT_EQ(contentOf(workflow(*bob).run("decrypt", shared, root_ / "bob", std::nullopt)), content);
  auto carol = signIn(kCarol);
  const std::string denied = "当前账号没有打开或分享这份文件的权限。";
  for (auto [who, file] : {std::pair{bob.get(), own}, std::pair{carol.get(), shared}, std::pair{carol.get(), own}}) {
    SCOPED_TRACE(file.string());
    since = mark();
    EXPECT_EQ(failure([&] { workflow(*who).run("decrypt", file, root_ / "denied", std::nullopt); }),
              (std::pair<std::string, std::string>{"access_denied", denied}));
    EXPECT_EQ(endpoints(callsSince(since)), std::vector<std::string>{"authorize"});
  }
  EXPECT_EQ(filesUnder(root_ / "denied"), std::set<std::string>{});
  expectNoTemporaryFiles();
}

TEST_F(VaultWorkflowTest, ShareContainer) {
  const oracle::Bytes content = oracle::pattern(70000, 3);
  VaultWorkflow wf = workflow();
  const path sealed = wf.run("encrypt", input("deck.ppt", content), out_ / "我的密文", std::nullopt);
  const std::string sourceId = headerOf(sealed).first;

  const std::uint64_t since = mark();
  const path shared = wf.run("share", sealed, out_ / "分享给他人", std::string(kBob));
  EXPECT_EQ(filesUnder(out_ / "分享给他人"), std::set<std::string>{shared.filename().string()});
  const std::vector<Call> calls = callsSince(since);
  ASSERT_EQ(endpoints(calls), (std::vector<std::string>{"recipient", "authorize", "publish", "report"}));
  EXPECT_EQ(calls[1].body, (Json{{"fileId", sourceId}, {"sha256", sha256(sealed)}}));
  EXPECT_EQ(calls[2].body, (Json{{"fileId", headerOf(shared).first},
                                 {"recipientId", userIdOf(kBob)},
                                 {"sha256", sha256(shared)},
                                 {"sourceId", sourceId}}));
  EXPECT_EQ(calls[3].body, (Json{{"fileId", sourceId}, {"event", "opened"}}));
  expectNoTemporaryFiles();

  auto bob = signIn(kBob);
  const path opened = workflow(*bob).run("decrypt", shared, root_ / "bob", std::nullopt);
  EXPECT_EQ(opened.filename(), "deck.ppt");
  EXPECT_EQ(contentOf(opened), content);
}

TEST_F(VaultWorkflowTest, ShareRefusals) {
  services().control("POST", "users", {{"email", "off@example.com"}, {"disabled", true}});
  const path plain = input("plan.txt", oracle::pattern(100));
  struct Case {
    const char* what;
    std::optional<std::string> recipient;
    const char* code;
    const char* message;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"no recipient", std::nullopt, "invalid_email", "请输入完整的收件人邮箱地址。", {}},
      {"empty recipient", "", "invalid_email", "请输入完整的收件人邮箱地址。", {}},
      {"oneself", std::string(kAlice), "invalid_recipient", "请选择另一位已注册的收件人。", {"recipient"}},
      {"unknown", "nobody@example.com", "unknown_recipient", "收件人尚未注册开通，或账号已停用。", {"recipient"}},
      {"disabled", "off@example.com", "unknown_recipient", "收件人尚未注册开通，或账号已停用。", {"recipient"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t since = mark();
    EXPECT_EQ(failure([&] { workflow().run("share", plain, out_ / "分享给他人", c.recipient); }),
              (std::pair<std::string, std::string>{c.code, c.message}));
    EXPECT_EQ(endpoints(callsSince(since)), c.calls);
    EXPECT_EQ(filesUnder(out_), std::set<std::string>{});
    expectNoTemporaryFiles();
  }
}

TEST_F(VaultWorkflowTest, ARecipientCopyThatFailsLeavesOneOwnCopy) {
  const path plain = input("plan.txt", oracle::pattern(5000));
  const Json failed = {{"status", 500}, {"body", {{"error", "unavailable"}}}};
  struct Case {
    const char* what;
    Json rule;
  };
  const Case cases[] = {
      {"second publish", {{"path", "/biz/production/publish"}, {"kind", "status"}, {"params", failed}, {"skip", 1}}},
      {"publish with a source",
       {{"path", "/biz/production/publish"},
        {"kind", "status"},
        {"params", failed},
        {"when", {{"sourceId", "present"}}}}},
      {"cut-off reply", {{"path", "/biz/production/publish"}, {"kind", "close_early"}, {"skip", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const path shareDir = out_ / c.what;
    services().addFault(c.rule);
    const std::uint64_t since = mark();
    auto [code, message] = failure([&] { workflow().run("share", plain, shareDir, std::string(kBob)); });
    const std::set<std::string> files = filesUnder(shareDir);
    ASSERT_EQ(files.size(), 1u);
    const path own = shareDir / *files.begin();
    EXPECT_EQ(own.parent_path(), shareDir / "本人密文");
    EXPECT_EQ(code, "share_partial");
    const std::string prefix = "本人密文已保存到 " + own.string() + "。分享未完成：";
    EXPECT_TRUE(message.starts_with(prefix)) << message;
    if (std::string_view(c.what) != "cut-off reply") {
      EXPECT_EQ(message, prefix + "服务暂时无法完成操作（500），请稍后重试。");
    }
    EXPECT_EQ(endpoints(callsSince(since)), (std::vector<std::string>{"recipient", "publish", "publish"}));
    expectNoTemporaryFiles();
    services().clearFaults();
  }
  // The own copy's publish failing leaves nothing and is passed on as it is.
  services().addFault({{"path", "/biz/production/publish"}, {"kind", "status"}, {"params", failed}});
  EXPECT_EQ(failure([&] { workflow().run("share", plain, out_ / "nothing", std::string(kBob)); }),
            (std::pair<std::string, std::string>{"unavailable", "服务暂时无法完成操作（500），请稍后重试。"}));
  EXPECT_EQ(filesUnder(out_ / "nothing"), std::set<std::string>{});
  expectNoTemporaryFiles();
}

TEST_F(VaultWorkflowTest, OpenFaults) {
  const oracle::Bytes content = oracle::pattern(50000, 9);
  VaultWorkflow wf = workflow();
  const path sealed = wf.run("encrypt", input("data.bin", content), out_ / "我的密文", std::nullopt);
  const std::string fileId = headerOf(sealed).first;

  // The "opened" report fails: the file stays where it was put.
  services().addFault({{"path", "/biz/production/report"},
                       {"kind", "status"},
                       {"params", {{"status", 503}}},
                       {"when", {{"event", "opened"}}}});
  auto [code, message] = failure([&] { wf.run("decrypt", sealed, out_ / "已解密", std::nullopt); });
  EXPECT_EQ(code, "audit_unconfirmed");
  EXPECT_EQ(message, "文件已保存到 " + (out_ / "已解密" / "data.bin").string() + "，但审计回执未确认。");
  EXPECT_EQ(contentOf(out_ / "已解密" / "data.bin"), content);
  services().clearFaults();
  expectNoTemporaryFiles();

  // Permission given, then the key is refused or the container is damaged:
  // one "failed" report, no output.
  auto carol = signIn(kCarol);
  services().control(
      "POST", "files",
      {{"owner", userIdOf(kAlice)}, {"fileId", fileId}, {"recipient", userIdOf(kCarol)}, {"sha256", sha256(sealed)}});
  oracle::Bytes damaged = contentOf(sealed);
  damaged[damaged.size() - 100] ^= 0x01;  // a byte of the last data record
  const path broken = input("broken.vesk", damaged);
  struct Case {
    const char* what;
    BusinessClient* api;
    path container;
    bool registered;
    std::pair<std::string, std::string> error;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"key of another",
       carol.get(),
       sealed,
       true,
       {"", "查询会话密钥失败 (WUJ 0x0D000014)。"},
       {"authorize", "report"}},
      {"damaged, not registered",
       alice_.get(),
       broken,
       false,
       {"access_denied", "当前账号没有打开或分享这份文件的权限。"},
       {"authorize"}},
      {"damaged, registered", alice_.get(), broken, true, {"", kFormat}, {"authorize", "report"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.registered && c.container == broken)
      services().control("POST", "files",
                         {{"owner", userIdOf(kAlice)},
                          {"fileId", fileId},
                          {"recipient", userIdOf(kAlice)},
                          {"sha256", sha256(broken)}});
    const path target = root_ / c.what;
    const std::uint64_t since = mark();
    EXPECT_EQ(failure([&] { workflow(*c.api).run("decrypt", c.container, target, std::nullopt); }), c.error);
    const std::vector<Call> calls = callsSince(since);
    EXPECT_EQ(endpoints(calls), c.calls);
    if (calls.size() == 2) {
      EXPECT_EQ(calls[1].body, (Json{{"fileId", fileId}, {"event", "failed"}}));
    }
    EXPECT_EQ(filesUnder(target), std::set<std::string>{});
    expectNoTemporaryFiles();
  }
  // A failed "failed" report does not hide the cause.
  services().addFault({{"path", "/biz/production/report"}, {"kind", "status"}, {"params", {{"status", 500}}}});
  EXPECT_EQ(failure([&] { workflow().run("decrypt", broken, root_ / "again", std::nullopt); }).second, kFormat);
  expectNoTemporaryFiles();
}

TEST_F(VaultWorkflowTest, Probe) {
  struct Case {
    const char* what;
    void (*script)(fake::State&);
    ProbeResult expected;
    const char* activation;
    const char* detail;
  };
  // clang-format off
  const Case cases[] = {
      {"joined", [](fake::State&) {}, {true, false, ""}, "joined", "linux_joined"},
      {"provisioning pending", [](fake::State& s) { s.initRc = 0xD00002; },
       {false, true, "工单已受理，量子平台仍在开通服务。"}, "pending", "linux_0x00D00002"},
      {"time-out", [](fake::State& s) { s.initRc = 0xC00002; },
       {false, true, "量子平台连接超时或网络异常，请检查网络。"}, "error", "linux_0x00C00002"},
      {"network", [](fake::State& s) { s.createRc = 0xC00003; },
       {false, true, "量子平台连接超时或网络异常，请检查网络。"}, "error", "linux_0x00C00003"},
      {"other status", [](fake::State& s) { s.createRc = 0xD000014; },
       {false, false, "申请会话密钥失败 (WUJ 0x0D000014)。"}, "error", "linux_0x0D000014"},
      {"no cipher text", [](fake::State& s) { s.reportedLength = 0; },
       {false, false, "未收到本机加密检测结果。"}, "error", "linux_sdk"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    c.script(fake::state());
    const std::string email = std::string("probe-") + std::to_string(&c - cases) + "@example.com";
    addUser(email, "pending");
    auto api = signIn(email);
    const std::uint64_t since = mark();
    const ProbeResult result = workflow(*api).probe();
    EXPECT_EQ(result.ready, c.expected.ready);
    EXPECT_EQ(result.retry, c.expected.retry);
    EXPECT_EQ(result.message, c.expected.message);
    EXPECT_EQ(api->verified(), c.expected.ready);
    const std::vector<Call> calls = callsSince(since);
    ASSERT_EQ(endpoints(calls), (std::vector<std::string>{"report", "report"}));
    EXPECT_EQ(calls[0].body, (Json{{"activation", "status"}, {"detail", ""}}));
    EXPECT_EQ(calls[1].body, (Json{{"activation", c.activation}, {"detail", c.detail}}));
    EXPECT_FALSE(WujSession::active());
  }
  // A verified user is ready at once: no session is opened.
  fake::reset();
  const std::uint64_t since = mark();
  const ProbeResult ready = workflow().probe();
  EXPECT_TRUE(ready.ready);
  EXPECT_EQ(endpoints(callsSince(since)), std::vector<std::string>{"report"});
  EXPECT_TRUE(fake::state().calls.empty());
}

// A session that fails to end poisons the process for good: in a child.
void probeASessionThatDidNotEnd(VaultWorkflow& wf, BusinessClient& api, std::uint64_t since) {
  fake::state().initRc = 0xC00002;
  fake::state().deInitRcs = {0xA00002};
  const ProbeResult result = wf.probe();
  Json calls = Json::array();
  const Json journal = kelvo_test::LocalServicesEnvironment::services().journal(since);
  for (const Json& entry : journal["entries"])
    if (entry["listener"] == "biz") calls.push_back(Json::parse(entry["body"].get<std::string>()));
  const bool ok = !result.ready && !result.retry && result.message == "软模块退出失败，请关闭程序后重新打开。" &&
                  !api.verified() && calls.size() == 2 &&
                  calls[1] == Json{{"activation", "error"}, {"detail", "linux_cleanup"}};
  std::_Exit(ok ? 0 : 1);
}

TEST_F(VaultWorkflowTest, ProbeOfASessionThatDidNotEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  addUser("cleanup@example.com", "pending");
  auto api = signIn("cleanup@example.com");
  VaultWorkflow wf = workflow(*api);
  EXPECT_EXIT(probeASessionThatDidNotEnd(wf, *api, mark()), ::testing::ExitedWithCode(0), "");
}

TEST_F(VaultWorkflowTest, SignInActionAndNameChecks) {
  const path plain = input("plan.txt", oracle::pattern(10));
  const std::pair<std::string, std::string> signInFirst = {"session_expired", "请先登录并完成量子安全服务检测。"};
  addUser("new@example.com", "pending");
  auto unverified = signIn("new@example.com");
  BusinessClient signedOut(services().url("biz") + "/biz/production/", "OrbelinLocal", services().url("qdns"));
  EXPECT_EQ(failure([&] { workflow(*unverified).run("encrypt", plain, out_ / "a", std::nullopt); }), signInFirst);
  EXPECT_EQ(failure([&] { workflow(signedOut).run("encrypt", plain, out_ / "a", std::nullopt); }), signInFirst);
  EXPECT_EQ(failure([&] { workflow().run("compress", plain, out_ / "b", std::nullopt); }),
            (std::pair<std::string, std::string>{"invalid_action", "未知文件操作。"}));

  // Names a container must not hold fail the seal with the container's text.
  for (const char* name : {"a:b.txt", "x.", "CON.txt"}) {
    SCOPED_TRACE(name);
    const std::uint64_t since = mark();
    EXPECT_EQ(failure([&] { workflow().run("encrypt", input(name, oracle::pattern(10)), out_ / "c", std::nullopt); }),
              (std::pair<std::string, std::string>{"", kFormat}));
    EXPECT_TRUE(callsSince(since).empty());
  }
  EXPECT_EQ(filesUnder(out_), std::set<std::string>{});
  expectNoTemporaryFiles();
}

TEST_F(VaultWorkflowTest, FileSystemCases) {
  const oracle::Bytes content = oracle::pattern(33000, 5);
  const path plain = input("report.pdf", content);
  VaultWorkflow wf = workflow();

  // An output folder below a regular file cannot be made (whoever runs this).
  std::ofstream(root_ / "plainfile") << "x";
  EXPECT_THROW(wf.run("encrypt", plain, root_ / "plainfile" / "out", std::nullopt), fs::filesystem_error);
  expectNoTemporaryFiles();

  // A file that another program puts at the chosen name before the move
  // stays as it is; the opened file takes the next free name.
  const path sealed = wf.run("encrypt", plain, out_ / "我的密文", std::nullopt);
  int hooks = 0;
  wf.setBeforeMoveHook([&](const path& target) {
    // Meanwhile the temporary files are private.
    for (const auto& entry : fs::directory_iterator(tempDir_)) EXPECT_EQ(modeOf(entry.path()), 0600u);
    if (hooks++ == 0) std::ofstream(target) << "theirs";
  });
  const path opened = wf.run("decrypt", sealed, out_ / "已解密", std::nullopt);
  EXPECT_EQ(hooks, 2);
  EXPECT_EQ(opened, out_ / "已解密" / "report (1).pdf");
  EXPECT_EQ(contentOf(opened), content);
  EXPECT_EQ(kelvo_test::readFile(out_ / "已解密" / "report.pdf"), "theirs");
  expectNoTemporaryFiles();

  // Left-overs of a killed process are removed at start-up, nothing else.
  for (const char* name : {"orbel-1.tmp", "orbel-2.tmp", "keep.tmp", "orbel-3.part"})
    std::ofstream(tempDir_ / name) << "x";
  wf.removeStale();
  EXPECT_EQ(filesUnder(tempDir_), (std::set<std::string>{"keep.tmp", "orbel-3.part"}));
}

// The folders a seal, an open and a share make are the user's alone, 0700
// from their mkdir; a folder that is there keeps its mode, and a missing
// parent of an output folder gets the default mode.
TEST_F(VaultWorkflowTest, TheFoldersItMakesAreTheUsersAlone) {
  struct Umask {
    mode_t before = ::umask(022);
    ~Umask() { ::umask(before); }
  } umask;
  const path plain = input("plan.txt", oracle::pattern(5000));
  const path kept = root_ / "kept";
  ASSERT_EQ(::mkdir(kept.c_str(), 0750), 0);
  VaultWorkflow wf = workflow();
  const path sealed = wf.run("encrypt", plain, out_ / "我的密文", std::nullopt);
  wf.run("decrypt", sealed, out_ / "已解密", std::nullopt);
  wf.run("share", plain, out_ / "分享给他人", std::string(kBob));
  wf.run("share", plain, kept, std::string(kBob));
  struct Case {
    path folder;
    unsigned mode;
  };
  const Case cases[] = {
      {out_, 0755},
      {out_ / "我的密文", 0700},
      {out_ / "已解密", 0700},
      {out_ / "分享给他人", 0700},
      {out_ / "分享给他人" / "本人密文", 0700},
      {kept, 0750},
      {kept / "本人密文", 0700},
      {tempDir_.parent_path(), 0755},
      {tempDir_, 0700},
  };
  for (const Case& c : cases) EXPECT_EQ(modeOf(c.folder), c.mode) << c.folder;
}

TEST_F(VaultWorkflowTest, TemporaryFolderOnAnotherFileSystem) {
  const oracle::Bytes content = oracle::pattern(90000, 11);
  const path sealed = sealAcrossFileSystems(content);
  ASSERT_TRUE(across_);
  // The copy into the folder removes the part files that no copy holds
  // (another process's copy holds its lock), and nothing else.
  const path openedDir = out_ / "已解密";
  fs::create_directories(openedDir);
  for (const char* name : {".orbel-left.part", ".orbel-held.part", "orbel-mine.part", ".orbel-x.tmp"})
    std::ofstream(openedDir / name) << "x";
  const int held = ::open((openedDir / ".orbel-held.part").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const path opened = across_->run("decrypt", sealed, openedDir, std::nullopt);
  ::close(held);
  EXPECT_EQ(contentOf(opened), content);
  for (const path& p : {sealed, opened}) EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_EQ(filesUnder(out_),
            (std::set<std::string>{"我的密文/" + sealed.filename().string(), "已解密/big.bin",
                                   "已解密/.orbel-held.part", "已解密/orbel-mine.part", "已解密/.orbel-x.tmp"}));
  EXPECT_EQ(filesUnder(tmpfs_->where() / "tmp"), std::set<std::string>{});
}

// A file that another program puts at the opened file's name while the
// copy across file systems runs stays as it was: the copy is placed without
// replacing anything, through the unnamed copy's link and through the part
// file's rename alike, and takes the next free name.
TEST_F(VaultWorkflowTest, AFileThatAppearsAtTheNameDuringACopyStays) {
  const oracle::Bytes content = oracle::pattern(200000, 13);  // several blocks of the copy
  const path sealed = sealAcrossFileSystems(content);
  ASSERT_TRUE(across_);
  for (const bool namedPart : {false, true}) {
    SCOPED_TRACE(namedPart ? "part file" : "unnamed copy");
    const path folder = out_ / (namedPart ? "part" : "unnamed");
    int blocks = 0;
    path opened;
    {
      const Seams seams({.namedPart = namedPart, .afterBlock = [&] {
                           if (blocks++ == 0) kelvo_test::writeFile(folder / "big.bin", "theirs");
                         }});
      opened = across_->run("decrypt", sealed, folder, std::nullopt);
    }
    EXPECT_GT(blocks, 1);
    EXPECT_EQ(opened, folder / "big (1).bin");
    EXPECT_TRUE(contentOf(opened) == content);
    EXPECT_TRUE(kelvo_test::readFile(folder / "big.bin") == "theirs") << "the file that appeared was replaced";
    EXPECT_EQ(filesUnder(folder), (std::set<std::string>{"big.bin", "big (1).bin"}));
  }
  EXPECT_EQ(filesUnder(tmpfs_->where() / "tmp"), std::set<std::string>{});
}

// A copy holds its part file locked while it writes it: a second copy into
// the same folder, which removes the part files that nobody holds, leaves
// it, and the first copy ends as if alone.
TEST_F(VaultWorkflowTest, ASecondCopyLeavesThePartFileOfACopyUnderWay) {
  const oracle::Bytes content = oracle::pattern(150000, 17);
  const path sealed = sealAcrossFileSystems(content);
  ASSERT_TRUE(across_);
  const path folder = out_ / "已解密";
  const oracle::Bytes otherContent = oracle::pattern(1000, 2);
  const path other = writeFile(tmpfs_->where() / "other.bin", otherContent);
  std::set<std::string> during, after;
  bool stopped = false;
  path opened;
  {
    // The first block of the first copy: the copy stands still while the
    // second runs.
    const Seams seams({.namedPart = true, .afterBlock = [&] {
                         if (std::exchange(stopped, true)) return;
                         during = filesUnder(folder);
                         VaultWorkflow::atomicMove(other, folder / "other.bin");
                         after = filesUnder(folder);
                       }});
    EXPECT_NO_THROW(opened = across_->run("decrypt", sealed, folder, std::nullopt));
  }
  ASSERT_EQ(during.size(), 1u);
  const std::string part = *during.begin();
  EXPECT_TRUE(part.starts_with(".orbel-") && part.ends_with(".part")) << part;
  EXPECT_EQ(after, (std::set<std::string>{part, "other.bin"}));
  EXPECT_EQ(opened, folder / "big.bin");
  EXPECT_TRUE(contentOf(folder / "big.bin") == content);
  EXPECT_TRUE(contentOf(folder / "other.bin") == otherContent);
  EXPECT_EQ(filesUnder(folder), (std::set<std::string>{"big.bin", "other.bin"}));
}

}  // namespace
}  // namespace orbelin
