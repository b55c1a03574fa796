#include <gtest/gtest.h>
TEST(Placeholder, Image) { SUCCEED(); }
