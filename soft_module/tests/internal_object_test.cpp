// The object model on the handle table: shared objects, children closed by
// name with their parent, kinds kept apart, the longest full names.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/object.h"

using namespace skf;

namespace {

/* A device object without a database (nothing here touches one). */
Handle newDev(const char *name) {
  // The unique_ptr keeps owning the device until Handle_new returns a nonzero handle, so a failed
  // registration frees it here at return; on success ownership passes to the handle table, which
  // was given freeDev for it.
  auto dev = std::make_unique<SkfDev>();
  std::strcpy(dev->name, name);
  Handle h = Handle_new(dev.get(), freeDev, name, kKindDevice);
  if (h != 0) (void)dev.release();
  return h;
}

TEST(SkfObjects, ClosingTheDeviceClosesItsChildren) {
  Handle d = newDev("ObjDev1");
  ASSERT_NE(d, 0u);
  SkfDev *dev = devOf(fromHandle(d));
  ASSERT_NE(dev, nullptr);
  // Application id 1 and the name "App" become the child's entry under this device.
  Handle a1 = appNew(*dev, 1, "App");
  ASSERT_NE(a1, 0u);
  EXPECT_EQ(appRef(*dev, "Missing"), 0u);
  // A lookup by name makes a second, distinct handle, while a missing name yields 0.
  Handle a2 = appRef(*dev, "App");
  ASSERT_NE(a2, 0u);
  EXPECT_NE(a1, a2);
  SkfApp *app = appOf(fromHandle(a1));
  // Both handles resolve to the same SkfApp, so state set through one is seen through the other.
  ASSERT_EQ(app, appOf(fromHandle(a2))); /* one object, one login state */
  app->login = kLoginUser;
  EXPECT_EQ(appOf(fromHandle(a2))->login, kLoginUser);

  Handle c = conNew(*app, 7, "Con");
  ASSERT_NE(c, 0u);
  // The full registered name joins device, application and container names with underscores.
  EXPECT_TRUE(Handle_hasName("ObjDev1_App_Con"));
  EXPECT_EQ(conOf(fromHandle(c))->app, app);

  // Closing only the device handle must reach every child: both application handles, the container
  // and their names; a later close of any of them reports SAR_INVALIDHANDLEERR.
  ASSERT_EQ(closeAnyHandle(fromHandle(d)), SAR_OK);
  EXPECT_EQ(appOf(fromHandle(a1)), nullptr);
  EXPECT_EQ(appOf(fromHandle(a2)), nullptr);
  EXPECT_EQ(conOf(fromHandle(c)), nullptr);
  EXPECT_FALSE(Handle_hasName("ObjDev1_App"));
  EXPECT_EQ(closeAnyHandle(fromHandle(a1)), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(closeAnyHandle(fromHandle(d)), SAR_INVALIDHANDLEERR);
}

TEST(SkfObjects, ChildClosedByNameLeavesTheParent) {
  Handle d = newDev("ObjDev2");
  SkfDev *dev = devOf(fromHandle(d));
  Handle a = appNew(*dev, 1, "App");
  // Closing by name drops both the object and its entry in dev->apps, while the device handle
  // still resolves to the same SkfDev.
  appCloseByName(*dev, "App");
  EXPECT_EQ(appOf(fromHandle(a)), nullptr);
  EXPECT_EQ(dev->apps.count("App"), 0u);
  Handle again = appNew(*dev, 1, "App"); /* the name can be used again */
  EXPECT_NE(again, 0u);
  ASSERT_EQ(closeAnyHandle(fromHandle(again)), SAR_OK);
  EXPECT_EQ(devOf(fromHandle(d)), dev);
  ASSERT_EQ(closeAnyHandle(fromHandle(d)), SAR_OK);
}

TEST(SkfObjects, KindsAreKeptApart) {
  Handle d = newDev("ObjDev3");
  EXPECT_EQ(appOf(fromHandle(d)), nullptr);
  EXPECT_EQ(macOf(fromHandle(d)), nullptr);
  int conn = 0;
  // A database-kind handle with no free function and no name: closeAnyHandle refuses this internal
  // kind, yet Handle_close still removes it.
  Handle db = Handle_new(&conn, nullptr, nullptr, kKindDatabase);
  EXPECT_EQ(closeAnyHandle(fromHandle(db)), SAR_INVALIDHANDLEERR); /* internal */
  EXPECT_TRUE(Handle_close(db));
  EXPECT_EQ(closeAnyHandle(nullptr), SAR_INVALIDHANDLEERR);
  ASSERT_EQ(closeAnyHandle(fromHandle(d)), SAR_OK);
}

TEST(SkfObjects, LongestNamesFit) {
  // Each name is at its maximum length, so the full name is kDevNameMax + kAppNameMax +
  // kConNameMax + 2 characters.
  std::string devName(kDevNameMax, 'D'), appName(kAppNameMax, 'A'), conName(kConNameMax, 'C');
  Handle d = newDev(devName.c_str());
  SkfDev *dev = devOf(fromHandle(d));
  Handle a = appNew(*dev, 1, appName.c_str());
  ASSERT_NE(a, 0u);
  Handle c = conNew(*appOf(fromHandle(a)), 1, conName.c_str());
  ASSERT_NE(c, 0u);
  EXPECT_TRUE(Handle_hasName((devName + "_" + appName + "_" + conName).c_str()));
  std::string tooLong(kConNameMax + 8, 'C');
  // A container name 8 characters over the limit gives handle 0, with the reason left in
  // lastError().
  EXPECT_EQ(conNew(*appOf(fromHandle(a)), 1, tooLong.c_str()), 0u);
  EXPECT_EQ(lastError(), SAR_NAMELENERR);
  ASSERT_EQ(closeAnyHandle(fromHandle(d)), SAR_OK);
  EXPECT_EQ(conOf(fromHandle(c)), nullptr);
}

// Each login state maps to exactly one rights level.
TEST(SkfObjects, LoginLevels) {
  EXPECT_EQ(loginLevel(kLoginNobody), kRightsAnyone);
  EXPECT_EQ(loginLevel(kLoginUser), kRightsUser);
  EXPECT_EQ(loginLevel(kLoginAdmin), kRightsAdmin);
}

}  // namespace
