// The filling service's replies through the filling's own reading
// (tool/scm_fill_reply.h). The input's first byte chooses the reply
// (getSpmId, scmAdd, or scmAdd's decrypted Plain), the second the fill
// length, the third the pieces the scmAdd reply arrives in; the rest is the
// text. getSpmId is checked against the rule worked out in 128 bits: a
// capacity and usage are never subtracted where they could overflow.
#include <cstdint>
#include <cstring>
#include <iterator>

#include "fuzz_check.h"
#include "mox/common/util/json.h"
#include "tool/json_text.h"
#include "tool/scm_fill_reply.h"

namespace {

constexpr uint32_t kFillLengths[] = {2048, 2064, 4096};

void deviceId(const char *text, size_t n) {
  JsonPtr reply(ScmFill_readEnvelope(std::string_view(text, n)));
  if (!reply) return;
  ScmDeviceId id;
  bool ok = ScmFill_readDeviceId(reply.get(), &id);
  const json_t *data = Json_find(reply.get(), "data");
  if (!ok || data == nullptr) return;
  FUZZ_CHECK(std::strlen(id.spmId) < sizeof id.spmId, "the id fits its field");
  __int128 capacity = Json_getInt(data, "keyLength", 0);
  __int128 used = Json_getInt(data, "useNumber", 0);
  FUZZ_CHECK(capacity == 0 || (ScmFill_isFillLength(static_cast<int64_t>(capacity)) && used >= 0 && used <= capacity),
             "a capacity and usage outside the rules are refused");
  bool keep = capacity != 0 && capacity - used > kScmLowFill;
  FUZZ_CHECK(id.pullAgain == !keep, "the fill is kept exactly when more than 1 KiB is left");
  if (keep) {
    FUZZ_CHECK(id.capacity == capacity && id.remainder == capacity - used, "capacity and remainder as the reply says");
  }
}

void keyReply(const char *text, size_t n, uint32_t fillLength, uint8_t seed) {
  JsonDivert enc = ScmFill_keyReplyDivert(fillLength);
  FuzzPieces pieces(seed);
  for (size_t at = 0; at < n;) {
    size_t piece = pieces.next(n - at);
    if (!enc.feed(text + at, piece)) return;
    at += piece;
  }
  JsonPtr reply(ScmFill_readEnvelope(enc.kept()));
  const json_t *data = reply ? Json_find(reply.get(), "data") : nullptr;
  if (data == nullptr || !json_is_object(data)) return;
  ScmKeyResp resp = {};
  if (!ScmFill_ProcessKeyResp(data, &enc, fillLength, &resp)) return;
  FUZZ_CHECK(resp.enc.data() != nullptr, "the decoded fillKeyDataEnc is held");
  FUZZ_CHECK(resp.encLength <= 2 * uint64_t{fillLength} + 2048, "fillKeyDataEnc within its room");
  FUZZ_CHECK(enc.value().empty() && enc.kept().empty(), "the diversion's texts are wiped");
}

void plain(const char *text, size_t n, uint32_t fillLength) {
  kelvo::SecretBuffer buffer;
  if (!buffer.allocate(n + 1)) return;
  std::memcpy(buffer.data(), text, n);
  ScmFillKeyData out = {};
  if (!ScmFill_ProcessFillKeyDataEnc(&buffer, n, fillLength, &out)) return;
  FUZZ_CHECK(out.cipherFill.data() != nullptr, "the encrypted fill key is held");
  FUZZ_CHECK(buffer.data() == nullptr, "Plain is freed once read");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  uint32_t fillLength = kFillLengths[data[1] % std::size(kFillLengths)];
  const char *text = reinterpret_cast<const char *>(data + 3);
  size_t n = size - 3;
  switch (data[0] % 3) {
    case 0: deviceId(text, n); break;
    case 1: keyReply(text, n, fillLength, data[2]); break;
    default: plain(text, n, fillLength); break;
  }
  return 0;
}
