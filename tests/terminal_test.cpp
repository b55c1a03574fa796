#include <gtest/gtest.h>
TEST(Placeholder, Terminal) { SUCCEED(); }
