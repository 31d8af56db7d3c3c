// The exports on the fake SAF library. Each test starts with a fresh HOME,
// the log pointed at HOME/Documents/kelvo-sdk/app1/logs/, the library closed
// and the fake reset, and an application record for the soft module.
//
//   TEST_F(WujTest, Something) {
//     openSession();                          // Wuj_Init(6), calls forgotten
//     EXPECT_EQ(Wuj_CreateSessionKey(...), WUJ_ERR_INVALID_PARAM);
//     EXPECT_EQ(errors(), Texts{"入参不可为空"});
//     EXPECT_TRUE(fake_saf::calls().empty());
//   }
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CacheCenter.h"
#include "EasyLogMgr.h"
#include "SafApi/SafApiHelper.h"
#include "Singleton.h"
#include "WujApi.h"
#include "WujManger/LocalServerMgr.h"
#include "fake_saf.h"
#include "temp_home.h"

using Texts = std::vector<std::string>;

// One record of the client API's log.
struct LogLine {
  std::string level;  // "INFO" or "ERROR"
  std::string message;
};

class WujTest : public ::testing::Test {
 protected:
  static constexpr const char *kUrl = "https://127.0.0.1:8443";

  void SetUp() override { restart(); }
  // The fake first: a test's hooks may refer to what it has destroyed.
  void TearDown() override {
    fake_saf::reset();
    Wuj_DeInit();
  }

  // Back to the start of a test: the library closed, the fake reset, a new
  // application record, and the log read from here on.
  void restart() {
    setenv("HOME", home.path().c_str(), 1);
    CEasyLogMgr::Instance()->setAppId("app1");
    Wuj_DeInit();
    fake_saf::reset();
    app = std::make_unique<APP_INFO>();
    std::strcpy(app->account, "user@example");
    std::strcpy(app->appID, "app1");
    // The whole field, as the key service's base64 text may fill it.
    std::memset(app->authCode, 'K', sizeof app->authCode);
    m_LogStart = kelvo_test::readFile(logPath()).size();
  }

  int open(int type = 6, const char *url = kUrl) { return Wuj_Init(nullptr, app.get(), const_cast<char *>(url), type); }

  // A session of the soft module; the calls it made are forgotten.
  void openSession(int type = 6) {
    ASSERT_EQ(open(type), WUJ_OK);
    forget();
  }

  // Forgets the SAF calls and the records so far.
  void forget() {
    fake_saf::clearCalls();
    m_LogStart = kelvo_test::readFile(logPath()).size();
  }

  // The token of the session's login, as the fake issued it.
  static void *sessionToken() {
    auto item = cache().getAppItem("DaxKmsApp");
    return item != nullptr ? item->token.handle() : nullptr;
  }

  std::string logPath() const { return home.logs("app1") + CEasyLogMgr::kFileName; }

  // The records written since the test (or the last openSession) began.
  std::vector<LogLine> records() const {
    std::vector<LogLine> out;
    const std::string text = kelvo_test::readFile(logPath()).substr(m_LogStart);
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      // "<date> <time> [LEVEL] [file] line message"
      const size_t level = line.find(" [");
      const size_t levelEnd = line.find(']', level);
      const size_t file = line.find(" [", levelEnd);
      const size_t fileEnd = line.find(']', file);
      const size_t number = line.find(' ', fileEnd + 2);
      if (level == std::string::npos || fileEnd == std::string::npos || number == std::string::npos) continue;
      out.push_back({line.substr(level + 2, levelEnd - level - 2), line.substr(number + 1)});
    }
    return out;
  }

  Texts messages(const std::string &level) const {
    Texts out;
    for (const LogLine &r : records())
      if (r.level == level) out.push_back(r.message);
    return out;
  }
  Texts errors() const { return messages("ERROR"); }
  Texts infos() const { return messages("INFO"); }
  bool logged(const std::string &message) const {
    for (const LogLine &r : records())
      if (r.message == message) return true;
    return false;
  }

  // The manager's record of a failed SAF call: its tag, the SAF library's
  // text, then the code in decimal.
  static std::string safFailure(const std::string &tag, SafResultCode code) {
    return tag + sar_error(static_cast<int32_t>(code)) + ",ret= " + std::to_string(code);
  }

  static CCacheCenter &cache() { return Singleton<CCacheCenter>::Instance(); }
  static CSafApiHelper &adapter() { return Singleton<CSafApiHelper>::Instance(); }
  static CLocalServerMgr &manager() { return Singleton<CLocalServerMgr>::Instance(); }

  TempHome home;
  std::unique_ptr<APP_INFO> app;  // on the heap, exactly its size

 private:
  size_t m_LogStart = 0;
};

// A text in a heap buffer of exactly n bytes, not terminated, so that a
// read past it is a fault the sanitizer reports.
class ExactText {
 public:
  ExactText(const std::string &start, size_t n, char fill) : m_Bytes(new char[n]) {
    std::memset(m_Bytes.get(), fill, n);
    std::memcpy(m_Bytes.get(), start.data(), std::min(start.size(), n));
  }
  char *get() { return m_Bytes.get(); }

 private:
  std::unique_ptr<char[]> m_Bytes;
};

// A text of n characters ending with its terminator, on the heap.
inline std::vector<char> textOf(const std::string &start, size_t n, char fill) {
  std::vector<char> text(n + 1, fill);
  std::memcpy(text.data(), start.data(), std::min(start.size(), n));
  text[n] = '\0';
  return text;
}
