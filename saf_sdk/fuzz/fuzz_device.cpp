/* A device for the fuzz target of the device files: its one file and its
 * dynamic information are bytes the target loads before each input.
 * SKF_ReadFile gives what lies at the offset (fewer bytes past the end),
 * SKF_GetDynamicInfo writes the whole record as a device may, at most the
 * 4096 bytes its reader holds. */
#include <cstdint>
#include <cstring>
#include <vector>

#include "skf/skf.h"

namespace {

std::vector<uint8_t> file_bytes;
std::vector<uint8_t> info_bytes;
ULONG info_code = SAR_OK;

}  // namespace

extern "C" SKF_EXPORT void FuzzDevice_load(const uint8_t *file, size_t fileLength, const uint8_t *info,
                                           size_t infoLength, ULONG infoCode) {
  file_bytes.assign(file, file + fileLength);
  info_bytes.assign(info, info + (infoLength < 4096 ? infoLength : 4096));
  info_code = infoCode;
}

extern "C" SKF_EXPORT ULONG SKF_ReadFile(HAPPLICATION, LPSTR name, ULONG offset, ULONG size, BYTE *out,
                                         ULONG *outLength) {
  if (name == nullptr || out == nullptr || outLength == nullptr) return SAR_INVALIDPARAMERR;
  if (offset > file_bytes.size()) return SAR_INVALIDPARAMERR;
  size_t n = size < file_bytes.size() - offset ? size : file_bytes.size() - offset;
  if (n > 0) std::memcpy(out, file_bytes.data() + offset, n);
  *outLength = static_cast<ULONG>(n);
  return SAR_OK;
}

extern "C" SKF_EXPORT ULONG SKF_GetDynamicInfo(DEVHANDLE, BYTE *key, ULONG keyLength, BYTE *out) {
  if (key == nullptr || keyLength == 0 || out == nullptr) return SAR_INVALIDPARAMERR;
  if (info_code != SAR_OK) return info_code;
  if (!info_bytes.empty()) std::memcpy(out, info_bytes.data(), info_bytes.size());
  return SAR_OK;
}
