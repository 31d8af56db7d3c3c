// The readers of what a device holds for the SDK: the head of "fillkey.bin"
// (tool/fill_key_file.h) and the dynamic-information record
// (tool/dyn_info.h), through a device library that serves the input
// (fuzz_device.cpp). The first two bytes split the rest into the file and
// the record. A head is read only when the device gave all 240 bytes, and
// it encodes back to them; a record holds its length byte's count of bytes,
// terminated.
#include <cstdint>
#include <cstring>

#include "fuzz_check.h"
#include "mox/common/util/dl.h"
#include "skf/skf.h"
#include "tool/dyn_info.h"
#include "tool/fill_key_file.h"

namespace {

using LoadFn = void (*)(const uint8_t *, size_t, const uint8_t *, size_t, ULONG);

void *device() {
  static void *dl = openDl("saf_fuzz_device", nullptr);
  FUZZ_CHECK(dl != nullptr, "the fuzz device library loads from beside the program");
  return dl;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  size_t fileLength = (data[0] | size_t{data[1]} << 8) % 512;
  const uint8_t *rest = data + 2;
  size_t left = size - 2;
  if (fileLength > left) fileLength = left;
  void *dl = device();
  auto load = reinterpret_cast<LoadFn>(loadDlSymbol(dl, "FuzzDevice_load"));
  FUZZ_CHECK(load != nullptr, "the fuzz device has its loader");
  /* An empty record stands for a slot the device reports as empty. */
  size_t infoLength = left - fileLength;
  load(rest, fileLength, rest + fileLength, infoLength, infoLength == 0 ? SAR_FAIL : SAR_OK);

  FkHead head = {};
  ULONG rc = FkHead_read(dl, nullptr, &head);
  FUZZ_CHECK((rc == SAR_OK) == (fileLength >= kFkHeadSize), "a head is read only whole");
  if (rc == SAR_OK) {
    uint8_t again[kFkHeadSize];
    FkHead_encode(&head, again);
    FUZZ_CHECK(std::memcmp(again, rest, kFkHeadSize) == 0, "the head encodes back to the bytes read");
    FUZZ_CHECK(FkHead_checkCipherLen(&head) == (head.cipherLen == kFkKaCipherLen), "only the layout's cipher length");
  }

  uint8_t key[kDynInfoKeyLen] = {'K', 'S', '0', '0', '0', '0', '0', '1'};
  DynamicInfoRecord record;
  bool read = DynamicInfo_read(dl, nullptr, key, &record);
  FUZZ_CHECK(read == (infoLength > 0), "a record is read when the device has one");
  if (read) {
    const uint8_t *info = rest + fileLength;
    FUZZ_CHECK(record.n == info[0], "the length byte");
    FUZZ_CHECK(record.text[record.n] == '\0', "the text is terminated");
    for (size_t i = 0; i < record.n; ++i) {
      uint8_t expected = 1 + i < infoLength ? info[1 + i] : 0;
      FUZZ_CHECK(static_cast<uint8_t>(record.text[i]) == expected, "the record's bytes, zeros past what was written");
    }
  }
  return 0;
}
