// Replays every input the fuzzer has found: each must end in a clean failure
// or in the reference's image, and be read as a USGS ASCII DEM as the
// reference DEM reader reads it, under the sanitizers too.
#include "fuzz_input.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

TEST(FuzzRegressions, EveryFoundInputEndsCleanly)
{
    int replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(QUORVEL_FUZZ_REGRESSIONS)) {
        if (!entry.is_regular_file() || entry.path().filename() == "README")
            continue;
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        std::string bytes = all.str();
        fuzz_input::Transfer t = fuzz_input::split(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        EXPECT_EQ(fuzz_input::check(t), "");
        EXPECT_EQ(fuzz_input::check_usgs_dem(bytes), "");
        ++replayed;
    }
    if (replayed == 0)
        GTEST_SKIP() << "no inputs in " << QUORVEL_FUZZ_REGRESSIONS;
}
