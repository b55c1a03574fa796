#include <gtest/gtest.h>
TEST(Placeholder, Dialogue) { SUCCEED(); }
