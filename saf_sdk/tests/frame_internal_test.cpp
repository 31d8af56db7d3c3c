// The frame's configuration record and log, white-box.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_test/service_paths.h"
#include "mox/common/util/log_manager.h"
#include "saf_settings.h"
#include "saf_test.h"
#include "tool/config.h"

namespace {

using saftest::fs::path;
using saftest::initConfig;
using saftest::kUnusedServer;

using kelvo_test::kQdnsPath;

// Compares the whole global configuration record byte for byte against a value-initialised one, so
// it reports true only when every field, including every text buffer, is zero.
bool configIsZero() {
  static const SafCfg zero = {};
  return std::memcmp(&saf_cfg, &zero, sizeof saf_cfg) == 0;
}

// An event callback that does nothing; only its address matters, so a test can check that the
// record still holds it after a refused start.
void noEvents(char *, uint32_t) {}

class FrameInternal : public ::testing::Test {
 protected:
  // Finalises after every test, even one whose start failed or that already finalised; the frame
  // tests show that finalising twice or before any start still answers SAF_OK.
  void TearDown() override { SAF_Finalize(handle_); }
  saftest::ScopedHome home_;
  // Receives the handle from SAF_Initialize; it stays null when no start stored one.
  void *handle_ = nullptr;
};

// Each medium type from 1 to 6 is started against an unused server. With no device present the
// call answers SAF_ERR_NO_DEVICE, yet the record has already been filled for that type.
TEST_F(FrameInternal, ConfigurationByMediumType) {
  // One expected configuration per medium type: the device libraries in load order, and whether
  // the soft-module fields (application name, default PIN, fill passes) are set.
  struct Case {
    uint32_t type;
    std::vector<std::string> libs;
    bool softModule;
  } cases[] = {
      {1, {"KelvoSimKey"}, false},
      {2, {"KelvoUKey", "KelvoSkfUkey", "KelvoSkfKey"}, false},
      {3, {"KelvoSkfTF", "KelvoSkfKey"}, false},
      {4, {}, false},
      {5, {}, false},
      {6, {}, true},
  };
  for (const Case &c : cases) {
    SafInitConfig config = initConfig(kUnusedServer);
    // The failing type is streamed with the assertion because ASSERT_EQ ends the whole test, so
    // the message shows which case stopped it.
    ASSERT_EQ(SAF_Initialize(&handle_, c.type, &config), SAF_ERR_NO_DEVICE) << c.type;
    EXPECT_EQ(saf_cfg.spm_type, c.type);
    EXPECT_EQ(saf_cfg.dev_lib_count, c.libs.size()) << c.type;
    for (size_t i = 0; i < c.libs.size(); ++i) EXPECT_STREQ(saf_cfg.dev_libs[i], c.libs[i].c_str());
    EXPECT_STREQ(saf_cfg.scm_app_name, c.softModule ? "DaxKmsApp" : "");
    EXPECT_STREQ(saf_cfg.scm_pin, c.softModule ? KELVO_SAF_DEFAULT_PIN : "");
    EXPECT_EQ(saf_cfg.fill_passes, c.softModule ? 1u : 0u);
    EXPECT_EQ(saf_cfg.debug, 1);
    EXPECT_EQ(saf_cfg.del_used_key, 0);
    EXPECT_EQ(saf_cfg.autoChooseSPM, 1);
    EXPECT_EQ(saf_cfg.connect_timeout, 10u);
    EXPECT_EQ(saf_cfg.timeout, 10u);
    EXPECT_EQ(saf_cfg.trace_prefix, 16u);
    // The KMS address is the configured server URL with the QDNS path appended.
    EXPECT_EQ(saf_cfg.kms_addr_url, std::string(kUnusedServer) + kQdnsPath);
    // With empty prefixes in the configuration, both directories fall back to Documents/kelvo-sdk
    // under the test home. The log prefix keeps a trailing slash and the data prefix has none.
    EXPECT_EQ(saf_cfg.log_prefix, home_.path().string() + "/Documents/kelvo-sdk/logs/");
    EXPECT_EQ(saf_cfg.data_prefix, home_.path().string() + "/Documents/kelvo-sdk/data");
    // Finalised inside the loop so that each medium type starts from an empty record. TearDown
    // then finalises once more, with nothing left to release.
    SAF_Finalize(handle_);
    EXPECT_TRUE(configIsZero()) << "finalise clears the whole record, the PIN included";
  }
}

TEST_F(FrameInternal, RecordTextsAreReadUpTo256BytesWithoutTerminator) {
  // A log directory of exactly 256 characters that fills its field.
  std::string dir = home_.path().string() + "/";
  // Pads the home path plus "/" with 'l' characters until the text is exactly 256 long. That is
  // the size of the log_prefix field, so no byte is left for a terminator.
  dir += std::string(256 - dir.size(), 'l');
  SafInitConfig config = initConfig(kUnusedServer, dir);
  ASSERT_EQ(dir.size(), sizeof config.log_prefix);
  // The start gets far enough to set up the log, which shows that the unterminated 256-byte
  // directory is used whole: the log file appears inside it.
  ASSERT_EQ(SAF_Initialize(&handle_, SAF_SPM_SOFT_MODULE, &config), SAF_ERR_NO_DEVICE);
  EXPECT_EQ(saf_cfg.log_prefix, dir);
  EXPECT_TRUE(saftest::fs::exists(path(dir) / "kelvo_saf_sdk.log"));
}

TEST_F(FrameInternal, RefusedStartClearsTheRecordButKeepsTheCallback) {
  // Set before the start, so the test can show that a refused start wipes the rest of the record
  // but not this field.
  saf_cfg.regEvcb = noEvents;
  path blocker = home_.path() / "file";
  saftest::writeFile(blocker, "x");
  // The log directory would have to be made under an ordinary file, which cannot work, so log
  // setup fails and the start answers SAF_ERR_FAIL.
  SafInitConfig config = initConfig(kUnusedServer, (blocker / "logs").string());
  ASSERT_EQ(SAF_Initialize(&handle_, SAF_SPM_SOFT_MODULE, &config), SAF_ERR_FAIL);
  EXPECT_EQ(saf_cfg.regEvcb, &noEvents);
  // Cleared here so that the all-zero check covers every other field.
  saf_cfg.regEvcb = nullptr;
  EXPECT_TRUE(configIsZero()) << "no PIN, URL or directory of the refused start left";
}

TEST_F(FrameInternal, CustomPathOptionsJoinTheirFolderOrClearTheField) {
  SafInitConfig config = initConfig(kUnusedServer);
  ASSERT_EQ(SAF_Initialize(&handle_, SAF_SPM_SOFT_MODULE, &config), SAF_ERR_NO_DEVICE);
  std::string dir = home_.path().string() + "/custom";
  // The option appends its own folder: "scm" for the data prefix and "log" for the log prefix, as
  // the next checks show.
  EXPECT_EQ(SAF_JwCustom("data_prefix", dir.c_str()), SAF_OK);
  EXPECT_EQ(saf_cfg.data_prefix, dir + "/scm");
  EXPECT_EQ(SAF_JwCustom("log_prefix", dir.c_str()), SAF_OK);
  EXPECT_EQ(saf_cfg.log_prefix, dir + "/log");

  // 600 characters, the leading slash included. Each prefix option rejects it and, rather than
  // keeping the old value, leaves the field empty.
  const std::string tooLong = "/" + std::string(599, 'd');
  EXPECT_EQ(SAF_JwCustom("log_prefix", tooLong.c_str()), SAF_ERR_FAIL);
  EXPECT_STREQ(saf_cfg.log_prefix, "");
  EXPECT_EQ(SAF_JwCustom("data_prefix", tooLong.c_str()), SAF_ERR_FAIL);
  EXPECT_STREQ(saf_cfg.data_prefix, "");
  // A directory that cannot be made: configLog fails and the field is cleared.
  saftest::writeFile(home_.path() / "file", "x");
  // The path names an existing regular file, so it cannot become a directory.
  std::string blocked = (home_.path() / "file").string();
  EXPECT_EQ(SAF_JwCustom("log_prefix", blocked.c_str()), SAF_ERR_FAIL);
  EXPECT_STREQ(saf_cfg.log_prefix, "");

  EXPECT_EQ(SAF_JwCustom("autoChooseSPM", "false"), SAF_OK);
  EXPECT_EQ(saf_cfg.autoChooseSPM, 0);
  EXPECT_EQ(SAF_JwCustom("del_used_key", "true"), SAF_OK);
  EXPECT_EQ(saf_cfg.del_used_key, 1);
  // Only the exact lowercase words are accepted. "True" fails, and the earlier value 1 is kept.
  EXPECT_EQ(SAF_JwCustom("del_used_key", "True"), SAF_ERR_FAIL);
  EXPECT_EQ(saf_cfg.del_used_key, 1);
}

TEST_F(FrameInternal, LogFilterAndInfoFlag) {
  // filterLog matches this library's log file names, the plain name and the "[sliceN]" variants,
  // only in the last path component. A directory named kelvo_saf_sdk does not match, and neither
  // does the SKF module's log.
  EXPECT_TRUE(filterLog("/a/kelvo_saf_sdk.log"));
  EXPECT_TRUE(filterLog("/a/kelvo_saf_sdk.[slice1].log"));
  EXPECT_FALSE(filterLog("/kelvo_saf_sdk/other.log"));
  EXPECT_FALSE(filterLog("/a/kelvo_skf_sdk.log"));

  struct Case {
    const char *name;
    std::string content;
    bool flag;
  } cases[] = {
      {"flag and NUL", std::string("LOG_INFO\0rest", 13), true},
      {"flag alone", "LOG_INFO", false},
      {"another text", std::string("LOG_INFX\0", 9), false},
      {"empty", "", false},
  };
  for (const Case &c : cases) {
    path file = home_.path() / "flag";
    saftest::writeFile(file, c.content);
    EXPECT_EQ(Config_getInfoFlag(file.c_str()), c.flag) << c.name;
  }
  EXPECT_FALSE(Config_getInfoFlag((home_.path() / "missing").c_str()));

  // Fills the device library list for medium type 3 without a start. Type 6, the soft module,
  // clears it to none.
  Config_setDevlibs(3);
  EXPECT_EQ(saf_cfg.dev_lib_count, 2u);
  EXPECT_STREQ(saf_cfg.dev_libs[1], "KelvoSkfKey");
  Config_setDevlibs(6);
  EXPECT_EQ(saf_cfg.dev_lib_count, 0u);
  // _format formats in the manner of printf.
  EXPECT_STREQ(_format("%s-%d", "a", 7), "a-7");
}

// The library's log as SAF_Initialize sets it up, in its default directory
// (whose name, joined with "/" + file name, holds a doubled slash), after a
// restart on an existing file.
class LogRetention : public FrameInternal {
 protected:
  // The largest size any single log file may reach in these tests.
  static constexpr size_t kFileLimit = 2097152;

  path logs() const { return home_.path() / "Documents" / "kelvo-sdk" / "logs"; }

  // A numbered record's message.
  static std::string message(int seq) {
    // The head "seq=%08d " is 13 characters and 120 'r's follow, so each message is 133 characters
    // and a measured line must be longer than 130 bytes.
    char head[32];
    std::snprintf(head, sizeof head, "seq=%08d ", seq);
    return std::string(head) + std::string(120, 'r');
  }

  // Records of `lineBytes_` bytes each (as written, with their prefix),
  // until `bytes` are written.
  void writeRecords(int *next, size_t bytes) {
    // Advances by the measured line length, so roughly bytes / lineBytes_ records are written.
    // Call measureLine first, or lineBytes_ is 0 and the loop never ends.
    for (size_t written = 0; written < bytes; written += lineBytes_) {
      LOG_LOG(LOG_INFO, "%s", message((*next)++).c_str());
    }
  }

  // Writes one record and measures its line in the current file.
  void measureLine(int *next) {
    path current = logs() / "kelvo_saf_sdk.log";
    uintmax_t before = saftest::fs::file_size(current);
    LOG_LOG(LOG_INFO, "%s", message((*next)++).c_str());
    // The growth of the current file is one full line, the logger's prefix and line end included.
    lineBytes_ = saftest::fs::file_size(current) - before;
    ASSERT_GT(lineBytes_, 130u);
  }

  size_t lineBytes_ = 0;

  // Numbers of every record kept, sorted, with the largest file size, the
  // size of all files and the number of finished files (all but the one
  // being written). The writer fills each file to its limit, so a record
  // may begin in one file and end in the next: the files are read as one
  // text in the order they were written (the first name, then the slices).
  void scan(std::vector<int> *seqs, uintmax_t *largest, uintmax_t *total, int *finished) const {
    seqs->clear();
    *largest = 0;
    *total = 0;
    *finished = 0;
    std::vector<std::pair<long, std::string>> files;  // (order, text)
    for (const auto &entry : saftest::fs::directory_iterator(logs())) {
      std::string name = entry.path().filename();
      // A prefix test: only this library's log files count, so the SKF module's kelvo_skf_sdk.log
      // in the same directory is skipped.
      if (name.rfind("kelvo_saf_sdk", 0) != 0) continue;
      ++*finished;
      *largest = std::max(*largest, entry.file_size());
      *total += entry.file_size();
      size_t slice = name.find("[slice");
      // The plain file name sorts first with order -1. For "kelvo_saf_sdk.[slice1].log" the text
      // after "[slice" is "1].log", and stol reads 1 from it.
      long order = slice == std::string::npos ? -1 : std::stol(name.substr(slice + 6));
      files.emplace_back(order, saftest::readFile(entry.path()));
    }
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto &file : files) text += file.second;
    for (size_t at = text.find("seq="); at != std::string::npos; at = text.find("seq=", at + 1)) {
      // Reads the 8 zero-padded digits that follow "seq=". A record split across two files is
      // rejoined because the texts were concatenated in write order.
      seqs->push_back(std::stoi(text.substr(at + 4, 8)));
    }
    std::sort(seqs->begin(), seqs->end());
    // The file still being written is not counted as finished.
    if (*finished > 0) --*finished;
  }
};

TEST_F(LogRetention, NothingIsLostAndTheNewestRunIsKept) {
  saftest::fs::create_directories(logs());
  int next = 0;
  // A record written before the start stands for an earlier run. Counting it among all records
  // later shows that the start keeps the existing file.
  saftest::writeFile(logs() / "kelvo_saf_sdk.log", message(next++) + "\n");
  SafInitConfig config = initConfig(kUnusedServer);
  ASSERT_EQ(SAF_Initialize(&handle_, SAF_SPM_SOFT_MODULE, &config), SAF_ERR_NO_DEVICE);
  measureLine(&next);

  std::vector<int> seqs;
  uintmax_t largest = 0;
  uintmax_t total = 0;
  int finished = 0;
  // Three times 2^20 bytes is more than one file's limit, so the writer must move on to at least
  // one slice while keeping every record.
  writeRecords(&next, 3u << 20);
  scan(&seqs, &largest, &total, &finished);
  EXPECT_EQ(seqs.size(), static_cast<size_t>(next)) << "every record kept";
  EXPECT_LE(largest, kFileLimit);
  EXPECT_LE(finished, 2);

  // A further eight times 2^20 bytes forces old files out. What remains must be a gap-free run
  // ending at the newest record, with no duplicates.
  writeRecords(&next, 8u << 20);
  scan(&seqs, &largest, &total, &finished);
  ASSERT_FALSE(seqs.empty());
  EXPECT_EQ(seqs.back(), next - 1) << "the newest record is kept";
  EXPECT_EQ(seqs.size(), static_cast<size_t>(seqs.back() - seqs.front() + 1)) << "an unbroken run";
  EXPECT_EQ(std::set<int>(seqs.begin(), seqs.end()).size(), seqs.size());
  EXPECT_GE(total, kFileLimit) << "at least one full finished file and the current one";
  EXPECT_LE(largest, kFileLimit);
  EXPECT_LE(finished, 2);
}

}  // namespace
