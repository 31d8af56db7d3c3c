// The caches: ownership of shared items, replacement and removal, the
// device record, and an item held across a Clear on another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <thread>

#include "CacheCenter.h"

namespace {

// A shared login item with the given account and a fixed PIN. strcpy needs the account to fit the
// item's field.
std::shared_ptr<JWAPP_ITEM> loginItem(const char *account) {
  auto item = std::make_shared<JWAPP_ITEM>();
  std::strcpy(item->account, account);
  std::strcpy(item->pin, "12345678");
  return item;
}

// Covers, in order: a lookup in an empty cache, a null add that is ignored, a replacement that
// releases the old item, and a removal that a holder outlives.
TEST(CacheHelper, AddReplaceRemove) {
  CCacheCenter cache;
  EXPECT_EQ(cache.getAppItem("DaxKmsApp"), nullptr) << "empty cache";

  auto first = loginItem("a");
  cache.addAppItem("DaxKmsApp", first);
  cache.addAppItem("DaxKmsApp", nullptr);
  EXPECT_EQ(cache.getAppItem("DaxKmsApp"), first) << "a null item is not stored";
  EXPECT_EQ(cache.getAppItem(""), nullptr);

  // Resetting the local pointer leaves the cache as the only owner, so the weak pointer expiring
  // after the replacement shows that the cache dropped its reference.
  std::weak_ptr<JWAPP_ITEM> firstAlive = first;
  first.reset();
  auto second = loginItem("b");
  cache.addAppItem("DaxKmsApp", second);
  EXPECT_EQ(cache.getAppItem("DaxKmsApp"), second);
  EXPECT_TRUE(firstAlive.expired()) << "the replaced item is released";

  // A holder keeps a removed item alive.
  auto held = cache.getAppItem("DaxKmsApp");
  cache.removeAppItem("DaxKmsApp");
  EXPECT_EQ(cache.getAppItem("DaxKmsApp"), nullptr);
  EXPECT_STREQ(held->account, "b");
}

// Items are added as "c", "a", "b", and the list comes back ordered by name: list[0] is "a" and
// list[2] is "c".
TEST(CacheHelper, ClearReleasesEveryItemInNameOrder) {
  CacheHelper<SESSION_KEY_ITEM> cache;
  for (const char *name : {"c", "a", "b"}) cache.AddItem(name, std::make_shared<SESSION_KEY_ITEM>());
  auto list = cache.GetListItem();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], cache.Get("a"));
  EXPECT_EQ(list[2], cache.Get("c"));
  std::weak_ptr<SESSION_KEY_ITEM> a = list[0];
  // Dropping the list's references first leaves the cache as the only owner, so expiry after Clear
  // proves that Clear released the item.
  list.clear();
  cache.Clear();
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_TRUE(a.expired());
}

// One thread keeps emptying the login cache while this one adds, fetches and uses an item. The
// local shared pointer has to keep the item usable even after the clearer has dropped it from the
// cache.
TEST(CacheHelper, ItemHeldAcrossConcurrentClearStaysUsable) {
  CCacheCenter cache;
  std::atomic<bool> stop{false};
  // The monitor thread's removal path, over and over.
  std::thread clearer([&] {
    while (!stop) {
      cache.clearAppCache();
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 2000; i++) {
    cache.addAppItem("DaxKmsApp", loginItem("user"));
    // The lookup can find nothing when the clearer ran between the add and the get, so the item is
    // used only when one was found.
    if (auto item = cache.getAppItem("DaxKmsApp")) {
      // Used as a login uses it, while the clearer may drop it from the cache.
      item->token.set(reinterpret_cast<void *>(0x1000), 900);
      EXPECT_EQ(item->token.get().validity, 900);
      EXPECT_STREQ(item->account, "user");
    }
  }
  stop = true;
  clearer.join();
}

// The record must come back byte for byte. A status change must leave the serial as it is, and
// clearUkeyStatus must zero the whole record.
TEST(UkeyData, CopiesAndClears) {
  CCacheCenter cache;
  UKEY_DATA data{};
  std::strcpy(data.vendor, "Kelvo");
  std::strcpy(data.model, "DAX_SCM_V1.0.0");
  std::strcpy(data.devSN, "SN1");
  data.status = UKEY_STATUS_INSERTED;
  data.keyTotal = 10;
  data.keyUsed = 3;
  data.filled = 1;
  cache.setUkeyData(data);
  const UKEY_DATA copy = cache.getUkeyData();
  EXPECT_EQ(0, std::memcmp(&data, &copy, sizeof data));

  cache.setUkeyStatus(UKEY_STATUS_REMOVED);
  EXPECT_EQ(cache.getUkeyStatus(), UKEY_STATUS_REMOVED);
  EXPECT_STREQ(cache.getUkeyData().devSN, "SN1");

  cache.clearUkeyStatus();
  const UKEY_DATA zero{};
  const UKEY_DATA cleared = cache.getUkeyData();
  EXPECT_EQ(0, std::memcmp(&cleared, &zero, sizeof zero)) << "vendor, model, serial and counters too";
}

// An entry counts as present only with a non-null handle, a non-empty text and an acceptable time.
// A time equal to now passes, while one 86406 seconds ahead counts as absent.
TEST(IaspKeyCache, ExistsOnlyWithHandleTextAndTime) {
  CCacheCenter cache;
  const i64 now = static_cast<i64>(std::time(nullptr));
  auto item = [now](void *handle, const char *text, i64 ahead) {
    auto k = std::make_shared<SESSION_KEY_ITEM>();
    k->handle = handle;
    std::strcpy(k->keyText, text);
    k->time = now + ahead;
    return k;
  };
  void *h = reinterpret_cast<void *>(0x40);
  cache.setIaspKeyItem("ok", item(h, "k", 0));
  cache.setIaspKeyItem("no-handle", item(nullptr, "k", 0));
  cache.setIaspKeyItem("no-text", item(h, "", 0));
  cache.setIaspKeyItem("far", item(h, "k", 86401 + 5));
  EXPECT_TRUE(cache.isExistIaspKeyItem("ok"));
  EXPECT_FALSE(cache.isExistIaspKeyItem("missing"));
  EXPECT_FALSE(cache.isExistIaspKeyItem("no-handle"));
  EXPECT_FALSE(cache.isExistIaspKeyItem("no-text"));
  EXPECT_FALSE(cache.isExistIaspKeyItem("far"));
  cache.clearIaspKeyItem();
  EXPECT_EQ(cache.getIaspKeyItem("ok"), nullptr);
}

// The lookup goes from the client name ("org") to that client's appName and then to the login item
// cached under it. Once the client is removed, the chain finds nothing.
TEST(ClientCache, LoginItemByApplicationName) {
  CCacheCenter cache;
  auto login = loginItem("a");
  cache.addAppItem("DaxKmsApp", login);
  auto client = std::make_shared<CLIENT_ITEM>();
  client->appName = "DaxKmsApp";
  cache.addClientItem("org", client);
  EXPECT_EQ(cache.getAppItemWithToken("org"), login);
  EXPECT_EQ(cache.getAppItemWithToken(""), nullptr);
  cache.removeClientItem("org");
  EXPECT_EQ(cache.getAppItemWithToken("org"), nullptr);
}

// exchange on the key map adds an entry that clearKeyMap removes, and certificate indexes 0 and 1
// give identical records.
TEST(KeyMapAndCerts, ClearedAndCopied) {
  CCacheCenter cache;
  cache.getKeyMap().exchange(7, SESSION_KEY_ITEM{});
  EXPECT_EQ(cache.getKeyMap().size(), 1u);
  cache.clearKeyMap();
  EXPECT_EQ(cache.getKeyMap().size(), 0u);
  const CERT_DATA a = cache.getCertData(0), b = cache.getCertData(1);
  EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a)) << "every index gives the same record";
}

// clearIf empties the token only when it holds exactly the given handle, and it also resets the
// validity to 0.
TEST(Token, ClearIfOnlyForTheHandleItHolds) {
  Token token;
  void *h1 = reinterpret_cast<void *>(0x10), *h2 = reinterpret_cast<void *>(0x20);
  token.set(h1, 60);
  EXPECT_FALSE(token.clearIf(h2));
  EXPECT_EQ(token.handle(), h1);
  EXPECT_TRUE(token.clearIf(h1));
  EXPECT_EQ(token.handle(), nullptr);
  EXPECT_EQ(token.get().validity, 0);
  EXPECT_FALSE(token.clearIf(h1)) << "a second thread that saw h1 does not log it out again";
}

}  // namespace
