// The URL check of the session start, the IV decoder, the bounded copies
// and the home folder.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HomeDir.h"
#include "Utils.h"
#include "temp_home.h"

namespace {

TEST(CheckIpAddress, Table) {
  const std::string label63(63, 'a'), label64(64, 'a');
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters.
  const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const std::string host254 = host253 + "c";
  struct Case {
    std::string url;
    bool valid;
  } cases[] = {
      {"https://192.168.1.10:8443", true},
      {"https://192.168.1.10", false},
      {"https://192.168.1.10:8443/", false},
      {"https://192.168.01.10:8443", false},  // leading zero: then a host name with a numeric last label
      {"https://1.2.3.4.5:80", false},
      {"https://key-server.local:443", true},
      {"https://-key.local:443", false},
      {"https://key-.local:443", false},
      {"https://key.123:443", false},
      {"https://1.2.3.4:0", false},
      {"https://1.2.3.4:65535", true},
      {"https://1.2.3.4:65536", false},
      {"ftp://1.2.3.4:21", false},
      {"https://" + label63 + ".com:1", true},
      {"https://" + label64 + ".com:1", false},
      {"https://" + host253 + ":1", true},
      {"https://" + host254 + ":1", false},
      {"https://localhost:8443", true},
      {"https://a.b:00443", true},
      {"http://a.b:1", true},
      {"https://1.2.3:1", false},
      {"https://a..b:1", false},
      {"https://a_b.c:1", false},
      {"https://[::1]:1", false},
      {"https://a.b:", false},
      {"https://a.b:1x", false},
      {"HTTPS://a.b:1", false},
      {"https://127.0.0.1:44321", true},
      {"https://256.1.1.1:1", false},
      {"https://.a.b:1", false},
      {"https://a.b.:1", false},
  };
  for (const Case &c : cases) EXPECT_EQ(CheckIpAddress(c.url.c_str()), c.valid) << c.url;
  EXPECT_FALSE(CheckIpAddress(nullptr));
}

TEST(HexStrToByte, DecodesPairsInEitherCase) {
  u8 out[2] = {};
  EXPECT_EQ(HexStrToByte("0a1B", out, 4), 2);
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0x1B);

  u8 iv[16];
  EXPECT_EQ(HexStrToByte("7A3E91C05B6D28F4E1097B3AC6D582E0", iv, 32), 16);
  EXPECT_EQ(iv[0], 0x7A);
  EXPECT_EQ(iv[15], 0xE0);
}

TEST(HexStrToByte, OddCountReadsNothingPastIt) {
  // Exactly three characters on the heap, no terminator: an odd count
  // decodes one pair and never reads the third's neighbour.
  auto hex = std::make_unique<char[]>(3);
  std::memcpy(hex.get(), "ABC", 3);
  u8 out[2] = {0x55, 0x55};
  EXPECT_EQ(HexStrToByte(hex.get(), out, 3), 1);
  EXPECT_EQ(out[0], 0xAB);
  EXPECT_EQ(out[1], 0x55);
}

TEST(MemcpyS, CopiesOnlyWhatFits) {
  u8 dst[8] = {};
  const u8 src[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(memcpy_s(dst, 8, src, 8), 0);
  EXPECT_EQ(0, std::memcmp(dst, src, 8));
  u8 untouched[8] = {};
  EXPECT_EQ(memcpy_s(untouched, 8, src, 9), 22);
  EXPECT_EQ(untouched[0], 0);
}

TEST(StrcpyS, CutsAndTerminates) {
  char dst[16];
  std::memset(dst, 'x', sizeof dst);
  EXPECT_EQ(strcpy_s(dst, 16, "abcdefghijklmnopqrst"), 20);
  EXPECT_STREQ(dst, "abcdefghijklmno");
  EXPECT_EQ(strcpy_s(dst, 16, "short"), 5);
  EXPECT_STREQ(dst, "short");
}

// HOME as it is when absolute, taken against the working directory when
// relative; the password database's home when HOME is unset or empty.
TEST(HomeDirectory, RelativeHomeIsTakenAgainstTheWorkingDirectory) {
  TempHome temp;
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(temp.path());
  const std::string cwd = std::filesystem::current_path().string();
  const struct passwd *pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  struct Case {
    const char *home;  // null: unset
    std::string expected;
  } cases[] = {
      {"/abs/home", "/abs/home"}, {"rel-home", cwd + "/rel-home"}, {"./a/b", cwd + "/./a/b"},
      {"", pw->pw_dir},           {nullptr, pw->pw_dir},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.home == nullptr ? "unset" : c.home);
    if (c.home == nullptr) {
      unsetenv("HOME");
    } else {
      setenv("HOME", c.home, 1);
    }
    EXPECT_EQ(homeDirectory(), c.expected);
  }
  setenv("HOME", "rel-home", 1);
  EXPECT_EQ(appFolder("app-1"), cwd + "/rel-home/Documents/kelvo-sdk/app-1");
  std::filesystem::current_path(before);
}

// A relative HOME keeps the folder it named when the process first met it,
// wherever the process has moved since; another value is taken against the
// directory of the moment. (Each value is one this program meets here only.)
TEST(HomeDirectory, ARelativeHomeKeepsTheFolderItFirstNamed) {
  TempHome temp;
  const std::filesystem::path before = std::filesystem::current_path();
  const std::filesystem::path first = std::filesystem::canonical(temp.path()) / "first";
  const std::filesystem::path second = std::filesystem::canonical(temp.path()) / "second";
  std::filesystem::create_directories(first);
  std::filesystem::create_directories(second);
  std::filesystem::current_path(first);
  setenv("HOME", "kept-home", 1);
  EXPECT_EQ(homeDirectory(), (first / "kept-home").string());
  std::filesystem::current_path(second);
  EXPECT_EQ(homeDirectory(), (first / "kept-home").string());
  EXPECT_EQ(appFolder("app-1"), (first / "kept-home/Documents/kelvo-sdk/app-1").string());
  setenv("HOME", "other-home", 1);
  EXPECT_EQ(homeDirectory(), (second / "other-home").string());
  setenv("HOME", "kept-home", 1);
  EXPECT_EQ(homeDirectory(), (first / "kept-home").string());
  std::filesystem::current_path(before);
}

// Sessions starting on several threads meet a new relative HOME together
// (ThreadSanitizer sees the remembered folders shared): each gets the one
// folder.
TEST(HomeDirectory, ThreadsMeetingARelativeHomeTogetherGetOneFolder) {
  TempHome temp;
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(temp.path());
  const std::string expected = std::filesystem::current_path().string() + "/shared-home";
  setenv("HOME", "shared-home", 1);
  std::vector<std::optional<std::string>> seen(4);
  std::vector<std::thread> threads;
  for (auto &folder : seen) threads.emplace_back([&folder] { folder = homeDirectory(); });
  for (std::thread &thread : threads) thread.join();
  for (const auto &folder : seen) EXPECT_EQ(folder, expected);
  std::filesystem::current_path(before);
}

}  // namespace
