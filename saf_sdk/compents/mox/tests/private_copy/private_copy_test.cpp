// Each library that links mox has its own copy of it: error codes, handles
// and thread storage of one are invisible to the other. Unloading a library
// tears its copy down in order.
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
void MoxCopyA_setError(int32_t code);
int32_t MoxCopyA_error(void);
uint64_t MoxCopyA_newHandle(uintptr_t value);
uintptr_t MoxCopyA_handleValue(uint64_t handle);
void *MoxCopyA_storage(void);
void MoxCopyB_setError(int32_t code);
int32_t MoxCopyB_error(void);
uint64_t MoxCopyB_newHandle(uintptr_t value);
uintptr_t MoxCopyB_handleValue(uint64_t handle);
void *MoxCopyB_storage(void);
}

TEST(PrivateCopy, ErrorCodeOfOneLibraryIsNotSeenThroughTheOther) {
  MoxCopyA_setError(0x0A000005);
  EXPECT_EQ(MoxCopyB_error(), 0);
  MoxCopyB_setError(0x0A000001);
  EXPECT_EQ(MoxCopyA_error(), 0x0A000005);
  EXPECT_EQ(MoxCopyB_error(), 0x0A000001);
  // Nor by another thread of the same library.
  std::thread([] { EXPECT_EQ(MoxCopyA_error(), 0); }).join();
}

TEST(PrivateCopy, EachLibraryHasItsOwnThreadStorage) {
  EXPECT_NE(MoxCopyA_storage(), nullptr);
  EXPECT_NE(MoxCopyA_storage(), MoxCopyB_storage());
}

TEST(PrivateCopy, HandleOfOneLibraryIsUnknownToTheOther) {
  uint64_t a = MoxCopyA_newHandle(0x1000);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(MoxCopyA_handleValue(a), 0x1000u);
  EXPECT_EQ(MoxCopyB_handleValue(a), 0u);
  // Each table counts its own ids.
  uint64_t b = MoxCopyB_newHandle(0x2000);
  EXPECT_EQ(MoxCopyB_handleValue(b), 0x2000u);
  EXPECT_EQ(b, 4u);
}

namespace {
std::vector<std::string> g_events;
void record(const char *event) { g_events.emplace_back(event); }
}  // namespace

TEST(Unload, SlotsThenEarlyHooksThenLateHooksThenHandles) {
  void *lib = dlopen(MOX_UNLOAD_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto arm = reinterpret_cast<int (*)(void (*)(const char *))>(dlsym(lib, "MoxUnload_arm"));
  ASSERT_NE(arm, nullptr);
  EXPECT_EQ(arm(record), 1) << "an early hook was accepted with the late list full";
  ASSERT_EQ(dlclose(lib), 0);
  ASSERT_GE(g_events.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(g_events.begin(), g_events.begin() + 5),
            (std::vector<std::string>{"slot", "early1", "early2", "late1", "late2"}));
  // Then the handles, in the table's order; a parent that closes its child
  // by name reaches it, so the child never outlives its parent.
  std::vector<std::string> handles(g_events.begin() + 5, g_events.end());
  auto parent =
      std::find_if(handles.begin(), handles.end(), [](const std::string &e) { return e.rfind("parent", 0) == 0; });
  auto child = std::find(handles.begin(), handles.end(), "child");
  ASSERT_NE(parent, handles.end());
  ASSERT_NE(child, handles.end());
  EXPECT_LT(child, parent) << "the child outlived its parent: " << testing::PrintToString(handles);
  EXPECT_EQ(std::count(handles.begin(), handles.end(), "child"), 1);
  EXPECT_EQ(std::count(handles.begin(), handles.end(), "handle"), 1);
  EXPECT_EQ(handles.size(), 3u);
}
