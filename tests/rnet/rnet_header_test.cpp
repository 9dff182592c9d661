// The public header used from C.
#include <gtest/gtest.h>

extern "C" int rnet_header_c_roundtrip(void);

TEST(RnetHeader, UsableFromC) { EXPECT_EQ(rnet_header_c_roundtrip(), 3); }
