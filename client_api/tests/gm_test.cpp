// GM's SM3, HMAC-SM3, KDF and SM4 against published vectors and OpenSSL,
// and SM4's own rules (padding, chaining, per-thread state).
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "GM.h"
#include "sm4_oracle.h"

namespace {

using oracle::Bytes;
using oracle::fromHex;

// Hex with blanks between the groups, as the vectors are written.
Bytes hex(std::string text) {
  // Blanks are dropped before decoding, so a vector may be written in groups exactly as it is
  // published.
  std::erase(text, ' ');
  return fromHex(text);
}

// The key the published SM4 vectors use; several tests below also use it as plaintext or as IV.
const Bytes kKey = fromHex("0123456789abcdeffedcba9876543210");

// The output has 16 spare bytes because padding can add up to a whole block (16 bytes in, 32 out,
// as PaddingRules shows). A negative result, a refusal, becomes an empty vector, so it fails any
// comparison with real ciphertext. With setKey 1 the key is set up again; 0 goes on from the state
// the last call left.
Bytes ecb(bool decrypt, const Bytes &key, const Bytes &in, bool padding, int setKey = 1) {
  Bytes out(in.size() + 16);
  const int n = GM::sm4_ecb(key.data(), decrypt, setKey, static_cast<u32>(in.size()), in.data(), out.data(), padding);
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n));
  return out;
}

// Same as ecb, with an IV. The tests expect that setKey 0 continues the chain from the previous
// call's last block.
Bytes cbc(bool decrypt, const Bytes &key, const Bytes &iv, const Bytes &in, bool padding, int setKey = 1) {
  Bytes out(in.size() + 16);
  const int n =
      GM::sm4_cbc(key.data(), decrypt, setKey, iv.data(), static_cast<u32>(in.size()), in.data(), out.data(), padding);
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(GmSm3, PublishedVectors) {
  std::string abcd16;
  // Sixteen copies of "abcd" make 64 bytes, one full SM3 block, so padding spills into a second
  // block.
  for (int i = 0; i < 16; i++) abcd16 += "abcd";
  struct Case {
    std::string input;
    const char *digest;
  } cases[] = {
      {"abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
      {abcd16, "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
  };
  for (const Case &c : cases) {
    Bytes out(32);
    GM::sm3(reinterpret_cast<const u8 *>(c.input.data()), static_cast<int>(c.input.size()), out.data());
    EXPECT_EQ(out, fromHex(c.digest)) << c.input;
  }
}

TEST(GmSm3, EqualsOpenSslWholeAndSplit) {
  // Lengths from 0 to 300 cover the empty input and several 64-byte block boundaries.
  for (size_t len = 0; len <= 300; len++) {
    const Bytes in = oracle::random(len);
    const Bytes want = oracle::sm3(in);
    Bytes whole(32);
    GM::sm3(in.data(), static_cast<int>(len), whole.data());
    ASSERT_EQ(whole, want) << "length " << len;
    // Splits at 1, 63, 64 and 65 put the cut just inside, at and just past a block boundary, so
    // sm3_update2 must hold partial blocks across calls.
    for (size_t split : {size_t{1}, size_t{63}, size_t{64}, size_t{65}}) {
      // Splits longer than the input are skipped; otherwise len - split would wrap around as a
      // size_t.
      if (split > len) continue;
      GM::sm3_context ctx;
      GM::sm3_starts(&ctx);
      GM::sm3_update2(&ctx, in.data(), static_cast<int>(split));
      GM::sm3_update2(&ctx, in.data() + split, static_cast<int>(len - split));
      Bytes parts(32);
      GM::sm3_finish(&ctx, parts.data());
      ASSERT_EQ(parts, want) << "length " << len << " split at " << split;
    }
  }
}

TEST(GmSm3, HmacEqualsOpenSsl) {
  const Bytes message = oracle::random(100);
  // Key lengths of 0, below, at and above the 64-byte block; HMAC hashes keys longer than the
  // block first, so 65 and 200 take that path.
  for (size_t keyLen : {0, 32, 64, 65, 200}) {
    const Bytes key = oracle::random(keyLen);
    Bytes oneShot(32), steps(32);
    GM::sm3_hmac(key.data(), static_cast<int>(keyLen), message.data(), static_cast<int>(message.size()),
                 oneShot.data());
    GM::sm3_context ctx;
    GM::sm3_hmac_starts(&ctx, key.data(), static_cast<int>(keyLen));
    // The cut at 37 bytes lines up with no block boundary.
    GM::sm3_hmac_update(&ctx, message.data(), 37);
    GM::sm3_hmac_update(&ctx, message.data() + 37, static_cast<int>(message.size()) - 37);
    GM::sm3_hmac_finish(&ctx, steps.data());
    const Bytes want = oracle::hmacSm3(key, {message});
    EXPECT_EQ(oneShot, want) << "key of " << keyLen << " bytes";
    EXPECT_EQ(steps, want) << "key of " << keyLen << " bytes, in steps";
  }
}

TEST(GmSm3, KdfEqualsOpenSsl) {
  const Bytes z = oracle::random(64);
  // Output lengths around the 32-byte digest: 1 and 31 truncate one digest block, 33 and 100 need
  // further counter blocks.
  for (u32 outLen : {1u, 31u, 32u, 33u, 100u}) {
    Bytes out(outLen);
    ASSERT_EQ(GM::x9_63_kdf_sm3(z.data(), static_cast<u32>(z.size()), out.data(), outLen), 1);
    EXPECT_EQ(out, oracle::x963kdf(z, outLen)) << outLen << " bytes";
  }
  u8 one;
  // A null output or a zero length returns 0 instead of 1, and nothing is written.
  EXPECT_EQ(GM::x9_63_kdf_sm3(z.data(), 64, nullptr, 8), 0);
  EXPECT_EQ(GM::x9_63_kdf_sm3(z.data(), 64, &one, 0), 0);
}

TEST(GmSm4, PublishedVectors) {
  // GB/T 32907: the key encrypts itself to this block; a million times over
  // to the second value.
  EXPECT_EQ(ecb(false, kKey, kKey, false), fromHex("681edf34d206965e86b3e94f536e4246"));
  // The block starts as the key and is encrypted in place. sm4_setkey runs once, and each call
  // passes setKey 0 so the schedule is reused across all million rounds.
  Bytes block = kKey;
  GM::sm4_setkey(kKey.data());
  for (int i = 0; i < 1000000; i++) GM::sm4_ecb(kKey.data(), 0, 0, 16, block.data(), block.data(), 0);
  EXPECT_EQ(block, fromHex("595298c7c6fd271f0402f804c33d3f66"));

  const Bytes plain = fromHex("AAAAAAAABBBBBBBBCCCCCCCCDDDDDDDDEEEEEEEEFFFFFFFFAAAAAAAABBBBBBBB");
  EXPECT_EQ(ecb(false, kKey, plain, false), hex("5ec8143de509cff7b5179f8f474b8619 2f1d305a7fb17df985f81c8482192304"));
  EXPECT_EQ(cbc(false, kKey, fromHex("000102030405060708090A0B0C0D0E0F"), plain, false),
            hex("78ebb11cc40b0a48312aaeb2040244cb 4cb7016951909226979b0d15dc6a8f6d"));
}

TEST(GmSm4, RandomCasesEqualOpenSsl) {
  for (int i = 0; i < 100; i++) {
    const Bytes key = oracle::random(16), iv = oracle::random(16);
    const bool padding = i % 2 == 0;
    // Lengths run from 16 to 128 in whole blocks. Padded cases subtract 0 to 15, e.g. 16 * (1 + 3)
    // - 5 = 59. Unpadded cases stay block multiples, since other lengths are refused.
    const size_t len =
        16 * (1 + static_cast<size_t>(oracle::random(1)[0] % 8)) - (padding ? oracle::random(1)[0] % 16 : 0);
    const Bytes plain = oracle::random(len);

    const Bytes ecbCipher = ecb(false, key, plain, padding);
    ASSERT_EQ(ecbCipher, oracle::sm4(true, false, key, iv, plain, padding)) << "case " << i;
    EXPECT_EQ(ecb(true, key, ecbCipher, padding), plain) << "case " << i;

    const Bytes cbcCipher = cbc(false, key, iv, plain, padding);
    ASSERT_EQ(cbcCipher, oracle::sm4(true, true, key, iv, plain, padding)) << "case " << i;
    EXPECT_EQ(cbc(true, key, iv, cbcCipher, padding), plain) << "case " << i;
  }
}

TEST(GmSm4, CbcCallsWithoutNewKeyChain) {
  const Bytes key = oracle::random(16), iv = oracle::random(16), plain = oracle::random(96);
  const Bytes want = oracle::sm4(true, true, key, iv, plain, false);
  // Encryption is cut at 48 and decryption at 32. The second call of each passes setKey 0 and the
  // same IV, so it matches only if the chain continues from the first call's last block.
  Bytes first(plain.begin(), plain.begin() + 48), second(plain.begin() + 48, plain.end());
  Bytes got = cbc(false, key, iv, first, false, 1);
  const Bytes rest = cbc(false, key, iv, second, false, 0);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, want);

  Bytes back = cbc(true, key, iv, Bytes(want.begin(), want.begin() + 32), false, 1);
  const Bytes backRest = cbc(true, key, iv, Bytes(want.begin() + 32, want.end()), false, 0);
  back.insert(back.end(), backRest.begin(), backRest.end());
  EXPECT_EQ(back, plain);
}

TEST(GmSm4, PaddingRules) {
  // Decrypt a block whose plaintext (before the padding check) is given.
  auto openPadded = [](Bytes plainWithPad) {
    const Bytes cipher = ecb(false, kKey, plainWithPad, false);
    Bytes out(cipher.size());
    return std::pair(GM::sm4_ecb(kKey.data(), 1, 1, static_cast<u32>(cipher.size()), cipher.data(), out.data(), 1),
                     out);
  };
  Bytes block(32, 0x41);
  block.back() = 0;  // a pad byte of 0 keeps the length
  // A final byte of 0 is taken as no padding, and all 32 bytes stay.
  EXPECT_EQ(openPadded(block).first, 32);

  block.assign(32, 20);  // n = 20 > 16, all of the last 20 bytes are 20
  auto [n, out] = openPadded(block);
  // 32 - 20 = 12: any pad count up to the data length is accepted, not just up to 16.
  EXPECT_EQ(n, 12);
  EXPECT_EQ(Bytes(out.begin() + 12, out.end()), Bytes(20, 0)) << "the padding is zeroed";

  block.assign(32, 33);  // n > len
  // 33 is more than the 32 bytes there are, so the block is refused.
  EXPECT_EQ(openPadded(block).first, -1);

  block.assign(32, 4);
  // Index 29 lies within the last four bytes (28 to 31), so one mismatched byte fails the whole
  // check.
  block[29] = 5;  // one wrong pad byte
  EXPECT_EQ(openPadded(block).first, -1);

  Bytes sixteen(32, 0);
  // A whole block of input gains a whole block of 0x10, so the buffer needs 32 bytes of room.
  EXPECT_EQ(GM::sm4_PKCS7Padding(sixteen.data(), 16), 32);
  EXPECT_EQ(Bytes(sixteen.begin() + 16, sixteen.end()), Bytes(16, 0x10));
  Bytes zeroEnd(16, 7);
  zeroEnd[15] = 0;
  EXPECT_EQ(GM::sm4_PKCS7Restore(zeroEnd.data(), 16), 16);

  // Lengths that break the block rule are refused, not rounded.
  Bytes odd(20, 1), sink(48);
  EXPECT_EQ(GM::sm4_ecb(kKey.data(), 0, 1, 20, odd.data(), sink.data(), 0), -1);
  EXPECT_EQ(GM::sm4_cbc(kKey.data(), 1, 1, kKey.data(), 20, odd.data(), sink.data(), 1), -1);
  // Decrypting zero bytes with padding is refused, since there is no pad byte to read. Encrypting
  // zero bytes without padding below simply returns 0.
  EXPECT_EQ(GM::sm4_ecb(kKey.data(), 1, 1, 0, odd.data(), sink.data(), 1), -1);
  EXPECT_EQ(GM::sm4_ecb(kKey.data(), 0, 1, 0, odd.data(), sink.data(), 0), 0);
}

TEST(GmSm4, PaddedEncryptionLeavesAnExactSizeInputAlone) {
  for (size_t len : {1, 15, 16, 17, 40}) {
    // Exactly len bytes on the heap: a write past them is an ASan failure.
    auto input = std::make_unique<u8[]>(len == 0 ? 1 : len);
    const Bytes original = oracle::random(len);
    std::memcpy(input.get(), original.data(), len);
    Bytes out(len + 16);
    const int n = GM::sm4_cbc(kKey.data(), 0, 1, kKey.data(), static_cast<u32>(len), input.get(), out.data(), 1);
    // Padding always adds 1 to 16 bytes: 15 gives 16, 16 gives 32, 17 gives 32, 40 gives 48.
    ASSERT_EQ(n, static_cast<int>(len + 16 - len % 16));
    EXPECT_EQ(0, std::memcmp(input.get(), original.data(), len)) << len;
    out.resize(static_cast<size_t>(n));
    EXPECT_EQ(out, oracle::sm4(true, true, kKey, kKey, original, true)) << len;
  }
}

TEST(GmSm4, InPlace) {
  const Bytes iv = oracle::random(16), plain = oracle::random(64);
  Bytes buf = plain;
  // The buffer is grown to 80 so the in-place padded encryption of 64 bytes has room for the extra
  // block. Decryption then reports 64 from the same buffer.
  buf.resize(80);
  const int n = GM::sm4_cbc(kKey.data(), 0, 1, iv.data(), 64, buf.data(), buf.data(), 1);
  ASSERT_EQ(n, 80);
  EXPECT_EQ(buf, oracle::sm4(true, true, kKey, iv, plain, true));
  ASSERT_EQ(GM::sm4_cbc(kKey.data(), 1, 1, iv.data(), 80, buf.data(), buf.data(), 1), 64);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 64), plain);
}

TEST(GmSm4, ThreadsKeepTheirOwnKeys) {
  // Two threads take turns block by block, each chaining under its own key;
  // with one shared state each would encrypt under the other's key.
  const Bytes keyA = oracle::random(16), keyB = oracle::random(16), iv = oracle::random(16);
  const Bytes plain = oracle::random(16 * 64);
  std::mutex turnMutex;
  std::condition_variable turnChanged;
  // turn says which thread may encrypt next. Each thread waits for its number, encrypts one block,
  // hands the turn over and wakes the other.
  int turn = 0;
  auto run = [&](int me, const Bytes &key, Bytes &result) {
    for (size_t block = 0; block < plain.size() / 16; block++) {
      std::unique_lock lock(turnMutex);
      turnChanged.wait(lock, [&] { return turn == me; });
      u8 out[16];
      // Only the first block passes setKey 1. Every later block relies on key and chain state kept
      // from that thread's own previous call, even though the other thread called in between.
      GM::sm4_cbc(key.data(), 0, block == 0, iv.data(), 16, plain.data() + 16 * block, out, 0);
      result.insert(result.end(), out, out + 16);
      turn = 1 - me;
      turnChanged.notify_all();
    }
  };
  Bytes a, b;
  std::thread ta(run, 0, std::cref(keyA), std::ref(a));
  std::thread tb(run, 1, std::cref(keyB), std::ref(b));
  ta.join();
  tb.join();
  EXPECT_EQ(a, oracle::sm4(true, true, keyA, iv, plain, false));
  EXPECT_EQ(b, oracle::sm4(true, true, keyB, iv, plain, false));
}

TEST(GmSm4, BlockFunctionsTakeTheirRoundKeys) {
  // GB/T 32907's example key schedule starts with F12186F9 and ends with
  // 9124A012.
  u32 roundKeys[32];
  // The schedule is built into a caller's array and given to the block functions directly, so
  // these calls use no state set up elsewhere.
  GM::sm4_expandkey(kKey.data(), roundKeys);
  EXPECT_EQ(roundKeys[0], 0xF12186F9u);
  EXPECT_EQ(roundKeys[31], 0x9124A012u);
  u8 cipher[16], back[16];
  GM::sm4_enc_128bit(roundKeys, kKey.data(), cipher);
  EXPECT_EQ(Bytes(cipher, cipher + 16), fromHex("681edf34d206965e86b3e94f536e4246"));
  GM::sm4_dec_128bit(roundKeys, cipher, back);
  EXPECT_EQ(Bytes(back, back + 16), kKey);
}

}  // namespace
