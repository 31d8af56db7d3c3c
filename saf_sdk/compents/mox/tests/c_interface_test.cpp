// The C side of the interface (c_interface.c).
#include <gtest/gtest.h>

extern "C" int mox_c_interface_works(void);

TEST(CInterface, HeadersAndCallsWorkFromC) { EXPECT_EQ(mox_c_interface_works(), 1); }
