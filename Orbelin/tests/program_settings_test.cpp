// The deployment's settings file: its three strings, and what a missing or
// malformed file gives (no back end) and says.
#include "ProgramSettings.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "kelvo_test/temp_dir.h"

namespace orbelin {
namespace {

// The loaded settings, paired with everything load wrote to its complaint stream.
struct Read {
  ProgramSettings settings;
  std::string complaints;
};

Read readFrom(const std::optional<std::filesystem::path>& file) {
  char* text = nullptr;
  size_t length = 0;
  // The stream collects writes in a buffer allocated by open_memstream; text and length are valid
  // only after the stream is closed, which is why the copy and free come after fclose.
  FILE* complaints = open_memstream(&text, &length);
  Read read{ProgramSettings::load(file, complaints), ""};
  std::fclose(complaints);
  read.complaints.assign(text, length);
  std::free(text);
  return read;
}

TEST(ProgramSettings, ReadsTheThreeStringsAndSaysWhatIsWrong) {
  kelvo_test::TempDir dir;
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file
    std::string base, appId, qdns;
    const char* complaint;  // a word the complaint holds, or "" for none
  };
  // An unknown member is ignored; a missing file or a missing member is silent; a non-string
  // member is reported by name while the other members are still read; any non-object content
  // leaves all three empty.
  const Case cases[] = {
      {"all three",
       R"({"backendBaseUrl": "https://b.example/production/", "expectedAppId": "App",
           "expectedQdnsUrl": "https://q.example", "other": 1})",
       "https://b.example/production/", "App", "https://q.example", ""},
      {"no file", std::nullopt, "", "", "", ""},
      {"a member missing", R"({"expectedAppId": "App"})", "", "App", "", ""},
      {"a member not a string", R"({"backendBaseUrl": 5, "expectedAppId": "App"})", "", "App", "", "backendBaseUrl"},
      {"not an object", R"(["https://b.example/"])", "", "", "", "not a JSON object"},
      {"not JSON", "backendBaseUrl=https://b.example/", "", "", "", "not a JSON object"},
      {"empty", "", "", "", "", "not a JSON object"},
  };
  for (const Case& c : cases) {
    std::optional<std::filesystem::path> file;
    if (c.content) {
      // Each case rewrites the same file name in the one folder.
      file = dir / "orbelin-settings.json";
      kelvo_test::writeFile(file->string(), *c.content);
    }
    Read read = readFrom(file);
    EXPECT_EQ(read.settings.backendBaseUrl, c.base) << c.what;
    EXPECT_EQ(read.settings.expectedAppId, c.appId) << c.what;
    EXPECT_EQ(read.settings.expectedQdnsUrl, c.qdns) << c.what;
    // The complaint word is tested for being non-empty; an empty one means the stream must stay
    // empty.
    if (*c.complaint) {
      EXPECT_NE(read.complaints.find(c.complaint), std::string::npos) << c.what << ": " << read.complaints;
    } else {
      EXPECT_EQ(read.complaints, "") << c.what;
    }
  }
}

TEST(ProgramSettings, AFileThatCannotBeReadIsSaidSo) {
  kelvo_test::TempDir dir;
  // A path that is given but absent is reported, unlike nullopt, which means no file and is
  // silent.
  Read read = readFrom(std::filesystem::path(dir.path()) / "missing.json");
  EXPECT_EQ(read.settings.backendBaseUrl, "");
  EXPECT_NE(read.complaints.find("cannot be read"), std::string::npos) << read.complaints;
}

}  // namespace
}  // namespace orbelin
