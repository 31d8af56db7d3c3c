/*
 * An SKF shim for the tests: loaded by the SDK in place of the soft module
 * (copied beside a test program as libKelvoSkfScm.so, where the SDK's loader
 * looks first), it forwards every SKF function the SDK calls to the real
 * module (KELVO_SKF_LIBRARY, the same instance the test program's own SKF()
 * calls reach), with two rules read from the environment at every call:
 *
 *   KELVO_SKF_SHIM_EXIT=<name>:<n>         _exit(86) right after the n-th call
 *                                          of SKF_<name> has returned, so
 *                                          that its work is done and nothing
 *                                          after it is (a process stopped
 *                                          between two steps of a fill)
 *   KELVO_SKF_SHIM_FAIL=<name>:<code>[:<n>]  SKF_<name> answers <code> (hex
 *                                          or decimal) without reaching the
 *                                          module, n times in all (every
 *                                          call without n)
 *
 * Calls and answered failures are counted per name from the load of the
 * shim.
 */
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "kelvo_test/skf_module.h"
#include "skf/skf.h"

namespace {

constexpr int kShimExit = 86;

std::mutex counts_mutex;
std::map<std::string, unsigned long> counts, failures;

/* The rule `variable` holds for `name`: its fields after the name. */
bool ruleFor(const char *variable, const char *name, std::string *fields) {
  const char *text = std::getenv(variable);
  size_t n = std::strlen(name);
  if (text == nullptr || std::strncmp(text, name, n) != 0 || text[n] != ':') return false;
  *fields = text + n + 1;
  return true;
}

/* Whether the rule KELVO_SKF_SHIM_FAIL answers this call of `name`. */
bool failing(const char *name, ULONG *code) {
  std::string fields;
  if (!ruleFor("KELVO_SKF_SHIM_FAIL", name, &fields)) return false;
  char *end = nullptr;
  *code = static_cast<ULONG>(std::strtoul(fields.c_str(), &end, 0));
  std::lock_guard<std::mutex> lock(counts_mutex);
  if (end != nullptr && *end == ':' && failures[name] >= std::strtoul(end + 1, nullptr, 10)) return false;
  failures[name]++;
  return true;
}

/* Counts a call of `name` that has returned, and ends the process when the
 * rule KELVO_SKF_SHIM_EXIT says so. */
void returned(const char *name) {
  unsigned long calls = 0;
  {
    std::lock_guard<std::mutex> lock(counts_mutex);
    calls = ++counts[name];
  }
  std::string fields;
  if (ruleFor("KELVO_SKF_SHIM_EXIT", name, &fields) && calls == std::strtoul(fields.c_str(), nullptr, 10)) {
    _exit(kShimExit);
  }
}

}  // namespace

/* name, parameters, arguments */
#define SHIM_FUNCTIONS(X)                                                                                     \
  X(Config, (int a, const void *b, ULONG c), (a, b, c))                                                       \
  X(CloseHandle, (HANDLE a), (a))                                                                             \
  X(EnumDev, (BOOL a, LPSTR b, ULONG * c), (a, b, c))                                                         \
  X(CreateDev, (LPSTR a), (a))                                                                                \
  X(ConnectDev, (LPSTR a, DEVHANDLE * b), (a, b))                                                             \
  X(DisConnectDev, (DEVHANDLE a), (a))                                                                        \
  X(GetDevState, (LPSTR a, ULONG * b), (a, b))                                                                \
  X(GetDevInfo, (DEVHANDLE a, DEVINFO * b), (a, b))                                                           \
  X(GetDynamicInfo, (DEVHANDLE a, BYTE * b, ULONG c, BYTE * d), (a, b, c, d))                                 \
  X(SaveDynamicInfo, (DEVHANDLE a, BYTE * b, ULONG c, BYTE * d, ULONG e), (a, b, c, d, e))                    \
  X(GenRandom, (DEVHANDLE a, BYTE * b, ULONG c), (a, b, c))                                                   \
  X(WaitForDevEvent, (LPSTR a, ULONG * b, ULONG * c), (a, b, c))                                              \
  X(CancelWaitForDevEvent, (void), ())                                                                        \
  X(DevAuth, (DEVHANDLE a, BYTE * b, ULONG c), (a, b, c))                                                     \
  X(CreateApplication, (DEVHANDLE a, LPSTR b, LPSTR c, DWORD d, LPSTR e, DWORD f, DWORD g, HAPPLICATION * h), \
    (a, b, c, d, e, f, g, h))                                                                                 \
  X(EnumApplication, (DEVHANDLE a, LPSTR b, ULONG * c), (a, b, c))                                            \
  X(OpenApplication, (DEVHANDLE a, LPSTR b, HAPPLICATION * c), (a, b, c))                                     \
  X(CloseApplication, (HAPPLICATION a), (a))                                                                  \
  X(VerifyPIN, (HAPPLICATION a, ULONG b, LPSTR c, ULONG * d), (a, b, c, d))                                   \
  X(CreateContainer, (HAPPLICATION a, LPSTR b, HCONTAINER * c), (a, b, c))                                    \
  X(OpenContainer, (HAPPLICATION a, LPSTR b, HCONTAINER * c), (a, b, c))                                      \
  X(EnumContainer, (HAPPLICATION a, LPSTR b, ULONG * c), (a, b, c))                                           \
  X(CloseContainer, (HCONTAINER a), (a))                                                                      \
  X(GenECCKeyPair, (HCONTAINER a, ULONG b, ECCPUBLICKEYBLOB * c), (a, b, c))                                  \
  X(ImportECCKeyPair, (HCONTAINER a, PENVELOPEDKEYBLOB b), (a, b))                                            \
  X(ImportSessionKey, (HCONTAINER a, ULONG b, BYTE * c, ULONG d, HANDLE * e), (a, b, c, d, e))                \
  X(CreateFile, (HAPPLICATION a, LPSTR b, ULONG c, ULONG d, ULONG e), (a, b, c, d, e))                        \
  X(DeleteFile, (HAPPLICATION a, LPSTR b), (a, b))                                                            \
  X(EnumFiles, (HAPPLICATION a, LPSTR b, ULONG * c), (a, b, c))                                               \
  X(GetFileInfo, (HAPPLICATION a, LPSTR b, FILEATTRIBUTE * c), (a, b, c))                                     \
  X(ReadFile, (HAPPLICATION a, LPSTR b, ULONG c, ULONG d, BYTE * e, ULONG * f), (a, b, c, d, e, f))           \
  X(WriteFile, (HAPPLICATION a, LPSTR b, ULONG c, BYTE * d, ULONG e), (a, b, c, d, e))                        \
  X(DecryptInit, (HANDLE a, BLOCKCIPHERPARAM b), (a, b))                                                      \
  X(Decrypt, (HANDLE a, BYTE * b, ULONG c, BYTE * d, ULONG * e), (a, b, c, d, e))

#define SHIM_FORWARD(name, params, args)          \
  extern "C" SKF_EXPORT ULONG SKF_##name params { \
    ULONG code = 0;                               \
    if (failing(#name, &code)) {                  \
      returned(#name);                            \
      return code;                                \
    }                                             \
    ULONG rc = SKF(name) args;                    \
    returned(#name);                              \
    return rc;                                    \
  }

SHIM_FUNCTIONS(SHIM_FORWARD)
